// The whole collector against a real ZooKeeper server and the local Kafka peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "KafkaPeer.hpp"
#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "ZooKeeperServer.hpp"
#include "app/CommandLine.hpp"
#include "driver/CollectorOptions.hpp"
#include "driver/DriverTools.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using Testing::KafkaPeer;
using Testing::TempDir;
using Testing::ZooKeeperServer;
using ::testing::HasSubstr;

// POSIX leaves the declaration of this variable to the program. It is handed to posix_spawn so
// that the child gets the test's environment.
extern char** environ;

namespace {

// Serves twice: as the content of guid.properties and as the name of the collector's znode. Both
// must agree, or the collector would not find its configuration.
const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string root = "/orbel_master_v2";

// Builds the document around one Disk_Inventory group. The two arguments have different units:
// configDocument(1, 60000) asks for a heartbeat every second and an inventory every 60000 ms,
// which is once a minute.
std::string configDocument(int heartbeatSeconds, int intervalMs) {
    return R"({"MetricTopic":"metrics","HeartbeatTopic":"heartbeats","HeartbeatIntervalSeconds":)" +
           std::to_string(heartbeatSeconds) + R"(,"MetricGroups":[{"GroupName":"Disk_Inventory","CollectionIntervalMS":)" +
           std::to_string(intervalMs) + "}]}";
}

// Gives each test its own ZooKeeper server, Kafka peer and directories. The collector is led
// through them step by step: the properties file names the ZooKeeper server, the collector's znode
// names the configuration document, and the kafka znode names the broker.
class CollectorEndToEnd : public ::testing::Test {
protected:
    ZooKeeperServer zooKeeper;
    KafkaPeer kafka{{"metrics", "heartbeats"}};
    TempDir config;
    TempDir logs;

    // Everything is in place before a collector starts. Tests then overwrite single nodes or add a
    // kafka.properties file, so what they leave alone keeps the values set here.
    void SetUp() override {
        Testing::writeFile(config.file("zookeeper.properties"), "ZooKeeperConnectionString=" + zooKeeper.connectString() + "\n");
        Testing::writeFile(config.file("guid.properties"), "GUID=" + guid + "\n");
        zooKeeper.set(root + "/kafka", R"({"properties":[{"name":"kafkaConnection","value":")" + kafka.bootstrap() + R"("}]})");
        zooKeeper.mkdir(root + "/configs/unassigned");
        zooKeeper.set(root + "/configs/demo", configDocument(1, 60000));
        // The node holds the path of the configuration, not the document itself. Tests change the
        // document at that path and leave the assignment as it is.
        zooKeeper.set(root + "/collectors/" + guid, R"({"configuration":")" + root + R"(/configs/demo"})");
    }

    // Callers must check the size of the result, since fewer messages than asked for may come back
    // once the timeout is over. Tests that want everything ask for a number the run cannot reach,
    // such as 100000, and accept the full timeout. A text that is not JSON throws and fails the
    // test.
    std::vector<json> messages(const std::string& topic, std::size_t atLeast, std::chrono::milliseconds timeout = 20s) {
        std::vector<json> result;
        for (const auto& text : Testing::consumeMessages(kafka.bootstrap(), topic, atLeast, timeout)) {
            result.push_back(json::parse(text));
        }
        return result;
    }
};

// Runs the collector in this process with short waits.
int runInProcess(const std::vector<std::string>& args,
                 std::chrono::milliseconds kafkaRecoveryThreshold = std::chrono::milliseconds(120000),
                 const std::function<void(Common::CollectorSettings&)>& adjust = {}) {
    // The first entry is the program name, as in a real command line, so the options start at
    // index 1.
    std::vector<const char*> argv{"orbel-collector"};
    for (const auto& arg : args) {
        // Only pointers are stored. They stay valid because the caller's strings outlive this
        // call, which returns when the run has ended.
        argv.push_back(arg.c_str());
    }
    const auto descriptions = Common::makeOptionDescriptions();
    auto values = Common::parseCommandLine(static_cast<int>(argv.size()), argv.data(), descriptions);
    Common::CollectorSettings settings;
    settings.kafka = {100ms, 100ms, 100ms, 3};
    settings.zooKeeperRetryWait = 500ms;
    settings.kafkaRecoveryThreshold = kafkaRecoveryThreshold;
    // Runs after the short waits are set, so a test can override each of them. An empty function
    // tests as false and is skipped.
    if (adjust) {
        adjust(settings);
    }
    return Common::runCollector(Common::CollectorOptions{values, descriptions.all, descriptions.visible}, settings);
}

}  // namespace

TEST_F(CollectorEndToEnd, TheAgentSendsHeartbeatsWithItsIdentity) {
    // Runs the built program as a process of its own. With a heartbeat every second, a run of 4
    // seconds leaves room for the two heartbeats required below.
    const auto result = Testing::runProgram(ORBEL_COLLECTOR_BINARY,
                                            {"orbel-collector", "-c", config.path(), "-l", logs.path(), "-r", "4"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // Read after the program has ended: the peer still holds the messages, so reading does not
    // race with the run.
    const auto heartbeats = messages("heartbeats", 2);
    ASSERT_GE(heartbeats.size(), 2u);
    const json& first = heartbeats[0];
    EXPECT_EQ(first.at("guid"), guid);
    EXPECT_EQ(first.at("config"), "demo");
    EXPECT_EQ(first.at("version"), "2.26.0");
    EXPECT_EQ(first.at("heartbeat_interval"), 1);
    EXPECT_EQ(first.at("zookeeper_connected"), true);
    // The value depends on the machine that runs the test, so only its presence is checked.
    EXPECT_FALSE(first.at("os").get<std::string>().empty());
    EXPECT_EQ(first.size(), 30u);  // every member, plus "guid"
}

TEST_F(CollectorEndToEnd, TerminationDuringStartUpEndsTheRunPromptly) {
    // Without a server the collector stays in its connect attempts, which is the phase the signal
    // has to interrupt.
    zooKeeper.stop();
    const std::string binary = ORBEL_COLLECTOR_BINARY;
    std::vector<std::string> args{"orbel-collector", "-c", config.path(), "-l", logs.path()};
    std::vector<char*> argv;
    for (auto& arg : args) {
        // posix_spawn takes pointers to writable characters, so the strings are kept in a
        // non-const vector that lives until the child has been started.
        argv.push_back(arg.data());
    }
    // The argument list has to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Let it reach its connect attempts.
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto signalled = std::chrono::steady_clock::now();
    int status = 0;
    // Polls without blocking, so a child that ignores the signal cannot hang the test. The
    // successful call also reaps the child, which makes its status available once and for good.
    bool ended = Testing::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s, 20ms);
    // A child that did not end is killed and reaped before the assertion leaves the test, so no
    // process is left behind.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    // A process killed by the signal itself would not count as exited. This shows that the
    // collector caught SIGTERM and returned 0 in the normal way.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Loose bound: the run must not sit out its 15 s connect wait or 30 s retry pause.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    std::string text;
    // All files in the log directory are joined, so the check does not depend on the name of the
    // log file.
    for (const auto& name : Testing::listDirectory(logs.path())) {
        text += Testing::readFile(logs.file(name));
    }
    EXPECT_THAT(text, HasSubstr("Termination has been requested with signal 15"));
}

TEST_F(CollectorEndToEnd, MetricsFlowAndConfigurationChangesRebuildTheSchedule) {
    // Set by each test here that configures intervals below a minute. Tests that stay at 60000 ms
    // and above run without it.
    Testing::ScopedEnvironment anyInterval("NO_INTERVAL_VALIDATION", "1");
    Testing::ScopedEnvironment host("ZEM_HOSTNAME", "testhost");
    zooKeeper.set(root + "/configs/demo", configDocument(1, 1000));
    // Statistics every 200 ms, so the producer counts as connected within the test's time.
    Testing::writeFile(config.file("kafka.properties"), "statistics.interval.ms=200\nqueue.buffering.max.ms=10\n");
    Testing::LogCapture log(Common::Logging::SeverityLevels::Info);
    // A value the run is not expected to return, so the later check for 0 also fails if the
    // assignment was never reached.
    int exitCode = -2;
    // Declared after the log and the exit code on purpose: the thread's destructor joins, and it
    // runs before those are destroyed. This matters when an assertion leaves the test early.
    std::jthread collector([&] { exitCode = runInProcess({"-c", config.path(), "-r", "12"}); });

    // Disk inventory messages arrive, stamped at the start of their one-second period.
    const auto first = messages("metrics", 1, 20s);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].at("guid"), guid);
    EXPECT_EQ(first[0].at("groupName"), "Disk_Inventory");
    EXPECT_TRUE(std::regex_match(first[0].at("timestamp").get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.000 UTC)")))
        << first[0].dump();

    // A broken document keeps the running schedule; a good one replaces it.
    zooKeeper.set(root + "/configs/demo", R"({"MetricTopic":"metrics"})");
    // Gives the collector time to read the broken document and report it in a heartbeat. Without
    // the pause the good one could replace it before it was seen.
    std::this_thread::sleep_for(2s);
    // Both numbers differ from the first document. The 7 reappears in the last heartbeat, which
    // proves that the good document was applied after the broken one.
    zooKeeper.set(root + "/configs/demo", configDocument(7, 2000));
    // The exit code is a plain int written by the other thread, so it may be read only after the
    // join.
    collector.join();
    EXPECT_EQ(exitCode, 0);

    // A run of 12 seconds cannot produce 100 heartbeats, so this collects all of them until the
    // timeout.
    const auto heartbeats = messages("heartbeats", 100, 5s);
    ASSERT_FALSE(heartbeats.empty());
    EXPECT_EQ(heartbeats.back().at("heartbeat_interval"), 7);
    // The error belongs to the heartbeats around the failure and is gone from later ones, so the
    // whole series is searched rather than the last one.
    bool reportedFailure = false;
    for (const auto& heartbeat : heartbeats) {
        for (const auto& error : heartbeat.at("errors")) {
            reportedFailure = reportedFailure || error.get<std::string>().find(
                                                     "Collector configuration update failed. Keeping the last good "
                                                     "metric schedule.") != std::string::npos;
        }
    }
    EXPECT_TRUE(reportedFailure);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Error: Collector configuration update failed. Keeping the last good metric schedule. "
                                "Error: Unable to parse topic configuration: Metric or Heartbeat topic information is "
                                "missing from the configuration\n"));
    EXPECT_THAT(text, HasSubstr("Info: The zookeeper or plugin configuration has changed. Reconfiguring collector.\n"));
    EXPECT_GE(messages("metrics", 1000, 3s).size(), 3u);
}

// A counter group publishes nothing at its first collection, so a rebuilt one
// would leave a hole of one period in its series at every reconfiguration.
TEST_F(CollectorEndToEnd, AReconfigurationKeepsTheGroupsItLeavesUnchanged) {
    Testing::ScopedEnvironment anyInterval("NO_INTERVAL_VALIDATION", "1");
    // The CPU entry is the same in each document made here, whatever the arguments. Only the
    // heartbeat interval and the inventory interval vary.
    const auto document = [](int heartbeatSeconds, int inventoryMs) {
        return R"({"MetricTopic":"metrics","HeartbeatTopic":"heartbeats","HeartbeatIntervalSeconds":)" +
               std::to_string(heartbeatSeconds) +
               R"(,"MetricGroups":[{"GroupName":"CPU","CollectionIntervalMS":1000},)"
               R"({"GroupName":"Disk_Inventory","CollectionIntervalMS":)" +
               std::to_string(inventoryMs) + "}]}";
    };
    zooKeeper.set(root + "/configs/demo", document(1, 1000));
    Testing::writeFile(config.file("kafka.properties"), "statistics.interval.ms=200\nqueue.buffering.max.ms=10\n");
    Testing::LogCapture log(Common::Logging::SeverityLevels::Debug);
    int exitCode = -2;
    std::jthread collector([&] { exitCode = runInProcess({"-c", config.path(), "-r", "9"}); });

    ASSERT_FALSE(messages("metrics", 1, 20s).empty());
    // Changes the heartbeat and the inventory interval, so Disk_Inventory has to be rebuilt while
    // CPU must be kept.
    zooKeeper.set(root + "/configs/demo", document(2, 2000));
    std::this_thread::sleep_for(2s);
    // Changes the heartbeat interval alone; neither group differs from the document before.
    zooKeeper.set(root + "/configs/demo", document(3, 2000));
    collector.join();
    EXPECT_EQ(exitCode, 0);

    // The timestamps have a fixed width with the year first, so the order of the set is the order
    // in time. Messages of the same period collapse into one entry.
    std::set<std::string> cpuPeriods;
    for (const auto& message : messages("metrics", 100000, 5s)) {
        if (message.at("groupName") == "CPU_Summary") {
            cpuPeriods.insert(message.at("timestamp").get<std::string>());
        }
    }
    // "YYYY-MM-DD hh:mm:ss.000 UTC": consecutive seconds, none missing.
    const auto seconds = [](const std::string& stamp) {
        // Reads the time of day at fixed positions: in "2024-05-01 10:04:05.000 UTC" they hold 10,
        // 04 and 05, which gives 36000 + 240 + 5 = 36245.
        return std::stoi(stamp.substr(11, 2)) * 3600 + std::stoi(stamp.substr(14, 2)) * 60 +
               std::stoi(stamp.substr(17, 2));
    };
    // Stops here when there are too few periods to judge. It also makes sure the set is not empty,
    // which the std::next below needs.
    ASSERT_GE(cpuPeriods.size(), 4u);
    std::vector<int> gaps;
    for (auto it = std::next(cpuPeriods.begin()); it != cpuPeriods.end(); ++it) {
        // Adding a day before the remainder handles midnight: from 23:59:59 to 00:00:00 it is (0 -
        // 86399 + 86400) % 86400 = 1, not a large negative number.
        const int gap = (seconds(*it) - seconds(*std::prev(it)) + 86400) % 86400;
        if (gap != 1) {
            gaps.push_back(gap);
        }
    }
    EXPECT_TRUE(gaps.empty()) << ::testing::PrintToString(cpuPeriods);
    const std::string text = log.text();
    // The unbroken series could come from lucky timing; this line shows that the CPU group itself
    // was carried over. The next check shows that the changed group was added anew at its new
    // rate.
    EXPECT_THAT(text, HasSubstr("Debug: Kept group CPU at a rate of 00:00:01 in the metric scheduler.\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Added group Disk_Inventory to metric scheduler. Data being sent on topic "
                                "metrics at a rate of 00:00:02\n"));
}

TEST_F(CollectorEndToEnd, KafkaDownLongerThanTheThresholdIsRecovered) {
    Testing::writeFile(config.file("kafka.properties"), "statistics.interval.ms=200\nqueue.buffering.max.ms=10\n");
    Testing::LogCapture log(Common::Logging::SeverityLevels::Info);
    int exitCode = -2;
    // Lowers the recovery threshold from its default of 120 s to 2 s, so the outage below can
    // exceed it.
    std::jthread collector([&] { exitCode = runInProcess({"-c", config.path(), "-r", "14"}, 2s); });

    // The outage must hit a working connection, so a first heartbeat has to arrive before the
    // brokers go down.
    ASSERT_FALSE(messages("heartbeats", 1, 20s).empty());
    kafka.brokersDown();
    // Five seconds down exceed the threshold of two by enough for the outage to be noticed through
    // the statistics and for a recovery to start.
    std::this_thread::sleep_for(5s);
    kafka.brokersUp();
    collector.join();
    EXPECT_EQ(exitCode, 0);

    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Info: Attempting to recover the Kafka connection.\n"));
    EXPECT_THAT(text, HasSubstr("Info: Kafka recovery completed.\n"));
    const auto heartbeats = messages("heartbeats", 1000, 5s);
    ASSERT_FALSE(heartbeats.empty());
    // The last heartbeat was sent after the brokers returned, so it must show both the attempt and
    // the restored connection.
    EXPECT_GE(heartbeats.back().at("kafka_reconnect_attempts").get<int>(), 1);
    EXPECT_EQ(heartbeats.back().at("kafka_connected"), true);
}

TEST_F(CollectorEndToEnd, AHeartbeatThatCannotBeSentIsReportedOncePerReason) {
    // No topics: every pass tries a heartbeat and fails the same way.
    zooKeeper.set(root + "/configs/demo", R"({"MetricTopic":"metrics"})");
    Testing::LogCapture log(Common::Logging::SeverityLevels::Info);
    // Nothing has to change during this run, so it takes place on the test's own thread.
    EXPECT_EQ(runInProcess({"-c", config.path(), "-r", "2"}), 0);
    const std::string text = log.text();
    const std::string failure = "Error: Unable to send heartbeat to Kafka: ";
    ASSERT_THAT(text, HasSubstr(failure));
    // The first and the last occurrence are the same only if the line appears once. The assertion
    // before it is needed, because for a missing line both searches return npos and would be equal
    // too.
    EXPECT_EQ(text.find(failure), text.rfind(failure)) << text;
    EXPECT_THAT(text, HasSubstr("Error: Initial collector configuration update failed: Unable to parse topic "
                                "configuration: Metric or Heartbeat topic information is missing from the "
                                "configuration\n"));
}

namespace {

// Looks for a part of an error text, so callers can leave out paths, durations and other varying
// pieces.
bool hasError(const json& heartbeat, const std::string& part) {
    for (const auto& error : heartbeat.at("errors")) {
        if (error.get<std::string>().find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST_F(CollectorEndToEnd, GarbageInTheZnodesNeitherSilencesHeartbeatsNorWipesTheSchedule) {
    Testing::ScopedEnvironment anyInterval("NO_INTERVAL_VALIDATION", "1");
    zooKeeper.set(root + "/configs/demo", configDocument(1, 1000));
    Testing::writeFile(config.file("kafka.properties"), "statistics.interval.ms=200\nqueue.buffering.max.ms=10\n");
    Testing::LogCapture log(Common::Logging::SeverityLevels::Info);
    int exitCode = -2;
    std::jthread collector([&] { exitCode = runInProcess({"-c", config.path(), "-r", "14"}); });
    // The garbage may come only after a good schedule is running, since the test is about keeping
    // it.
    ASSERT_FALSE(messages("metrics", 1, 20s).empty());

    // Neither a broken Kafka node nor a broken document may take the running setup away. A number
    // too large for a double is as broken as text that is not JSON.
    zooKeeper.set(root + "/kafka", "1e999");
    zooKeeper.set(root + "/configs/demo", R"({"MetricTopic": )");
    std::this_thread::sleep_for(3s);
    // Counts all metrics so far; 1000 is out of reach, so the call reads for its full 2 seconds.
    // The same count taken 3 seconds later must be higher, or the schedule has stopped.
    const std::size_t metricsBefore = messages("metrics", 1000, 2s).size();
    std::this_thread::sleep_for(3s);
    EXPECT_GT(messages("metrics", 1000, 2s).size(), metricsBefore);
    // A good document afterwards is applied at once.
    zooKeeper.set(root + "/configs/demo", configDocument(7, 1000));
    collector.join();
    EXPECT_EQ(exitCode, 0);

    const auto heartbeats = messages("heartbeats", 1000, 5s);
    ASSERT_FALSE(heartbeats.empty());
    const std::string broken = "does not hold a valid JSON document";
    // Counts heartbeats, not errors. The broken document stays for about ten seconds at one
    // heartbeat per second, so three is a cautious minimum.
    std::size_t reported = 0;
    for (const auto& heartbeat : heartbeats) {
        if (hasError(heartbeat, broken)) {
            ++reported;
            EXPECT_EQ(heartbeat.at("state"), "error");
        }
    }
    // Reported by every heartbeat while it lasted, not just once.
    EXPECT_GE(reported, 3u);
    EXPECT_EQ(heartbeats.back().at("heartbeat_interval"), 7);
    // Once the good document is applied, the error must be gone from the heartbeat, not just be
    // joined by the new interval.
    EXPECT_FALSE(hasError(heartbeats.back(), broken));
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Warning: Keeping the last good Kafka connection string: " + kafka.bootstrap()));
    EXPECT_THAT(text, HasSubstr("Error: Collector configuration update failed. Keeping the last good metric "
                                "schedule. Error: The configuration znode " + root + "/configs/demo does not hold"));
}

TEST_F(CollectorEndToEnd, AStopRequestedBeforeTheRunBeginsIsNotLost) {
    zooKeeper.stop();
    // Called before the collector thread exists, so the request has to be remembered until the run
    // looks for it.
    Common::requestTermination(SIGTERM);
    // Atomic because the test polls it while the thread is still running, unlike the exit codes in
    // other tests, which are read after a join.
    std::atomic<bool> ended{false};
    std::jthread collector([&] {
        runInProcess({"-c", config.path(), "-l", logs.path()});
        ended = true;
    });
    const bool stopped = Testing::waitFor([&] { return ended.load(); }, 15s, 20ms);
    // The run has no -r limit, so if the first request was lost, the thread's destructor would
    // wait for it without end. A second request ends the run and lets the test report the failure.
    if (!stopped) {
        Common::requestTermination(SIGTERM);  // registered by now: ends the run
    }
    EXPECT_TRUE(stopped);
}

TEST_F(CollectorEndToEnd, WhileNoIntervalIsConfiguredLostConnectionLinesAreSpaced) {
    // A document that fails leaves the heartbeat interval unset.
    zooKeeper.set(root + "/configs/demo", R"({"MetricTopic":"metrics"})");
    Testing::LogCapture log(Common::Logging::SeverityLevels::Info);
    int exitCode = -2;
    std::jthread collector([&] { exitCode = runInProcess({"-c", config.path(), "-r", "6"}); });
    // Lets the collector connect first, because a connection can be lost only after it was made.
    std::this_thread::sleep_for(2s);
    zooKeeper.stop();
    collector.join();
    EXPECT_EQ(exitCode, 0);
    const std::string text = log.text();
    const std::string lost = "Error: Connection to zookeeper has been lost.";
    ASSERT_THAT(text, HasSubstr(lost));
    // The server is gone for roughly the last four seconds of the run, over many passes, yet the
    // line may appear just once.
    EXPECT_EQ(text.find(lost), text.rfind(lost));
}

TEST_F(CollectorEndToEnd, AnAppliedConfigurationIsAnnouncedByAHeartbeatAtOnce) {
    zooKeeper.set(root + "/configs/demo", configDocument(300, 60000));
    int exitCode = -2;
    std::jthread collector([&] { exitCode = runInProcess({"-c", config.path(), "-r", "8"}); });
    // With an interval of 300 s one heartbeat is all that can be due in this run, so a second one
    // must have another cause.
    ASSERT_EQ(messages("heartbeats", 1, 20s).size(), 1u);
    // The heartbeat interval stays at 300 and only the metric interval changes. The document still
    // differs, so it has to be applied.
    zooKeeper.set(root + "/configs/demo", configDocument(300, 300000));
    collector.join();
    EXPECT_EQ(exitCode, 0);
    // The next heartbeat is 300 s away; only the reconfiguration can have sent a second one.
    EXPECT_GE(messages("heartbeats", 2, 5s).size(), 2u);
}

namespace {

// Hangs in its first collection until the test lets it go; later ones return at once.
class HangingGroup : public Common::Metrics::MetricGroup {
public:
    using MetricGroup::MetricGroup;
    // fetch_add returns the value before the increment, so exactly one call sees 0 and waits, even
    // when two threads collect at once. The counter also records the later calls, which the test
    // uses to see the replacement at work.
    void collect() override {
        if (collections.fetch_add(1) == 0) {
            std::unique_lock lock(mutex);
            // The predicate covers wake-ups without a release, and a release that came before the
            // wait began.
            released.wait(lock, [] { return open; });
        }
    }
    bool hasData() const override { return false; }

    // The flag is changed under the mutex, so a waiter cannot miss it between its check and its
    // sleep. The lock is given up before the notification, so the woken thread can take it at
    // once.
    static void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        released.notify_all();
    }
    // Shared by all instances, so the count goes on when the groups run again under another
    // scheduler. None of these statics is reset: the hang happens once per process.
    static inline std::atomic<int> collections{0};
    static inline std::mutex mutex;
    static inline std::condition_variable released;
    static inline bool open = false;
};

}  // namespace

TEST_F(CollectorEndToEnd, AHungSchedulerIsReplacedRefilledAndReported) {
    Testing::ScopedEnvironment anyInterval("NO_INTERVAL_VALIDATION", "1");
    zooKeeper.set(root + "/configs/demo",
                  R"({"MetricTopic":"metrics","HeartbeatTopic":"heartbeats","HeartbeatIntervalSeconds":1,)"
                  R"("MetricGroups":[{"GroupName":"Hanging","CollectionIntervalMS":200}]})");
    int exitCode = -2;
    std::jthread collector([&] {
        exitCode = runInProcess({"-c", config.path(), "-r", "8"}, std::chrono::milliseconds(120000),
                                [](Common::CollectorSettings& settings) {
                                    // Half the collection interval of 200 ms, so the blocked first
                                    // collection is soon over its time.
                                    settings.scheduler.taskTimeoutMs = 100;
                                    settings.scheduler.stopTimeoutMs = 100;
                                    // Adds a row named "Hanging" to the group factory, so the
                                    // configuration document can ask for the test's group by name
                                    // like any other.
                                    settings.prepareDriver = [](Common::DriverTools& driver) {
                                        driver.groupFactory().setRow(
                                            "Hanging", {[](const Common::GroupConfiguration& entry, std::int64_t interval,
                                                           bool, const Common::GroupContext&) {
                                                            return std::make_shared<HangingGroup>(
                                                                interval, entry.groupName, entry.topic, false);
                                                        },
                                                        false, false});
                                    };
                                });
    });
    collector.join();
    // Released only after the run has ended: the collector must finish although one collection is
    // still blocked. The stuck thread can then return.
    HangingGroup::release();
    EXPECT_EQ(exitCode, 0);
    // The replacement scheduler runs the same groups again.
    EXPECT_GE(HangingGroup::collections.load(), 3);
    const auto heartbeats = messages("heartbeats", 1000, 5s);
    ASSERT_FALSE(heartbeats.empty());
    bool reported = false;
    for (const auto& heartbeat : heartbeats) {
        if (hasError(heartbeat, "Metric Group Hanging did not complete within")) {
            reported = true;
            EXPECT_EQ(heartbeat.at("state"), "error");
            // The message about the hang has to arrive together with a restart count that already
            // includes the replacement.
            EXPECT_GE(heartbeat.at("scheduler_restart_count").get<int>(), 1);
        }
    }
    EXPECT_TRUE(reported);
}

TEST_F(CollectorEndToEnd, TheSystemGroupsMeasureTheHostAndReachKafka) {
    Testing::ScopedEnvironment anyInterval("NO_INTERVAL_VALIDATION", "1");
    std::string groups;
    for (const char* name : {"CPU", "Memory", "Disk_IO", "Disk_Space", "Network_IO", "Kernel_Queue"}) {
        // Puts a comma before each entry but the first, since JSON allows none after the last.
        groups += std::string(groups.empty() ? "" : ",") + R"({"GroupName":")" + name +
                  R"(","CollectionIntervalMS":1000})";
    }
    zooKeeper.set(root + "/configs/demo", R"({"MetricTopic":"metrics","HeartbeatTopic":"heartbeats",)"
                                          R"("HeartbeatIntervalSeconds":5,"MetricGroups":[)" +
                                              groups + "]}");
    Testing::writeFile(config.file("kafka.properties"), "statistics.interval.ms=200\nqueue.buffering.max.ms=10\n");
    int exitCode = -2;
    std::jthread collector([&] { exitCode = runInProcess({"-c", config.path(), "-r", "8"}); });
    collector.join();
    EXPECT_EQ(exitCode, 0);
    std::set<std::string> names;
    // Collects the names of the records, which can differ from the configured names: the group CPU
    // shows up as CPU_Summary, Disk_IO as Disk_IO_Summary.
    for (const auto& message : messages("metrics", 100000, 5s)) {
        names.insert(message.at("groupName").get<std::string>());
        for (const auto& metric : message.at("metrics")) {
            // No negative or non-finite figure reaches a consumer.
            if (metric.at("value").is_number()) {
                EXPECT_GE(metric.at("value").get<double>(), 0.0) << message.dump();
            }
        }
    }
    // Disk space needs a local file system and the network a non-loopback interface; CI hosts have both.
    for (const char* record : {"CPU_Summary", "Memory", "Disk_IO_Summary", "Disk_Space_Summary",
                               "Network_IO_Summary", "Kernel_Queue"}) {
        // A set holds a name at most once, so a count of 1 means that the record arrived at least
        // once.
        EXPECT_EQ(names.count(record), 1u) << record << " among " << ::testing::PrintToString(names);
    }
}

TEST_F(CollectorEndToEnd, ProcessDataFindsThisProcessWithItsCommandLineAndUser) {
    Testing::ScopedEnvironment anyInterval("NO_INTERVAL_VALIDATION", "1");
    zooKeeper.set(root + "/configs/demo",
                  R"({"MetricTopic":"metrics","HeartbeatTopic":"heartbeats","HeartbeatIntervalSeconds":5,)"
                  R"("MetricGroups":[{"GroupName":"Process_Data","CollectionIntervalMS":1000,)"
                  R"("Config":"cpu,100000","FullCmd":"true","Workloads":"Command"}]})");
    Testing::writeFile(config.file("kafka.properties"), "statistics.interval.ms=200\nqueue.buffering.max.ms=10\n");
    int exitCode = -2;
    std::jthread collector([&] { exitCode = runInProcess({"-c", config.path(), "-r", "6"}); });
    collector.join();
    EXPECT_EQ(exitCode, 0);

    // The agent ran inside this test process, so it must have found it.
    std::string commandLine = Testing::readFile("/proc/self/cmdline");
    // The kernel ends each argument with a zero byte. The final ones are removed first, so that
    // turning the others into spaces leaves no space at the end: "a", 0, "b", 0 becomes "a b".
    while (!commandLine.empty() && commandLine.back() == '\0') {
        commandLine.pop_back();
    }
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    // The effective user is the one to compare with, as the collector runs inside this very
    // process.
    const std::string user = ::getpwuid(::geteuid())->pw_name;
    const std::string pid = std::to_string(::getpid());
    bool found = false;
    bool workloads = false;
    std::size_t counts = 0;
    for (const auto& message : messages("metrics", 100000, 5s)) {
        const std::string group = message.at("groupName").get<std::string>();
        // Turns the list of name and value pairs into a map, so single properties can be looked up
        // below.
        std::map<std::string, std::string> properties;
        for (const auto& property : message.at("properties")) {
            properties[property.at("property_name").get<std::string>()] =
                property.at("property_value").get<std::string>();
        }
        workloads = workloads || group == "Workload";
        if (group != "Process_Data") {
            continue;
        }
        std::map<std::string, nlohmann::json> metrics;
        for (const auto& metric : message.at("metrics")) {
            metrics[metric.at("metricName").get<std::string>()] = metric.at("value");
        }
        // The process count comes in a message of its own without the figures of a single process,
        // so it is counted and skipped before those are read.
        if (metrics.count("Process_Count") != 0) {
            ++counts;
            EXPECT_GT(metrics["Process_Count"].get<double>(), 1.0);
            continue;
        }
        // Every record of a process must carry a positive Delta. A record without one makes at()
        // throw, which fails the test.
        EXPECT_GT(metrics.at("Delta").get<double>(), 0.0) << message.dump();
        if (properties["PID"] == pid) {
            found = true;
            EXPECT_EQ(properties["Full_Command"], commandLine);
            EXPECT_EQ(properties["Login"], user);
            EXPECT_GT(metrics.at("RSS").get<double>(), 0.0);
            EXPECT_GE(metrics.at("Threads").get<double>(), 2.0) << "the agent's own threads";
        }
    }
    EXPECT_GE(counts, 2u) << "one process count per collection after the baseline";
    EXPECT_TRUE(found) << "no record for this process (" << pid << ")";
    EXPECT_TRUE(workloads) << "workload records by command";
}

namespace {

// A configuration directory prepared as the install step leaves it, with one
// plugin definition per (name, script text).
void installPlugins(const TempDir& config, const std::vector<std::pair<std::string, std::string>>& plugins) {
    namespace fs = std::filesystem;
    // Does nothing for directories that exist, so this function can be called again on the same
    // directory. Tests use that to add plugins while the collector runs.
    fs::create_directories(config.file("plugin/schema"));
    fs::create_directories(config.file("plugin/definitions.d"));
    for (const std::string schema : {"definitionSchema.json", "userMessageSchema.json", "identifierSchema.json"}) {
        // Overwriting is needed for a second call: copy_file reports an error when the target
        // exists.
        fs::copy_file(std::string(ORBEL_PLUGIN_SCHEMA_DIR) + "/" + schema, config.file("plugin/schema/" + schema),
                      fs::copy_options::overwrite_existing);
    }
    for (const auto& [name, script] : plugins) {
        // The space in the file name is deliberate, as it makes each test also cover program paths
        // with spaces.
        const std::string location = config.file("plugins/" + name + " plugin.sh");
        fs::create_directories(fs::path(location).parent_path());
        Testing::writeFile(location, "#!/bin/sh\n" + script);
        // Replaces the permissions as a whole: the owner may do everything, group and others
        // nothing. The collector refuses a program that others can write to.
        fs::permissions(location, fs::perms::owner_all);
        // Written last, so a running collector cannot find a definition whose script is missing or
        // not yet executable.
        Testing::writeFile(config.file("plugin/definitions.d/" + name + ".json"),
                           json{{"name", name}, {"pluginLocation", location}}.dump());
    }
}

std::string pluginConfiguration(int heartbeatSeconds) {
    return R"({"MetricTopic":"metrics","HeartbeatTopic":"heartbeats","HeartbeatIntervalSeconds":)" +
           std::to_string(heartbeatSeconds) + R"(,"MetricGroups":[{"GroupName":"Plugin","CollectionIntervalMS":1000}]})";
}

// Flattens the property list into a map for lookups; if a name occurs twice, the later value
// stays.
std::map<std::string, std::string> propertiesOf(const json& message) {
    std::map<std::string, std::string> result;
    for (const auto& property : message.at("properties")) {
        result[property.at("property_name").get<std::string>()] = property.at("property_value").get<std::string>();
    }
    return result;
}

}  // namespace

TEST_F(CollectorEndToEnd, PluginMessagesReachKafkaAndTheHeartbeatReportsEachPlugin) {
    Testing::ScopedEnvironment anyInterval("NO_INTERVAL_VALIDATION", "1");
    installPlugins(config, {{"Apps", "echo '{\"groupName\":\"App\",\"resource\":\"db1\",\"metrics\":"
                                     "[{\"metricName\":\"Latency\",\"value\":12}]}'\n"
                                     "echo '{\"groupName\":\"Switch\",\"identifier\":\"switch-7\",\"metrics\":"
                                     "[{\"metricName\":\"Ports\",\"value\":48}]}'\n"},
                            {"Broken", "echo 'not json'\nexit 3\n"},
                            {"Loose", "echo '{\"groupName\":\"Loose\"}'\n"}});
    // Anyone could change this one, so it never runs.
    const std::string loose = config.file("plugins/Loose plugin.sh");
    // Done before the collector starts, so the plugin is refused from the first look at it. Its
    // definition stays valid; only the mode of the script is wrong.
    std::filesystem::permissions(loose, std::filesystem::perms::all);
    zooKeeper.set(root + "/configs/demo", pluginConfiguration(1));
    Testing::writeFile(config.file("kafka.properties"), "statistics.interval.ms=200\nqueue.buffering.max.ms=10\n");
    int exitCode = -2;
    std::jthread collector([&] {
        // Looks for plugin changes every 200 ms, which suits a run of a few seconds.
        exitCode = runInProcess({"-c", config.path(), "-r", "6"}, 120000ms,
                                [](Common::CollectorSettings& settings) { settings.pluginPollPeriodMs = 200; });
    });
    collector.join();
    EXPECT_EQ(exitCode, 0);

    std::map<std::string, std::vector<json>> byGroup;
    for (const auto& message : messages("metrics", 100000, 5s)) {
        byGroup[message.at("groupName").get<std::string>()].push_back(message);
    }
    // The subscript creates an empty entry for a missing group, so the assertion reports it with
    // the whole map instead of an exception.
    ASSERT_FALSE(byGroup["App_By_Resource"].empty()) << ::testing::PrintToString(byGroup);
    const json& app = byGroup["App_By_Resource"].front();
    EXPECT_EQ(app.at("interval"), 1000);
    EXPECT_EQ(propertiesOf(app)["Resource"], "db1");
    EXPECT_EQ(propertiesOf(app)["new_data"], "true");
    EXPECT_EQ(app.at("guid"), guid) << "a message without an identifier is the agent's";
    ASSERT_FALSE(byGroup["App_Summary"].empty());

    // The identifier's node has a GUID of its own, introduced by a properties message.
    ASSERT_FALSE(byGroup["Switch"].empty());
    const std::string node = byGroup["Switch"].front().at("guid").get<std::string>();
    EXPECT_NE(node, guid);
    // The identifier serves to choose the GUID and is taken out before the message is sent.
    EXPECT_FALSE(byGroup["Switch"].front().contains("identifier"));
    bool introduced = false;
    for (const auto& message : byGroup["System_Properties"]) {
        // The new GUID must be tied to its name by a message that carries both, or a consumer
        // could not tell which node it stands for.
        introduced = introduced || (message.at("guid") == node && propertiesOf(message)["Node_Name"] == "switch-7");
    }
    EXPECT_TRUE(introduced);
    // The pair is also written to a file in the configuration directory and must match the GUID
    // that was published.
    const json cache = json::parse(Testing::readFile(config.file("plugin/identifiers.json")));
    EXPECT_EQ(cache, json::parse(R"([{"guid":")" + node + R"(","identifier":"switch-7"}])"));

    // A failing plugin publishes nothing and shows in the heartbeat; the other runs on.
    EXPECT_EQ(byGroup.count("Broken"), 0u);
    EXPECT_EQ(byGroup.count("Loose"), 0u);
    std::map<std::string, std::string> states;
    std::map<std::string, std::string> reasons;
    for (const auto& heartbeat : messages("heartbeats", 100000, 5s)) {
        for (const auto& plugin : heartbeat.at("plugins")) {
            const std::string name = plugin.at("name").get<std::string>();
            // Later heartbeats overwrite earlier ones, so the map ends with the last state of each
            // plugin and an initial state does not matter.
            states[name] = plugin.at("state").get<std::string>();
            if (plugin.contains("reason")) {
                reasons[name] = plugin.at("reason").get<std::string>();
            }
        }
    }
    EXPECT_EQ(states, (std::map<std::string, std::string>{
                          {"Apps", "RUNNING"}, {"Broken", "ERROR"}, {"Loose", "ERROR"}}));
    // The plugin that ran and failed has the state ERROR without a reason; only the refused one
    // explains itself, with the path at fault.
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                           {"Loose", "refused: its program could be changed by another user: " + loose +
                                         " is writable by others"}}));
}

TEST_F(CollectorEndToEnd, APluginDefinedWhileRunningIsScheduledAndAHungPluginDiesWithTheAgent) {
    Testing::ScopedEnvironment anyInterval("NO_INTERVAL_VALIDATION", "1");
    // Creates the schema and definition folders with no plugin in them, so the collector starts
    // with an empty but complete setup.
    installPlugins(config, {});
    zooKeeper.set(root + "/configs/demo", pluginConfiguration(1));
    Testing::writeFile(config.file("kafka.properties"), "statistics.interval.ms=200\nqueue.buffering.max.ms=10\n");
    const std::string pidFile = config.file("hung.pid");
    int exitCode = -2;
    std::jthread collector([&] {
        // Long enough for a loaded machine to start the hung plugin after the change is seen.
        exitCode = runInProcess({"-c", config.path(), "-r", "12"}, 120000ms, [](Common::CollectorSettings& settings) {
            settings.pluginPollPeriodMs = 200;
            // The hung plugin is still running when the run ends, so this limits how long the stop
            // waits for it.
            settings.scheduler.stopTimeoutMs = 500;
        });
    });
    ASSERT_EQ(messages("heartbeats", 1, 20s).size(), 1u);
    // Defined after the first configuration was applied: only the monitor's change can schedule it.
    installPlugins(config, {{"Late", "echo '{\"groupName\":\"Late\",\"metrics\":[{\"metricName\":\"Up\",\"value\":1}]}'\n"},
                            {"Hung", "echo $$ > '" + pidFile + "'\nexec sleep 600\n"}});
    collector.join();
    EXPECT_EQ(exitCode, 0);

    std::size_t late = 0;
    for (const auto& message : messages("metrics", 100000, 5s)) {
        late += message.at("groupName") == "Late" ? 1 : 0;
    }
    EXPECT_GE(late, 1u);
    // The hung plugin was started and did not outlive the agent.
    const std::string pidText = Testing::readFile(pidFile);
    // An empty file means that the plugin was never started. Stopping here also keeps std::stol
    // from throwing on an empty text.
    ASSERT_FALSE(pidText.empty());
    const pid_t hung = static_cast<pid_t>(std::stol(pidText));
    EXPECT_TRUE(Testing::processGone(hung)) << "plugin process " << hung << " still runs";
}

TEST_F(CollectorEndToEnd, OnePluginChangeCausesOneReconfiguration) {
    Testing::ScopedEnvironment anyInterval("NO_INTERVAL_VALIDATION", "1");
    installPlugins(config, {});
    zooKeeper.set(root + "/configs/demo", pluginConfiguration(1));
    Testing::writeFile(config.file("kafka.properties"), "statistics.interval.ms=200\nqueue.buffering.max.ms=10\n");
    Testing::LogCapture log(Common::Logging::SeverityLevels::Info);
    int exitCode = -2;
    std::jthread collector([&] {
        exitCode = runInProcess({"-c", config.path(), "-r", "6"}, 120000ms,
                                [](Common::CollectorSettings& settings) { settings.pluginPollPeriodMs = 200; });
    });
    // The plugin must be added after the first configuration has been applied, so that it counts
    // as a change.
    ASSERT_EQ(messages("heartbeats", 1, 20s).size(), 1u);
    installPlugins(config, {{"Late", "echo '{\"groupName\":\"Late\",\"metrics\":[{\"metricName\":\"Up\",\"value\":1}]}'\n"}});
    collector.join();
    EXPECT_EQ(exitCode, 0);
    std::size_t late = 0;
    for (const auto& message : messages("metrics", 100000, 5s)) {
        late += message.at("groupName") == "Late" ? 1 : 0;
    }
    EXPECT_GE(late, 2u) << "the plugin group ran for the rest of the run";
    // The change is answered once; a flag left set would rebuild the schedule on every pass.
    const std::string text = log.text();
    const std::string line = "The zookeeper or plugin configuration has changed. Reconfiguring collector.";
    std::size_t count = 0;
    // Counts the occurrences, each search starting one character after the last hit. The loop ends
    // when find returns npos.
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << text;
}

TEST_F(CollectorEndToEnd, PluginsOfADefinitionsFolderThatGoesStopAndComeBackWithIt) {
    namespace fs = std::filesystem;
    Testing::ScopedEnvironment anyInterval("NO_INTERVAL_VALIDATION", "1");
    // Each run of the plugin appends to this file, so its existence tells whether the plugin has
    // run since the file was last removed.
    const std::string ran = config.file("ran");
    installPlugins(config,
                   {{"Apps", "echo run >> '" + ran +
                                 "'\necho '{\"groupName\":\"App\",\"metrics\":[{\"metricName\":\"Up\","
                                 "\"value\":1}]}'\n"}});
    zooKeeper.set(root + "/configs/demo", pluginConfiguration(1));
    Testing::writeFile(config.file("kafka.properties"),
                       "statistics.interval.ms=200\nqueue.buffering.max.ms=10\n");
    int exitCode = -2;
    std::jthread collector([&] {
        // Only an upper limit. The test ends the run itself, but if an assertion leaves early, the
        // thread's destructor has to wait until this time is over.
        exitCode =
            runInProcess({"-c", config.path(), "-r", "120"}, 120000ms,
                         [](Common::CollectorSettings& settings) { settings.pluginPollPeriodMs = 200; });
    });
    // Waits for the next heartbeat after those seen so far and returns its plugin names.
    std::size_t heartbeatsSeen = 0;
    const auto nextHeartbeatPlugins = [&]() -> std::optional<std::set<std::string>> {
        // Asks for one more message than counted so far, so the call waits for a new heartbeat. If
        // several have come in the meantime, the newest is used and the count moves past all of
        // them.
        const auto heartbeats = messages("heartbeats", heartbeatsSeen + 1, 20s);
        if (heartbeats.size() <= heartbeatsSeen) {
            return std::nullopt;
        }
        heartbeatsSeen = heartbeats.size();
        std::set<std::string> names;
        for (const auto& plugin : heartbeats.back().at("plugins")) {
            names.insert(plugin.at("name").get<std::string>());
        }
        return names;
    };
    // Gives a change up to 30 heartbeats to show, which is about 30 seconds at this interval. It
    // gives up at once when a heartbeat stays away.
    const auto untilPlugins = [&](const std::set<std::string>& wanted) {
        for (int i = 0; i < 30; ++i) {
            const auto names = nextHeartbeatPlugins();
            if (!names) {
                return false;
            }
            if (*names == wanted) {
                return true;
            }
        }
        return false;
    };
    const std::string folder = config.file("plugin/definitions.d");

    EXPECT_TRUE(untilPlugins({"Apps"}));
    EXPECT_TRUE(Testing::waitFor([&] { return fs::exists(ran); }, 20s));

    // Renaming takes all definitions away in one step while the script stays where it is, so only
    // the missing definition can stop the plugin.
    fs::rename(folder, folder + ".away");
    EXPECT_TRUE(untilPlugins({}));
    // A run dispatched before the schedule was rebuilt may still end; after it, none.
    ASSERT_TRUE(nextHeartbeatPlugins());
    // From here on, a new file can come only from a new run of the plugin.
    fs::remove(ran);
    // Three more heartbeats span at least two seconds, time enough for a plugin with a period of
    // 1000 ms to run again if it were still scheduled.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(nextHeartbeatPlugins());
    }
    EXPECT_FALSE(fs::exists(ran)) << "the plugin still runs without its definition";

    fs::rename(folder + ".away", folder);
    EXPECT_TRUE(untilPlugins({"Apps"}));
    // The heartbeat naming the plugin again is not enough: the file was removed above, so its
    // return proves a real run.
    EXPECT_TRUE(Testing::waitFor([&] { return fs::exists(ran); }, 20s)) << "the plugin is not run again";

    // Ends the run long before its limit; it must still count as a normal end with exit code 0.
    Common::requestTermination(SIGTERM);
    collector.join();
    EXPECT_EQ(exitCode, 0);
}
