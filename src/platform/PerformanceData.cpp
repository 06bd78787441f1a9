/*
 * Converts between counter paths and their parts, and turns raw samples into a displayable double.
 * The path built by makeCounterPath is what parseCounterPath takes apart again, so the separators
 * used by one must match the other. formatRawValue first handles types that need only the current
 * sample, then maps the remaining supported types to a formula over the differences between two
 * samples. Nothing is kept between calls, so the caller must hold on to the previous sample.
 */
#include "platform/PerformanceData.hpp"

#include <algorithm>

namespace Platform::Perf {

// A null `instance` leaves out the parentheses, while an empty one still gives "()". `path` is
// assigned only on success, so a caller's old value survives a failure.
Status makeCounterPath(const std::wstring& object, const std::wstring* instance, const std::wstring& counter,
                       std::wstring& path, std::size_t maxLength) {
    std::wstring result;
    result.reserve(object.size() + counter.size() + (instance ? instance->size() + 4 : 2));
    result += L'\\';
    result += object;
    if (instance != nullptr) {
        result += L'(';
        result += *instance;
        result += L')';
    }
    result += L'\\';
    result += counter;
    // The extra one is the terminating null: with the default limit of 2048, a path of 2047
    // characters fits and one of 2048 does not.
    if (result.size() + 1 > maxLength) {
        return PDH_INSUFFICIENT_BUFFER;
    }
    path = std::move(result);
    return ERROR_SUCCESS;
}

std::optional<CounterPath> parseCounterPath(const std::wstring& path) {
    // The shortest valid form is "\A\B", four characters.
    if (path.size() < 4 || path[0] != L'\\') {
        return std::nullopt;
    }
    const auto objectEnd = path.find_first_of(L"(\\", 1);
    if (objectEnd == std::wstring::npos || objectEnd == 1) {
        return std::nullopt;
    }
    CounterPath parts;
    parts.object = path.substr(1, objectEnd - 1);
    std::size_t counterStart = 0;
    if (path[objectEnd] == L'(') {
        // Instance names may hold ")\" themselves; counter names never do.
        const auto close = path.rfind(L")\\");
        if (close == std::wstring::npos || close < objectEnd) {
            return std::nullopt;
        }
        // Searching from the end keeps "\P(a)\b)\C" whole: the instance is "a)\b" and the counter
        // "C". Empty parentheses give an empty instance, which differs from no instance at all.
        parts.instance = path.substr(objectEnd + 1, close - objectEnd - 1);
        counterStart = close + 2;
    } else {
        counterStart = objectEnd + 1;
    }
    parts.counter = path.substr(counterStart);
    if (parts.counter.empty() || parts.counter.find(L'\\') != std::wstring::npos) {
        return std::nullopt;
    }
    return parts;
}

namespace {

// A good status is not enough: either value may still hold the not-initialized marker, which would
// otherwise enter the arithmetic as a real number.
bool usable(const RawCounter& sample) {
    return (sample.CStatus == PDH_CSTATUS_VALID_DATA || sample.CStatus == PDH_CSTATUS_NEW_DATA) &&
           sample.FirstValue != NOT_INITIALIZED && sample.SecondValue != NOT_INITIALIZED;
}

double percent(double value) { return std::clamp(value, 0.0, 100.0); }

}  // namespace

// `value` is 0 whenever an error status is returned, so callers must look at the status to tell a
// failure from a true zero.
Status formatRawValue(std::uint32_t type, std::int64_t timeBase, const RawCounter& current,
                      const RawCounter& previous, double& value) {
    value = 0.0;
    const auto n1 = static_cast<double>(current.FirstValue);
    const auto d1 = static_cast<double>(current.SecondValue);

    // Types read from one sample.
    switch (type) {
    case PERF_COUNTER_RAWCOUNT:
    case PERF_COUNTER_LARGE_RAWCOUNT:
    case PERF_COUNTER_RAWCOUNT_HEX:
    case PERF_COUNTER_LARGE_RAWCOUNT_HEX:
        if (!usable(current)) {
            return PDH_INVALID_DATA;
        }
        value = n1;
        return ERROR_SUCCESS;
    case PERF_RAW_FRACTION:
    case PERF_LARGE_RAW_FRACTION:
        if (!usable(current)) {
            return PDH_INVALID_DATA;
        }
        if (current.SecondValue < 0) {
            return PDH_CALC_NEGATIVE_DENOMINATOR;
        }
        if (current.FirstValue < 0) {
            return PDH_CALC_NEGATIVE_VALUE;
        }
        // A zero denominator counts as 0 percent with success, not as an error.
        value = current.SecondValue == 0 ? 0.0 : percent(100.0 * n1 / d1);
        return ERROR_SUCCESS;
    case PERF_ELAPSED_TIME:
        if (!usable(current)) {
            return PDH_INVALID_DATA;
        }
        if (timeBase <= 0) {
            return PDH_CALC_NEGATIVE_TIMEBASE;
        }
        if (current.SecondValue < current.FirstValue) {
            return PDH_CALC_NEGATIVE_VALUE;
        }
        // With a time base of 10000000, a start of 50000000 and a current time of 80000000 give 3
        // seconds.
        value = static_cast<double>(current.SecondValue - current.FirstValue) / static_cast<double>(timeBase);
        return ERROR_SUCCESS;
    default:
        break;
    }

    enum class Formula { PerSecond, Percent, InversePercent, Ratio, AverageTimer };
    Formula formula;
    switch (type) {
    case PERF_COUNTER_COUNTER:
    case PERF_COUNTER_BULK_COUNT:
        formula = Formula::PerSecond;
        break;
    case PERF_SAMPLE_FRACTION:
    case PERF_100NSEC_TIMER:
    case PERF_PRECISION_100NS_TIMER:
        formula = Formula::Percent;
        break;
    case PERF_100NSEC_TIMER_INV:
        formula = Formula::InversePercent;
        break;
    case PERF_COUNTER_100NS_QUEUELEN_TYPE:
    case PERF_AVERAGE_BULK:
        formula = Formula::Ratio;
        break;
    case PERF_AVERAGE_TIMER:
        formula = Formula::AverageTimer;
        break;
    default:
        return PDH_INVALID_ARGUMENT;
    }

    if (!usable(current) || !usable(previous)) {
        return PDH_INVALID_DATA;
    }
    if ((formula == Formula::PerSecond || formula == Formula::AverageTimer) && timeBase <= 0) {
        return PDH_CALC_NEGATIVE_TIMEBASE;
    }
    // Subtract as integers before converting: values the size of a FILETIME exceed the 53 bits a
    // double holds exactly, so small differences would be lost.
    const std::int64_t deltaN = current.FirstValue - previous.FirstValue;
    const std::int64_t deltaD = current.SecondValue - previous.SecondValue;
    if (deltaD < 0) {
        return PDH_CALC_NEGATIVE_DENOMINATOR;
    }
    if (deltaN < 0) {
        return PDH_CALC_NEGATIVE_VALUE;
    }
    // No progress in the denominator leaves `value` at 0 and avoids dividing by zero.
    if (deltaD == 0) {
        return ERROR_SUCCESS;
    }
    const auto n = static_cast<double>(deltaN);
    const auto d = static_cast<double>(deltaD);
    const auto base = static_cast<double>(timeBase);
    switch (formula) {
    case Formula::PerSecond:
        // A rise of 50 over 20000000 ticks at 10000000 ticks per second is 25 per second.
        value = n / (d / base);
        break;
    case Formula::Percent:
        value = percent(100.0 * n / d);
        break;
    case Formula::InversePercent:
        value = percent(100.0 * (1.0 - n / d));
        break;
    case Formula::Ratio:
        value = n / d;
        break;
    case Formula::AverageTimer:
        // Here the numerator is the time: 30000000 ticks at 10000000 per second over 6 operations
        // average 0.5 seconds each.
        value = (n / base) / d;
        break;
    }
    return ERROR_SUCCESS;
}

}  // namespace Platform::Perf
