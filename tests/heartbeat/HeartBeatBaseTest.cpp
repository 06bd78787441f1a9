/*
 * Checks the heartbeat message by filling a heartbeat through its setters or its error intake,
 * serializing it to JSON and comparing the members. Most tests use a subclass with fixed times, so
 * the text is reproducible. Errors follow a cycle: messages drained from the log are handed to the
 * heartbeat, a message is built from them, and the errors are cleared before the next round. The
 * last test drives the real system detection through a replaceable connection that answers from a
 * canned object, fails, or has no source behind it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LogCapture.hpp"
#include "heartbeat/HeartBeat.hpp"
#include "heartbeat/HeartBeatBase.hpp"
#include "logging/LogStream.hpp"
#include "metrics/Message.hpp"

using namespace Common;
using nlohmann::json;

namespace {

// Pins both the start time and the clock, because the serialized message contains them and the
// first test compares its whole text. The two overrides write straight to the inherited members,
// so a test decides the operating system and host name without asking the machine.
class TestHeartBeat : public HeartBeatBase {
public:
    TestHeartBeat() {
        // Times are microseconds since the epoch: 1714557600 seconds followed by six digits of
        // fraction.
        startTime_ = 1714557600000000;                    // 2024-05-01 10:00:00 UTC
        // The fraction is as large as it can be, so rounding would show: the expected timestamp is
        // 10:04:05, not 10:04:06.
        clock = [] { return std::int64_t{1714557845999999}; };  // 2024-05-01 10:04:05.999999 UTC
    }
    void setOs(const std::string& os) override { os_ = os; }
    void setHostname(const std::string& hostname) override { hostname_ = hostname; }
};

// Serializes into an empty list and expects exactly one message. The size check does not stop the
// test, but at(0) throws on an empty list, so a missing message ends the test instead of reading
// out of bounds.
json message(HeartBeatBase& heartbeat) {
    std::vector<json> out;
    heartbeat.serialize(out);
    EXPECT_EQ(out.size(), 1u);
    return out.at(0);
}

}  // namespace

TEST(HeartBeat, FreshHeartbeatHasEveryMemberWithItsInitialValue) {
    TestHeartBeat heartbeat;
    // A JSON object of this library keeps its keys sorted, so the dump has one stable order and a
    // single comparison covers names, types and initial values. A member added to the message must
    // be inserted here at its alphabetical place.
    EXPECT_EQ(message(heartbeat).dump(),
              R"({"config":"","data_buffer_disk_file_count":0,"data_buffer_dropped_messages":0,)"
              R"("data_buffer_memory_queue_bytes":0,"data_buffer_memory_queue_messages":0,)"
              R"("data_buffer_quarantined_files":0,"errors":[],"heartbeat_interval":30,"hostname":"",)"
              R"("kafka_connected":false,"kafka_internal_queue_messages":0,"kafka_last_reconnect_error":"",)"
              R"("kafka_last_state_change_epoch_seconds":0,"kafka_reconnect_attempts":0,"kafka_reconnect_failures":0,)"
              R"("os":"Unknown","plugins":[],"scheduler_active_tasks":0,"scheduler_last_error":"",)"
              R"("scheduler_restart_count":0,"scheduler_stuck_tasks":0,"start_time":"2024-05-01 10:00:00 UTC",)"
              R"("state":"normal","timestamp":"2024-05-01 10:04:05 UTC","version":"Unknown",)"
              R"("zookeeper_connected":false,"zookeeper_last_reconnect_error":"","zookeeper_reconnect_attempts":0,)"
              R"("zookeeper_reconnect_failures":0})");
}

TEST(HeartBeat, SettersReachTheirMembers) {
    TestHeartBeat heartbeat;
    heartbeat.setOs("Debian GNU/Linux 12 (bookworm)");
    heartbeat.setHostname("node-7");
    heartbeat.setConfigurationName("unassigned");
    heartbeat.setHeartbeatIntervalSeconds(300);
    heartbeat.setVersion("2.26.0");
    heartbeat.setPlugins({{"disk_latency", "RUNNING"}, {"app_health", "ERROR"}});
    // The counters passed from here on run from 1 to 13 without a repeat, so two members swapped
    // inside one of these structures cannot go unnoticed.
    heartbeat.setDataBuffer({1, 2, 3, 4, 5});
    heartbeat.setKafka({true, 6, 7, 8, 1714557000, "broker gone"});
    heartbeat.setScheduler({9, 10, 11, "hung"});
    heartbeat.setZooKeeper({true, 12, 13, "session expired"});
    heartbeat.setState(HeartbeatState::Stopped);
    const json m = message(heartbeat);
    EXPECT_EQ(m.at("os"), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(m.at("hostname"), "node-7");
    EXPECT_EQ(m.at("config"), "unassigned");
    EXPECT_EQ(m.at("heartbeat_interval"), 300);
    EXPECT_EQ(m.at("version"), "2.26.0");
    EXPECT_EQ(m.at("plugins"), json::parse(R"([{"name":"disk_latency","state":"RUNNING"},
                                               {"name":"app_health","state":"ERROR"}])"));
    EXPECT_EQ(m.at("data_buffer_memory_queue_messages"), 1);
    EXPECT_EQ(m.at("data_buffer_memory_queue_bytes"), 2);
    EXPECT_EQ(m.at("data_buffer_disk_file_count"), 3);
    EXPECT_EQ(m.at("data_buffer_dropped_messages"), 4);
    EXPECT_EQ(m.at("data_buffer_quarantined_files"), 5);
    EXPECT_EQ(m.at("kafka_connected"), true);
    EXPECT_EQ(m.at("kafka_internal_queue_messages"), 6);
    EXPECT_EQ(m.at("kafka_reconnect_attempts"), 7);
    EXPECT_EQ(m.at("kafka_reconnect_failures"), 8);
    EXPECT_EQ(m.at("kafka_last_state_change_epoch_seconds"), 1714557000);
    EXPECT_EQ(m.at("kafka_last_reconnect_error"), "broker gone");
    EXPECT_EQ(m.at("scheduler_active_tasks"), 9);
    EXPECT_EQ(m.at("scheduler_stuck_tasks"), 10);
    EXPECT_EQ(m.at("scheduler_restart_count"), 11);
    EXPECT_EQ(m.at("scheduler_last_error"), "hung");
    EXPECT_EQ(m.at("zookeeper_connected"), true);
    EXPECT_EQ(m.at("zookeeper_reconnect_attempts"), 12);
    EXPECT_EQ(m.at("zookeeper_reconnect_failures"), 13);
    EXPECT_EQ(m.at("zookeeper_last_reconnect_error"), "session expired");
    EXPECT_EQ(m.at("state"), "stopped");
    // Neither plugin was given a reason, so each entry must hold just name and state. An empty
    // reason is left out rather than sent as an empty text.
    for (const auto& plugin : m.at("plugins")) {
        EXPECT_EQ(plugin.size(), 2u);
    }
}

TEST(HeartBeat, APluginsReasonStandsBesideItsStateWhenItHasOne) {
    TestHeartBeat heartbeat;
    heartbeat.setPlugins(
        {{"disk_latency", "RUNNING"},
         {"app_health", "ERROR",
          "refused: its program could be changed by another user: /opt is writable by others"}});
    EXPECT_EQ(message(heartbeat).at("plugins"), json::parse(R"([{"name":"disk_latency","state":"RUNNING"},
        {"name":"app_health","state":"ERROR",
         "reason":"refused: its program could be changed by another user: /opt is writable by others"}])"));
    // A later list replaces the reasons with its own.
    heartbeat.setPlugins({{"app_health", "RUNNING"}});
    EXPECT_EQ(message(heartbeat).at("plugins"), json::parse(R"([{"name":"app_health","state":"RUNNING"}])"));
}

TEST(HeartBeat, ErrorsSinceTheLastHeartbeatDecideTheState) {
    Testing::LogCapture log;
    TestHeartBeat heartbeat;

    // A round with nothing logged and no extra errors must leave the state normal and the error
    // list an empty array, not a missing member.
    heartbeat.takeErrors(Logging::getLog().takeMessages(), {});
    EXPECT_EQ(message(heartbeat).at("state"), "normal");
    EXPECT_EQ(message(heartbeat).at("errors"), json::array());
    heartbeat.clearErrors();

    Logging::log(Logging::SeverityLevels::Error) << "disk gone";
    Logging::log(Logging::SeverityLevels::Error) << "disk gone";
    Logging::log(Logging::SeverityLevels::Warning) << std::string(300, 'w');
    Logging::log(Logging::SeverityLevels::Info) << "started";
    // Four log lines become two errors: the repeated "disk gone" is merged, the 300-character
    // warning is cut to 255, and the Info line is dropped. The text passed as the second argument
    // follows those taken from the log.
    heartbeat.takeErrors(Logging::getLog().takeMessages(), {"The metric scheduler is not running. Attempting to restart."});
    const json first = message(heartbeat);
    EXPECT_EQ(first.at("state"), "error");
    EXPECT_EQ(first.at("errors"), json::array({"disk gone", std::string(255, 'w'),
                                               "The metric scheduler is not running. Attempting to restart."}));
    heartbeat.clearErrors();

    // Nothing was logged since the last round, so the earlier errors must not return: the log has
    // already handed them over and clearErrors emptied the heartbeat's own list.
    heartbeat.takeErrors(Logging::getLog().takeMessages(), {});
    EXPECT_EQ(message(heartbeat).at("state"), "normal");
    EXPECT_EQ(message(heartbeat).at("errors"), json::array());
}

TEST(HeartBeat, ErrorTextsAreCutAt255Characters) {
    TestHeartBeat heartbeat;
    // The lengths surround the limit: 254 and 255 pass unchanged, 256 and 1000 become 255. The
    // last three texts are then identical and all are kept, so addError does not merge repeats.
    for (std::size_t length : {254u, 255u, 256u, 1000u}) {
        heartbeat.addError(std::string(length, 'e'));
    }
    std::vector<std::size_t> lengths;
    for (const auto& text : heartbeat.errors()) {
        lengths.push_back(text.size());
    }
    EXPECT_EQ(lengths, (std::vector<std::size_t>{254, 255, 255, 255}));
}

TEST(HeartBeat, TextThatIsNotUtf8NeverStopsTheHeartbeat) {
    TestHeartBeat heartbeat;
    // "é" across the cut: the whole character goes, not half of it.
    heartbeat.addError(std::string(254, 'e') + "\xC3\xA9 and more");
    // The two bytes of the character sit at positions 255 and 256, so a plain cut at 255 would
    // keep only \xC3. The cut therefore steps back to 254.
    EXPECT_EQ(heartbeat.errors().back(), std::string(254, 'e'));
    heartbeat.addError("bad byte \xFF in a path");
    heartbeat.setHostname("host\xE9");  // Latin-1
    // The library's dump throws by default on text that is not UTF-8, which would lose the whole
    // heartbeat. The text made here must parse again, with each bad byte replaced by U+FFFD,
    // written below as \xEF\xBF\xBD.
    const std::string text = Metrics::messageText(message(heartbeat));
    const json parsed = json::parse(text);
    EXPECT_EQ(parsed.at("hostname"), "host\xEF\xBF\xBD");
    EXPECT_EQ(parsed.at("errors").back(), "bad byte \xEF\xBF\xBD in a path");
}

namespace {

// Answers every query with one fixed object, or fails.
class OneObjectSource : public Platform::ManagementSource {
public:
    // Left empty, it makes the next query throw; a test switches between success and failure by
    // setting or resetting it.
    std::optional<Platform::ManagementObject> object;
    std::unique_ptr<Platform::ManagementResults> execQuery(const std::wstring&) override {
        if (!object) {
            throw Platform::ManagementError(L"Unsupported management query");
        }
        // The results get a copy of the object, so resetting the source later does not disturb a
        // result set already handed out.
        return std::make_unique<Results>(*object);
    }

private:
    class Results : public Platform::ManagementResults {
    public:
        explicit Results(Platform::ManagementObject object) : object_(std::move(object)) {}
        // Yields the object on the first call and Done on each later one, without waiting, so the
        // timeout is ignored.
        Next next(std::chrono::milliseconds, Platform::ManagementObject& out) override {
            if (done_) {
                return Next::Done;
            }
            done_ = true;
            out = object_;
            return Next::Object;
        }

    private:
        Platform::ManagementObject object_;
        bool done_ = false;
    };
};

}  // namespace

TEST(HeartBeat, DetectSystemNamesTheOperatingSystemOrReportsWhyNot) {
    Testing::ScopedEnvironment host("ZEM_HOSTNAME", "node-7");
    Testing::LogCapture log;
    auto source = std::make_shared<OneObjectSource>();
    source->object = Platform::ManagementObject{{{L"Caption", std::wstring(L"Debian GNU/Linux 12 (bookworm)")},
                                                 {L"Version", std::wstring(L"6.1.0")},
                                                 {L"OSArchitecture", std::wstring(L"64-bit")}}};
    System::HeartBeat found;
    // The lambda holds the same shared source as the test, so resetting its object below changes
    // what the next connection answers.
    found.openConnection = [source] { return System::WMI::WmiConnection(source); };
    found.detectSystem();
    EXPECT_EQ(found.os(), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(found.hostname(), "node-7");

    source->object.reset();
    System::HeartBeat failed;
    failed.openConnection = [source] { return System::WMI::WmiConnection(source); };
    failed.detectSystem();
    EXPECT_EQ(failed.os(), "Unknown");
    // The host name does not depend on the query: it is still found when the operating system is
    // not.
    EXPECT_EQ(failed.hostname(), "node-7");
    failed.takeErrors(Logging::getLog().takeMessages(), {});
    EXPECT_EQ(message(failed).at("state"), "error");
    // Exactly one error is expected, which also shows that the successful detection before it
    // logged no warning or error.
    EXPECT_EQ(message(failed).at("errors"),
              json::array({"Operating system version detection failed: ExecQuery failed for 'SELECT * FROM "
                           "Win32_OperatingSystem': Unsupported management query"}));

    System::HeartBeat noService;
    // A connection made without a source must leave the system unknown as well, without an
    // exception leaving detectSystem.
    noService.openConnection = [] { return System::WMI::WmiConnection(); };
    noService.detectSystem();
    EXPECT_EQ(noService.os(), "Unknown");
    EXPECT_EQ(noService.hostname(), "node-7");
}
