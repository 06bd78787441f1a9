// Runs the built agent's --check-config mode as a child process, and compares
// its verdicts with what a driver that applies the same document logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "AppTestSupport.hpp"
#include "driver/DriverTools.hpp"
#include "kafka/KafkaClient.hpp"
#include "logging/Log.hpp"

using namespace Common;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Testing::ProgramResult;
using Testing::ScopedEnvironment;
using Testing::TempDir;

namespace fs = std::filesystem;

namespace {

// Runs the agent's configuration check in a child process and holds its report to the expected
// text, the exit status and the reasons a driver logs. CheckRun writes a document into its own
// temporary folder, starts the binary and keeps the result. One parameterized suite feeds it a
// table of documents, and separate tests cover standard input, the order of the lines and plugin
// definitions. The last suite takes the reason out of the report with reasonIn, applies the same
// document to an OfflineDriver in the test process and looks for that reason in the captured log.
const std::string accepted = R"({
  "LogLevel": "warning", "MetricTopic": "metrics", "HeartbeatTopic": "beats", "HeartbeatIntervalSeconds": 60,
  "HiResIntervalMS": 5000,
  "DataBuffer": {"enabled": true, "max_size_mb": 50},
  "DataStreaming": {"type": "scheduled", "start_time": 22, "end_time": 6},
  "MetricGroups": [
    {"GroupName": "CPU", "CollectionIntervalMS": 60000, "HiRes": "true", "byResource": "true"},
    {"GroupName": "Process_Data", "CollectionIntervalMS": 300000, "Config": "mem,5"},
    {"GroupName": "System_Properties", "CollectionIntervalMS": 0},
    {"GroupName": "Disk_Space", "CollectionIntervalMS": 0}
  ]})";

using AppTesting::withGroups;

// A valid document with `extra` members added.
std::string withMembers(const std::string& extra) {
    // The text of `extra` lands between two commas, so it must be at least one complete member and
    // bring no comma at either end. For example "HiResIntervalMS": 4294967296 becomes the member
    // between HeartbeatTopic and MetricGroups. The fixed CPU entry lets a case prove that a
    // refused document never gets as far as its groups.
    return R"({"MetricTopic": "metrics", "HeartbeatTopic": "beats", )" + extra +
           R"(, "MetricGroups": [{"GroupName": "CPU", "CollectionIntervalMS": 60000}]})";
}

// One temporary folder with the result of the latest run in it. A second call of run replaces the
// result but keeps the folder, so a document written earlier is still there.
struct CheckRun {
    TempDir dir;
    ProgramResult result;

    // The path is the same whether or not the file exists, which lets a case name a document that
    // was never written.
    std::string documentPath() const { return dir.file("document.json"); }

    // Runs the check on `document` written to a file; "{doc}" in `args` is its path.
    void run(const std::optional<std::string>& document, std::vector<std::string> args,
             const std::map<std::string, std::string>& environment = {}) {
        // Without a document nothing is written or removed: in a fresh CheckRun "{doc}" then names
        // an absent file, in a used one the document of the run before.
        if (document) {
            Testing::writeFile(documentPath(), *document);
        }
        // The first element is the program's own name as the child sees it; the options follow it.
        std::vector<std::string> argv{"orbel-collector"};
        for (auto& arg : args) {
            // Only an argument that equals a placeholder as a whole is replaced. Text such as
            // "x{doc}" would pass through unchanged.
            argv.push_back(arg == "{doc}" ? documentPath() : arg == "{dir}" ? dir.path() : arg);
        }
        result = Testing::runProgram(ORBEL_COLLECTOR_BINARY, argv, environment);
    }
};

// One row of the table: what the child is given and what its report must and must not hold. The
// rows are positional initializers, so a change in the order of the fields has to be repeated in
// each row.
struct Case {
    std::string name;
    std::optional<std::string> document;  // nullopt: no file is written
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    // 0 when the document is applied, even if single groups are refused; 1 when the document
    // itself is refused or is no valid JSON; 2 when it cannot be read or is too large.
    int exitCode;
    // Each text may appear on standard output or standard error, since the test searches the two
    // joined together.
    std::vector<std::string> outHas;
    std::vector<std::string> outHasNot;
};

// GoogleTest finds this overload through the type's namespace and uses it to print a parameter, so
// that a failure shows the row's name instead of the bytes of the struct.
void PrintTo(const Case& row, std::ostream* out) {
    *out << row.name;
}

// Carries no state of its own; it only ties the table of rows to the test body below.
class CheckConfigCases : public ::testing::TestWithParam<Case> {};

TEST_P(CheckConfigCases, ReportsWhatTheAgentWouldDo) {
    // The agent reads it from its environment; so must the check, and only when the case sets it.
    ScopedEnvironment noOverride("NO_INTERVAL_VALIDATION", std::nullopt);
    const Case& row = GetParam();
    CheckRun check;
    check.run(row.document, row.args, row.environment);
    // Both streams are attached to the message because a wrong exit status alone does not tell
    // which step of the check refused the document.
    EXPECT_EQ(check.result.exitCode, row.exitCode) << check.result.out << check.result.err;
    for (const auto& text : row.outHas) {
        EXPECT_THAT(check.result.out + check.result.err, HasSubstr(text));
    }
    // The unwanted texts guard against a report that holds the right line and then goes on, such
    // as "Applied" after a refusal.
    for (const auto& text : row.outHasNot) {
        EXPECT_THAT(check.result.out + check.result.err, Not(HasSubstr(text)));
    }
}

// The placeholder is resolved in CheckRun::run, because the temporary path differs from one row to
// the next.
const std::vector<std::string> checkDoc{"--check-config", "{doc}"};
// Given to the row that expects validation to be off. The same Memory entry with 120000 ms is
// refused in BadInterval, where this variable is not passed.
const std::map<std::string, std::string> noValidation{{"NO_INTERVAL_VALIDATION", ""}};

// A refused group leaves the exit status at 0, a refused document makes it 1. The number
// 4294967296, one more than 32 unsigned bits can hold, shows both outcomes: as HiResIntervalMS it
// falls back to 0 ms and the document is applied, as HeartbeatIntervalSeconds it refuses the
// document. The blank document of 1048577 bytes is one byte over the limit of 1048576. The last
// argument makes each row's name the test name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Documents, CheckConfigCases,
    ::testing::Values(
        Case{
            "Accepted",
            accepted,
            checkDoc,
            {},
            0,
            {"Interval validation: on\n", "Plugin definitions: not checked (no -c)", "Log level: warning\n",
             "Heartbeat interval: 60 s\n", "Heartbeat topic: beats\n", "Metric topic: metrics\n",
             "Hi-Res interval: 5000 ms\n", "Data buffer: enabled true, max size 50 MB\n",
             "Data streaming: Scheduled, sending from hour 22 until hour 6\n",
             "Group CPU: interval 60000 ms, topic metrics, by resource true: accepted\n",
             "Group Process_Data: interval 300000 ms, topic metrics, by resource false: accepted\n",
             "Group System_Properties: interval 0 ms, topic metrics, by resource false: accepted (System "
             "Properties group cannot be disabled. Setting to 1 minute)\n",
             "Group Disk_Space: interval 0 ms, topic metrics, by resource false: accepted (Disk_Space metric "
             "group collection is disabled.)\n",
             "Applied\n"},
            {"refused", "Refused"}},
        Case{"ANameCannotStartALineOfItsOwn",
             withGroups(R"({"GroupName": "CPU\nGroup Evil: accepted", "CollectionIntervalMS": -5})"),
             checkDoc,
             {},
             0,
             {"Group CPU\\nGroup Evil: accepted: interval -5, topic metrics, by resource false: refused: "},
             {"\nGroup Evil"}},
        Case{"DefaultsWhenAbsent",
             withGroups(R"({"GroupName": "CPU", "CollectionIntervalMS": 60000})"),
             checkDoc,
             {},
             0,
             {"Data buffer: not in the document", "Data streaming: not in the document",
              "Hi-Res interval: 0 ms\n", "Heartbeat interval: 60 s\n"},
             {}},
        Case{"EmptyDocumentIsHeartbeatOnly",
             "{}",
             checkDoc,
             {},
             0,
             {"Empty document: heartbeats only, on topic \"Heartbeat\" every 300 s", "Applied\n"},
             {}},
        Case{"UnknownGroup",
             withGroups(R"({"GroupName": "Mystery", "CollectionIntervalMS": 60000})"),
             checkDoc,
             {},
             0,
             {"Group Mystery: interval 60000 ms, topic metrics, by resource false: refused: Metric group "
              "Mystery is "
              "unknown and will be ignored. (unless a plugin definition names it: not checked without -c)\n",
              "Applied\n"},
             {}},
        Case{"UnsupportedGroup",
             withGroups(R"({"GroupName": "Docker_CPU", "CollectionIntervalMS": 60000})"),
             checkDoc,
             {},
             0,
             {"Group Docker_CPU: interval 60000 ms, topic metrics, by resource false: refused: "
              "Metric group Docker_CPU is not supported on Linux.\n"},
             {}},
        Case{"BadInterval",
             withGroups(R"({"GroupName": "Memory", "CollectionIntervalMS": 120000})"),
             checkDoc,
             {},
             0,
             {"Group Memory: interval 120000 ms, topic metrics, by resource false: refused: 120000 "
              "milliseconds is "
              "not valid for group Memory, This group will not be collected.\n"},
             {"NO_INTERVAL_VALIDATION"}},
        Case{"BadIntervalWithoutValidation",
             withGroups(R"({"GroupName": "Memory", "CollectionIntervalMS": 120000})"),
             checkDoc,
             noValidation,
             0,
             {"Interval validation: off (NO_INTERVAL_VALIDATION is set",
              "Group Memory: interval 120000 ms, topic metrics, by resource false: accepted\n"},
             {"refused"}},
        Case{
            "MissingInterval",
            withGroups(R"({"GroupName": "CPU"}, {"GroupName": "Memory", "CollectionIntervalMS": 60000})"),
            checkDoc,
            {},
            0,
            {"Group CPU: interval (none), topic metrics, by resource false: refused: An error occurred "
             "parsing "
             "configuration from zookeeper. Some metric groups may not be collected: Unable to find json tag "
             "CollectionIntervalMS. The Json is not valid for metric group: CPU\n",
             "Group Memory: interval 60000 ms, topic metrics, by resource false: accepted\n"},
            {}},
        Case{"NegativeGroupInterval",
             withGroups(R"({"GroupName": "CPU", "CollectionIntervalMS": -1})"),
             checkDoc,
             {},
             0,
             {"Group CPU: interval -1, topic metrics, by resource false: refused: An error occurred"},
             {}},
        Case{"MissingTopic",
             R"({"HeartbeatTopic": "beats", "MetricGroups": []})",
             checkDoc,
             {},
             1,
             {"Refused: Unable to parse topic configuration: Metric or Heartbeat topic information is "
              "missing from "
              "the configuration\n"},
             {"Applied"}},
        Case{"NoMetricGroups",
             R"({"MetricTopic": "metrics", "HeartbeatTopic": "beats"})",
             checkDoc,
             {},
             1,
             {"Metric topic: metrics\n", "Refused: No metric groups were found in the configuration\n"},
             {"Applied"}},
        Case{"BadBuffer",
             withMembers(R"("DataBuffer": {"enabled": true, "max_size_mb": -5})"),
             checkDoc,
             {},
             1,
             {"Refused: Unable to parse data buffer settings from the configuration: "},
             {"Applied", "Group CPU"}},
        Case{"BadStreaming",
             withMembers(R"("DataStreaming": {"type": "scheduled", "start_time": 25, "end_time": 6})"),
             checkDoc,
             {},
             1,
             {"Refused: Unable to parse data streaming settings from the configuration: "},
             {"Applied"}},
        Case{"HeartbeatIntervalOutOfRange",
             withMembers(R"("HeartbeatIntervalSeconds": 4294967296)"),
             checkDoc,
             {},
             1,
             {"Refused: Unable to parse global intervals from the configuration: "},
             {"Applied"}},
        Case{"HeartbeatIntervalZero",
             withMembers(R"("HeartbeatIntervalSeconds": 0)"),
             checkDoc,
             {},
             1,
             {"Refused: Unable to parse global intervals from the configuration: HeartbeatIntervalSeconds "
              "must be at "
              "least 1 second\n"},
             {"Applied"}},
        Case{"HiResOutOfRangeFallsBack",
             withMembers(R"("HiResIntervalMS": 4294967296)"),
             checkDoc,
             {},
             0,
             {"Hi-Res interval: 0 ms\n", "Applied\n"},
             {}},
        Case{"NotJson",
             R"({"MetricTopic": )",
             checkDoc,
             {},
             1,
             {"does not hold a valid JSON document: [json.exception.parse_error."},
             {"Applied"}},
        Case{"TooDeep",
             std::string(100, '[') + std::string(100, ']'),
             checkDoc,
             {},
             1,
             {"does not hold a valid JSON document"},
             {}},
        Case{"MissingFile", std::nullopt, checkDoc, {}, 2, {"Unable to read the configuration document"}, {}},
        Case{"DirectoryAsFile",
             std::nullopt,
             {"--check-config", "{dir}"},
             {},
             2,
             {"Unable to read the configuration document"},
             {}},
        Case{"LargerThanAZnode",
             std::string(1048577, ' '),
             checkDoc,
             {},
             2,
             {"is larger than 1048576 bytes"},
             {}}),
    [](const auto& info) { return info.param.name; });

// The check reads standard input for "-".
TEST(CheckConfig, ReadsStandardInput) {
    // CheckRun::run starts the binary directly and offers no redirection, so this test writes the
    // document itself and goes through a shell.
    CheckRun check;
    Testing::writeFile(check.documentPath(),
                       withGroups(R"({"GroupName": "Mystery", "CollectionIntervalMS": 60000})"));
    // After "-c" and the script, the shell takes the next argument as $0 and the one after it as
    // $1, here the binary and the document. Passing them this way keeps paths out of the script
    // text. With exec the agent replaces the shell, so the exit status is the agent's own.
    check.result = Testing::runProgram("/bin/sh", {"sh", "-c", "exec \"$0\" --check-config - < \"$1\"",
                                                   ORBEL_COLLECTOR_BINARY, check.documentPath()});
    EXPECT_EQ(check.result.exitCode, 0) << check.result.err;
    EXPECT_THAT(check.result.out, HasSubstr("Configuration document: standard input\n"));
    EXPECT_THAT(check.result.out,
                HasSubstr("Group Mystery: interval 60000 ms, topic metrics, by resource false: "
                          "refused: Metric group Mystery is unknown"));

    // Input that ends at once is not the same as the document "{}": it holds no JSON value and is
    // refused with 1, while "{}" is accepted as heartbeats only.
    check.result = Testing::runProgram(
        "/bin/sh", {"sh", "-c", "exec \"$0\" --check-config - < /dev/null", ORBEL_COLLECTOR_BINARY});
    EXPECT_EQ(check.result.exitCode, 1);
    EXPECT_THAT(check.result.out, HasSubstr("does not hold a valid JSON document"));
}

TEST(CheckConfig, PrintsTheSettingsBeforeTheGroupEntries) {
    CheckRun check;
    check.run(accepted, checkDoc);
    const std::string& out = check.result.out;
    // Holds the offset of the first occurrence of each label, in the order in which the labels are
    // expected.
    std::vector<std::size_t> at;
    for (const char* line : {"Heartbeat interval:", "Heartbeat topic:", "Data buffer:", "Data streaming:",
                             "Group CPU:", "Group Process_Data:", "Group System_Properties:", "Applied"}) {
        at.push_back(out.find(line));
        // The test has to stop here when a label is absent. npos is the largest possible offset,
        // so a report without "Applied", the last label, would still count as sorted below.
        ASSERT_NE(at.back(), std::string::npos) << line << " in\n" << out;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << out;
}

// With -c the plugin entries meet the definitions of that directory; the run writes no file there.
TEST(CheckConfig, ChecksPluginEntriesAgainstTheDefinitionsOfTheConfigurationDirectory) {
    // The configuration directory is kept apart from the folder of CheckRun, so the document
    // written there cannot disturb the comparison of the listings.
    TempDir config;
    AppTesting::addPluginFolders(config);
    // The entry in the document is matched by the "name" in this file, disk_latency, and not by
    // the file name disk.json.
    Testing::writeFile(config.file("plugin/definitions.d/disk.json"),
                       R"({"name": "disk_latency", "pluginLocation": "/bin/true"})");
    // Taken after the setup and before the run, so that a difference can only come from the run.
    const auto before = Testing::listDirectory(config.path());

    CheckRun check;
    // One entry for each way a plugin can be looked up: a group named by a definition, a name that
    // neither the agent nor a definition knows, and the group Plugin, which covers every
    // definition.
    check.run(withGroups(R"({"GroupName": "disk_latency", "CollectionIntervalMS": 60000},
                             {"GroupName": "Mystery", "CollectionIntervalMS": 60000},
                             {"GroupName": "Plugin", "CollectionIntervalMS": 300000})"),
              {"--check-config", "{doc}", "-c", config.path()});
    EXPECT_EQ(check.result.exitCode, 0) << check.result.out << check.result.err;
    const std::string& out = check.result.out;
    EXPECT_THAT(out, HasSubstr("Plugin definitions: 1 in " + config.file("plugin/definitions.d") + "\n"));
    EXPECT_THAT(out,
                HasSubstr("Group disk_latency: interval 60000 ms, topic metrics, by resource false: accepted "
                          "(plugin)\n"));
    // The line break directly after "ignored." matters: without -c a note about plugin definitions
    // would stand there, and with -c the verdict is final.
    EXPECT_THAT(
        out, HasSubstr("Group Mystery: interval 60000 ms, topic metrics, by resource false: refused: Metric "
                       "group Mystery is unknown and will be ignored.\n"));
    EXPECT_THAT(
        out, HasSubstr("Group Plugin: interval 300000 ms, topic metrics, by resource false: accepted (every "
                       "plugin at this interval)\n"));
    // The one definition is reported twice, at 60000 ms for its own entry and at 300000 ms through
    // the Plugin entry. The words "from Plugin" tell the two lines apart.
    EXPECT_THAT(out,
                HasSubstr("Group disk_latency (from Plugin): interval 300000 ms, topic metrics, by resource "
                          "false: accepted (plugin)\n"));
    EXPECT_THAT(out, Not(HasSubstr("not checked")));
    // The listing holds the names of one level only, so the plugin folder below gets a comparison
    // of its own.
    EXPECT_EQ(Testing::listDirectory(config.path()), before);
    EXPECT_EQ(Testing::listDirectory(config.file("plugin")),
              (std::vector<std::string>{"definitions.d", "schema"}));

    // The document of the first run is still in the folder, so the absent configuration directory
    // is the only thing left to fail on.
    check.run(std::nullopt, {"--check-config", "{doc}", "-c", config.file("missing")});
    EXPECT_EQ(check.result.exitCode, 2);
    EXPECT_THAT(check.result.err, HasSubstr("Configuration directory error"));
}

// A driver that applies documents without Kafka, as the driver's own tests do.
class OfflineDriver : public DriverTools {
public:
    // The base class receives a client with default settings and timings of one hour, longer than
    // a test lasts.
    OfflineDriver()
        : DriverTools(std::make_shared<Kafka::KafkaClient>(
              Kafka::KafkaSettings{},
              Kafka::KafkaClientTimings{std::chrono::hours(1), std::chrono::hours(1)})) {
        // Gives the driver a connection string on the loopback address, so no host outside this
        // machine is named.
        setKafkaConnectionString("127.0.0.1:1");
    }
    // Runs before the base class is destroyed, while the client that the driver holds can still be
    // reached.
    ~OfflineDriver() override { kafka_->shutdown(); }
    // This override and the next do nothing, so a driver that calls them while it applies a
    // document goes on without a broker.
    void connectKafka() override {}
    void createTopics(const std::string&, const std::string&) override {}
};

// The check's reason: the text after "refused: " on the line of `group`, or after "Refused: ".
std::string reasonIn(const std::string& out, const std::string& group) {
    // The colon and blank after the name keep a group from matching a longer name that begins with
    // it: "Group CPU: " does not match "Group CPU_X: ".
    const std::string start = group.empty() ? "Refused: " : "Group " + group + ": ";
    const auto line = out.find(start);
    if (line == std::string::npos) {
        return {};
    }
    const auto end = out.find('\n', line);
    // Cuts out the one line, so that a reason on a later line cannot be taken for this group's. If
    // the report ends without a line break, `end` is npos and substr stops at the end of the text.
    std::string text = out.substr(line, end - line);
    const auto reason = text.find(group.empty() ? "Refused: " : "refused: ");
    // An accepted group has a line but no "refused: " in it. Both this case and an absent line
    // give an empty string, which the caller treats as a failure.
    if (reason == std::string::npos) {
        return {};
    }
    // Both markers, "Refused: " and "refused: ", are 9 characters long. For Mystery this leaves
    // "Metric group Mystery is unknown and will be ignored." followed by the note that is cut off
    // next.
    text = text.substr(reason + 9);
    // The check's own note about plugins is no part of the agent's line.
    if (const auto note = text.find(" (unless a plugin"); note != std::string::npos) {
        text.resize(note);
    }
    return text;
}

// A document that both the check and the driver have to refuse for the same reason. No exit status
// is stored, since whether `group` is empty decides it.
struct AgreementCase {
    std::string name;
    std::string document;
    std::string group;  // empty: the document is refused
};

void PrintTo(const AgreementCase& row, std::ostream* out) {
    *out << row.name;
}

// Kept apart from CheckConfigCases because its rows carry no expected text: the check's own output
// is what the driver is measured against.
class CheckAgreesWithTheDriver : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(CheckAgreesWithTheDriver, WithTheReasonTheDriverLogs) {
    // Covers both sides of the comparison, as the driver runs in this very process and the check
    // in a child of it.
    ScopedEnvironment noOverride("NO_INTERVAL_VALIDATION", std::nullopt);
    const AgreementCase& row = GetParam();
    CheckRun check;
    check.run(row.document, checkDoc);
    const std::string reason = reasonIn(check.result.out, row.group);
    // With an empty reason the search at the end would look for little more than a colon and a
    // line break, which says nothing about agreement.
    ASSERT_FALSE(reason.empty()) << check.result.out;

    // Has to exist before the driver, so that the messages of its construction and of both calls
    // below are captured. Being declared first, it also outlives the driver.
    Testing::LogCapture capture;
    OfflineDriver driver;
    const ConfigurationResult result = driver.applyConfiguration(json::parse(row.document));
    // A refused document ends with the error in the result, which must equal the check's reason
    // exactly. Otherwise the document succeeds as a whole and the groups it returned still have to
    // be built.
    if (row.group.empty()) {
        EXPECT_EQ(check.result.exitCode, 1);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error, reason);
    } else {
        EXPECT_EQ(check.result.exitCode, 0);
        EXPECT_TRUE(result.success) << result.error;
        // The log is read only after this call, so it covers messages about group entries from
        // either step.
        driver.buildGroups(result.groups);
    }
    // The colon in front and the line break behind make the reason the complete tail of a log
    // line, so a driver message that goes on after it does not match.
    EXPECT_THAT(capture.text(), HasSubstr(": " + reason + "\n"));
}

// Rows with a group name expect the document to be applied and that one entry refused; rows with
// "" expect the whole document to be refused. Each document must lead to a refusal, because an
// accepted one yields no reason to compare.
INSTANTIATE_TEST_SUITE_P(
    Documents, CheckAgreesWithTheDriver,
    ::testing::Values(
        AgreementCase{"UnknownGroup",
                      withGroups(R"({"GroupName": "Mystery", "CollectionIntervalMS": 60000})"), "Mystery"},
        AgreementCase{"BadInterval", withGroups(R"({"GroupName": "Memory", "CollectionIntervalMS": 120000})"),
                      "Memory"},
        AgreementCase{"MissingInterval", withGroups(R"({"GroupName": "CPU"})"), "CPU"},
        AgreementCase{"BadReduceBy",
                      withGroups(R"({"GroupName": "CPU", "CollectionIntervalMS": 60000, "ReduceBy": "CPU"})"),
                      "CPU"},
        AgreementCase{"MissingTopic", R"({"HeartbeatTopic": "beats", "MetricGroups": []})", ""},
        AgreementCase{"BadBuffer", withMembers(R"("DataBuffer": {"enabled": true, "max_size_mb": -5})"), ""},
        AgreementCase{
            "BadStreaming",
            withMembers(R"("DataStreaming": {"type": "scheduled", "start_time": 25, "end_time": 6})"), ""},
        AgreementCase{"HeartbeatIntervalOutOfRange", withMembers(R"("HeartbeatIntervalSeconds": 4294967296)"),
                      ""},
        AgreementCase{"NoMetricGroups", R"({"MetricTopic": "metrics", "HeartbeatTopic": "beats"})", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
