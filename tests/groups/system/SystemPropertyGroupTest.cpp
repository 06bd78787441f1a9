/*
 * Tests drive the group that gathers a host's system properties through one collect() and check
 * the single record it leaves. A group takes its facts from three places a test can replace:
 * openConnection for management queries, readMemoryStatus for memory, and the cloud probes handed
 * to its constructor. These hooks have to be set before collect(). Most tests pair an in-memory
 * query table with counting cloud fakes, some point the host backend at a file tree, and the last
 * one reads the running host. Records are compared as ordered key and value pairs, so a property
 * that moves fails a test just as a missing one does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>

#include "HostTreeSupport.hpp"
#include "LogCapture.hpp"
#include "groups/system/SystemPropertyGroup.hpp"
#include "platform/Management.hpp"

using namespace System;
using Platform::ManagementObject;
using System::Groups::SystemPropertyGroup;
using System::Groups::SystemPropertySources;
using System::Groups::Virtualization::VirtualizationKind;
using ::testing::HasSubstr;
using Testing::HostTree;
using Testing::LogCapture;
using ::testing::Not;
using Testing::ScopedEnvironment;

namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

// These texts are lookup keys for TableSource, so they must match the group's queries character
// for character. A query that differs at all finds no entry and gets an empty result instead of an
// error.
const std::wstring processorQuery = L"SELECT * FROM Win32_Processor";
const std::wstring osQuery = L"SELECT * FROM Win32_OperatingSystem";
const std::wstring systemQuery = L"SELECT * FROM Win32_ComputerSystem";

// Answers queries from a table: query text → objects, or an error text.
class TableSource : public Platform::ManagementSource {
public:
    // A query listed in neither map succeeds with no objects, which is how a test models a class
    // without instances.
    std::map<std::wstring, std::vector<ManagementObject>> answers;
    std::map<std::wstring, std::wstring> failures;

    // Failures are looked up first, so a test can take a healthy table and make one query throw
    // without removing its answer. The results object holds its own copy of the objects, so the
    // same query can be run again and starts from the first object.
    std::unique_ptr<Platform::ManagementResults> execQuery(const std::wstring& query) override {
        if (auto failure = failures.find(query); failure != failures.end()) {
            throw Platform::ManagementError(failure->second);
        }
        auto found = answers.find(query);
        return std::make_unique<Results>(found == answers.end() ? std::vector<ManagementObject>{}
                                                                : found->second);
    }

private:
    class Results : public Platform::ManagementResults {
    public:
        explicit Results(std::vector<ManagementObject> objects) : objects_(std::move(objects)) {}
        // The timeout is ignored because the answer is already in memory. Objects come out in
        // table order, and once the list is used up further calls keep returning Done and leave
        // the caller's object untouched.
        Next next(std::chrono::milliseconds, ManagementObject& object) override {
            if (position_ >= objects_.size()) {
                return Next::Done;
            }
            object = objects_[position_++];
            return Next::Object;
        }

    private:
        std::vector<ManagementObject> objects_;
        std::size_t position_ = 0;
    };
};

// The counts are signed 32-bit values so that tests can pass zero or negative numbers and see them
// refused. Text properties are wrapped in std::wstring explicitly so that the stored value is a
// string and not a pointer to a literal.
ManagementObject processor(std::int32_t cores, std::int32_t logical, std::int32_t speed = 2400) {
    return {{{L"Name", std::wstring(L"Test CPU")},
             {L"Description", std::wstring(L"Test Family 6")},
             {L"MaxClockSpeed", speed},
             {L"NumberOfCores", cores},
             {L"NumberOfLogicalProcessors", logical}}};
}

// Four cores with eight logical processors pass the count check, so all three queries yield
// properties. Tests get a shared, changeable table and replace single entries before they collect.
std::shared_ptr<TableSource> healthyTable() {
    auto source = std::make_shared<TableSource>();
    source->answers[processorQuery] = {processor(4, 8)};
    source->answers[osQuery] = {{{{L"OSArchitecture", std::wstring(L"64-bit")},
                                  {L"Version", std::wstring(L"6.8.0")},
                                  {L"Caption", std::wstring(L"Test OS")}}}};
    source->answers[systemQuery] = {{{{L"Domain", std::wstring(L"")}}}};
    return source;
}

// Probes that answer from memory and count their calls; none leaves the process.
struct FakeCloud {
    std::string cloud;  // "ec2", "azure", "gce" or empty
    std::map<std::string, std::string> values;
    // Counts are kept under the probe's name: "detect", a provider name for an availability check,
    // or the value's own name such as "azureVmId". Reading a name that was never counted gives 0,
    // which the not-called checks rely on.
    std::map<std::string, int> calls;

    // The returned probes hold a pointer to this object, so it must stay in place and outlive the
    // group that uses them. Tests declare the cloud before the group, and reverse destruction
    // order then keeps it alive long enough.
    SystemPropertySources sources() {
        SystemPropertySources s;
        s.detectVirtualization = [this] {
            ++calls["detect"];
            return VirtualizationKind::KVMGuest;
        };
        // The inner lambda copies the name because the outer parameter is gone by the time the
        // probe runs.
        const auto available = [this](std::string name) {
            return [this, name] {
                ++calls[name];
                return cloud == name;
            };
        };
        // A value the test did not set is answered with an empty string, since operator[] creates
        // the entry on first use.
        const auto value = [this](std::string name) {
            return [this, name] {
                ++calls[name];
                return values[name];
            };
        };
        s.ec2Available = available("ec2");
        s.ec2InstanceType = value("ec2InstanceType");
        s.ec2InstanceId = value("ec2InstanceId");
        s.ec2AvailabilityZone = value("ec2AvailabilityZone");
        s.azureAvailable = available("azure");
        s.azureVmSize = value("azureVmSize");
        s.azureVmId = value("azureVmId");
        s.azureLocation = value("azureLocation");
        s.gceAvailable = available("gce");
        s.gceMachineType = value("gceMachineType");
        s.gceInstanceId = value("gceInstanceId");
        s.gceZone = value("gceZone");
        return s;
    }
};

// All four amounts differ, so a Memory text of "8.000" can only come from the first one: 8 * 2^30
// bytes divided by 2^30. The error argument is left alone because the call succeeds.
std::optional<Platform::MemoryStatus> eightGiB(int&) {
    return Platform::MemoryStatus{8ull << 30, 1ull << 30, 9ull << 30, 2ull << 30};
}

// The connection lambda keeps the source alive by holding the shared pointer, and each call opens
// a new connection over that same source. The cloud is only referenced, so the caller must keep it
// for as long as the group. A test may still replace either hook after this returns, provided it
// does so before collect().
std::unique_ptr<SystemPropertyGroup> groupOver(std::shared_ptr<Platform::ManagementSource> source,
                                               FakeCloud& cloud) {
    auto group = std::make_unique<SystemPropertyGroup>(60'000'000, "System_Properties", "metrics", false,
                                                       cloud.sources());
    group->openConnection = [source] { return WMI::WmiConnection(source); };
    group->readMemoryStatus = eightGiB;
    return group;
}

// A wrong record count is reported with EXPECT because ASSERT cannot be used in a function that
// returns a value. Execution therefore goes on, and the empty check keeps front() from being
// called on an empty list.
Properties only(const Common::Metrics::MetricGroup& group) {
    EXPECT_EQ(group.records().size(), 1u);
    return group.records().empty() ? Properties{} : Testing::properties(group.records().front());
}

// Order and repeats are kept, so comparing the result also checks the sequence in which the group
// added its properties.
std::vector<std::string> keys(const Properties& properties) {
    std::vector<std::string> result;
    for (const auto& property : properties) {
        result.push_back(property.first);
    }
    return result;
}

// Returns the first match. An absent key gives nullopt, which stays distinct from a key that is
// present with empty text.
std::optional<std::string> value(const Properties& properties, const std::string& key) {
    for (const auto& [k, v] : properties) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

// Listed in record order. The group adds these seven together or leaves them all out, depending on
// the processor query.
const std::vector<std::string> processorKeys{
    "Type", "Model", "Chips", "Cores", "Logical_CPU_Count", "Speed", "Threads_Per_Core"};
// These keys need no management query, so they remain when all three queries fail. Node_Name also
// needs a non-empty host name, which is why tests using this list set ZEM_HOSTNAME. Cloud
// properties would fall between Memory and System_Name, so the list fits only a FakeCloud with no
// provider selected.
const std::vector<std::string> tailKeys{"Node_Name", "Virtualization", "Memory", "System_Name", "new_data"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> result;
    for (const auto& part : parts) {
        result.insert(result.end(), part.begin(), part.end());
    }
    return result;
}

// 8388608 kB divided by 1048576 kB per GiB is exactly 8, which gives the expected "8.000" without
// rounding.
const std::string meminfo8GiB =
    "MemTotal:        8388608 kB\nMemFree:         1000000 kB\nMemAvailable:    4000000 kB\n"
    "SwapTotal:       2000000 kB\nSwapFree:        1500000 kB\n";

}  // namespace

// Runs the host management backend and the memory reader against files instead of the fakes, so
// parsing, totals and property order are checked together. Only the cloud probes stay in memory.
TEST(SystemPropertyGroup, RecordFromDualPackageHostTree) {
    LogCapture logs;
    ScopedEnvironment host("ZEM_HOSTNAME", "node7");
    HostTree tree("dual");
    tree.write("proc/meminfo", meminfo8GiB);
    FakeCloud cloud;
    SystemPropertyGroup group(60'000'000, "System_Properties", "metrics", false, cloud.sources());
    // Both hooks refer to the tree, which is declared before the group and so is destroyed after
    // it.
    group.openConnection = [&] {
        return WMI::WmiConnection(Platform::hostManagementSource(tree.root.path()));
    };
    group.readMemoryStatus = [&](int& error) { return Platform::memoryStatus(error, tree.root.path()); };
    EXPECT_TRUE(group.collectImmediately());

    group.collect();

    // The processor figures have to agree with one another: 16 logical processors over 8 cores
    // give 2 threads per core. Because this is a list of pairs and not a map, an extra, repeated
    // or misplaced property also fails the comparison.
    const Properties expected{
        {"Type", "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz"},
        {"Model", "GenuineIntel Family 6 Model 85 Stepping 7"},
        {"Chips", "2"},
        {"Cores", "8"},
        {"Logical_CPU_Count", "16"},
        {"Speed", "3400"},  // the last package's
        {"Threads_Per_Core", "2"},
        {"Machine", "64-bit"},
        {"OS_Release", "6.1.0-18-amd64"},
        {"Release", "Debian GNU/Linux 12 (bookworm)"},
        {"Domain_Name", "corp.example.com"},
        {"Node_Name", "node7"},
        {"Virtualization", "KVM_Guest"},
        {"Memory", "8.000"},
        {"System_Name", "Linux"},
        {"new_data", "true"},
    };
    EXPECT_EQ(only(group), expected);
    // only() merely records a wrong count and carries on, so the test has to stop here before it
    // takes the first record.
    ASSERT_EQ(group.records().size(), 1u);
    const auto& record = group.records().front();
    EXPECT_EQ(record.name, "System_Properties");
    EXPECT_EQ(record.interval, 0);
    EXPECT_EQ(record.weight, 0);
    std::vector<nlohmann::json> messages;
    // The record carries properties and no measurements, so its one message must still contain a
    // metrics member, as an empty array.
    group.serialize(messages);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].at("metrics"), nlohmann::json::array());
    EXPECT_EQ(messages[0].at("interval"), 0);
    // The messages for a failed query and for a failed memory read both contain this word, so its
    // absence shows that neither kind was logged.
    EXPECT_THAT(logs.text(), Not(HasSubstr("failed")));
}

// Bad processor data must cost the record only the processor keys. The operating system, domain
// and tail properties are still expected in their usual order.
TEST(SystemPropertyGroup, InvalidOrFailingProcessorQueryLeavesOutOnlyProcessorProperties) {
    struct Case {
        std::string label;
        std::vector<ManagementObject> processors;
        std::string logged;
    };
    // Erasing the field differs from setting it to zero: retrieval itself fails, and the log names
    // the field instead of reporting counts.
    ManagementObject noCores = processor(4, 8);
    noCores.properties.erase(L"NumberOfCores");
    // The logged counts show what was refused. With 4 cores and 2 logical processors there would
    // be fewer threads than cores, and with no objects both totals stay at 0. The last case never
    // gets as far as counts.
    const std::vector<Case> cases{
        {"more cores than logical", {processor(4, 2)}, "Cores: 4, logical processors: 2."},
        {"zero cores", {processor(0, 8)}, "Cores: 0, logical processors: 8."},
        {"negative logical", {processor(4, -8)}, "Cores: 4, logical processors: -8."},
        {"no objects", {}, "Cores: 0, logical processors: 0."},
        {"missing count",
         {noCores},
         "Data retrieval for group 'Win32_Processor' failed: Failed to retrieve integer value for field "
         "'NumberOfCores'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture logs;
        ScopedEnvironment host("ZEM_HOSTNAME", "node7");
        auto source = healthyTable();
        source->answers[processorQuery] = c.processors;
        FakeCloud cloud;
        auto group = groupOver(source, cloud);
        group->collect();
        EXPECT_EQ(keys(only(*group)),
                  joined({{"Machine", "OS_Release", "Release", "Domain_Name"}, tailKeys}));
        const std::string text = logs.text();
        EXPECT_THAT(text, HasSubstr(c.logged));
        // The missing field is reported as a failed retrieval, so the invalid-counts message is
        // expected only for the other cases.
        if (c.label != "missing count") {
            EXPECT_THAT(text,
                        HasSubstr("Win32_Processor returned invalid processor counts; skipping processor "
                                  "properties. Cores: "));
        }
    }
}

// The three queries must not depend on each other: whichever ones fail, the record still appears
// with the properties of the rest.
TEST(SystemPropertyGroup, EachManagementStepFailsOnItsOwn) {
    struct Case {
        std::string label;
        std::function<WMI::WmiConnection()> open;
        std::vector<std::string> keys;
        std::vector<std::string> logged;
    };
    auto failingOs = healthyTable();
    failingOs->failures[osQuery] = L"access denied";
    // A null source yields a connection that the group reports as not valid, while a throwing
    // opener is reported once for each of the three classes. The throwing lambda spells out its
    // return type because its body returns nothing, and a deduced void would not fit the
    // std::function. In the last case only the operating system keys go missing, so Domain_Name
    // directly follows the processor keys.
    const std::vector<Case> cases{
        {"no management service",
         [] { return WMI::WmiConnection(nullptr); },
         tailKeys,
         {"Unable to make valid WMI connection."}},
        {"connection throws",
         []() -> WMI::WmiConnection { throw WMI::WideRuntimeError(L"ConnectServer failed: down"); },
         tailKeys,
         {"Data retrieval for group 'Win32_Processor' failed: ConnectServer failed: down",
          "Data retrieval for group 'Win32_OperatingSystem' failed: ConnectServer failed: down",
          "Data retrieval for group 'Win32_ComputerSystem' failed: ConnectServer failed: down"}},
        {"operating system query fails",
         [failingOs] { return WMI::WmiConnection(failingOs); },
         joined({processorKeys, {"Domain_Name"}, tailKeys}),
         {"Data retrieval for group 'Win32_OperatingSystem' failed: ExecQuery failed for 'SELECT * FROM "
          "Win32_OperatingSystem': access denied"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture logs;
        ScopedEnvironment host("ZEM_HOSTNAME", "node7");
        FakeCloud cloud;
        // The null source is only a placeholder. The case's own opener replaces the hook before
        // anything is collected.
        auto group = groupOver(nullptr, cloud);
        group->openConnection = c.open;
        group->collect();
        EXPECT_EQ(keys(only(*group)), c.keys);
        const std::string text = logs.text();
        for (const auto& line : c.logged) {
            EXPECT_THAT(text, HasSubstr(line));
        }
        // The message is the same for each step, so one match would not show that all of them ran
        // into it. Counting the occurrences does: one for each of the three queries.
        if (c.label == "no management service") {
            std::size_t count = 0;
            for (auto at = text.find(c.logged[0]); at != std::string::npos;
                 at = text.find(c.logged[0], at + 1)) {
                ++count;
            }
            EXPECT_EQ(count, 3u);
        }
    }
}

// Without a host name the property has to be left out entirely, so the expected value is nullopt
// and not an empty text.
TEST(SystemPropertyGroup, NodeNameOnlyForNonEmptyHostName) {
    for (const auto& [hostName, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"", std::nullopt}, {"db-01", "db-01"}}) {
        SCOPED_TRACE(hostName);
        LogCapture logs;
        ScopedEnvironment host("ZEM_HOSTNAME", hostName);
        FakeCloud cloud;
        auto group = groupOver(healthyTable(), cloud);
        group->collect();
        EXPECT_EQ(value(only(*group), "Node_Name"), expected);
    }
}

TEST(SystemPropertyGroup, MemoryInGibibytesOrNotAvailable) {
    struct Case {
        std::optional<std::uint64_t> bytes;
        std::string text;
    };
    // The text has three decimals: 17045651456 / 1073741824 = 15.875. Zero bytes is a valid
    // reading and gives "0.000"; only a failed read gives "N/A".
    const std::vector<Case> cases{
        {8ull << 30, "8.000"},
        {17'045'651'456ull, "15.875"},
        {0, "0.000"},
        {std::nullopt, "N/A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture logs;
        ScopedEnvironment host("ZEM_HOSTNAME", "node7");
        FakeCloud cloud;
        auto group = groupOver(healthyTable(), cloud);
        // Follows the reader's contract as the group uses it: on failure the error code is set and
        // nothing is returned. The group then turns that code into the logged text checked below.
        group->readMemoryStatus = [&c](int& error) -> std::optional<Platform::MemoryStatus> {
            if (!c.bytes) {
                error = EACCES;
                return std::nullopt;
            }
            return Platform::MemoryStatus{*c.bytes, 0, *c.bytes, 0};
        };
        group->collect();
        EXPECT_EQ(value(only(*group), "Memory"), c.text);
        const std::string text = logs.text();
        if (!c.bytes) {
            EXPECT_THAT(text,
                        HasSubstr("GlobalMemoryStatusEx() failed: " + Platform::systemErrorText(EACCES)));
        }
    }
}

// Checks both which properties a provider contributes and that the search ends there, by looking
// at the probes that must not have been called.
TEST(SystemPropertyGroup, CloudPropertiesFromTheFirstProviderThatAnswers) {
    struct Case {
        std::string cloud;
        std::map<std::string, std::string> values;
        Properties expected;
        std::vector<std::string> notCalled;
    };
    // An empty value is dropped, so the first case expects no instance ID. The GCE instance ID is
    // wrapped in quotation marks, turning 1234 into "1234" with the quotes as part of the value,
    // while the Azure ID is passed on as it is. With no provider selected, none of the value
    // probes may run.
    const std::vector<Case> cases{
        {"ec2",
         {{"ec2InstanceType", "m5.large"}, {"ec2InstanceId", ""}, {"ec2AvailabilityZone", "eu-west-1a"}},
         {{"Instance_Type", "m5.large"}, {"Availability_Zone", "eu-west-1a"}},
         {"azure", "gce", "azureVmId", "gceInstanceId"}},
        {"azure",
         {{"azureVmSize", "Standard_D2s_v3"}, {"azureVmId", "0f1e-77"}, {"azureLocation", "westeurope"}},
         {{"Virtual_Machine_Type", "Standard_D2s_v3"},
          {"Virtual_Machine_ID", "0f1e-77"},
          {"Location", "westeurope"}},
         {"gce", "ec2InstanceType"}},
        {"gce",
         {{"gceMachineType", "e2-medium"}, {"gceInstanceId", "1234"}, {"gceZone", "us-central1-a"}},
         {{"Virtual_Machine_Type", "e2-medium"},
          {"Virtual_Machine_ID", "\"1234\""},
          {"Location", "us-central1-a"}},
         {"azureVmSize", "ec2InstanceType"}},
        {"", {}, {}, {"ec2InstanceType", "azureVmSize", "gceMachineType"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cloud);
        LogCapture logs;
        ScopedEnvironment host("ZEM_HOSTNAME", "node7");
        FakeCloud cloud{c.cloud, c.values, {}};
        auto group = groupOver(healthyTable(), cloud);
        group->collect();
        const Properties all = only(*group);
        // The code below steps back two places from the end, which is valid only if at least two
        // properties exist.
        ASSERT_GE(all.size(), 2u);
        const auto memory =
            std::find(all.begin(), all.end(), std::pair<std::string, std::string>{"Memory", "8.000"});
        ASSERT_NE(memory, all.end());
        // Cloud properties sit after Memory and before the last two keys, so this slice holds
        // exactly them. When no provider answers, Memory is third from the end and the slice is
        // empty.
        EXPECT_EQ(Properties(memory + 1, all.end() - 2), c.expected);
        EXPECT_EQ(keys(Properties(all.end() - 2, all.end())),
                  (std::vector<std::string>{"System_Name", "new_data"}));
        // Detection runs once per collection, whichever provider answers.
        EXPECT_EQ(cloud.calls["detect"], 1);
        for (const auto& probe : c.notCalled) {
            EXPECT_EQ(cloud.calls[probe], 0) << probe;
        }
    }
}

TEST(SystemPropertyGroup, MissingOrGarbledHostFilesNeverStopTheRecord) {
    struct Case {
        std::string label;
        std::function<void(HostTree&)> damage;
        std::vector<std::string> keys;
        std::string logged;
        std::optional<std::string> release;
    };
    // The length is passed explicitly because the data begins with a NUL, and a string built from
    // the pointer alone would be empty. Subtracting one drops only the terminator the compiler
    // adds.
    const char junkBytes[] = "\x00\xff\x01processor\n::::\n\xfe model name\x00";
    const std::string junk(junkBytes, sizeof junkBytes - 1);  // the embedded NULs kept
    // A damaged cpuinfo removes the seven processor keys and nothing else. A damaged os-release
    // removes no key at all; only the Release value changes.
    const auto withoutProcessor = joined({{"Machine", "OS_Release", "Release", "Domain_Name"}, tailKeys});
    const auto everything =
        joined({processorKeys, {"Machine", "OS_Release", "Release", "Domain_Name"}, tailKeys});
    const std::string invalid =
        "Win32_Processor returned invalid processor counts; skipping processor properties. "
        "Cores: 0, logical processors: 0.";
    const std::vector<Case> cases{
        {"cpuinfo missing", [](HostTree& t) { std::filesystem::remove(t.root.file("proc/cpuinfo")); },
         withoutProcessor, invalid, "Debian GNU/Linux 12 (bookworm)"},
        {"cpuinfo garbled", [&](HostTree& t) { t.write("proc/cpuinfo", junk); }, withoutProcessor, invalid,
         "Debian GNU/Linux 12 (bookworm)"},
        // Without os-release the distribution is unknown, and the caption says only "Linux".
        {"os-release missing", [](HostTree& t) { std::filesystem::remove(t.root.file("etc/os-release")); },
         everything, "", "Linux"},
        {"os-release garbled", [&](HostTree& t) { t.write("etc/os-release", junk); }, everything, "",
         "Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture logs;
        ScopedEnvironment host("ZEM_HOSTNAME", "node7");
        // Each case gets its own tree, so damage done by one cannot reach the next.
        HostTree tree("dual");
        c.damage(tree);
        FakeCloud cloud;
        // Only the management queries read the tree. Memory still comes from the fixed reader that
        // groupOver installs.
        auto group = groupOver(Platform::hostManagementSource(tree.root.path()), cloud);
        group->collect();
        const Properties all = only(*group);
        EXPECT_EQ(keys(all), c.keys);
        EXPECT_EQ(value(all, "Release"), c.release);
        // An empty text marks a case with no particular log line to look for.
        if (!c.logged.empty()) {
            EXPECT_THAT(logs.text(), HasSubstr(c.logged));
        }
    }
}

// The running host through the real management backend and memory status;
// only the cloud probes are fakes, so nothing leaves the machine.
TEST(SystemPropertyGroup, RealHostFiguresAreSane) {
    LogCapture logs;
    ScopedEnvironment host("ZEM_HOSTNAME", std::nullopt);
    FakeCloud cloud;
    // Neither hook is replaced here, so the group uses its own defaults for the connection and for
    // memory.
    SystemPropertyGroup group(60'000'000, "System_Properties", "metrics", false, cloud.sources());
    group.collect();
    const Properties all = only(group);

    // A missing key is reported and then answered with -1, which also fails the lower bounds
    // below. Text that is not a number, such as "N/A" for memory, makes std::stod throw and so
    // fails the test.
    const auto number = [&](const std::string& key) {
        const auto text = value(all, key);
        EXPECT_TRUE(text) << key;
        return text ? std::stod(*text) : -1.0;
    };
    const double cores = number("Cores");
    const double logical = number("Logical_CPU_Count");
    // The bounds form a chain that holds on any machine: 1 <= chips <= cores <= logical
    // processors.
    EXPECT_GE(number("Chips"), 1);
    EXPECT_GE(cores, number("Chips"));
    EXPECT_GE(logical, cores);
    // The comparison is with configured processors, not those online, so a processor taken offline
    // still counts.
    EXPECT_EQ(logical, static_cast<double>(::sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_GE(number("Threads_Per_Core"), 1);
    EXPECT_GE(number("Speed"), 0);
    // Memory is in GiB, so the limits are roughly 10 MiB and 1 PiB, wide enough for real machines
    // yet able to catch a wrong unit.
    EXPECT_GT(number("Memory"), 0.01);
    EXPECT_LT(number("Memory"), 1 << 20);

    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(value(all, "OS_Release"), std::string(names.release));
    EXPECT_THAT((std::vector<std::string>{"32-bit", "64-bit"}),
                ::testing::Contains(value(all, "Machine").value_or("")));
    EXPECT_THAT(value(all, "Release").value_or(""), Not(::testing::IsEmpty()));
    EXPECT_TRUE(value(all, "Domain_Name"));
    // The buffer starts zeroed and gethostname is told it is one byte shorter, so the name stays
    // terminated even if it is cut off.
    char name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(value(all, "Node_Name"), Platform::withoutDomain(name));
    EXPECT_EQ(value(all, "System_Name"), "Linux");
}
