// The metric dump through the built agent, on this host's real groups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "dump/MetricDump.hpp"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace {

// A process's exit status keeps only its low eight bits, so a return of -1 reaches the parent as
// 255.
constexpr int failed = 255;  // exit status -1

// The position of a name is the index of its group in the parsed dump, since the dump separates
// its groups but gives an empty one no name. The order must match the order in which the groups
// are written: Memory stands at index 3, so its rows are read from the fourth block. The tests
// also take the expected number of groups from here.
const std::vector<std::string> groupOrder{"CPU",        "Kernel_Queue",      "Disk_IO",        "Memory",
                                          "Disk_Space", "System_Properties", "Disk_Inventory", "Process_Data",
                                          "Network_IO"};

// One line of the dump, split at its first four commas. "Linux 6.1,Memory,METRIC,Free,1,2" gives
// the value "1,2", because later commas are left in place.
struct Row {
    std::string prefix;
    std::string record;
    std::string kind;
    std::string name;
    std::string value;  // the rest of the line
};

// The rows of each group, in file order; a group ends with two empty lines.
std::vector<std::vector<Row>> parseDump(const std::string& text, std::string& problems) {
    std::vector<std::vector<Row>> groups;
    std::vector<Row> rows;
    // Counts the empty lines seen in a row. The line feed that ends a row does not count, so a
    // filled group ends with three line feeds and an empty group consists of two.
    int empty = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            // The second empty line closes the group even when it has no rows, so "\n\n" alone
            // yields one empty group and the indexes of the later groups stay right.
            if (++empty == 2) {
                groups.push_back(std::move(rows));
                // A moved-from vector has unspecified contents, so it is emptied before the next
                // group uses it.
                rows.clear();
                empty = 0;
            }
            continue;
        }
        // A lone empty line is reported but does not split the group: the rows before and after it
        // stay together.
        if (empty != 0) {
            problems += "single empty line before: " + line + "\n";
            empty = 0;
        }
        // The system text has no comma here, so the first four commas split the fixed fields.
        Row row;
        // The pointers follow the column order, so one loop can fill the four fields from left to
        // right.
        std::string* fields[] = {&row.prefix, &row.record, &row.kind, &row.name};
        std::size_t at = 0;
        for (auto* field : fields) {
            const auto comma = line.find(',', at);
            if (comma == std::string::npos) {
                // A row with too few commas is still kept. For "a,b" the prefix is "a", the value
                // is "b" and the other fields stay empty.
                problems += "short row: " + line + "\n";
                break;
            }
            *field = line.substr(at, comma - at);
            at = comma + 1;
        }
        // A comma at the very end of the line leaves `at` equal to the line's size, which gives an
        // empty value.
        row.value = line.substr(std::min(at, line.size()));
        rows.push_back(std::move(row));
    }
    // Leftover rows mean a group was not closed, and a pending count means half a separator. An
    // empty text leaves neither behind, so it has its own check, which also keeps back() from
    // being called on an empty string.
    if (!rows.empty() || empty != 0 || text.empty() || text.back() != '\n') {
        problems += "the dump does not end with a group's two line feeds\n";
    }
    return groups;
}

// A name outside groupOrder yields an index past its end, and at() then throws if there is no such
// group. Callers assert the number of groups first. The reference is valid only as long as
// `groups`.
const std::vector<Row>& groupRows(const std::vector<std::vector<Row>>& groups, const std::string& name) {
    return groups.at(
        static_cast<std::size_t>(std::find(groupOrder.begin(), groupOrder.end(), name) - groupOrder.begin()));
}

// Whether the host has a disk or an interface for the groups to report one by one.
bool hostHasDisks() {
    std::error_code error;
    // With an error code the iterator does not throw if the folder cannot be opened: it equals the
    // end, and the answer is false.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
        // Block devices without hardware behind them, such as loop devices, have no "device" entry
        // and do not count.
        if (std::filesystem::exists(entry.path() / "device", error)) {
            return true;
        }
    }
    return false;
}

bool hostHasInterfaces() {
    std::istringstream lines(Testing::readFile("/proc/net/dev"));
    std::string line;
    while (std::getline(lines, line)) {
        // The interface name stands before the colon; the two heading lines of this file have none
        // and are passed over.
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Names are padded on the left, so "    lo" must become "lo" before the comparison
            // below.
            name.erase(0, name.find_first_not_of(' '));
            if (name != "lo" && name.find('|') == std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// Repeated records collapse into one entry, so comparing the set with a single name shows that
// there are rows and that all of them carry that record.
std::set<std::string> recordNames(const std::vector<Row>& rows) {
    std::set<std::string> names;
    for (const auto& row : rows) {
        names.insert(row.record);
    }
    return names;
}

std::string kernelRelease() {
    struct utsname names {};
    return ::uname(&names) == 0 ? names.release : "";
}

// One launch of the agent and what it returned. The two folders are separate so that a listing of
// `work` shows just what the agent left in its working directory.
struct DumpRun {
    Testing::TempDir work;
    Testing::TempDir logs;
    Testing::ProgramResult result;

    // Runs the agent in `work` as its working directory.
    // Without a log directory the agent's default one, below the program data
    // folder, is used: `programData` then names that folder.
    void start(const std::vector<std::string>& args, const std::string& programData = {}) {
        // env changes to the folder given with -C and then starts the agent, so the arguments
        // appended below go to the agent and not to env.
        std::vector<std::string> argv{"env", "-C", work.path(), ORBEL_COLLECTOR_BINARY};
        if (programData.empty()) {
            argv.insert(argv.end(), {"-l", logs.path()});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        // Closed loopback ports: the cloud probes of System_Properties never leave the host.
        std::map<std::string, std::string> environment{
            {"ZEM_HOSTNAME", "testhost"},
            {"ZEM_EC2_METADATA_ENDPOINT", "127.0.0.1:9"},
            {"ZEM_AZURE_METADATA_ENDPOINT", "127.0.0.1:9"},
            {"ZEM_GCE_METADATA_ENDPOINT", "127.0.0.1:9"},
        };
        if (!programData.empty()) {
            environment["ORBEL_PROGRAM_DATA"] = programData;
        }
        result = Testing::runProgram("/usr/bin/env", argv, environment);
    }
};

}  // namespace

TEST(MetricDumpMode, DefaultDumpHoldsTheSecondCollectionOfEveryGroupInTheWorkingDirectory) {
    DumpRun run;
    run.start({"--metricdump"});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.out, "Dumping metric groups to MetricDump.csv.\nMetric dump complete.\n");
    EXPECT_THAT(run.result.err,
                StartsWith("Configuration directory error: Command line argument for configuration "
                           "directory is not present.\n"));
    // The exact listing also shows that the log did not land beside the dump.
    ASSERT_EQ(Testing::listDirectory(run.work.path()), std::vector<std::string>{"MetricDump.csv"});

    std::string problems;
    const auto groups = parseDump(Testing::readFile(run.work.file("MetricDump.csv")), problems);
    EXPECT_EQ(problems, "");
    // The lookups below go by position, so a wrong number of groups must stop the test here.
    ASSERT_THAT(groups, SizeIs(groupOrder.size()));
    // The return type is written out because a plain lambda would return a copy of the rows.
    const auto at = [&](const std::string& name) -> const std::vector<Row>& {
        return groupRows(groups, name);
    };

    // CPU and Process_Data publish only from their second collection, so their rows show the priming
    // happened.
    EXPECT_THAT(recordNames(at("CPU")), Contains("CPU_Summary"));
    EXPECT_EQ(recordNames(at("Memory")), std::set<std::string>{"Memory"});
    // Every group that measures resources dumps them one by one beside its summary.
    EXPECT_THAT(recordNames(at("CPU")), Contains("CPU_By_Processor"));
    EXPECT_THAT(recordNames(at("Disk_Space")), Contains("Disk_Space_By_File_System"));
    EXPECT_THAT(recordNames(at("Disk_Space")), Contains("Disk_Space_Summary"));
    // A host without such a disk may have no rows by disk, so the expectation depends on the host.
    if (hostHasDisks()) {
        EXPECT_THAT(recordNames(at("Disk_IO")), Contains("Disk_IO_By_Disk"));
    }
    if (hostHasInterfaces()) {
        EXPECT_THAT(recordNames(at("Network_IO")), Contains("Network_IO_By_Interface"));
    }
    EXPECT_THAT(at("Process_Data"), Not(IsEmpty()));

    const auto& system = at("System_Properties");
    ASSERT_THAT(system, Not(IsEmpty()));
    std::map<std::string, std::string> properties;
    for (const auto& row : system) {
        EXPECT_EQ(row.record, "System_Properties");
        EXPECT_EQ(row.kind, "PROPERTY");
        properties[row.name] = row.value;
    }
    // A missing property reads as an empty string here and fails the comparison instead of
    // throwing.
    EXPECT_EQ(properties["Node_Name"], "testhost");

    // One system text on every row: the distribution and the kernel release.
    const std::string prefix = properties["Release"] + " " + properties["OS_Release"];
    EXPECT_EQ(properties["OS_Release"], kernelRelease());
    for (const auto& group : groups) {
        for (const auto& row : group) {
            // An assertion, so that a wrong system text stops at the first row instead of being
            // reported for each one.
            ASSERT_EQ(row.prefix, prefix) << row.record << "," << row.name;
            EXPECT_THAT((std::vector<std::string>{"METRIC", "PROPERTY"}), Contains(row.kind));
        }
    }
}

TEST(MetricDumpMode, RawDumpSamplesOnceSoPrimingGroupsGiveOnlyTheirLineFeeds) {
    DumpRun run;
    const std::string path = run.work.file("raw.csv");
    // Without the raw option the dump holds the second collection; with it, groups that need an
    // earlier sample have nothing to show.
    run.start({"--metricdump", "--metricdump-raw", "--metricdump-file", path});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.out, "Dumping metric groups to " + path + ".\nMetric dump complete.\n");

    std::string problems;
    const std::string text = Testing::readFile(path);
    const auto groups = parseDump(text, problems);
    EXPECT_EQ(problems, "");
    ASSERT_THAT(groups, SizeIs(groupOrder.size()));
    EXPECT_THAT(text, StartsWith("\n\n"));  // CPU first, with nothing after one collection
    for (const char* priming : {"CPU", "Process_Data"}) {
        SCOPED_TRACE(priming);
        EXPECT_THAT(groupRows(groups, priming), IsEmpty());
    }
    // These need no second sample.
    for (const char* single : {"Memory", "System_Properties"}) {
        SCOPED_TRACE(single);
        EXPECT_THAT(groupRows(groups, single), Not(IsEmpty()));
    }
}

TEST(MetricDumpMode, OnAHostWithoutTheAgentInstalledTheLogGoesBesideTheDump) {
    DumpRun run;
    // The program data folder is a path that is never created, and start() then passes no -l. The
    // last check makes sure the agent did not create the folder itself.
    run.start({"--metricdump", "--metricdump-raw"}, run.logs.file("not-installed"));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_THAT(run.result.err, HasSubstr("); logging to the working directory.\n"));
    EXPECT_THAT(Testing::listDirectory(run.work.path()), Contains("MetricDump.csv"));
    EXPECT_FALSE(Testing::fileExists(run.logs.file("not-installed")));
}

TEST(MetricDumpMode, FailuresGoToStandardErrorWithExitStatusMinusOne) {
    DumpRun run;
    // The folder "missing" does not exist, so the file cannot be opened.
    const std::string path = run.work.file("missing/out.csv");
    run.start({"-m", "--metricdump-raw", "--metricdump-file", path});
    EXPECT_EQ(run.result.exitCode, failed);
    // The opening line is printed before the failure, and the exact match shows that the
    // completion line is not.
    EXPECT_EQ(run.result.out, "Dumping metric groups to " + path + ".\n");
    EXPECT_THAT(run.result.err,
                HasSubstr("Metric dump failed: Unable to open metric dump file for writing: " + path + "\n"));
    EXPECT_FALSE(Testing::fileExists(path));
}

TEST(MetricDumpMode, DumpWinsOverInstallation) {
    DumpRun run;
    Testing::TempDir config;
    run.start({"-m", "--install", "-c", config.path(), "--metricdump-raw"});
    EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    // With -c given, the configuration directory message of the default dump does not appear.
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(Testing::fileExists(run.work.file("MetricDump.csv")));
    for (const auto& name : Testing::listDirectory(run.logs.path())) {
        EXPECT_THAT(Testing::readFile(run.logs.file(name)), Not(HasSubstr("Installing service.")));
    }
}

TEST(MetricDumpMode, SystemTextNamesDistributionAndKernelOrAdmitsItIsUnknown) {
    const struct {
        const char* caption;
        const char* version;
        const char* text;
    } cases[] = {
        {"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64"},
        {"Debian GNU/Linux 12 (bookworm)", "", "Debian GNU/Linux 12 (bookworm)"},
        // "Linux" is what the reader answers when os-release names nothing.
        {"Linux", "6.1.0-18-amd64", "Linux 6.1.0-18-amd64"},
        {"", "6.1.0-18-amd64", "Linux 6.1.0-18-amd64"},
        {"Linux", "", "Unknown Linux version"},
        {"", "", "Unknown Linux version"},
    };
    // An empty version leaves the caption alone, and an empty caption counts as "Linux". When the
    // version is empty too, "Linux" alone says nothing, so the text becomes "Unknown Linux
    // version".
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.caption) + "|" + c.version);
        EXPECT_EQ(System::Utility::osVersionFrom(c.caption, c.version), c.text);
    }
}
