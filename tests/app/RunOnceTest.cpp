// Runs the built agent's --once mode as a child process and reads the lines
// it prints as the messages the agent would publish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "TestSupport.hpp"
#include "AppTestSupport.hpp"
#include "config/GuidProperties.hpp"
#include "json/BoundedJson.hpp"

using namespace Common;
using nlohmann::json;
using ::testing::HasSubstr;
using Testing::ProgramResult;
using Testing::TempDir;

namespace fs = std::filesystem;

namespace {

// The intervals are one minute, five minutes and one hour, all whole minutes, which the timestamp
// check of the first test relies on. The two groups with byResource also give a record for each
// resource.
const std::string systemGroups = R"({
  "MetricTopic": "metrics", "HeartbeatTopic": "beats", "HeartbeatIntervalSeconds": 60,
  "MetricGroups": [
    {"GroupName": "CPU", "CollectionIntervalMS": 60000, "byResource": "true"},
    {"GroupName": "Memory", "CollectionIntervalMS": 60000},
    {"GroupName": "Disk_Space", "CollectionIntervalMS": 300000, "byResource": "true"},
    {"GroupName": "System_Properties", "CollectionIntervalMS": 3600000},
    {"GroupName": "Process_Data", "CollectionIntervalMS": 60000, "Config": "cpu,5"}
  ]})";

using AppTesting::withGroups;

// Every file and folder below `path`, relative to it, sorted.
std::set<std::string> tree(const std::string& path) {
    // The result holds names without contents, so two equal sets mean that nothing was added,
    // removed or renamed between them.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        names.insert(fs::relative(entry.path(), path).string());
    }
    return names;
}

// One --once run and its parsed output. run() writes the document, starts the agent and calls
// readMessages(), which turns standard output into `messages`; recordNames() and guids() then
// condense those. A test that starts the agent in another way must set `result` and call
// readMessages() itself. The document lies in a folder of its own, so it never shows up in a
// listing of the -c folder.
struct OnceRun {
    TempDir dir;
    ProgramResult result;
    std::vector<json> messages;

    std::string documentPath() const { return dir.file("document.json"); }

    // Runs --once on `document` written to a file, with `args` after it.
    void run(const std::optional<std::string>& document, std::vector<std::string> args = {},
             const std::map<std::string, std::string>& environment = {}) {
        // Without a document the path is still passed to the agent, but it leads to no file.
        if (document) {
            Testing::writeFile(documentPath(), *document);
        }
        // The first element is the program's own name. The document path must directly follow
        // --once, so the extra arguments come after it.
        std::vector<std::string> argv{"orbel-collector", "--once", documentPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        result = Testing::runProgram(ORBEL_COLLECTOR_BINARY, argv, environment);
        readMessages();
    }

    // Each line of standard output must be one JSON object.
    void readMessages() {
        // Messages of an earlier run are dropped, so the list always belongs to the current
        // `result`.
        messages.clear();
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            json message;
            // A failed assertion records the failure but leaves only this method, not the test
            // that called it. The messages read before the bad line remain.
            ASSERT_NO_THROW(message = Json::parse(line)) << line;
            ASSERT_TRUE(message.is_object()) << line;
            messages.push_back(std::move(message));
        }
    }

    std::set<std::string> recordNames() const {
        std::set<std::string> names;
        for (const auto& message : messages) {
            // A message without a group name shows up as "(none)" and so breaks an exact
            // comparison of the names. value() needs a JSON object, which readMessages() has made
            // sure of.
            names.insert(message.value("groupName", std::string("(none)")));
        }
        return names;
    }
    std::set<std::string> guids() const {
        std::set<std::string> found;
        for (const auto& message : messages) {
            // A set of one entry means that all messages agree. If all of them lacked a GUID, the
            // one entry would be "(none)", which the checks of the value then refuse.
            found.insert(message.value("guid", std::string("(none)")));
        }
        return found;
    }
};

bool includes(const std::set<std::string>& all, const std::set<std::string>& some) {
    // std::includes needs both ranges sorted, which std::set provides. Extra names in `all` are
    // allowed.
    return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

TEST(RunOnce, PrintsEveryGroupOfTheDocumentAsTheAgentWouldPublishIt) {
    OnceRun once;
    once.run(systemGroups);
    ASSERT_EQ(once.result.exitCode, 0) << once.result.err;
    // The messages carry record names while the document has group names: the CPU group, for
    // example, gives both CPU_Summary and CPU_By_Processor. Further records do not fail the test.
    EXPECT_TRUE(
        includes(once.recordNames(), {"CPU_Summary", "CPU_By_Processor", "Memory", "Disk_Space_Summary",
                                      "Disk_Space_By_File_System", "System_Properties", "Process_Data"}))
        << once.result.out;
    // Without -c: one new GUID for the run, in every message.
    ASSERT_EQ(once.guids().size(), 1u);
    EXPECT_TRUE(isValidGuid(*once.guids().begin())) << *once.guids().begin();
    for (const auto& message : once.messages) {
        // Stamped with the grid point before the collection's: whole minutes for these intervals.
        const std::string stamp = message.value("timestamp", std::string());
        EXPECT_THAT(stamp,
                    ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:00\\.000 UTC"))
            << message.dump();
        EXPECT_TRUE(message.contains("metrics")) << message.dump();
    }
    for (const char* group : {"CPU", "Memory", "Disk_Space", "System_Properties", "Process_Data"}) {
        // The count must start with a digit from 1 to 9, so "topic metrics: 0 message(s) of group
        // CPU" would not match. Standard error uses the group names of the document here.
        EXPECT_THAT(once.result.err,
                    ::testing::ContainsRegex(
                        std::string("topic metrics: [1-9][0-9]* message\\(s\\) of group ") + group + "\n"));
    }
}

// One source of the GUID and the value it must lead to. The name becomes part of the test's name,
// so it may hold only letters, digits and underscores.
struct GuidCase {
    std::string name;
    std::map<std::string, std::string> environment;
    std::optional<std::string> guidFile;  // guid.properties in -c, when set
    std::string expected;                 // empty: a new valid one
};

// Each case runs as a separate test, such as Cases/RunOnceGuid.IsTheAgents/Preset.
class RunOnceGuid : public ::testing::TestWithParam<GuidCase> {};

// The agent's GUID, and no guid.properties is created for it.
TEST_P(RunOnceGuid, IsTheAgents) {
    const GuidCase& c = GetParam();
    TempDir config;
    if (c.guidFile) {
        Testing::writeFile(config.file("guid.properties"), *c.guidFile);
    }
    // Taken after the case's own file is written, so that only what the agent does can change the
    // listing.
    const auto before = tree(config.path());
    OnceRun once;
    once.run(withGroups(R"({"GroupName": "System_Properties", "CollectionIntervalMS": 3600000})"),
             {"-c", config.path()}, c.environment);
    ASSERT_EQ(once.result.exitCode, 0) << once.result.err;
    ASSERT_EQ(once.guids().size(), 1u) << once.result.out;
    if (c.expected.empty()) {
        EXPECT_TRUE(isValidGuid(*once.guids().begin()));
    } else {
        // guids() returns a new set on each call, so its entry is used within the same expression,
        // before that set is destroyed.
        EXPECT_EQ(*once.guids().begin(), c.expected);
    }
    EXPECT_EQ(tree(config.path()), before);
}

// In the Preset case the file and the environment hold different GUIDs, which shows that the
// environment wins. The case with no file expects a valid new GUID and, as in the others, an
// unchanged folder.
INSTANTIATE_TEST_SUITE_P(Cases, RunOnceGuid,
                         ::testing::Values(GuidCase{"FromTheFile",
                                                    {},
                                                    "GUID=0f8fad5b-d9cb-469f-a165-70867728950e\n",
                                                    "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                           GuidCase{"NewWhenTheFileIsMissing", {}, std::nullopt, ""},
                                           GuidCase{"Preset",
                                                    {{"ZEM_GUID_TYPE", "preset"},
                                                     {"ZEM_GUID", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}},
                                                    "GUID=0f8fad5b-d9cb-469f-a165-70867728950e\n",
                                                    "7c9e6679-7425-40de-944b-e07fc1f90ae7"}),
                         [](const auto& info) { return info.param.name; });

// What is passed to the agent and how the run must end. `err` is a part of standard error, not the
// whole of it.
struct FailureCase {
    std::string name;
    std::optional<std::string> document;  // unset: no file is written
    std::vector<std::string> args;        // after "--once FILE"
    int exitCode;
    std::string err;
    bool printsMessages;
};

class RunOnceFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RunOnceFailures, ExitWithTheirCode) {
    const FailureCase& c = GetParam();
    OnceRun once;
    once.run(c.document, c.args);
    EXPECT_EQ(once.result.exitCode, c.exitCode) << once.result.out << once.result.err;
    EXPECT_THAT(once.result.err, HasSubstr(c.err));
    // Compared in both directions: a case fails if messages are missing and also if unexpected
    // ones are printed.
    EXPECT_EQ(!once.messages.empty(), c.printsMessages) << once.result.out;
}

// In these cases status 2 stands for a document or configuration directory that cannot be read,
// and 1 for a refused document or a group that was not collected. An unknown group gives 1
// although Memory beside it is still printed. An interval of 0 switches a group off, so that case
// ends with 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunOnceFailures,
    ::testing::Values(
        FailureCase{"MissingFile", std::nullopt, {}, 2, "Unable to read the configuration document", false},
        FailureCase{"MissingConfigurationDirectory",
                    withGroups(R"({"GroupName": "Memory", "CollectionIntervalMS": 60000})"),
                    {"-c", "/nonexistent/orbel"},
                    2,
                    "Configuration directory error",
                    false},
        FailureCase{"NotJson", "{", {}, 1, "Refused: The configuration document", false},
        FailureCase{"NoMetricGroups",
                    R"({"MetricTopic": "metrics", "HeartbeatTopic": "beats"})",
                    {},
                    1,
                    "Refused: No metric groups were found in the configuration",
                    false},
        FailureCase{"NoTopics", R"({"MetricGroups": []})", {}, 1, "Refused: ", false},
        // The other groups are still printed.
        FailureCase{"UnknownGroup",
                    withGroups(R"({"GroupName": "Mystery", "CollectionIntervalMS": 60000},
                                  {"GroupName": "Memory", "CollectionIntervalMS": 60000})"),
                    {},
                    1,
                    "Group Mystery not collected: Metric group Mystery is unknown",
                    true},
        FailureCase{"InvalidInterval",
                    withGroups(R"({"GroupName": "Memory", "CollectionIntervalMS": 1234})"),
                    {},
                    1,
                    "1234 milliseconds is not valid for group Memory",
                    false},
        FailureCase{"DisabledGroupIsNoFailure",
                    withGroups(R"({"GroupName": "Memory", "CollectionIntervalMS": 0},
                                  {"GroupName": "System_Properties", "CollectionIntervalMS": 3600000})"),
                    {},
                    0,
                    "of group System_Properties",
                    true}),
    [](const auto& info) { return info.param.name; });

TEST(RunOnce, IsNotCombinedWithTheOtherOneOffModes) {
    // Each entry is a whole argument list, because --check-config takes a value of its own while
    // --metricdump stands alone.
    for (const std::vector<std::string>& other :
         {std::vector<std::string>{"--check-config", "-"}, std::vector<std::string>{"--metricdump"}}) {
        std::vector<std::string> argv{"orbel-collector", "--once", "-"};
        argv.insert(argv.end(), other.begin(), other.end());
        const ProgramResult result = Testing::runProgram(ORBEL_COLLECTOR_BINARY, argv);
        // The combination is refused with -1, seen here as 255, and the explanation goes to
        // standard output.
        EXPECT_EQ(result.exitCode, 255) << other.front();
        EXPECT_THAT(result.out, HasSubstr("--once cannot be combined with --check-config or --metricdump."));
    }
}

TEST(RunOnce, ReadsStandardInput) {
    OnceRun once;
    Testing::writeFile(once.documentPath(),
                       withGroups(R"({"GroupName": "System_Properties", "CollectionIntervalMS": 3600000})"));
    // run() would pass the file's path, so this test starts a shell to redirect the file into
    // standard input. The two arguments after the script become $0, the agent, and $1, the
    // document; the quotes keep paths with spaces whole. With exec the agent replaces the shell,
    // so the exit status is its own.
    once.result = Testing::runProgram("/bin/sh", {"sh", "-c", "exec \"$0\" --once - < \"$1\"",
                                                  ORBEL_COLLECTOR_BINARY, once.documentPath()});
    // Called by hand, since run() was not used and `messages` would otherwise stay empty.
    once.readMessages();
    EXPECT_EQ(once.result.exitCode, 0) << once.result.err;
    EXPECT_EQ(once.recordNames(), (std::set<std::string>{"System_Properties"}));
}

// A plugin of -c runs once and its messages are printed; nothing is written
// there, not even the identifier cache its identifiers would go to.
TEST(RunOnce, RunsThePluginsOfTheConfigurationDirectory) {
    TempDir config;
    AppTesting::addPluginFolders(config);
    Testing::writeFile(config.file("guid.properties"), "GUID=0f8fad5b-d9cb-469f-a165-70867728950e\n");
    // The definition is put together from raw strings around the plugin folder set at build time,
    // so it points to the sample script where that lies, outside the -c folder.
    Testing::writeFile(config.file("plugin/definitions.d/sample.json"),
                       R"({"name": "sample", "pluginLocation": ")" + std::string(ORBEL_PLUGIN_DIR) +
                           R"(/samples/sample-plugin.sh"})");
    // The listing is taken once the GUID file and the definition are in place, so a cache file
    // written by the run would show as a difference at the end.
    const auto before = tree(config.path());

    OnceRun once;
    once.run(withGroups(R"({"GroupName": "Plugin", "CollectionIntervalMS": 60000})"), {"-c", config.path()});
    ASSERT_EQ(once.result.exitCode, 0) << once.result.err;
    // An exact comparison, unlike the one for the system groups: the plugin may give these four
    // records and no others.
    EXPECT_EQ(once.recordNames(), (std::set<std::string>{"Sample_Load_By_Resource", "Sample_Load_Summary",
                                                         "Sample_Scheduler", "System_Properties"}))
        << once.result.out;
    // The node the plugin names by its identifier gets a GUID of its own, kept in memory only.
    std::set<std::string> nodeGuids;
    for (const auto& message : once.messages) {
        const std::string name = message.value("groupName", std::string());
        // Only these two records are expected to share the node's GUID. A message without one adds
        // an empty string, which fails the size check or the validity check below.
        if (name == "Sample_Scheduler" || name == "System_Properties") {
            nodeGuids.insert(message.value("guid", std::string()));
        }
    }
    ASSERT_EQ(nodeGuids.size(), 1u) << once.result.out;
    // The node must not be given the agent's own GUID, which guid.properties holds.
    EXPECT_NE(*nodeGuids.begin(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_TRUE(isValidGuid(*nodeGuids.begin()));
    EXPECT_THAT(once.result.err, HasSubstr("topic metrics: "));
    // The report names the plugin by its definition, "sample", and not by the document's group
    // name "Plugin".
    EXPECT_THAT(once.result.err, HasSubstr(" of group sample\n"));
    EXPECT_EQ(tree(config.path()), before);
}

}  // namespace
