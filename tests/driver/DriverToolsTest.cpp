/*
 * Tests how a JSON configuration document becomes driver settings and metric groups.
 * applyConfiguration() reads the global settings, connects to Kafka and registers the topics
 * before it commits topics and intervals, and it returns the parsed group entries. buildGroups()
 * turns these entries into objects, using factory rows for known names and a plugin catalog for
 * others. A failed global step rejects the document and keeps the committed values, whereas a bad
 * entry is logged and dropped while the rest go on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "TestSupport.hpp"
#include "LogCapture.hpp"
#include "driver/DriverTools.hpp"
#include "groups/system/CPUGroup.hpp"
#include "groups/system/DiskInventoryGroup.hpp"
#include "groups/system/DiskSpaceGroup.hpp"
#include "groups/system/IOGroup.hpp"
#include "groups/system/KernelQueueGroup.hpp"
#include "groups/system/MemoryGroup.hpp"
#include "groups/system/NetworkGroup.hpp"
#include "groups/system/SystemPropertyGroup.hpp"
#include "kafka/DataBuffer.hpp"
#include "kafka/KafkaClient.hpp"
#include "logging/Log.hpp"

using namespace Common;
using nlohmann::json;
using Testing::ScopedEnvironment;
using Testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Nothing listens there: connecting only builds the producer.
const char* const nowhere = "127.0.0.1:1";

// Collects nothing and merely carries the name, interval, topic and byResource flag it was built
// with, which is what the factory tests look at.
class TestGroup : public Metrics::MetricGroup {
public:
    using MetricGroup::MetricGroup;
    void collect() override {}
    bool hasData() const override { return true; }
};

// A driver whose Kafka steps can be made to fail.
class TestDriver : public DriverTools {
public:
    // The timings of one hour are far longer than a test, so nothing that waits for them comes
    // due. The connection string is set here because a document is refused without one.
    TestDriver()
        : DriverTools(std::make_shared<Kafka::KafkaClient>(
              Kafka::KafkaSettings{}, Kafka::KafkaClientTimings{std::chrono::hours(1), std::chrono::hours(1)})) {
        setKafkaConnectionString(nowhere);
    }
    // A derived destructor runs before the base class members are destroyed, so kafka_ can still
    // be used here.
    ~TestDriver() override { kafka_->shutdown(); }

    void connectKafka() override {
        // Counted before the possible failure, so that a count of zero proves the step was never
        // reached.
        ++connects;
        if (failConnect) {
            throw std::runtime_error("connect refused");
        }
        DriverTools::connectKafka();
    }
    void createTopics(const std::string& heartbeat, const std::string& metric) override {
        // This fails after the connection has been made but before the topics are committed, which
        // is the gap the topic test looks at.
        if (failTopics) {
            throw std::runtime_error("topics refused");
        }
        DriverTools::createTopics(heartbeat, metric);
    }

    int connects = 0;
    bool failConnect = false;
    bool failTopics = false;
};

class FakeCatalog : public PluginCatalog {
public:
    bool isRunning() const override { return running; }
    std::vector<std::string> pluginList() const override { return names; }
    std::shared_ptr<Metrics::MetricGroup> makeGroup(const GroupConfiguration& entry,
                                                    std::int64_t interval) const override {
        // Null tells the caller that the catalog does not know the name.
        if (std::find(names.begin(), names.end(), entry.groupName) == names.end()) {
            return nullptr;
        }
        return std::make_shared<TestGroup>(interval, entry.groupName, entry.topic, entry.byResource);
    }
    bool running = true;
    std::vector<std::string> names{"disk_latency", "app_health"};
};

// The group takes byResource from the function argument and not from the entry. A test thus sees
// what the factory chose to pass: with passesByResource false the group reports false even if its
// entry asks for it.
GroupRow testRow(bool passesByResource, bool hasTwin) {
    return GroupRow{[](const GroupConfiguration& entry, std::int64_t interval, bool byResource, const GroupContext&) {
                        return std::make_shared<TestGroup>(interval, entry.groupName, entry.topic, byResource);
                    },
                    passesByResource, hasTwin};
}

class DriverToolsTest : public ::testing::Test {
protected:
    Testing::LogCapture log{Logging::SeverityLevels::Debug};
    TempDir buffer;
    // The variable works by its presence, so it has to be absent for the intervals to be checked.
    ScopedEnvironment noValidation{"NO_INTERVAL_VALIDATION", std::nullopt};

    // A document may switch the data buffer on, so its directory has to be known before any test
    // applies one.
    void SetUp() override {
        Kafka::setDataBufferDirectory(buffer.path());
        Kafka::DataBuffer::instance().setDirectory(buffer.path());
    }
    // The buffer instance is shared by the whole process, while the temporary directory goes away
    // with the fixture. TearDown() runs before the fixture's members are destroyed, so the buffer
    // stops using the directory in time.
    void TearDown() override { Kafka::DataBuffer::instance().disable(); }

    std::string logText() { return log.text(); }
};

// A small document that is accepted as it stands, so that a test which changes one member knows
// what caused the result. It has no hi-res interval.
json baseDocument() {
    return json::parse(R"({"MetricTopic": "metrics", "HeartbeatTopic": "beats", "HeartbeatIntervalSeconds": 60,
                           "MetricGroups": [{"GroupName": "CPU", "CollectionIntervalMS": 60000}]})");
}

std::vector<std::string> names(const std::vector<GroupConfiguration>& groups) {
    std::vector<std::string> result;
    for (const auto& group : groups) {
        result.push_back(group.groupName);
    }
    return result;
}

}  // namespace

TEST_F(DriverToolsTest, FailuresNameTheirStepAndKeepTheCommittedValues) {
    struct Case {
        std::string change;  // merged into the base document; "null" members are removed
        std::string error;
    };
    // Each message begins with the step that failed and goes on with the cause. An interval of 0.5
    // lies below the minimum just as 0 does. The number 4294967296 is 2^32, one more than 32 bits
    // can hold, and would wrap to 0.
    const Case cases[] = {
        {R"({"HeartbeatTopic": null})",
         "Unable to parse topic configuration: Metric or Heartbeat topic information is missing from the configuration"},
        {R"({"MetricTopic": 5})",
         "Unable to parse topic configuration: [json.exception.type_error.302] type must be string, but is number"},
        {R"({"LogLevel": 3})", "Unable to set log level: [json.exception.type_error.302] type must be string, but is number"},
        {R"({"HeartbeatIntervalSeconds": "often"})",
         "Unable to parse global intervals from the configuration: [json.exception.type_error.302] type must be "
         "number, but is string"},
        {R"({"DataBuffer": {"enabled": "yes", "max_size_mb": 10}})",
         "Unable to parse data buffer settings from the configuration: type must be boolean, but is string"},
        {R"({"DataStreaming": {"type": "Sometimes"}})",
         "Unable to parse data streaming settings from the configuration: Data Streaming type 'Sometimes' is not valid"},
        // Zero would send a heartbeat on every pass; numbers beyond the range must not wrap.
        {R"({"HeartbeatIntervalSeconds": 0})",
         "Unable to parse global intervals from the configuration: HeartbeatIntervalSeconds must be at least 1 second"},
        {R"({"HeartbeatIntervalSeconds": 0.5})",
         "Unable to parse global intervals from the configuration: HeartbeatIntervalSeconds must be at least 1 second"},
        {R"({"HeartbeatIntervalSeconds": 4294967296})",
         "Unable to parse global intervals from the configuration: number 4294967296 is out of range (0 to 4294967295)"},
        {R"({"HeartbeatIntervalSeconds": 1e300})",
         "Unable to parse global intervals from the configuration: number 1e+300 is out of range (0 to 4294967295)"},
        {R"({"HeartbeatIntervalSeconds": -60})",
         "Unable to parse global intervals from the configuration: number -60 is out of range (0 to 4294967295)"},
    };
    TestDriver driver;
    // A good document comes first, so that the failing ones have committed values they could
    // damage.
    json first = baseDocument();
    first["HiResIntervalMS"] = 5000;
    ASSERT_TRUE(driver.applyConfiguration(first).success);
    for (const auto& c : cases) {
        json document = baseDocument();
        // Topic and hi-res interval differ from the committed ones; otherwise a partial commit by
        // a failed document would go unnoticed.
        document["MetricTopic"] = "other-metrics";
        document["HiResIntervalMS"] = 1000;
        // The patch comes last so that a case can also replace a member set just above, as the one
        // with the numeric MetricTopic does.
        document.merge_patch(json::parse(c.change));
        const ConfigurationResult result = driver.applyConfiguration(document);
        EXPECT_FALSE(result.success) << c.change;
        EXPECT_EQ(result.error, c.error);
        // The error must outlive the call, because heartbeats report it later.
        EXPECT_EQ(driver.lastResult().error, c.error);
        EXPECT_EQ(driver.metricTopic(), "metrics") << c.change;
    }
    // Nothing of a failed document is committed: the intervals stay those of the good one.
    EXPECT_EQ(driver.heartbeatTopic(), "beats");
    // The interval is kept in nanoseconds. The LL suffix makes the product 64 bits wide, as
    // 60000000000 does not fit in 32.
    EXPECT_EQ(driver.heartbeatIntervalNs(), 60 * 1000000000LL);
    EXPECT_EQ(driver.hiResIntervalMs(), 5000u);
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Error: Unable to parse topic configuration: Metric or Heartbeat topic information"));
}

TEST_F(DriverToolsTest, KafkaAndGroupFailures) {
    {
        TestDriver driver;
        driver.setKafkaConnectionString("");
        EXPECT_EQ(driver.applyConfiguration(baseDocument()).error, "no Kafka connection string is available");
        // The missing connection string is noticed before any attempt to connect.
        EXPECT_EQ(driver.connects, 0);
    }
    {
        TestDriver driver;
        driver.failConnect = true;
        EXPECT_EQ(driver.applyConfiguration(baseDocument()).error, "Unable to connect to the kafka stream: connect refused");
        // A null document asks for heartbeats only, but these also travel through Kafka. The same
        // failure is therefore reported under a different step.
        EXPECT_EQ(driver.applyConfiguration(json()).error,
                  "Unable to configure heartbeat-only collection: connect refused");
    }
    {
        TestDriver driver;
        driver.failTopics = true;
        EXPECT_EQ(driver.applyConfiguration(baseDocument()).error, "Unable to register topics in kafka: topics refused");
        // No document has succeeded on this driver, so the topic is still empty: topics are
        // committed only once Kafka has accepted them.
        EXPECT_EQ(driver.metricTopic(), "");
    }
    {
        // Without groups the values are still committed.
        TestDriver driver;
        json document = baseDocument();
        // The groups are looked at after the commit, so the result carries an error although the
        // new topics are already in force.
        document.erase("MetricGroups");
        const auto result = driver.applyConfiguration(document);
        EXPECT_EQ(result.error, "No metric groups were found in the configuration");
        EXPECT_EQ(driver.metricTopic(), "metrics");
    }
}

TEST_F(DriverToolsTest, EmptyDocumentsMeanHeartbeatsOnly) {
    // A null value, an empty object and an empty array all count as the empty document. Without
    // this rule they would fail for lack of topics.
    for (const json& document : {json(), json::object(), json::array()}) {
        TestDriver driver;
        const auto result = driver.applyConfiguration(document);
        EXPECT_TRUE(result.success) << document.dump();
        EXPECT_TRUE(result.groups.empty());
        EXPECT_EQ(driver.heartbeatTopic(), "Heartbeat");
        EXPECT_EQ(driver.metricTopic(), "");
        EXPECT_EQ(driver.heartbeatIntervalNs(), 300 * 1000000000LL);
    }
}

TEST_F(DriverToolsTest, EntriesAreParsedInOrderAndBadOnesDropped) {
    TestDriver driver;
    FakeCatalog catalog;
    driver.setPluginCatalog(&catalog);
    // Twelve entries give eight groups. Memory is dropped because its byResource is a JSON boolean
    // where a string is expected. Network_IO has a negative threshold, Kernel_Queue has none, one
    // entry lacks a name and another an interval. That leaves seven, and the Plugin entry is
    // replaced by one entry for each of the two plugins.
    const json document = json::parse(R"({
      "LogLevel": "warning", "MetricTopic": "metrics", "HeartbeatTopic": "beats", "HiResIntervalMS": 5000,
      "DataBuffer": {"enabled": true, "max_size_mb": 50},
      "DataStreaming": {"type": "scheduled", "start_time": 22, "end_time": 6},
      "MetricGroups": [
        {"GroupName": "CPU", "CollectionIntervalMS": 60000, "HiRes": "TRUE", "byResource": "True"},
        {"GroupName": "Memory", "CollectionIntervalMS": 60000, "byResource": true},
        {"GroupName": "Docker_Memory", "CollectionIntervalMS": 60000, "CollectionType": "pods"},
        {"GroupName": "Docker_CPU", "CollectionIntervalMS": 60000, "CollectionType": "sometimes"},
        {"GroupName": "Disk_IO", "CollectionIntervalMS": 60000, "CollectionType": "pods", "byPartition": "true"},
        {"GroupName": "Process_Data", "CollectionIntervalMS": 60000, "Config": "mem,5", "ReduceBy": "none"},
        {"GroupName": "Network_IO", "CollectionIntervalMS": 60000, "ReduceBy": "CPU", "ReduceByThreshold": -1},
        {"GroupName": "Kernel_Queue", "CollectionIntervalMS": 60000, "ReduceBy": "CPU"},
        {"GroupName": "Disk_Space", "CollectionIntervalMS": 60000, "ReduceBy": "CPU", "ReduceByThreshold": 2.5},
        {"CollectionIntervalMS": 60000},
        {"GroupName": "No_Interval"},
        {"GroupName": "Plugin", "CollectionIntervalMS": 300000}
      ]})");
    const ConfigurationResult result = driver.applyConfiguration(document);
    // An assertion that stops the test, because the checks below index into the groups.
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(names(result.groups), (std::vector<std::string>{"CPU", "Docker_Memory", "Docker_CPU", "Disk_IO",
                                                              "Process_Data", "Disk_Space", "disk_latency",
                                                              "app_health"}));
    const auto& cpu = result.groups[0];
    // The flags are strings read without regard to case: "TRUE" and "True" both count.
    EXPECT_TRUE(cpu.hiRes);
    EXPECT_TRUE(cpu.byResource);
    EXPECT_EQ(cpu.topic, "metrics");
    // The collection type matters for the Docker groups only. Docker_Memory takes "pods",
    // Docker_CPU falls back to containers because "sometimes" is unknown, and Disk_IO stays
    // Unknown although its entry says "pods".
    EXPECT_EQ(result.groups[1].collectionType, CollectionType::Pods);
    EXPECT_EQ(result.groups[2].collectionType, CollectionType::Containers);
    EXPECT_EQ(result.groups[3].collectionType, CollectionType::Unknown);
    EXPECT_TRUE(result.groups[3].byPartition);
    EXPECT_EQ(result.groups[4].config, "mem,5");
    // The spelling is normalised from "none", and this value needs no threshold, unlike "CPU".
    EXPECT_EQ(result.groups[4].reduceBy, "None");
    EXPECT_EQ(result.groups[5].reduceBy, "CPU");
    EXPECT_EQ(result.groups[5].reduceByThreshold, 2.5);
    // Entries that come from the catch-all are marked as such and inherit its interval.
    EXPECT_TRUE(result.groups[6].fromPluginCatchAll);
    EXPECT_EQ(result.groups[6].collectionIntervalMs, 300000u);
    // The entry keeps "mem,5" as text, while the driver holds the parsed form: sort by memory, at
    // most five results.
    EXPECT_EQ(driver.processDataConfig().sortType, ProcessData::SortType::Mem);
    EXPECT_EQ(driver.processDataConfig().maxResults, 5u);
    EXPECT_EQ(driver.hiResIntervalMs(), 5000u);
    EXPECT_TRUE(driver.dataBufferSettings().enabled);
    EXPECT_EQ(driver.streamingSettings().kindText, "Scheduled");
    EXPECT_EQ(Logging::getLog().level(), Logging::SeverityLevels::Warning);

    // The document lowered the process-wide logger to warnings, so the level is put back. The
    // messages checked below are errors and were logged even at that level.
    Logging::getLog().setLevel(Logging::SeverityLevels::Debug);
    const std::string text = logText();
    const std::string prefix =
        "Error: An error occurred parsing configuration from zookeeper. Some metric groups may not be collected: ";
    EXPECT_THAT(text, HasSubstr(prefix + "[json.exception.type_error.302] type must be string, but is boolean\n"));
    EXPECT_THAT(text, HasSubstr(prefix + "ReduceByThreshold value is not valid. The Json is not valid for metric group: "
                                         "Network_IO\n"));
    EXPECT_THAT(text, HasSubstr(prefix + "Unable to find json tag ReduceByThreshold when ReduceBy tag is set. The Json "
                                         "is not valid for metric group: Kernel_Queue\n"));
    EXPECT_THAT(text, HasSubstr(prefix + "Unable to find json tag GroupName. The Json is not valid.\n"));
    EXPECT_THAT(text, HasSubstr(prefix + "Unable to find json tag CollectionIntervalMS. The Json is not valid for "
                                         "metric group: No_Interval\n"));
    EXPECT_THAT(text, HasSubstr("Error: Unsupported collection type: sometimes. Setting to default.\n"));
}

TEST_F(DriverToolsTest, AFailingProcessDataEntryKeepsTheEarlierSettings) {
    TestDriver driver;
    // Catches the settings pointer that the factory hands to the Process_Data row when the group
    // is built.
    const ProcessData::ProcessDataConfig* built = nullptr;
    driver.groupFactory().setRow("CPU", testRow(false, false));
    driver.groupFactory().setRow(
        "Process_Data",
        GroupRow{[&built](const GroupConfiguration& entry, std::int64_t interval, bool, const GroupContext& context) {
                     built = context.processDataConfig;
                     return std::make_shared<TestGroup>(interval, entry.groupName, entry.topic, false);
                 },
                 false, false});
    // The entry is added behind the CPU entry of the base document, so that a failing one has a
    // neighbour that must survive.
    const auto withProcessData = [](const std::string& settings) {
        json document = baseDocument();
        json entry = json::parse(settings);
        entry["GroupName"] = "Process_Data";
        entry["CollectionIntervalMS"] = 60000;
        document["MetricGroups"].push_back(entry);
        return document;
    };

    auto result = driver.applyConfiguration(
        withProcessData(R"({"Config": "cpu,10", "ReductionCpu": "true", "ReductionCpuValue": 2})"));
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(names(result.groups), (std::vector<std::string>{"CPU", "Process_Data"}));
    ProcessData::ProcessDataConfig good;
    good.sortType = ProcessData::SortType::Cpu;
    good.maxResults = 10;
    good.reductionCpu = true;
    good.reductionCpuValue = 2;
    EXPECT_EQ(driver.processDataConfig(), good);
    EXPECT_EQ(driver.buildGroups(result.groups).size(), 2u);
    // The group is given the address of the driver's own settings object, not of a copy.
    EXPECT_EQ(built, &driver.processDataConfig());

    // The value 5000 is above the limit of 3600, so the entry is dropped while the document still
    // succeeds. Its "mem,3" would be valid alone but must not be taken over: the settings are
    // replaced as a whole or not at all.
    result = driver.applyConfiguration(
        withProcessData(R"({"Config": "mem,3", "ReductionCpu": "true", "ReductionCpuValue": 5000})"));
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(names(result.groups), (std::vector<std::string>{"CPU"}));
    EXPECT_EQ(driver.processDataConfig(), good);

    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Error: An error occurred parsing configuration from zookeeper. Some metric groups may "
                                "not be collected: Process reductions by CPU value must be numeric value between 0 "
                                "and 3600 seconds.\n"));
    EXPECT_THAT(text, HasSubstr("Debug: ProcessDataConfig - Sort type: cpu\n"));
}

TEST_F(DriverToolsTest, NumbersOutOfRangeAreInvalidNotWrapped) {
    TestDriver driver;
    json document = baseDocument();
    // The first number is 1000 times 2^32 plus 60000. Cut to 32 bits it would become exactly
    // 60000, a valid interval, so only a range check before the conversion can catch it. A
    // fraction is cut off, so 60000.9 becomes 60000. The largest 32-bit value passes here, because
    // whether an interval may run is decided later, in buildGroups().
    document["MetricGroups"] = json::parse(R"([
        {"GroupName": "Wrapped", "CollectionIntervalMS": 4294967356000},
        {"GroupName": "Huge", "CollectionIntervalMS": 1e300},
        {"GroupName": "Negative", "CollectionIntervalMS": -60000},
        {"GroupName": "Fraction", "CollectionIntervalMS": 60000.9},
        {"GroupName": "Largest", "CollectionIntervalMS": 4294967295}])");
    // A bad hi-res interval falls back to 0, which means none, and does not reject the document as
    // a bad heartbeat interval does.
    document["HiResIntervalMS"] = 1e300;
    const auto result = driver.applyConfiguration(document);
    ASSERT_TRUE(result.success) << result.error;
    ASSERT_EQ(names(result.groups), (std::vector<std::string>{"Fraction", "Largest"}));
    EXPECT_EQ(result.groups[0].collectionIntervalMs, 60000u);
    EXPECT_EQ(result.groups[1].collectionIntervalMs, 4294967295u);
    EXPECT_EQ(driver.hiResIntervalMs(), 0u);
    const std::string text = logText();
    const std::string prefix =
        "Error: An error occurred parsing configuration from zookeeper. Some metric groups may not be collected: ";
    EXPECT_THAT(text, HasSubstr(prefix + "number 4294967356000 is out of range (0 to 4294967295)\n"));
    EXPECT_THAT(text, HasSubstr(prefix + "number 1e+300 is out of range (0 to 4294967295)\n"));
    EXPECT_THAT(text, HasSubstr(prefix + "number -60000 is out of range (0 to 4294967295)\n"));
    EXPECT_THAT(text, HasSubstr("Error: Invalid Hi-Res interval: 1e+300 Using default Hi-Res interval (ms): 0\n"));
}

TEST_F(DriverToolsTest, OnlyTheDocumentedCollectionIntervalsRun) {
    TestDriver driver;
    driver.groupFactory().setRow("CPU", testRow(false, false));
    // One, five and fifteen minutes and one hour are accepted. A value one millisecond away is
    // refused and not rounded, and 0 means that the group is disabled. The first pair names its
    // type because the bare braces after it have none of their own.
    for (const auto& [interval, runs] : {std::pair<std::uint32_t, bool>{60000, true}, {300000, true}, {900000, true},
                                         {3600000, true}, {1, false}, {59999, false}, {900001, false}, {0, false}}) {
        GroupConfiguration entry("CPU", "metrics", interval);
        EXPECT_EQ(driver.buildGroups({entry}).size(), runs ? 1u : 0u) << interval;
    }
}

TEST_F(DriverToolsTest, TheCommandLineLevelWinsOverTheDocument) {
    for (const bool fromCommandLine : {false, true}) {
        TestDriver driver;
        // The round before left the logger at the error level, so each round has to start from
        // debug again for the comparison to mean something.
        Logging::getLog().setLevel(Logging::SeverityLevels::Debug);
        Logging::getLog().setLevelFromCommandLine(fromCommandLine);
        json document = baseDocument();
        document["LogLevel"] = "error";
        // The document is accepted in both rounds: a level that is overruled by the command line
        // is no error.
        ASSERT_TRUE(driver.applyConfiguration(document).success);
        EXPECT_EQ(Logging::getLog().level(),
                  fromCommandLine ? Logging::SeverityLevels::Debug : Logging::SeverityLevels::Error);
    }
    // The flag belongs to the process-wide logger and would make later tests ignore the level in
    // their documents.
    Logging::getLog().setLevelFromCommandLine(false);
    Logging::getLog().setLevel(Logging::SeverityLevels::Debug);
}

TEST_F(DriverToolsTest, AnUnusableConfigurationFailsWithoutTouchingTheSchedule) {
    // What ZooKeeper reports as unusable (not JSON, missing znode) must never be applied as the
    // empty document, which would wipe the schedule.
    class ReportingDriver : public TestDriver {
    public:
        // Sets the error next to the document it returns, so a test can pair a harmless-looking
        // document with a failed read. With an empty error the document is applied as usual.
        json getConfiguration() override {
            configurationError_ = error;
            return document;
        }
        json document;
        std::string error;
    };
    {
        ReportingDriver driver;
        driver.document = baseDocument();
        ASSERT_TRUE(driver.reconfigure().success);
        // An empty object is valid by itself and would mean heartbeats only. The error set beside
        // it has to win, or the checks below would find the topic "Heartbeat" and 300 seconds.
        driver.document = json::object();
        driver.error = "The configuration znode /c does not exist.";
        const auto result = driver.reconfigure();
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error, "The configuration znode /c does not exist.");
        EXPECT_EQ(driver.heartbeatTopic(), "beats");
        EXPECT_EQ(driver.metricTopic(), "metrics");
        EXPECT_EQ(driver.heartbeatIntervalNs(), 60 * 1000000000LL);
    }
    {
        // Nothing applied yet: heartbeats on the default topic carry the error.
        ReportingDriver driver;
        driver.error = "The configuration znode /c does not hold a valid JSON document: x";
        EXPECT_FALSE(driver.reconfigure().success);
        EXPECT_EQ(driver.heartbeatTopic(), "Heartbeat");
        EXPECT_EQ(driver.heartbeatIntervalNs(), 300 * 1000000000LL);
    }
}

TEST_F(DriverToolsTest, HiResNeedsAGlobalIntervalAndInvalidOnesFallBackToNone) {
    TestDriver driver;
    // The value 5000 is accepted, 0 means none, and 1234 is not an accepted interval and falls
    // back to 0. The driver is reused, so the second round also shows that the 5000 of the first
    // does not linger.
    for (const auto& [interval, expected] : {std::pair<int, std::uint32_t>{5000, 5000}, {0, 0}, {1234, 0}}) {
        json document = baseDocument();
        document["HiResIntervalMS"] = interval;
        document["MetricGroups"][0]["HiRes"] = "true";
        const auto result = driver.applyConfiguration(document);
        ASSERT_TRUE(result.success);
        EXPECT_EQ(driver.hiResIntervalMs(), expected);
        // The entry asks for hi-res in all rounds, but the flag survives only if there is a global
        // interval to run at.
        EXPECT_EQ(result.groups[0].hiRes, expected != 0) << interval;
    }
    EXPECT_THAT(logText(), HasSubstr("Error: Invalid Hi-Res interval: 1234 Using default Hi-Res interval (ms): 0\n"));
}

TEST_F(DriverToolsTest, GroupFactoryValidatesIntervalsAndBuildsTwins) {
    TestDriver driver;
    // The rows differ on purpose: CPU passes byResource on and has a twin, Memory has a twin but
    // ignores byResource, and System_Properties has neither.
    driver.groupFactory().setRow("CPU", testRow(true, true));
    driver.groupFactory().setRow("Memory", testRow(false, true));
    driver.groupFactory().setRow("System_Properties", testRow(false, false));
    FakeCatalog catalog;
    driver.setPluginCatalog(&catalog);
    json document = baseDocument();
    document["HiResIntervalMS"] = 5000;
    // Here the entries are valid, at an interval that is not accepted, disabled, unsupported on
    // Linux, unknown, and known to the plugin catalog alone, in that order. All six are parsed; it
    // is buildGroups() that sorts them out.
    document["MetricGroups"] = json::parse(R"([
        {"GroupName": "CPU", "CollectionIntervalMS": 60000, "HiRes": "true", "byResource": "true"},
        {"GroupName": "Memory", "CollectionIntervalMS": 120000, "HiRes": "true", "byResource": "true"},
        {"GroupName": "System_Properties", "CollectionIntervalMS": 0},
        {"GroupName": "Docker_Memory", "CollectionIntervalMS": 60000},
        {"GroupName": "Mystery", "CollectionIntervalMS": 60000},
        {"GroupName": "app_health", "CollectionIntervalMS": 300000}])");
    const auto result = driver.applyConfiguration(document);
    ASSERT_TRUE(result.success);

    auto groups = driver.buildGroups(result.groups);
    // These are CPU, its twin, System_Properties and app_health. The twin follows its group
    // directly, so the order of the entries is kept.
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0]->name(), "CPU");
    // Entries give milliseconds and groups hold microseconds: 60000 becomes 60000000, and the
    // twin's 5000 from the global setting becomes 5000000.
    EXPECT_EQ(groups[0]->interval(), 60000000);
    EXPECT_TRUE(groups[0]->byResource());
    EXPECT_EQ(groups[1]->name(), "CPU");
    EXPECT_EQ(groups[1]->interval(), 5000000);
    EXPECT_EQ(groups[2]->name(), "System_Properties");
    // Its interval of 0 was raised to one minute, since this group cannot be disabled while
    // validation is on.
    EXPECT_EQ(groups[2]->interval(), 60000000);
    EXPECT_EQ(groups[3]->name(), "app_health");

    {
        // An empty value is enough, because only the presence of the variable counts. The same
        // entries are then built again without interval checks.
        ScopedEnvironment skip("NO_INTERVAL_VALIDATION", "");
        groups = driver.buildGroups(result.groups);
    }
    ASSERT_EQ(groups.size(), 5u);  // Memory now runs every 2 minutes, with its twin; System_Properties is disabled
    EXPECT_EQ(groups[2]->name(), "Memory");
    EXPECT_EQ(groups[2]->interval(), 120000000);
    // The entry asks for byResource, but the row for Memory does not pass it on.
    EXPECT_FALSE(groups[2]->byResource());
    EXPECT_EQ(groups[3]->interval(), 5000000);

    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Error: 120000 milliseconds is not valid for group Memory, This group will not be "
                                "collected.\n"));
    EXPECT_THAT(text, HasSubstr("Error: System Properties group cannot be disabled. Setting to 1 minute\n"));
    EXPECT_THAT(text, HasSubstr("Info: Memory metric group collection is disabled.\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Metric group Docker_Memory is not supported on Linux.\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Metric group Mystery is unknown and will be ignored.\n"));
}

TEST_F(DriverToolsTest, PluginEntryNeedsARunningCatalog) {
    TestDriver driver;
    json document = baseDocument();
    document["MetricGroups"] = json::parse(R"([{"GroupName": "Plugin", "CollectionIntervalMS": 300000}])");
    // Without a catalog there is nothing to put in place of the Plugin entry, so it disappears
    // without failing the document.
    EXPECT_TRUE(driver.applyConfiguration(document).groups.empty());
    FakeCatalog catalog;
    catalog.running = false;
    driver.setPluginCatalog(&catalog);
    EXPECT_TRUE(driver.applyConfiguration(document).groups.empty());
    // The catalog is asked again whenever a document is applied, so plugins that start later are
    // picked up by the next configuration.
    catalog.running = true;
    EXPECT_EQ(names(driver.applyConfiguration(document).groups),
              (std::vector<std::string>{"disk_latency", "app_health"}));
}

TEST_F(DriverToolsTest, BuiltInGroupsAreInTheFactory) {
    using namespace System::Groups;
    struct Row {
        const char* name;
        std::function<bool(const Metrics::MetricGroup*)> isKind;
        bool byResource;  // passed on from the entry
        bool twin;        // a high-resolution twin follows
    };
    // The concrete class is checked by cast, because a row that built the wrong collector would
    // not show in its name. Disk_Space, System_Properties and Disk_Inventory have no twin, and
    // only CPU, Disk_IO, Disk_Space and Network_IO accept byResource.
    const Row rows[] = {
        {"CPU", [](auto* g) { return dynamic_cast<const CPUGroup*>(g) != nullptr; }, true, true},
        {"Kernel_Queue", [](auto* g) { return dynamic_cast<const KernelQueueGroup*>(g) != nullptr; }, false, true},
        {"Disk_IO", [](auto* g) { return dynamic_cast<const IOGroup*>(g) != nullptr; }, true, true},
        {"Memory", [](auto* g) { return dynamic_cast<const MemoryGroup*>(g) != nullptr; }, false, true},
        {"Disk_Space", [](auto* g) { return dynamic_cast<const DiskSpaceGroup*>(g) != nullptr; }, true, false},
        {"System_Properties", [](auto* g) { return dynamic_cast<const SystemPropertyGroup*>(g) != nullptr; }, false,
         false},
        {"Disk_Inventory", [](auto* g) { return dynamic_cast<const DiskInventoryGroup*>(g) != nullptr; }, false,
         false},
        {"Network_IO", [](auto* g) { return dynamic_cast<const NetworkGroup*>(g) != nullptr; }, true, true},
    };
    TestDriver driver;
    for (const auto& row : rows) {
        // Adds the group name to any failure in this round, as the assertions below do not print
        // it.
        SCOPED_TRACE(row.name);
        json document = baseDocument();
        document["HiResIntervalMS"] = 5000;
        // Each entry asks for both byResource and hi-res, so a missing twin or flag comes from the
        // factory row and not from the document. The inner list of pairs becomes an object, and
        // json::array() makes the outer one an array.
        document["MetricGroups"] = json::array({{{"GroupName", row.name},
                                                 {"CollectionIntervalMS", 3600000},
                                                 {"byResource", "true"},
                                                 {"HiRes", "true"}}});
        const auto result = driver.applyConfiguration(document);
        ASSERT_TRUE(result.success);
        const auto groups = driver.buildGroups(result.groups);
        ASSERT_EQ(groups.size(), row.twin ? 2u : 1u);
        // The twin has to agree with its group in class, flag and topic; the interval alone
        // differs.
        for (const auto& group : groups) {
            EXPECT_TRUE(row.isKind(group.get()));
            EXPECT_EQ(group->byResource(), row.byResource);
            EXPECT_EQ(group->topic(), "metrics");
        }
        // One hour is 3600000000 microseconds, more than a signed 32-bit number can hold, so the
        // conversion from milliseconds must be done in 64 bits.
        EXPECT_EQ(groups[0]->interval(), 3600000000);
        if (row.twin) {
            EXPECT_EQ(groups[1]->interval(), 5000000);
        }
    }
}
