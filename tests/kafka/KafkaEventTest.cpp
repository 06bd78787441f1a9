/*
 * Feeds hand-written librdkafka statistics and error codes to the parser and the event handler,
 * without a producer or a broker. The parser reduces a statistics document to an up flag and a
 * message count; the handler turns a series of such readings, mixed with error events, into a
 * connected state, the time it last changed and the last message count. Time and hour come from
 * replaceable functions, so the tests move them by hand. Tests of the handler send the
 * process-wide log to a temporary directory, and those that check it count lines at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "kafka/KafkaEvent.hpp"
#include "logging/Log.hpp"

using namespace Common::Kafka;
using nlohmann::json;
using Testing::TempDir;
using ::testing::HasSubstr;

namespace {

// Counts occurrences of `text` in the log files of `dir` after detaching the log.
int countInLog(const TempDir& dir, const std::string& text) {
    // The log is shut down before its files are read, so this belongs at the very end of a test,
    // after the last event that should be counted.
    Common::Logging::getLog().shutdown();
    int count = 0;
    for (const auto& name : Testing::listDirectory(dir.path())) {
        const std::string content = Testing::readFile(dir.file(name));
        // The search resumes one character after the last match, so overlapping matches would each
        // count: "aa" occurs twice in "aaa".
        for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
            ++count;
        }
    }
    return count;
}

void initLog(const TempDir& dir) {
    // The directory is set before init so that the text log starts out in the temporary directory.
    // The Info level lets both the connection messages and the warnings through.
    Common::Logging::getLog().setLogDirectory(dir.path() + "/");
    Common::Logging::getLog().init({Common::Logging::LogSubsystem::TextFile}, Common::Logging::SeverityLevels::Info);
}

}  // namespace

TEST(ParseStatistics, ReadsBrokerStatesAndMessageCount) {
    struct Case {
        const char* text;
        bool up;
        std::uint64_t count;
    };
    // One broker in state UP is enough, and the state is case sensitive. A broker without a state,
    // or one that is not an object, is passed over. A missing count reads as 0, 7.9 is cut to 7,
    // and the largest 64-bit value must survive exactly, which a detour through double would not
    // allow.
    const Case cases[] = {
        {R"({"brokers": {"a:9092/1": {"state": "INIT"}, "b:9092/2": {"state": "UP"}}, "msg_cnt": 12})", true, 12},
        {R"({"brokers": {"a": {"state": "DOWN"}, "b": {"state": "DOWN"}}, "msg_cnt": 3})", false, 3},
        {R"({"brokers": {}, "msg_cnt": 0})", false, 0},
        {R"({"msg_cnt": 7.9})", false, 7},
        {R"({"brokers": {"a": {"name": "no state"}, "b": 5, "c": {"state": "UP"}}})", true, 0},
        {R"({"brokers": {"a": {"state": "up"}}, "msg_cnt": 18446744073709551615})", false, 18446744073709551615u},
        {R"({})", false, 0},
    };
    for (const auto& c : cases) {
        const StatisticsReading reading = parseStatistics(json::parse(c.text));
        EXPECT_EQ(reading.up, c.up) << c.text;
        EXPECT_EQ(reading.messageCount, c.count) << c.text;
    }
}

TEST(ParseStatistics, RejectsMembersOfTheWrongType) {
    // A missing member is tolerated, but one that is present with the wrong type is an error. Null
    // counts as a wrong type, not as missing.
    for (const char* text : {R"({"brokers": {"a": {"state": 1}}})", R"({"msg_cnt": "many"})", R"({"msg_cnt": null})"}) {
        EXPECT_THROW(parseStatistics(json::parse(text)), std::exception) << text;
    }
}

TEST(KafkaEvent, StatisticsDriveTheConnectedStateAndItsChangeTime) {
    TempDir logs;
    initLog(logs);
    KafkaEvent event;
    std::int64_t now = 1000;
    // The lambda captures by reference, so assigning to now moves the time that the handler sees.
    event.clock = [&] { return now; };

    event.onStatistics(R"({"brokers": {"a": {"state": "INIT"}, "b": {"state": "UP"}}, "msg_cnt": 4})");
    EXPECT_TRUE(event.connected());
    EXPECT_EQ(event.stateChangedAt(), 1000);
    EXPECT_EQ(event.brokerMessageCount(), 4u);

    now = 1020;
    event.onStatistics(R"({"brokers": {"a": {"state": "DOWN"}}, "msg_cnt": 9})");
    now = 1040;
    // A second DOWN reading is no change, so the time must stay at 1020 and not move on to 1040.
    event.onStatistics(R"({"brokers": {"a": {"state": "DOWN"}}, "msg_cnt": 9})");
    EXPECT_FALSE(event.connected());
    EXPECT_EQ(event.stateChangedAt(), 1020);  // changed once
    EXPECT_EQ(event.brokerMessageCount(), 9u);

    // All brokers down while connected takes effect at once.
    now = 1060;
    event.onStatistics(R"({"brokers": {"a": {"state": "UP"}}})");
    now = 1070;
    // The last UP statistics date from 1060 and the clock now says 1070, so the error is known to
    // be newer and is believed without waiting for more statistics.
    event.onError(RdKafka::ERR__ALL_BROKERS_DOWN);
    EXPECT_FALSE(event.connected());
    EXPECT_EQ(event.stateChangedAt(), 1070);
    now = 1080;
    // Already down: repeating the error must not move the change time to 1080.
    event.onError(RdKafka::ERR__ALL_BROKERS_DOWN);
    EXPECT_EQ(event.stateChangedAt(), 1070);
    // A transport error does not stand in the way of the next UP statistics, which connect again.
    event.onError(RdKafka::ERR__TRANSPORT);
    event.onStatistics(R"({"brokers": {"a": {"state": "UP"}}})");
    EXPECT_TRUE(event.connected());
    // The state went up three times: at 1000, at 1060 and at 1080.
    EXPECT_EQ(countInLog(logs, "Info: The Kafka connection is up.\n"), 3);
}

TEST(KafkaEvent, ADownEventServedWithFresherUpStatisticsWaitsForTheNextOnes) {
    TempDir logs;
    initLog(logs);
    KafkaEvent event;
    std::int64_t now = 2000;
    event.clock = [&] { return now; };
    // One poll serves both: which is newer is unknown, so the next statistics decide.
    event.onStatistics(R"({"brokers": {"a": {"state": "UP"}}})");
    // The clock has not moved since the UP statistics, so the event is only remembered and the
    // state stays up.
    event.onError(RdKafka::ERR__ALL_BROKERS_DOWN);
    EXPECT_TRUE(event.connected());
    now = 2020;
    // These statistics contradict the remembered event. The state never changed, so its time is
    // still 2000.
    event.onStatistics(R"({"brokers": {"a": {"state": "UP"}}})");
    EXPECT_TRUE(event.connected());
    EXPECT_EQ(event.stateChangedAt(), 2000);

    // Confirmed by the next statistics: down from then on.
    event.onError(RdKafka::ERR__ALL_BROKERS_DOWN);
    EXPECT_TRUE(event.connected());
    now = 2040;
    // This time the statistics agree with the event. The change is dated 2040, when it was
    // confirmed, not 2020, when the event came in.
    event.onStatistics(R"({"brokers": {"a": {"state": "DOWN"}}})");
    EXPECT_FALSE(event.connected());
    EXPECT_EQ(event.stateChangedAt(), 2040);
}

TEST(KafkaEvent, UnreadableStatisticsKeepTheStateAndWarnOncePerHour) {
    TempDir logs;
    initLog(logs);
    KafkaEvent event;
    event.onStatistics(R"({"brokers": {"a": {"state": "UP"}}, "msg_cnt": 2})");
    // The clock is not replaced in this test, so the value is saved here and compared afterwards.
    const std::int64_t changedAt = event.stateChangedAt();

    int hour = 9;
    event.hourOfDay = [&] { return hour; };
    // Two hours of statistics every 20 s, none of them readable.
    for (int tick = 0; tick < 360; ++tick) {
        // At one document every 20 s, 180 ticks make an hour: ticks 0 to 179 fall in hour 9 and
        // ticks 180 to 359 in hour 10.
        hour = 9 + tick / 180;
        // The three kinds take turns: text that is no JSON, a count of the wrong type, and brokers
        // nested 100000 arrays deep. The last is well-formed JSON, so it must be turned down for
        // its shape or depth without exhausting the stack.
        event.onStatistics(tick % 3 == 0   ? "not json"
                           : tick % 3 == 1 ? R"({"msg_cnt": "x"})"
                                           : R"({"brokers": )" + std::string(100000, '[') + std::string(100000, ']') + "}");
    }
    EXPECT_TRUE(event.connected());
    EXPECT_EQ(event.stateChangedAt(), changedAt);
    EXPECT_EQ(event.brokerMessageCount(), 2u);
    // 360 failures lead to two warnings, one for each hour. The text after "Reason: " differs
    // between the three kinds and is left out of the search.
    EXPECT_EQ(countInLog(logs, "Warning: Unable to process Kafka statistics event. Keeping previous Kafka connection "
                               "state. Reason: "),
              2);
}
