// The process data group over generated host trees: baseline and deltas, the
// CPU time of ended processes, elapsed times, reused process IDs, owners and
// command lines, and each workload mode through prepare() in published order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include "HostTreeSupport.hpp"
#include "LogCapture.hpp"
#include "groups/system/processdata/ProcessDataGroup.hpp"
#include "platform/Management.hpp"

using Common::Metrics::MetricRecord;
using Common::ProcessData::ProcessDataConfig;
using Common::ProcessData::SortType;
using Common::ProcessData::WorkloadMode;
using System::Groups::ProcessDataGroup;
using System::Groups::ProcessDataSources;
using Testing::HostTree;
using Testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// /proc gives CPU and start times in clock ticks, whose length depends on the system, so it is
// asked for here and not assumed.
const long hz = ::sysconf(_SC_CLK_TCK);
// Turns the ticks of a snapshot into the milliseconds the records carry. At 100 ticks per second a
// tick is 10 ms, so 60 ticks are expected as 600.
const double msPerTick = 1000.0 / static_cast<double>(hz);
// In microseconds, the unit in which a group takes its interval. It is also what caps "Elapsed" at
// 60 seconds.
constexpr std::int64_t minute = 60'000'000;

// One process of a snapshot; times in ticks, memory in pages, start in seconds before now.
struct Proc {
    // The tests fill this struct by position, so a new field belongs at the end. For example {100,
    // "bash", 1, 100, 20, 600, 200, 50, 2, 1000, 500, 10, 5} has 100 user and 20 system ticks,
    // started 600 seconds ago, and has 200 resident pages, 50 shared ones and 2 threads.
    int pid;
    std::string comm;
    int ppid = 1;
    long utime = 0;
    long stime = 0;
    long startedSecondsAgo = 1000;
    long residentPages = 100;
    long sharedPages = 40;
    long threads = 1;
    // Totals since the process started: characters read and written, then the number of read and
    // write calls.
    unsigned long rchar = 0, wchar = 0, syscr = 0, syscw = 0;
    long swapKb = 0;
};

// A host tree the test rewrites between collections: /proc/stat of two
// processors and the processes given.
class Host {
public:
    // Boot lies 100,000 seconds back, so that start times counted from boot stay positive for
    // processes that started up to that long ago.
    Host() : created_(std::time(nullptr)), boot_(created_ - 100000) {}

    // Tick arguments and process times are cumulative totals, not increments. A test that wants
    // 100 busy ticks between two collections passes 1000 and then 1100.
    void snapshot(const std::vector<Proc>& processes, long cpuUserTicks, long cpuSystemTicks) {
        // Without this, the directories of processes missing from the new list would remain and
        // ended processes would seem to live on.
        std::filesystem::remove_all(tree.root.path() + "/proc");
        // Each processor gets half of the user and system ticks and idles for the rest of 1000 per collection.
        ++round_;
        // The idle total of one processor: 1000 after the first snapshot, 2000 after the second.
        // The line for both processors gets twice that.
        const long idle = 1000 * round_;
        // Builds one line of /proc/stat. The literal 0 between user and system is the nice time;
        // the zeros behind idle are the remaining kinds, so busy time is user plus system.
        const auto cpu = [&](const std::string& name, long user, long system, long idleTicks) {
            return name + " " + std::to_string(user) + " 0 " + std::to_string(system) + " " +
                   std::to_string(idleTicks) + " 0 0 0 0 0 0\n";
        };
        // The second processor takes the rest of the division, so the two always add up to the
        // total: 1175 ticks become 587 and 588.
        const long u0 = cpuUserTicks / 2, u1 = cpuUserTicks - u0;
        const long s0 = cpuSystemTicks / 2, s1 = cpuSystemTicks - s0;
        tree.write("proc/stat", cpu("cpu ", cpuUserTicks, cpuSystemTicks, 2 * idle) + cpu("cpu0", u0, s0, idle) +
                                    cpu("cpu1", u1, s1, idle) + "ctxt 1\nbtime " + std::to_string(boot_) +
                                    "\nprocs_running 1\n");
        // Swap exists on the host only if some process uses it. With 4096 kB swapped out,
        // 2,000,000 kB in total leaves 1,995,904 kB free; with none, both lines say 0.
        long swapped = 0;
        for (const auto& p : processes) {
            swapped += p.swapKb;
        }
        tree.write("proc/meminfo", "MemTotal: 8000000 kB\nMemFree: 4000000 kB\nSwapTotal: " +
                                       std::to_string(swapped > 0 ? 2000000 : 0) + " kB\nSwapFree: " +
                                       std::to_string(swapped > 0 ? 2000000 - swapped : 0) + " kB\n");
        const long page = ::sysconf(_SC_PAGESIZE);
        for (const auto& p : processes) {
            const std::string dir = "proc/" + std::to_string(p.pid) + "/";
            // Start times are fixed when the host is made, as a process's start never moves.
            const long startTicks = (created_ - p.startedSecondsAgo - boot_) * hz;
            // The position of a number gives its meaning here, so the filler values must stay in
            // place. The name goes between the parentheses unescaped, as the kernel writes it,
            // which lets tests use names that contain parentheses and spaces.
            tree.write(dir + "stat", std::to_string(p.pid) + " (" + p.comm + ") S " + std::to_string(p.ppid) +
                                         " 1 1 0 -1 0 0 0 0 0 " + std::to_string(p.utime) + " " +
                                         std::to_string(p.stime) + " 0 0 20 0 " + std::to_string(p.threads) +
                                         " 0 " + std::to_string(startTicks) + " 1000000 " +
                                         std::to_string(p.residentPages) + " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
            // Figures in pages; the second is the resident and the third the shared size.
            tree.write(dir + "statm", "1000 " + std::to_string(p.residentPages) + " " +
                                          std::to_string(p.sharedPages) + " 10 0 100 0\n");
            // The same memory as in stat and statm, but in kB: 100 pages of 4096 bytes are 400 kB.
            // Anonymous memory is what remains of the resident pages after the shared ones. The
            // Uid is the same for all, as the tests supply owners through Fixture::owners.
            tree.write(dir + "status", "Name:\t" + p.comm + "\nUid:\t1000\t1000\t1000\t1000\nVmSize:\t" +
                                           std::to_string(1000 * page / 1024) + " kB\nVmRSS:\t" +
                                           std::to_string(p.residentPages * page / 1024) + " kB\nRssAnon:\t" +
                                           std::to_string((p.residentPages - p.sharedPages) * page / 1024) +
                                           " kB\nVmSwap:\t" + std::to_string(p.swapKb) + " kB\n");
            // read_bytes and write_bytes stay 0, so the "Reads" and "Writes" the tests expect can
            // come only from rchar and wchar.
            tree.write(dir + "io", "rchar: " + std::to_string(p.rchar) + "\nwchar: " + std::to_string(p.wchar) +
                                       "\nsyscr: " + std::to_string(p.syscr) + "\nsyscw: " +
                                       std::to_string(p.syscw) + "\nread_bytes: 0\nwrite_bytes: 0\n");
        }
    }

    HostTree tree;

private:
    // Members are initialized in the order of declaration, and boot_ is computed from created_, so
    // created_ must stay first.
    long created_;
    long boot_;
    long round_ = 0;
};

// Answers the two management queries of the group from maps.
class FakeManagement : public Platform::ManagementSource {
public:
    std::map<int, std::wstring> commandLines;
    std::vector<std::pair<std::wstring, int>> services;  // display name, PID
    // Records each PID asked for, in order, so that a test can show that no command line is
    // fetched twice.
    std::vector<int> commandLineQueries;

    // Tells the two queries apart by the class name in their text. An unknown PID gives an empty
    // result and not an error; a query for another class throws.
    std::unique_ptr<Platform::ManagementResults> execQuery(const std::wstring& query) override {
        std::vector<Platform::ManagementObject> objects;
        if (query.find(L"Win32_Process") != std::wstring::npos) {
            // The PID is taken from behind the first quote, where stoi stops at the closing one.
            // Without a quote, npos + 1 wraps to 0, stoi meets the start of the query text and
            // throws.
            const auto open = query.find(L'\'');
            const int pid = std::stoi(query.substr(open + 1));
            commandLineQueries.push_back(pid);
            if (auto found = commandLines.find(pid); found != commandLines.end()) {
                objects.push_back({{{L"CommandLine", found->second}}});
            }
        } else if (query.find(L"Win32_Service") != std::wstring::npos) {
            // One object per service, so a process that hosts two services appears twice with the
            // same PID.
            for (const auto& [name, pid] : services) {
                objects.push_back({{{L"DisplayName", name}, {L"ProcessId", pid}}});
            }
        } else {
            throw Platform::ManagementError(L"Unsupported management query: " + query);
        }
        return std::make_unique<Results>(std::move(objects));
    }

private:
    // Owns a copy of the answer and hands out one object per call, then Done for every further
    // call. The timeout is ignored, as nothing here has to wait.
    class Results : public Platform::ManagementResults {
    public:
        explicit Results(std::vector<Platform::ManagementObject> objects) : objects_(std::move(objects)) {}
        Next next(std::chrono::milliseconds, Platform::ManagementObject& object) override {
            if (at_ == objects_.size()) {
                return Next::Done;
            }
            object = objects_[at_++];
            return Next::Object;
        }

    private:
        std::vector<Platform::ManagementObject> objects_;
        std::size_t at_ = 0;
    };
};

// Builds a group whose management queries and owner lookups are answered from the members below,
// while its process figures come from the Host of the test. A test can change the maps between
// collections, because the callbacks read them at each call.
struct Fixture {
    explicit Fixture(ProcessDataConfig config = {}, std::int64_t interval = minute) {
        ProcessDataSources sources;
        // The callbacks hold a pointer to this Fixture, so it must stay where it was built: a copy
        // or move would leave the group calling into the old object.
        sources.openManagement = [this] { return System::WMI::WmiConnection(management); };
        sources.userLookup = [this](std::int32_t pid) -> std::optional<std::string> {
            // Counted before the search, so lookups that find no owner are counted too.
            ++lookups[pid];
            auto found = owners.find(pid);
            if (found == owners.end()) {
                return std::nullopt;
            }
            return found->second;
        };
        sources.treeRootNames = std::vector<std::string>{"systemd", "init", "kthreadd"};
        sources.timings = {3, 5};
        group = std::make_unique<ProcessDataGroup>(interval, "Process_Data", "metrics", false, std::move(config),
                                                   std::move(sources));
    }

    // collect() and prepare(), as the scheduler runs them.
    const std::vector<MetricRecord>& run() {
        // collect() takes the sample and prepare() turns it into the published list, so the order
        // matters. The result refers to the group's own records; read it before the next run.
        group->collect();
        group->prepare();
        return group->records();
    }

    std::shared_ptr<FakeManagement> management = std::make_shared<FakeManagement>();
    std::map<int, std::string> owners{{1, "root"}, {100, "alice"}, {200, "bob"}, {300, "bob"}};
    std::map<int, int> lookups;
    // Declared last so that it is destroyed first: its callbacks use the members above, which must
    // outlive it.
    std::unique_ptr<ProcessDataGroup> group;
};

std::string property(const MetricRecord& record, const std::string& key) {
    for (const auto& p : record.properties) {
        if (p.key == key) {
            return p.value;
        }
    }
    // A marker instead of an empty string, because an empty value is legal: a process without a
    // name has an empty "Command".
    return "<absent>";
}

// The type must match exactly: a count stored as a double fails the test, even with the right
// value. Failures are not fatal and yield T{}, so the checks that follow still run.
template <typename T>
T metric(const MetricRecord& record, const std::string& name) {
    for (const auto& m : record.metrics) {
        if (m.name == name) {
            if (const T* value = std::get_if<T>(&m.value)) {
                return *value;
            }
            ADD_FAILURE() << name << " has another type";
            return T{};
        }
    }
    ADD_FAILURE() << name << " is missing from " << record.name;
    return T{};
}

// A short text per record in published order: "count", "W:<Resource>", "Workload", or the PID.
std::vector<std::string> shape(const std::vector<MetricRecord>& records) {
    // The total over the workloads is told from a single workload by having no properties, and the
    // count record by its first metric. What is left is a process record, including "-1" for
    // "<Other>" and "-2" for "<Completed>".
    std::vector<std::string> result;
    for (const auto& record : records) {
        if (record.name == "Workload") {
            result.push_back(record.properties.empty() ? "Workload" : "W:" + property(record, "Resource"));
        } else if (!record.metrics.empty() && record.metrics.front().name == "Process_Count") {
            result.push_back("count");
        } else {
            result.push_back(property(record, "PID"));
        }
    }
    return result;
}

// Returns null when there is no match, for tests where a missing record is the expected result.
// The pointer refers into the given vector.
const MetricRecord* findPid(const std::vector<MetricRecord>& records, const std::string& pid) {
    for (const auto& record : records) {
        if (property(record, "PID") == pid) {
            return &record;
        }
    }
    return nullptr;
}

// Fails the test (by exception) when no record has the PID.
const MetricRecord* byPid(const std::vector<MetricRecord>& records, const std::string& pid) {
    // Throws instead of returning null, so callers can dereference the result directly; the
    // message lists what was published.
    if (const MetricRecord* record = findPid(records, pid)) {
        return record;
    }
    throw std::runtime_error("no record for PID " + pid + " among " + ::testing::PrintToString(shape(records)));
}

TEST(ProcessDataGroup, BaselineThenOneRecordPerProcessWithIntervalDeltas) {
    LogCapture log;
    Host host;
    ProcessDataConfig config;
    config.fullCmd = true;
    host.snapshot({{1, "systemd", 0, 50, 50}, {100, "bash", 1, 100, 20, 600, 200, 50, 2, 1000, 500, 10, 5},
                   {200, "nginx", 1, 10, 10, 5}},
                  1000, 500);
    Fixture f(config);
    f.management->commandLines = {{100, L"/bin/bash -l"}, {200, L"nginx: worker"}};
    EXPECT_THAT(f.run(), IsEmpty()) << "the first collection only takes the baseline";
    // The baseline is kept although nothing is published: the next collection takes its
    // differences from these three samples.
    EXPECT_EQ(f.group->samples().size(), 3u);

    // Since the first snapshot, bash gained 60 user and 30 system ticks, 4000 characters read, 200
    // written, 20 read calls and 1 write call; the other two processes stood still.
    host.snapshot({{1, "systemd", 0, 50, 50}, {100, "bash", 1, 160, 50, 600, 300, 60, 3, 5000, 700, 30, 6},
                   {200, "nginx", 1, 10, 10, 5}},
                  1200, 600);
    // The processors were busy for 200 + 100 = 300 ticks and the processes account for 90 of them.
    // The other 210 cause the record with PID "-2".
    const auto& records = f.run();
    // Instances come in the order of their names; the processors were busier than the processes.
    ASSERT_EQ(shape(records), (std::vector<std::string>{"count", "100", "200", "1", "-2"}));
    EXPECT_EQ(metric<std::uint64_t>(records[0], "Process_Count"), 3u);
    EXPECT_EQ(property(records[0], "new_data"), "true");
    EXPECT_EQ(records[0].weight, 0);

    const MetricRecord& bash = *byPid(records, "100");
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<std::string> names;
    for (const auto& m : bash.metrics) {
        names.push_back(m.name);
    }
    // Compares names and order together, so a metric that is added, dropped or moved shows up
    // here.
    EXPECT_EQ(names, (std::vector<std::string>{"Memory", "Elapsed", "Elapsed_Total", "RSS", "Shared_Memory",
                                               "Threads", "User", "User_Total", "System", "System_Total", "PIO",
                                               "PIO_Total", "Reads", "Reads_Total", "Writes", "Writes_Total",
                                               "Count", "Delta"}));
    EXPECT_DOUBLE_EQ(metric<double>(bash, "User"), 60 * msPerTick);
    EXPECT_DOUBLE_EQ(metric<double>(bash, "User_Total"), 160 * msPerTick);
    EXPECT_DOUBLE_EQ(metric<double>(bash, "System"), 30 * msPerTick);
    // Memory sizes and threads are current values, so they show the second snapshot as it is and
    // not the growth since the first.
    EXPECT_EQ(metric<std::uint64_t>(bash, "RSS"), 300u * page);
    EXPECT_EQ(metric<std::uint64_t>(bash, "Memory"), 300u * page) << "no swap in use";
    EXPECT_EQ(metric<std::uint64_t>(bash, "Shared_Memory"), 60u * page);
    EXPECT_EQ(metric<std::uint64_t>(bash, "Threads"), 3u);
    EXPECT_EQ(metric<std::uint64_t>(bash, "Reads"), 4000u);
    EXPECT_EQ(metric<std::uint64_t>(bash, "Reads_Total"), 5000u);
    EXPECT_EQ(metric<std::uint64_t>(bash, "Writes"), 200u);
    // Read and write calls together: (30 - 10) + (6 - 5) = 21 in the interval, and 30 + 6 = 36 in
    // total.
    EXPECT_EQ(metric<std::uint64_t>(bash, "PIO"), 21u);
    EXPECT_EQ(metric<std::uint64_t>(bash, "PIO_Total"), 36u);
    EXPECT_EQ(metric<std::uint64_t>(bash, "Count"), 1u);
    // Two processors, each 1000 idle ticks plus its share of 200 user and 100 system ticks.
    EXPECT_DOUBLE_EQ(metric<double>(bash, "Delta"), 2 * 1150 * msPerTick);
    EXPECT_EQ(bash.weight, 0) << "no sort type";
    EXPECT_EQ(property(bash, "Command"), "bash");
    EXPECT_EQ(property(bash, "Full_Command"), "/bin/bash -l");
    EXPECT_EQ(property(bash, "Login"), "alice");
    EXPECT_EQ(property(bash, "PPID"), "1");
    EXPECT_EQ(property(bash, "new_data"), "true") << "the first process record carries the group's flag";
    EXPECT_EQ(property(records[2], "new_data"), "false");
    EXPECT_EQ(property(records[3], "new_data"), "false");
    std::vector<std::string> keys;
    for (const auto& p : bash.properties) {
        keys.push_back(p.key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Start_Time", "Command", "Full_Command", "Login", "PID", "PPID",
                                              "new_data"}));
    EXPECT_THAT(property(bash, "Start_Time"), ::testing::MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9] "
                                                                       "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] UTC"));
    // The PIDs stand in the order of the instance names: bash, nginx, systemd.
    EXPECT_EQ(f.management->commandLineQueries, (std::vector<int>{100, 200, 1}))
        << "command lines are asked once per process lifetime";
    EXPECT_EQ(f.lookups, (std::map<int, int>{{1, 1}, {100, 1}, {200, 1}})) << "owners are asked once";
    EXPECT_EQ(records[1].interval, records[0].interval);
    EXPECT_GT(records[0].interval, 0);
}

TEST(ProcessDataGroup, ElapsedIsCappedAtTheIntervalAndReusedPidsAreNewProcesses) {
    LogCapture log;
    Host host;
    host.snapshot({{100, "bash", 1, 100, 0, 600}, {200, "old", 1, 500, 0, 5000}}, 1000, 0);
    Fixture f;
    f.run();
    // 200 ended and its PID came back with a later start and less CPU time.
    host.snapshot({{100, "bash", 1, 100, 0, 600}, {200, "new", 1, 30, 0, 5}, {300, "x", 1, 0, 0, 5}}, 1100, 0);
    const auto& records = f.run();
    const MetricRecord& bash = *byPid(records, "100");
    // bash has run for about 600 seconds, but an interval of 60 can account for no more than 60.
    EXPECT_EQ(metric<std::uint64_t>(bash, "Elapsed"), 60u);
    // Start times are fixed when the Host is made while the clock runs on, hence the tolerance of
    // one second.
    EXPECT_NEAR(static_cast<double>(metric<std::uint64_t>(bash, "Elapsed_Total")), 600, 1);
    const MetricRecord& reused = *byPid(records, "200");
    // The process started 5 seconds ago, well within the interval, so its own age counts and the
    // cap of 60 does not apply.
    EXPECT_NEAR(static_cast<double>(metric<std::uint64_t>(reused, "Elapsed")), 5, 1);
    // Set against the old process, the figure would be 30 - 500 ticks, which is negative.
    EXPECT_DOUBLE_EQ(metric<double>(reused, "User"), 30 * msPerTick) << "a new process: its delta is its total";
    EXPECT_EQ(property(reused, "Command"), "new");
    EXPECT_EQ(f.lookups[200], 2) << "a new start time is a new owner key";
    EXPECT_THAT(log.text(), Not(HasSubstr("Possible overflow"))) << "a reused PID is no counter regression";
}

// The counter layer refuses a sample whose cumulative figures fall, so such a
// process is left out once and then counted from its totals, never negative.
TEST(ProcessDataGroup, FallingCountersLeaveTheProcessOutOnce) {
    LogCapture log;
    Host host;
    host.snapshot({{100, "bash", 1, 100, 50, 600, 100, 40, 1, 900}, {200, "x"}}, 1000, 0);
    Fixture f;
    f.run();
    // User time falls from 100 to 80 ticks and the characters read from 900 to 100, while system
    // time still rises. PID and start time are unchanged, so this is no new process.
    host.snapshot({{100, "bash", 1, 80, 60, 600, 100, 40, 1, 100}, {200, "x"}}, 1100, 0);
    EXPECT_EQ(findPid(f.run(), "100"), nullptr);
    host.snapshot({{100, "bash", 1, 90, 70, 600, 100, 40, 1, 200}, {200, "x"}}, 1200, 0);
    const auto& records = f.run();
    const MetricRecord& bash = *byPid(records, "100");
    // The whole 90 ticks, not 90 - 80 = 10: the refused sample does not serve as a baseline.
    // Likewise "Reads" is 200 and not 100.
    EXPECT_DOUBLE_EQ(metric<double>(bash, "User"), 90 * msPerTick);
    EXPECT_EQ(metric<std::uint64_t>(bash, "Reads"), 200u);
}

TEST(ProcessDataGroup, CommandIsTheProcessOwnName) {
    struct Case {
        std::vector<std::string> names;  // in pid order
    };
    // Only the "#n" that tells repeats apart goes; a process's own "#1" stays.
    const std::vector<Case> cases{
        {{"svc", "svc", "svc#1", "a b (c)"}}, {{"worker#1"}},
        {{"worker#1", "worker", "worker"}},   {{"#1", "#1"}},
        {{"v2#10", "v2#10", "Svc", "svc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        LogCapture log;
        Host host;
        std::vector<Proc> processes;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            processes.push_back({100 + static_cast<int>(i), c.names[i]});
        }
        host.snapshot(processes, 1000, 0);
        Fixture f;
        f.run();
        host.snapshot(processes, 1100, 0);
        const auto& records = f.run();
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            // Looks records up by PID, because published order follows the instance names and not
            // the order of the case. In the first case, the suffix for the second "svc" collides
            // with a process really called "svc#1".
            EXPECT_EQ(property(*byPid(records, std::to_string(100 + i)), "Command"), c.names[i]);
        }
    }
}

// An instance kept across collections can stand for another listing: "svc#1"
// was the second "svc" and is a process named "svc#1" once the first has ended.
TEST(ProcessDataGroup, CommandFollowsWhatAKeptInstanceStandsForNow) {
    LogCapture log;
    Host host;
    host.snapshot({{100, "svc"}, {200, "svc"}}, 1000, 0);
    Fixture f;
    f.run();
    // PID 100 has ended, so 200 is now the first "svc", and the text "svc#1" that stood for it
    // passes to the new process 300.
    host.snapshot({{200, "svc"}, {300, "svc#1"}}, 1100, 0);
    f.run();
    // The same processes once more, so that both have an earlier sample under the instance that
    // now stands for them.
    host.snapshot({{200, "svc"}, {300, "svc#1"}}, 1200, 0);
    const auto& records = f.run();
    EXPECT_EQ(property(*byPid(records, "200"), "Command"), "svc");
    EXPECT_EQ(property(*byPid(records, "300"), "Command"), "svc#1");
}

// Any user names their own processes: no name may hide one from the records,
// the count or its owner, nor book its CPU time to "<Completed>".
TEST(ProcessDataGroup, EveryProcessIsSampledWhateverItsName) {
    // Parentheses, spaces and backslashes can mislead a parser of stat or of counter paths. "*",
    // "Idle" and "_Total" have a special meaning as instance names, and one name is empty.
    const std::vector<std::string> names{"a b)c", "a(b",  "k)",     "x)\\y", ")\\",
                                         "*",     "Idle", "_Total", "",      "bash"};
    LogCapture log;
    Host host;
    std::vector<Proc> before;
    std::vector<Proc> after;
    long busy = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int pid = 100 + static_cast<int>(i);
        before.push_back({pid, names[i], 1, 100});
        // Each process gains a different amount, 10 ticks for the first up to 100 for the tenth,
        // so figures booked to the wrong process would show. The sum, 550, is what the processors
        // gain.
        after.push_back({pid, names[i], 1, 100 + 10 * static_cast<long>(i + 1)});
        busy += 10 * static_cast<long>(i + 1);
    }
    host.snapshot(before, 1000, 0);
    Fixture f;
    for (std::size_t i = 0; i < names.size(); ++i) {
        f.owners[100 + static_cast<int>(i)] = "user" + std::to_string(i);
    }
    f.run();
    // The processors did exactly what the processes did.
    host.snapshot(after, 1000 + busy, 0);
    const auto& records = f.run();

    std::vector<std::string> expected{"count"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        expected.push_back(std::to_string(100 + i));
    }
    std::vector<std::string> published = shape(records);
    // The count record stays in front and the rest is sorted, since published order follows the
    // names. Sorting as text works because the PIDs 100 to 109 have equally many digits.
    std::sort(published.begin() + 1, published.end());
    EXPECT_EQ(published, expected) << "every process, and no \"<Completed>\"";
    EXPECT_EQ(metric<std::uint64_t>(records[0], "Process_Count"), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE("process named '" + names[i] + "'");
        const int pid = 100 + static_cast<int>(i);
        const MetricRecord& record = *byPid(records, std::to_string(pid));
        EXPECT_EQ(property(record, "Command"), names[i]);
        EXPECT_EQ(property(record, "Login"), "user" + std::to_string(i));
        EXPECT_DOUBLE_EQ(metric<double>(record, "User"), 10.0 * static_cast<double>(i + 1) * msPerTick);
        // One lookup over two collections shows that the owner was found and kept for this name
        // too.
        EXPECT_EQ(f.lookups[pid], 1);
    }
    const std::string text = log.text();
    EXPECT_THAT(text, Not(HasSubstr("Error")));
    EXPECT_THAT(text, Not(HasSubstr("Ignoring")));
}

// A name a user chose cannot make a workload identifier; that one process is
// left out of the workloads, with one warning, and every other workload stays.
TEST(ProcessDataGroup, ANameThatCannotIdentifyAWorkloadLeavesOnlyThatProcessOut) {
    struct Case {
        WorkloadMode mode;
        std::vector<std::string> workloads;
    };
    // An empty name gives no identifier in Command mode, but with the PID attached it becomes
    // "-101", which is accepted. "<Multi>" is left out in both modes.
    const std::vector<Case> cases{
        {WorkloadMode::Command, {"W:bash", "W:cron", "Workload"}},
        {WorkloadMode::Process_Group, {"W:bash-100", "W:-101", "W:cron-103", "Workload"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Common::ProcessData::workloadModeText(c.mode));
        LogCapture log;
        Host host;
        ProcessDataConfig config;
        config.workloads = c.mode;
        // Busy for all the processors' time, so no "<Completed>" workload either.
        std::vector<Proc> processes{
            {100, "bash", 1, 10}, {101, "", 1, 10}, {102, "<Multi>", 1, 10}, {103, "cron", 1, 10}};
        host.snapshot(processes, 1000, 0);
        Fixture f(config);
        f.run();
        for (auto& process : processes) {
            // Four processes gain 25 ticks each, exactly the 100 by which the processors' total
            // rises from 1000 to 1100.
            process.utime += 25;
        }
        host.snapshot(processes, 1100, 0);
        const auto& records = f.run();
        std::vector<std::string> workloads;
        for (const auto& name : shape(records)) {
            // rfind with position 0 can match only at the start, so this keeps the workload
            // entries and drops the count and process entries.
            if (name.rfind("W:", 0) == 0 || name == "Workload") {
                workloads.push_back(name);
            }
        }
        EXPECT_EQ(workloads, c.workloads);
        ASSERT_NE(findPid(records, "102"), nullptr) << "still among the process records";
        EXPECT_EQ(property(*byPid(records, "101"), "Command"), "");
        const std::string text = log.text();
        EXPECT_THAT(text, Not(HasSubstr("Failed to create workloads")));
        const std::string warning = "Warning: Workloads left out: ";
        EXPECT_THAT(text, HasSubstr(warning));
        // The first and the last occurrence are the same place, so the text is in the log exactly
        // once.
        EXPECT_EQ(text.find(warning), text.rfind(warning)) << "one warning per build";
    }
}

TEST(ProcessDataGroup, CompletedTimeSplitsTheUnattributedBusyTime) {
    struct Case {
        double busy, user, system, processUser, processSystem;
        std::optional<std::pair<double, double>> expected;
    };
    // In the first case 1000 - 500 = 500 is left, split into 700 - 300 = 400 user and 100 system.
    // In the second, the user rest of 600 exceeds the 500 left, so user gets 500 and system 0. In
    // the fourth, the processes have more user time than the processors, so user is 0 and system
    // gets all 600.
    const std::vector<Case> cases{
        {1000, 700, 300, 300, 200, std::pair{400.0, 100.0}},
        {1000, 900, 300, 300, 200, std::pair{500.0, 0.0}},
        {1000, 700, 300, 100, 400, std::pair{500.0, 0.0}},
        {1000, 200, 800, 300, 100, std::pair{0.0, 600.0}},
        {1000, 700, 300, 700, 300, std::nullopt},
        {0, 0, 0, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.busy << " " << c.user << " " << c.system << " " << c.processUser);
        const auto rest = System::Groups::completedTime(c.busy, c.user, c.system, c.processUser, c.processSystem);
        // Stops here when only one side has a value, as the comparisons below would otherwise read
        // an empty optional.
        ASSERT_EQ(rest.has_value(), c.expected.has_value());
        if (rest) {
            EXPECT_DOUBLE_EQ(rest->user, c.expected->first);
            EXPECT_DOUBLE_EQ(rest->system, c.expected->second);
        }
    }
}

TEST(ProcessDataGroup, CompletedRecordCarriesTheTimeOfEndedProcesses) {
    LogCapture log;
    Host host;
    ProcessDataConfig config;
    config.sortType = SortType::Cpu;
    // More than the two records at hand, so nothing is cut and no "<Other>" record appears.
    config.maxResults = 10;
    config.fullCmd = true;
    host.snapshot({{100, "bash", 1, 100, 100}}, 1000, 1000);
    Fixture f(config);
    f.run();
    // The processors did 70 user and 30 system ticks more; bash accounts for 30 and 20.
    host.snapshot({{100, "bash", 1, 130, 120}}, 1070, 1030);
    const auto& records = f.run();
    const MetricRecord* completed = byPid(records, "-2");
    // 70 - 30 = 40 user ticks and 30 - 20 = 10 system ticks belong to no living process. Sorted by
    // CPU, the record weighs their sum, 50.
    EXPECT_DOUBLE_EQ(metric<double>(*completed, "User"), 40 * msPerTick);
    EXPECT_DOUBLE_EQ(metric<double>(*completed, "System"), 10 * msPerTick);
    EXPECT_DOUBLE_EQ(completed->weight, 50 * msPerTick);
    EXPECT_EQ(property(*completed, "Command"), "<Completed>");
    EXPECT_EQ(property(*completed, "Full_Command"), "<Completed>");
    EXPECT_EQ(property(*completed, "Login"), "<Completed>");
    EXPECT_EQ(property(*completed, "PPID"), "<Multi>");
    EXPECT_EQ(property(*completed, "new_data"), "false");
    // bash also weighs 30 + 20 = 50 ticks, so weight alone does not decide this order; the
    // "<Completed>" record is expected last.
    EXPECT_EQ(shape(records), (std::vector<std::string>{"count", "100", "-2"}));
}

TEST(ProcessDataGroup, OwnersAreCachedButUnknownOwnersAreAskedAgain) {
    LogCapture log;
    Host host;
    const std::vector<Proc> processes{{100, "bash"}, {200, "hidden"}};
    host.snapshot(processes, 1000, 0);
    Fixture f;
    // With no entry the lookup returns nullopt, which the group publishes as "N/A".
    f.owners.erase(200);
    f.run();
    host.snapshot(processes, 1100, 0);
    f.run();
    host.snapshot(processes, 1200, 0);
    const auto& records = f.run();
    EXPECT_EQ(property(*byPid(records, "200"), "Login"), "N/A");
    // The baseline run asks for owners too: the known owner of 100 is asked for once in three
    // runs, the unknown one of 200 in each of them.
    EXPECT_EQ(f.lookups, (std::map<int, int>{{100, 1}, {200, 3}}));

    // A stopped cache is started again: the process that finds it stopped stays "N/A" once.
    f.group->userNames().stop();
    host.snapshot(processes, 1300, 0);
    const auto& again = f.run();
    // Instances come in name order, so "bash" is ahead of "hidden" and is the one to find the
    // cache stopped. Its owner was known before, yet it is "N/A" in this run.
    EXPECT_EQ(property(*byPid(again, "100"), "Login"), "N/A");
    EXPECT_TRUE(f.group->userNames().isAlive());
    EXPECT_THAT(log.text(), HasSubstr("User name cache is not alive. Going to start it"));
}

TEST(ProcessDataGroup, ServicesAndWorkloadNamesAreAddedToProcessRecords) {
    LogCapture log;
    Host host;
    ProcessDataConfig config;
    config.workloads = WorkloadMode::Advanced;
    // A single condition: the command has to be nginx. A process that no named workload matches
    // counts as "<Other>", as cron does below.
    config.namedWorkloads = {{"Web", Common::ProcessData::NamedWorkload::Operation::OR, {{"Command", "nginx"}}}};
    const std::vector<Proc> processes{{100, "cron"}, {200, "nginx"}};
    host.snapshot(processes, 1000, 0);
    Fixture f(config);
    // Two services share PID 200; their display names are expected joined in the order in which
    // the query returns them.
    f.management->services = {{L"Web server", 200}, {L"Web helper", 200}, {L"Cron", 100}};
    f.run();
    host.snapshot(processes, 1100, 0);
    const auto& records = f.run();
    EXPECT_EQ(property(*byPid(records, "200"), "Service"), "Web server, Web helper");
    EXPECT_EQ(property(*byPid(records, "100"), "Service"), "Cron");
    EXPECT_EQ(property(*byPid(records, "200"), "Workload"), "Web");
    EXPECT_EQ(property(*byPid(records, "100"), "Workload"), "<Other>");
}

TEST(ProcessDataGroup, EachWorkloadModeInPublishedOrder) {
    struct Case {
        WorkloadMode mode;
        std::vector<std::string> shape;
        std::vector<std::string> stopValues;
    };
    // Processes: 1 systemd (busiest), 100 and 101 bash under 1, 200 nginx under 101; 300 cron of bob.
    const std::vector<Case> cases{
        {WorkloadMode::None, {"count", "1", "101", "-1"}, {}},
        {WorkloadMode::User, {"count", "W:root", "W:alice", "W:<Other>", "Workload", "1", "101", "-1"}, {}},
        {WorkloadMode::Command, {"count", "W:systemd", "W:bash", "W:<Other>", "Workload", "1", "101", "-1"}, {}},
        {WorkloadMode::Process_Group,
         {"count", "W:systemd-1", "W:bash-101", "W:<Other>--1", "Workload", "1", "101", "-1"},
         {"1"}},
        {WorkloadMode::Advanced, {"count", "W:<Other>", "W:Web", "Workload", "1", "101", "-1"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Common::ProcessData::workloadModeText(c.mode));
        LogCapture log;
        Host host;
        ProcessDataConfig config;
        config.sortType = SortType::Cpu;
        // Keeps PIDs 1 and 101, with 90 and 50 ticks. The other three, with 10 + 20 + 5 = 35, are
        // folded into the record with PID "-1".
        config.maxResults = 2;
        config.workloads = c.mode;
        config.namedWorkloads = {{"Web", Common::ProcessData::NamedWorkload::Operation::OR, {{"Command", "nginx"}}}};
        const std::vector<Proc> before{
            {1, "systemd", 0}, {100, "bash", 1}, {101, "bash", 1}, {200, "nginx", 101}, {300, "cron", 1}};
        // The gains add up to 175 ticks, the same as the processors' rise from 1000 to 1175, so
        // there is no "<Completed>" record. By user, root has 90, alice 10 + 50 = 60 and bob 20 +
        // 5 = 25, which puts bob into "<Other>".
        const std::vector<Proc> after{{1, "systemd", 0, 90},
                                      {100, "bash", 1, 10},
                                      {101, "bash", 1, 50},
                                      {200, "nginx", 101, 20},
                                      {300, "cron", 1, 5}};
        host.snapshot(before, 1000, 0);
        Fixture f(config);
        // Must be set before the first run, because an owner that was found once is not asked for
        // again.
        f.owners[101] = "alice";
        f.run();
        host.snapshot(after, 1175, 0);
        const auto& records = f.run();
        EXPECT_EQ(shape(records), c.shape);
        // Only Process_Group mode has a stop value here: PID 1 ends the walk up the parents. So
        // nginx counts with its parent in "bash-101", 50 + 20 = 70 ticks, and 101 is not merged
        // into systemd.
        EXPECT_EQ(f.group->stopValues(), c.stopValues);
        for (const auto& record : records) {
            if (record.name == "Workload" && !record.properties.empty()) {
                EXPECT_GT(metric<double>(record, "Delta"), 0);
                EXPECT_EQ(property(record, "PID"), "<absent>") << "workload records drop process properties";
            }
        }
        // Every CPU tick of the processes is in the published process records.
        double user = 0;
        for (const auto& record : records) {
            // The count record has the group's name too, but no PID, and would fail the search for
            // "User".
            if (record.name == "Process_Data" && property(record, "PID") != "<absent>") {
                user += metric<double>(record, "User");
            }
        }
        // 90 + 50 from the two kept records plus 35 from "<Other>": the cut moves time between
        // records but loses none.
        EXPECT_DOUBLE_EQ(user, 175 * msPerTick);
    }
}

}  // namespace

// Any change of the settings rebuilds the group at a reconfiguration.
TEST(ProcessDataGroup, IsTheSameSetupOnlyWithEqualSettings) {
    ProcessDataConfig sorted;
    sorted.sortType = SortType::Cpu;
    sorted.maxResults = 5;
    // A copy that differs in maxResults alone, so the comparison below can fail for no other
    // reason.
    ProcessDataConfig moreResults = sorted;
    moreResults.maxResults = 6;
    // The groups are compared without being run, so this test needs no Host.
    Fixture running(sorted);
    Fixture same(sorted);
    Fixture other(moreResults);
    EXPECT_TRUE(running.group->sameSetupAs(*same.group));
    EXPECT_FALSE(running.group->sameSetupAs(*other.group));
}

TEST(ProcessDataGroup, TopByCpuWeighsUserAndKernelTime) {
    // A process busy in the kernel outweighs one with less time in user mode.
    LogCapture log;
    Host host;
    ProcessDataConfig config;
    config.sortType = SortType::Cpu;
    config.maxResults = 1;
    host.snapshot({{100, "user-busy"}, {200, "kernel-busy"}, {300, "quiet"}}, 1000, 1000);
    Fixture f(config);
    f.run();
    // User time rises by 50 + 1 = 51 ticks and system time by 80, just what the three processes
    // gain. That keeps a "<Completed>" record out of the expected list.
    host.snapshot({{100, "user-busy", 1, 50, 0}, {200, "kernel-busy", 1, 0, 80}, {300, "quiet", 1, 1, 0}}, 1051,
                  1080);
    const auto& records = f.run();
    ASSERT_EQ(shape(records), (std::vector<std::string>{"count", "200", "-1"})) << "the cut keeps one and folds the rest";
    // 80 kernel ticks beat the 50 user ticks of PID 100; weighed by user time alone, PID 200 would
    // have come last.
    EXPECT_DOUBLE_EQ(byPid(records, "200")->weight, 80 * msPerTick);
    EXPECT_EQ(property(records[2], "Command"), "<Other>");
}

TEST(ProcessDataGroup, MemoryIncludesWhatIsSwappedOut) {
    LogCapture log;
    Host host;
    const long page = ::sysconf(_SC_PAGESIZE);
    Proc swapped{100, "swapped"};
    swapped.residentPages = 50;
    // In kB, as in the status file. The expectation below multiplies by 1024 because the metric is
    // in bytes.
    swapped.swapKb = 4096;
    const std::vector<Proc> processes{swapped, {200, "resident"}};
    host.snapshot(processes, 1000, 0);
    Fixture f;
    f.run();
    host.snapshot(processes, 1100, 0);
    const auto& records = f.run();
    const MetricRecord& out = *byPid(records, "100");
    EXPECT_EQ(metric<std::uint64_t>(out, "RSS"), 50u * page);
    EXPECT_EQ(metric<std::uint64_t>(out, "Memory"), 50u * page + 4096u * 1024u) << "resident plus swapped out";
    // The host has swap in use now, but none of it belongs to this process, so its memory must
    // equal its resident size.
    const MetricRecord& in = *byPid(records, "200");
    EXPECT_EQ(metric<std::uint64_t>(in, "Memory"), metric<std::uint64_t>(in, "RSS"));
}
