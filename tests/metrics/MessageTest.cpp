/*
 * Checks the text forms that metric data takes: single values as JSON and CSV, whole messages as
 * compact JSON, and microsecond timestamps as UTC text. Values pass through jsonValue and are
 * serialized by messageText, while csvValueText works directly from the MetricValue. The timestamp
 * conversion is compared with fixed examples and with the C library.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

#include "metrics/Message.hpp"

using namespace Common::Metrics;
using nlohmann::json;

namespace {

// The JSON text of a single value, as it appears inside a message.
std::string jsonText(const MetricValue& value) {
    return messageText(jsonValue(value));
}

}  // namespace

TEST(ValueForms, EachAlternativeHasItsJsonAndCsvText) {
    struct Case {
        MetricValue value;
        std::string jsonText;
        json::value_t jsonType;
        std::string csvText;
    };
    // JSON uses the shortest digits that read back to the same double and CSV up to 17 significant
    // digits, so 0.1 becomes 0.1 and 0.10000000000000001. A whole double keeps its fraction in
    // JSON, 5.0, but not in CSV, 5. The JSON type follows the alternative held and not the sign:
    // int32 7 is number_integer although it is positive.
    const Case cases[] = {
        {5.0, "5.0", json::value_t::number_float, "5"},
        {1.0 / 3, "0.3333333333333333", json::value_t::number_float, "0.33333333333333331"},
        {0.1, "0.1", json::value_t::number_float, "0.10000000000000001"},
        {-2.5e-7, "-2.5e-07", json::value_t::number_float, "-2.4999999999999999e-07"},
        {1e21, "1e+21", json::value_t::number_float, "1e+21"},
        {0.0, "0.0", json::value_t::number_float, "0"},
        {std::uint32_t{4294967295u}, "4294967295", json::value_t::number_unsigned, "4294967295"},
        {std::int32_t{-2147483647 - 1}, "-2147483648", json::value_t::number_integer, "-2147483648"},
        {std::int32_t{7}, "7", json::value_t::number_integer, "7"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615", json::value_t::number_unsigned,
         "18446744073709551615"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", json::value_t::number_integer,
         "-9223372036854775808"},
        {std::int64_t{42}, "42", json::value_t::number_integer, "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("alternative " + std::to_string(c.value.index()) + ": " + c.csvText);
        EXPECT_EQ(jsonText(c.value), c.jsonText);
        EXPECT_EQ(jsonValue(c.value).type(), c.jsonType);
        EXPECT_EQ(csvValueText(c.value), c.csvText);
    }
}

TEST(ValueForms, TextIsWrittenToCsvButRefusedAsJson) {
    const MetricValue text = std::string("a, b\n\"c\"");
    // CSV text comes back as it is, with comma, line break and quotes neither quoted nor escaped.
    EXPECT_EQ(csvValueText(text), "a, b\n\"c\"");
    try {
        jsonValue(text);
        FAIL() << "text accepted as a JSON value";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Metrics should not be strings.");
    }
}

TEST(MessageText, IsCompactSortedAndKeepsUtf8) {
    json object = json::object();
    object["zeta"] = 1;
    // Here b is given before a, and the expected text shows them sorted, so the order applies to
    // nested objects too.
    object["alpha"] = json::array({json::object({{"b", 2.0}, {"a", "x"}})});
    object["Mitte"] = "Grüße aus 東京";
    // Upper case sorts before lower case: members are ordered by their bytes.
    EXPECT_EQ(messageText(object),
              "{\"Mitte\":\"Grüße aus 東京\",\"alpha\":[{\"a\":\"x\",\"b\":2.0}],\"zeta\":1}");
}

TEST(MessageText, InvalidUtf8IsReplacedNeverThrown) {
    // Process names, command lines and host names bring arbitrary bytes; the message must still go out.
    const std::pair<std::string, std::string> cases[] = {
        {"\xFF", "\xEF\xBF\xBD"},
        {"abc\xC3", "abc\xEF\xBF\xBD"},
        {"\xC3\x28", "\xEF\xBF\xBD("},
        {"ok \xC3\xA9", "ok \xC3\xA9"},
    };
    // Just the broken part is replaced: in C3 28 the lead byte lacks its continuation byte, but 28
    // is a valid "(" and stays.
    for (const auto& [bad, shown] : cases) {
        const json object = {{"value", bad}};
        EXPECT_EQ(messageText(object), R"({"value":")" + shown + R"("})") << testing::PrintToString(bad);
    }
    // Parsing the result back would throw if the replacement left anything that is not valid JSON.
    EXPECT_NO_THROW(json::parse(messageText({{"value", "\xED\xA0\x80"}})));
}

TEST(TimestampText, CutsToMillisecondsInUtc) {
    // Inputs are microseconds since the epoch, taken down to the millisecond. For -1 that means
    // second -1 with 999999 microseconds, which gives 23:59:59.999 of the day before.
    const std::pair<std::int64_t, const char*> cases[] = {
        {1714557840123456, "2024-05-01 10:04:00.123 UTC"},  // cut, not rounded
        {1714557840999999, "2024-05-01 10:04:00.999 UTC"},
        {1714557900000000, "2024-05-01 10:05:00.000 UTC"},
        {0, "1970-01-01 00:00:00.000 UTC"},
        {1709251199999999, "2024-02-29 23:59:59.999 UTC"},  // last moment before midnight
        {1709251200000000, "2024-03-01 00:00:00.000 UTC"},
        {978307199999000, "2000-12-31 23:59:59.999 UTC"},
        {253402300799999999, "9999-12-31 23:59:59.999 UTC"},
        // Before the epoch the fraction still counts forward within its second.
        {-1, "1969-12-31 23:59:59.999 UTC"},
        {-1000000, "1969-12-31 23:59:59.000 UTC"},
        {-2203891199999500, "1900-03-01 00:00:00.000 UTC"},
        {-11670955200000000, "1600-02-29 12:00:00.000 UTC"},
        {-62135596800000000, "0001-01-01 00:00:00.000 UTC"},
    };
    for (const auto& [t, text] : cases) {
        EXPECT_EQ(timestampText(t), text) << t;
    }
}

TEST(TimestampText, AgreesWithTheCLibraryCalendar) {
    // Odd steps so that every month, weekday, hour and millisecond gets visited.
    const std::int64_t step = ((37LL * 86400 + 7 * 3600 + 13 * 60 + 17) * 1000000) + 123457;
    // Runs from the start of 1900 up to 2100, which takes about 1960 samples at 37 days and some
    // hours each.
    for (std::int64_t t = -2208988800000000; t < 4102444800000000; t += step) {
        std::int64_t seconds = t / 1000000;
        std::int64_t fraction = t % 1000000;
        // C++ division cuts toward zero, so times before the epoch need a borrow: -1 gives second
        // 0 and fraction -1, corrected to second -1 and fraction 999999.
        if (fraction < 0) {
            fraction += 1000000;
            --seconds;
        }
        const std::time_t time = seconds;
        std::tm utc{};
        ASSERT_NE(gmtime_r(&time, &utc), nullptr);
        char expected[64];
        const std::size_t length = std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &utc);
        std::snprintf(expected + length, sizeof expected - length, ".%03d UTC",
                      static_cast<int>(fraction / 1000));
        // ASSERT ends the test at the first mismatch, as a calendar error would otherwise be
        // reported for a long run of samples.
        ASSERT_EQ(timestampText(t), expected) << t;
    }
}
