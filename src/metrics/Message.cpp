/*
 * Turns metric values, times and JSON objects into the text or JSON forms that messages and dumps
 * carry. timestampText splits a time into day, second and fraction, lets civilFromDays find the
 * date and fills a fixed buffer from left to right with putDigits. csvValueText and jsonValue
 * choose by the variant's index and differ on text: the first returns it, the second throws.
 * Numbers are formatted without the locale, so output does not change with the process's settings.
 */
#include "metrics/Message.hpp"

#include <charconv>

#include "json/BoundedJson.hpp"
#include <stdexcept>
#include <system_error>

namespace Common::Metrics {

namespace {

constexpr std::int64_t microsecondsPerSecond = 1'000'000;
constexpr std::int64_t secondsPerDay = 86'400;

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count from 1970-01-01, valid for the whole
// range of the day count (H. Hinnant's civil_from_days).
CivilDate civilFromDays(std::int64_t days) {
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
    // lengths follow one formula. Day 0 gives era 4, year of era 369 and day of year 306, which is
    // month 10 counted from March, hence 1970-01-01.
    days += 719'468;
    // The subtraction makes the division round down for negative days, which keeps dayOfEra within
    // 0..146096 and the unsigned arithmetic below valid.
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146'097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;  // March is 0
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// Fills from the right, padding with zeros and dropping digits beyond the width, and returns the
// position after the field so that calls can be chained.
char* putDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

template <typename Integer>
std::string decimalText(Integer value) {
    // The longest 64-bit integer takes 20 characters, sign included.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string messageText(const nlohmann::json& object) {
    return Json::dump(object);
}

std::string timestampText(std::int64_t microsecondsSinceEpoch) {
    // Floor division throughout, so that times before the epoch land in the
    // previous second and day rather than being pulled towards zero.
    std::int64_t seconds = microsecondsSinceEpoch / microsecondsPerSecond;
    std::int64_t fraction = microsecondsSinceEpoch % microsecondsPerSecond;
    // For -1 the fraction becomes 999999 and the second -1; the next step then turns that into
    // second 86399 of day -1.
    if (fraction < 0) {
        fraction += microsecondsPerSecond;
        --seconds;
    }
    std::int64_t days = seconds / secondsPerDay;
    std::int64_t secondOfDay = seconds % secondsPerDay;
    if (secondOfDay < 0) {
        secondOfDay += secondsPerDay;
        --days;
    }
    const CivilDate date = civilFromDays(days);

    char buffer[48];
    char* out = buffer;
    if (date.year >= 0 && date.year <= 9999) {
        out = putDigits(out, static_cast<unsigned>(date.year), 4);
    } else {
        // The year may use 24 characters and the rest of the text takes 23, which together fit the
        // buffer of 48.
        out = std::to_chars(out, buffer + 24, date.year).ptr;
    }
    *out++ = '-';
    out = putDigits(out, date.month, 2);
    *out++ = '-';
    out = putDigits(out, date.day, 2);
    *out++ = ' ';
    out = putDigits(out, static_cast<unsigned>(secondOfDay / 3600), 2);
    *out++ = ':';
    out = putDigits(out, static_cast<unsigned>(secondOfDay / 60 % 60), 2);
    *out++ = ':';
    out = putDigits(out, static_cast<unsigned>(secondOfDay % 60), 2);
    *out++ = '.';
    // Integer division cuts the fraction: 123999 microseconds are written as 123.
    out = putDigits(out, static_cast<unsigned>(fraction / 1000), 3);
    for (char c : {' ', 'U', 'T', 'C'}) {
        *out++ = c;
    }
    return std::string(buffer, out);
}

std::string csvValueText(const MetricValue& value) {
    // The case numbers are positions in MetricValue, so reordering its alternatives means changing
    // this switch and the one in jsonValue.
    switch (value.index()) {
        case 0:
            return std::get<0>(value);
        case 1: {
            // to_chars with a precision is printf's "%.17g" without the locale.
            char buffer[32];
            // Seventeen significant digits are enough to read the same double back; the longest
            // result, with sign, point and exponent, takes 24 characters.
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::get<1>(value),
                                              std::chars_format::general, 17);
            return std::string(buffer, result.ptr);
        }
        case 2:
            return decimalText(std::get<2>(value));
        case 3:
            return decimalText(std::get<3>(value));
        case 4:
            return decimalText(std::get<4>(value));
        case 5:
            return decimalText(std::get<5>(value));
        default:
            return {};
    }
}

nlohmann::json jsonValue(const MetricValue& value) {
    switch (value.index()) {
        case 0:
            throw std::runtime_error("Metrics should not be strings.");
        case 1:
            return std::get<1>(value);
        case 2:
            return std::get<2>(value);
        case 3:
            return std::get<3>(value);
        case 4:
            return std::get<4>(value);
        case 5:
            return std::get<5>(value);
        default:
            // Only a variant left valueless by a failed assignment gets here.
            throw std::runtime_error("Attempt to serialize unknown metric value type");
    }
}

}  // namespace Common::Metrics
