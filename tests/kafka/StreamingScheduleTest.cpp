/*
 * Checks how a DataStreaming JSON block becomes StreamingSettings, and what those settings then
 * decide. The parser takes the document plus the settings in force, so that Continuous can inherit
 * the hours, and reports bad input through exception messages that are compared word for word. The
 * settings then go to isInSchedule, which answers for a given hour, and to DiskWriteEstimate,
 * which averages ten writes and weighs the closed part of the day against the buffer size.
 * DiskWriteEstimate keeps state between calls, so each test that uses it starts with a new one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "TestSupport.hpp"
#include "kafka/StreamingSchedule.hpp"
#include "logging/Log.hpp"

using namespace Common::Kafka;
using nlohmann::json;
using ::testing::HasSubstr;
using Testing::TempDir;

namespace {

// Returns the message of the runtime_error thrown by the parser, or an empty text when the
// document is accepted. None of the expected messages is empty, so an accepted document shows up
// as a mismatch. The JSON library's own exceptions do not derive from std::runtime_error and would
// escape from here, so type errors have to arrive already converted.
std::string errorText(const json& document, const StreamingSettings& previous = {}) {
    try {
        parseDataStreamingBlock(document, previous);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

json streaming(json block) {
    return json{{"DataStreaming", std::move(block)}};
}

// Braced initialization refuses to narrow int to the one-byte hours, hence the casts. Nothing is
// range-checked here, so callers must keep to 0 to 23.
StreamingSettings scheduled(int start, int end) {
    return {StreamingKind::Scheduled, "Scheduled", static_cast<std::uint8_t>(start),
            static_cast<std::uint8_t>(end)};
}

// Belongs to writes averaging 100000 bytes, a 1 MB buffer and the hours 8 to 17. The window is
// closed for 24 - 9 = 15 hours, or 900 minutes. The buffer holds 1048576 / 100000 = 10.48 minutes,
// counted as 11, and 900 * 100000 bytes are 85.8 MB, whose whole part plus 10 gives 95.
const std::string estimateWarning =
    "Data Buffer may not be configured large enough. Estimation shows the configured buffer will hold 11 "
    "minutes "
    "out of 900 minutes. The estimated data buffer size needed is 95 MB.";

}  // namespace

TEST(ParseDataStreamingBlock, AcceptsBothKindsInAnyCase) {
    // Hours 3 and 4 occur in no block below, so finding them in a result shows that they came from
    // the previous settings.
    const StreamingSettings previous = scheduled(3, 4);
    struct Case {
        json block;
        StreamingKind kind;
        const char* text;
        int start;
        int end;
    };
    // Fractional hours are cut, not rounded: 7.9 gives 7, and 23.99 gives 23 and so stays in
    // range. The kind text has one fixed spelling whatever the case of the input.
    const Case cases[] = {
        {{{"type", "scheduled"}, {"start_time", 8}, {"end_time", 17}},
         StreamingKind::Scheduled,
         "Scheduled",
         8,
         17},
        {{{"type", "SCHEDULED"}, {"start_time", 22}, {"end_time", 6}},
         StreamingKind::Scheduled,
         "Scheduled",
         22,
         6},
        {{{"type", "Scheduled"}, {"start_time", 0}, {"end_time", 23}},
         StreamingKind::Scheduled,
         "Scheduled",
         0,
         23},
        {{{"type", "Scheduled"}, {"start_time", 7.9}, {"end_time", 23.99}},
         StreamingKind::Scheduled,
         "Scheduled",
         7,
         23},
        {{{"type", "Scheduled"}, {"start_time", 5u}, {"end_time", 6u}},
         StreamingKind::Scheduled,
         "Scheduled",
         5,
         6},
        // Continuous keeps the hours in force and does not read its own.
        {{{"type", "continuous"}}, StreamingKind::Continuous, "Continuous", 3, 4},
        {{{"type", "Continuous"}, {"start_time", 25}, {"end_time", "x"}},
         StreamingKind::Continuous,
         "Continuous",
         3,
         4},
    };
    for (const auto& c : cases) {
        const StreamingSettings settings = parseDataStreamingBlock(streaming(c.block), previous);
        EXPECT_EQ(settings.kind, c.kind) << c.block;
        EXPECT_EQ(settings.kindText, c.text) << c.block;
        EXPECT_EQ(settings.startHour, c.start) << c.block;
        EXPECT_EQ(settings.endHour, c.end) << c.block;
    }
}

TEST(ParseDataStreamingBlock, RejectsInvalidBlocksWithTheirMessage) {
    const std::string range = "' must be between 0 and 23";
    struct Case {
        json document;
        std::string error;
    };
    // The range has to be judged before the number is narrowed: 256 would become 0 in one byte and
    // pass, and 1e300 fits no integer type. Equality is judged after the fraction is cut, so 23.5
    // and 23 count as equal.
    const Case cases[] = {
        {json::object(),
         "Data Streaming configuration keyword 'DataStreaming' is not present in the configuration"},
        {streaming(json::object()),
         "Data Streaming configuration keyword 'type' is not present in the configuration"},
        {streaming({{"type", 2}}), "type must be string, but is number"},
        {streaming({{"type", nullptr}}), "type must be string, but is null"},
        {streaming({{"type", "Sometimes"}}), "Data Streaming type 'Sometimes' is not valid"},
        {streaming({{"type", "Scheduled"}, {"end_time", 6}}),
         "Data Streaming configuration keyword 'start_time' is not present in the configuration"},
        {streaming({{"type", "Scheduled"}, {"start_time", 6}}),
         "Data Streaming configuration keyword 'end_time' is not present in the configuration"},
        {streaming({{"type", "Scheduled"}, {"start_time", "8"}, {"end_time", 6}}),
         "type must be number, but is string"},
        {streaming({{"type", "Scheduled"}, {"start_time", 8}, {"end_time", true}}),
         "type must be number, but is boolean"},
        {streaming({{"type", "Scheduled"}, {"start_time", 24}, {"end_time", 6}}),
         "Data Streaming 'start_time" + range},
        {streaming({{"type", "Scheduled"}, {"start_time", -1}, {"end_time", 6}}),
         "Data Streaming 'start_time" + range},
        {streaming({{"type", "Scheduled"}, {"start_time", 256}, {"end_time", 6}}),
         "Data Streaming 'start_time" + range},
        {streaming({{"type", "Scheduled"},
                    {"start_time", std::numeric_limits<std::uint64_t>::max()},
                    {"end_time", 6}}),
         "Data Streaming 'start_time" + range},
        {streaming({{"type", "Scheduled"}, {"start_time", 1e300}, {"end_time", 6}}),
         "Data Streaming 'start_time" + range},
        {streaming({{"type", "Scheduled"}, {"start_time", 6}, {"end_time", 24.0}}),
         "Data Streaming 'end_time" + range},
        {streaming({{"type", "Scheduled"}, {"start_time", 8}, {"end_time", 8}}),
         "When using Scheduled streaming, start_time and end_time cannot be equal"},
        {streaming({{"type", "Scheduled"}, {"start_time", 23.5}, {"end_time", 23}}),
         "When using Scheduled streaming, start_time and end_time cannot be equal"},
    };
    for (const auto& c : cases) {
        // The previous hours 1 and 2 are valid, which shows that they do not stand in for missing
        // ones when the type is Scheduled.
        EXPECT_EQ(errorText(c.document, scheduled(1, 2)), c.error) << c.document;
    }
}

TEST(ParseDataStreamingBlock, LogsTheSettingsAtDebugLevel) {
    TempDir logs;
    auto& log = Common::Logging::getLog();
    log.setLogDirectory(logs.path() + "/");
    // The settings are logged at Debug, so a higher level would drop the lines looked for below.
    log.init({Common::Logging::LogSubsystem::TextFile}, Common::Logging::SeverityLevels::Debug);
    parseDataStreamingBlock(streaming({{"type", "Scheduled"}, {"start_time", 22}, {"end_time", 6}}), {});
    log.shutdown();
    std::string text;
    for (const auto& name : Testing::listDirectory(logs.path())) {
        text += Testing::readFile(logs.file(name));
    }
    EXPECT_THAT(text, HasSubstr("Debug: Data Streaming type: Scheduled\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Data Streaming start time: 22\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Data Streaming end time: 6\n"));
}

TEST(IsInSchedule, FollowsTheWindowHourByHour) {
    struct Case {
        StreamingSettings settings;
        // One character per local hour from 0 to 23: '1' in schedule.
        std::string hours;
    };
    // The start hour belongs to the window and the end hour does not: 8 to 17 covers 8 through 16,
    // nine hours. A start after the end wraps past midnight, so 22 to 6 covers 22, 23 and 0
    // through 5. Default settings behave like Continuous, which ignores its hours.
    const Case cases[] = {
        {{}, "111111111111111111111111"},
        {{StreamingKind::Continuous, "Continuous", 8, 17}, "111111111111111111111111"},
        {scheduled(8, 17), "000000001111111110000000"},
        {scheduled(22, 6), "111111000000000000000011"},
        {scheduled(0, 23), "111111111111111111111110"},
        {scheduled(23, 0), "000000000000000000000001"},
    };
    for (const auto& c : cases) {
        std::string actual;
        for (int hour = 0; hour < 24; ++hour) {
            actual += isInSchedule(c.settings, hour) ? '1' : '0';
        }
        EXPECT_EQ(actual, c.hours) << c.settings.kindText << " " << int(c.settings.startHour) << "-"
                                   << int(c.settings.endHour);
    }
}

TEST(CurrentLocalHour, IsAnHourOfDay) {
    // The value depends on the clock and time zone of the host, so the test is limited to its
    // range.
    const int hour = currentLocalHour();
    EXPECT_GE(hour, 0);
    EXPECT_LE(hour, 23);
}

TEST(DiskWriteEstimate, WarnsAfterEveryTenthWriteWhenTheBufferIsTooSmall) {
    DiskWriteEstimate estimate;
    // The second round shows that a warning also restarts the count: nine silent writes come again
    // before the tenth one warns.
    for (int round = 0; round < 2; ++round) {
        for (int write = 1; write < 10; ++write) {
            EXPECT_EQ(estimate.noteDiskWrite(100000, scheduled(8, 17), 1), std::nullopt)
                << round << " " << write;
        }
        EXPECT_EQ(estimate.noteDiskWrite(100000, scheduled(8, 17), 1), estimateWarning) << round;
    }
}

TEST(DiskWriteEstimate, StartsOverAfterATenthWriteWithoutWarning) {
    DiskWriteEstimate estimate;
    // Ten empty writes average 0 and warn about nothing; had they been kept,
    // the next average would be halved and the text different.
    for (int write = 0; write < 10; ++write) {
        EXPECT_EQ(estimate.noteDiskWrite(0, scheduled(8, 17), 1), std::nullopt);
    }
    for (int write = 1; write < 10; ++write) {
        EXPECT_EQ(estimate.noteDiskWrite(100000, scheduled(8, 17), 1), std::nullopt);
    }
    // With the empty writes kept, the average would be 1000000 / 20 = 50000 bytes, and the buffer
    // would hold 21 minutes rather than 11.
    EXPECT_EQ(estimate.noteDiskWrite(100000, scheduled(8, 17), 1), estimateWarning);
}

TEST(DiskWriteEstimate, TenthWriteOutcomes) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        StreamingSettings settings;
        std::uint64_t bytes;
        std::uint64_t maxSizeMb;
        std::optional<std::string> warning;
    };
    // The held time is the whole quotient plus one, and a warning needs it to be below the closed
    // minutes: at 1 MB a write, 898 MB gives 899 and warns, while 899 MB gives 900 and stays
    // silent. With max / 10 the sum of ten writes still fits 64 bits, but 900 times the average
    // does not, and neither does a size of max MB expressed in bytes.
    const Case cases[] = {
        {scheduled(8, 17), 100000, 1, estimateWarning},
        {scheduled(22, 6), 100000, 1,
         "Data Buffer may not be configured large enough. Estimation shows the configured buffer will hold "
         "11 "
         "minutes out of 960 minutes. The estimated data buffer size needed is 101 MB."},
        {scheduled(8, 17), 100000, 100, std::nullopt},  // holds 1049 minutes
        {scheduled(8, 17), 1048576, 898,
         "Data Buffer may not be configured large enough. Estimation shows the "
         "configured buffer will hold 899 minutes out of 900 minutes. The estimated "
         "data buffer size needed is 910 MB."},
        {scheduled(8, 17), 1048576, 899, std::nullopt},  // exactly enough
        {scheduled(8, 17), 1, max, std::nullopt},
        {scheduled(8, 17), max / 10, 0,
         "Data Buffer may not be configured large enough. Estimation shows the "
         "configured buffer will hold 1 minutes out of 900 minutes. The estimated "
         "data buffer size needed is 1583296743997450 MB."},
        {{StreamingKind::Continuous, "Continuous", 8, 17}, 100000, 1, std::nullopt},
        {{}, 100000, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        DiskWriteEstimate estimate;
        std::optional<std::string> warning;
        for (int write = 0; write < 10; ++write) {
            // Each pass overwrites the result, so what remains is the outcome of the tenth write.
            warning = estimate.noteDiskWrite(c.bytes, c.settings, c.maxSizeMb);
        }
        EXPECT_EQ(warning, c.warning) << c.settings.kindText << " " << c.bytes << " " << c.maxSizeMb;
    }
}
