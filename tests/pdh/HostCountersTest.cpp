// The counter layer over the host's own performance data: fixture trees with
// two snapshots, and the real host for sanity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "logging/TextConversion.hpp"
#include "pdh/PDHGroupCollector.hpp"

using System::PDH::PDHGroupCollector;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Testing::LogCapture;
using ::testing::Not;
using Testing::TempDir;

namespace {

// Writes small /proc trees below a temporary root, points the counter layer at them and checks
// what PDHGroupCollector reads back, then does the same against the running machine. A fixture
// test follows one path: install HostData for the root, write the first snapshot, initialize a
// collector, collect, rewrite or delete files, and collect again. The source that HostData
// installs is shared by the whole process, so the real-host tests set it back to null first. This
// tick rate turns the seconds used in the tests into the units of the stat files, so the expected
// milliseconds hold at any rate.
const long hz = sysconf(_SC_CLK_TCK);

// The host's performance data below `root` for one test.
class HostData {
public:
    // Must be declared after the TempDir and before the collectors. Locals are destroyed in
    // reverse order, so the collectors go first, then this override is taken back, and the
    // directory is removed last.
    explicit HostData(const std::string& root) {
        System::PDH::setPerformanceData(Platform::Perf::hostPerformanceData(root));
    }
    // The source is process-wide, so without this reset the next test would still read from a
    // directory that no longer exists.
    ~HostData() { System::PDH::setPerformanceData(nullptr); }
};

// Creates the missing parent directories first, so a test can name a file such as proc/4242/stat
// without preparing the tree. Calling it again for the same path is how a test puts the next
// snapshot in place.
void write(const TempDir& root, const std::string& relative, const std::string& content) {
    const std::filesystem::path path = root.path() + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    Testing::writeFile(path.string(), content);
}

// /proc/stat with two processors; values in seconds, written in ticks.
std::string procStat(double user0, double system0, double irq0, double idle0, double idle1) {
    // The cast drops fractions of a tick. With 100 ticks per second 11.5 becomes "1150", so the
    // halves used in these tests come through exactly.
    const auto t = [](double seconds) { return std::to_string(static_cast<long long>(seconds * hz)); };
    // The columns are user, nice, system, idle, iowait, irq and four more that stay zero. The
    // summary line "cpu" is zero throughout, so a total that is not zero can only have been worked
    // out from cpu0 and cpu1.
    return "cpu  0 0 0 0 0 0 0 0 0 0\n"
           "cpu0 " +
           t(user0) + " 0 " + t(system0) + " " + t(idle0) + " 0 " + t(irq0) +
           " 0 0 0 0\n"
           "cpu1 0 0 0 " +
           t(idle1) +
           " 0 0 0 0 0 0\n"
           "ctxt 100\nbtime 1700000000\nprocs_running 2\n";
}

// One line of /proc/<pid>/stat. Times are passed in seconds, and the start is counted from boot,
// so the absolute start time also needs the btime line from procStat. The thread count is fixed at
// 3.
std::string processStat(int pid, const std::string& name, int ppid, double user, double system,
                        double startSeconds) {
    const auto t = [](double seconds) { return std::to_string(static_cast<long long>(seconds * hz)); };
    // The name goes in unescaped, as the kernel writes it. For "a b)c" the line holds "(a b)c) S",
    // so a reader has to look for the last closing parenthesis, not the first, to find where the
    // numbers begin.
    return std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194560 10 0 0 0 " +
           t(user) + " " + t(system) + " 0 0 20 0 3 0 " + t(startSeconds) +
           " 1000000 300 18446744073709551615\n";
}

// Gives a process the three files its counters are read from. Only the pid, name and user time
// vary; parent 1, half a second of system time and a start 5 seconds after boot are the same for
// all, and the tests rely on these constants.
void writeProcess(const TempDir& root, int pid, const std::string& name, double user) {
    const std::string dir = "proc/" + std::to_string(pid);
    write(root, dir + "/stat", processStat(pid, name, 1, user, 0.5, 5));
    // The resident set (2048 kB) and its anonymous part (1024 kB) differ on purpose: a counter
    // that read the wrong line would give a different number.
    write(root, dir + "/status",
          "Name:\t" + name +
              "\nVmSize:\t 8192 kB\nVmRSS:\t 2048 kB\nRssAnon:\t 1024 kB\n"
              "RssFile:\t 1024 kB\nRssShmem:\t 0 kB\nVmSwap:\t 512 kB\nThreads:\t3\n");
    // rchar and read_bytes differ, 40960 against 4096, which shows which of them feeds the read
    // counter. The 10 read calls and 5 write calls add up to 15 operations.
    write(root, dir + "/io",
          "rchar: 40960\nwchar: 81920\nsyscr: 10\nsyscw: 5\nread_bytes: 4096\nwrite_bytes: 0\n"
          "cancelled_write_bytes: 0\n");
}

TEST(HostCounters, ProcessorTimeGivesMillisecondsPerModeOverTheInterval) {
    LogCapture capture;
    TempDir root;
    HostData host(root.path());
    // The columns of cpu0 add up to 10 + 5 + 1 + 100 = 116 seconds and those of cpu1 to 110. The
    // first collection only sets this baseline.
    write(root, "proc/stat", procStat(10, 5, 1, 100, 110));
    PDHGroupCollector pdh;
    pdh.initialize(L"Processor Information", {L"% User Time", L"% Privileged Time", L"% Interrupt Time"});
    ASSERT_TRUE(pdh.collect());
    // 60 s on each processor: cpu0 spends 1.5 s in user and 0.5 s in privileged mode.
    write(root, "proc/stat", procStat(11.5, 5.5, 1, 158, 170));
    // The columns of cpu0 now add up to 11.5 + 5.5 + 1 + 158 = 176, which is 60 more than before,
    // and cpu1 went from 110 to 170. The interval comes from these sums; the test itself runs in
    // far less than a minute.
    ASSERT_TRUE(pdh.collect());

    // Two processors give four instances: one for each processor, a total for group 0 and an
    // overall total.
    EXPECT_THAT(pdh.instances(), ElementsAre(L"0,0", L"0,1", L"0,_Total", L"_Total"));
    const auto cpu0 = pdh.values(L"0,0", true);
    EXPECT_DOUBLE_EQ(cpu0.at("% User Time"), 1500);
    EXPECT_DOUBLE_EQ(cpu0.at("% Privileged Time"), 500);
    // The irq column stayed at 1 second, so the difference is zero although the raw value is not.
    EXPECT_DOUBLE_EQ(cpu0.at("% Interrupt Time"), 0);
    EXPECT_DOUBLE_EQ(pdh.intervalMs(L"% User Time", L"0,0"), 60'000);
    // The total is the average processor.
    const auto total = pdh.values(L"_Total", true);
    // cpu0 spent 1500 ms in user mode and cpu1 none, so the average is 1500 / 2 = 750. A plain sum
    // would give 1500.
    EXPECT_DOUBLE_EQ(total.at("% User Time"), 750);
    EXPECT_DOUBLE_EQ(total.at("% Privileged Time"), 250);
    // The interval is averaged as well: 60 seconds, not the 120 of both processors together. That
    // keeps the share right, since 750 of 60,000 is half of cpu0's 1500 of 60,000.
    EXPECT_DOUBLE_EQ(pdh.intervalMs(L"% User Time", L"_Total"), 60'000);
}

TEST(HostCounters, ProcessesAreNamedByCommandAndFollowedByIdentity) {
    LogCapture capture;
    TempDir root;
    HostData host(root.path());
    // The processor times do not matter here, but the start time check further down needs the
    // btime line in this file.
    write(root, "proc/stat", procStat(1, 1, 0, 1, 1));
    writeProcess(root, 4242, "my app", 2.0);
    writeProcess(root, 5000, "my app", 3.0);
    writeProcess(root, 6000, "odd (name", 1.0);
    // Differs from "my app" in case only. It counts as the third process of that name and gets #2,
    // while keeping its own spelling.
    writeProcess(root, 7000, "My App", 1.0);
    PDHGroupCollector pdh;
    pdh.initializeProcess({L"IO Read Bytes/sec", L"IO Write Bytes/sec", L"IO Data Operations/sec",
                           L"Elapsed Time", L"% Privileged Time", L"% User Time", L"Working Set",
                           L"Working Set - Private", L"Page File Bytes", L"ID Process",
                           L"Creating Process ID", L"Thread Count"});
    ASSERT_TRUE(pdh.collect());

    // The order follows the lower-case key, so "My App#2" sorts behind "my app#1" and not in front
    // of it, as a comparison by character code would have it.
    EXPECT_THAT(pdh.instances(), ElementsAre(L"my app", L"my app#1", L"My App#2", L"odd (name"))
        << "names repeat regardless of case";
    const auto first = pdh.cumulativeValues(L"my app");
    EXPECT_EQ(first.at(L"ID Process"), 4242);
    EXPECT_EQ(first.at(L"Creating Process ID"), 1);
    EXPECT_EQ(first.at(L"Thread Count"), 3);
    // Cumulative values are totals since the process started and need no second sample: 2.0
    // seconds of user time read as 2000 ms after a single collection.
    EXPECT_DOUBLE_EQ(first.at(L"% User Time"), 2000);
    EXPECT_DOUBLE_EQ(first.at(L"% Privileged Time"), 500);
    EXPECT_EQ(first.at(L"Working Set"), 2048 * 1024);
    EXPECT_EQ(first.at(L"Working Set - Private"), 1024 * 1024);
    EXPECT_EQ(first.at(L"Page File Bytes"), 512 * 1024);
    EXPECT_EQ(first.at(L"IO Read Bytes/sec"), 40960) << "bytes of every read call";
    EXPECT_EQ(first.at(L"IO Write Bytes/sec"), 81920);
    // Reads and writes together, 10 + 5 from syscr and syscw.
    EXPECT_EQ(first.at(L"IO Data Operations/sec"), 15);
    EXPECT_GT(first.at(L"Elapsed Time"), 0);
    // btime 1,700,000,000 seconds plus 5 seconds of start ticks, in milliseconds.
    EXPECT_EQ(pdh.startTimeMs(L"my app"), 1'700'000'005'000u) << "boot time plus the start ticks";
    EXPECT_EQ(pdh.cumulativeValues(L"my app#1").at(L"ID Process"), 5000);
    EXPECT_EQ(pdh.cumulativeValues(L"My App#2").at(L"ID Process"), 7000);

    // The first "my app" ends: its name now stands for the other process.
    std::filesystem::remove_all(root.path() + "/proc/4242");
    ASSERT_TRUE(pdh.collect());
    // With pid 4242 gone, 5000 is the first of its name in pid order and loses its number, and
    // 7000 moves from #2 to #1. A name with a number is therefore no lasting identity of a
    // process; ID Process is needed for that.
    EXPECT_THAT(pdh.instances(), ElementsAre(L"my app", L"My App#1", L"odd (name"))
        << "the kept instance takes the name listed now";
    EXPECT_EQ(pdh.cumulativeValues(L"my app").at(L"ID Process"), 5000);
    EXPECT_EQ(pdh.cumulativeValues(L"My App#1").at(L"ID Process"), 7000);
    // The value is the 3.0 seconds of pid 5000. Had the instance stayed tied to the ended process,
    // it would be 2000 or missing.
    EXPECT_DOUBLE_EQ(pdh.cumulativeValues(L"my app").at(L"% User Time"), 3000);
}

// A process may really be called "worker#1", which is also the name that a second "worker" would
// get. The cases put such names behind, between and in front of the repeats, because the name
// listed first keeps it and a later one has to move on.
TEST(HostCounters, NamesEndingInANumberStillResolveToOneProcessEach) {
    struct Case {
        std::vector<std::pair<int, std::string>> processes;  // pid order
        std::map<std::wstring, double> pids;                 // instance -> pid
    };
    // In the second case pid 20 owns "worker#1" by its real name, so the repeat at pid 30 skips
    // that number and becomes "worker#2". Pid 40 repeats "worker#1" and gets a number of its own
    // behind it, "worker#1#1".
    const Case cases[]{
        {{{10, "worker"}, {20, "worker"}, {30, "worker#1"}},
         {{L"worker", 10}, {L"worker#1", 20}, {L"worker#1#1", 30}}},
        {{{10, "worker"}, {20, "worker#1"}, {30, "worker"}, {40, "worker#1"}},
         {{L"worker", 10}, {L"worker#1", 20}, {L"worker#2", 30}, {L"worker#1#1", 40}}},
        {{{10, "worker#1"}, {20, "worker"}, {30, "Worker"}},
         {{L"worker#1", 10}, {L"worker", 20}, {L"Worker#2", 30}}},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        TempDir root;
        HostData host(root.path());
        write(root, "proc/stat", procStat(1, 1, 0, 1, 1));
        std::string trace;
        for (const auto& [pid, name] : c.processes) {
            writeProcess(root, pid, name, 1.0);
            trace += name + " ";
        }
        SCOPED_TRACE(trace);
        PDHGroupCollector pdh;
        pdh.initializeProcess({L"ID Process"});
        // An instance that resolves to no process is dropped again in every collection.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(pdh.collect());
            std::map<std::wstring, double> pids;
            for (const auto& name : pdh.instances()) {
                const auto values = pdh.cumulativeValues(name);
                // An instance without values is entered as 0, which is no pid in the cases, so the
                // comparison below fails and shows the name instead of at() throwing.
                pids[name] = values.empty() ? 0 : values.at(L"ID Process");
            }
            // Comparing whole maps also catches a process that is missing, listed twice or listed
            // under an extra name.
            EXPECT_EQ(pids, c.pids) << "round " << round;
        }
    }
}

// Any user names their own processes, and interfaces and mount points are
// named by whoever made them: every name is an instance of its own that reads
// its own figures, and nothing is logged for it.
TEST(HostCounters, NamesFromTheHostAreInstancesWhateverTheyHold) {
    LogCapture capture;
    TempDir root;
    HostData host(root.path());
    write(root, "proc/stat", procStat(1, 1, 0, 1, 1));
    // The list mixes parentheses, a backslash, the wildcard character, an empty name, and "Idle"
    // and "_Total", which look like special instances. The position in the list sets the pid and
    // the user time, so a mix-up of two names shows in the figures.
    const std::vector<std::string> processes{"a b)c", "a(b", "k)", "x)\\y", ")\\",
                                             "(",     "*",   "",   "Idle",  "_Total"};
    for (std::size_t i = 0; i < processes.size(); ++i) {
        writeProcess(root, 100 + static_cast<int>(i), processes[i], 1.0 + static_cast<double>(i));
    }
    const std::vector<std::string> interfaces{"we(0", "a)b", "x)\\y", "*"};
    std::string netDev = "Inter-|   Receive\n face |bytes    packets\n";
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        // The received bytes are the first column after the colon and grow with the position: 1000
        // for the first interface, 2000 for the second.
        netDev +=
            "  " + interfaces[i] + ": " + std::to_string(1000 * (i + 1)) + " 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n";
    }
    write(root, "proc/net/dev", netDev);
    // Mount points as mountinfo escapes them (\134 is a backslash), and as named.
    const std::vector<std::pair<std::string, std::string>> mounts{
        {"/mnt/a)b", "/mnt/a)b"}, {"/mnt/(c", "/mnt/(c"}, {"/mnt/x)\\134y", "/mnt/x)\\y"}};
    std::string mountinfo;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        mountinfo += n + "0 1 8:" + n + " / " + mounts[i].first + " rw - ext4 /dev/sd" + n + " rw\n";
        // The directories must exist under the unescaped name, since the free space is asked of
        // the mount point itself. The figures are those of the machine running the test, so only
        // their presence is checked.
        std::filesystem::create_directories(root.path() + mounts[i].second);
    }
    write(root, "proc/self/mountinfo", mountinfo);

    PDHGroupCollector process;
    process.initializeProcess({L"ID Process", L"% User Time"});
    PDHGroupCollector network;
    network.initialize(L"Network Interface", {L"Bytes Received/sec"});
    PDHGroupCollector space;
    space.initialize(L"LogicalDisk", {L"Free Megabytes"});
    // Later rounds matter because the first collection adds the instances, while the following
    // ones have to match the listed names to those already there.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(process.collect());
        ASSERT_TRUE(network.collect());
        ASSERT_TRUE(space.collect());

        std::map<std::wstring, std::pair<double, double>> read;
        for (const auto& instance : process.allCumulativeValues({L"ID Process", L"% User Time"})) {
            // The values stand in the order of the counters asked for, so 0 is the pid and 1 the
            // user time.
            read[instance.name] = {instance.values[0], instance.values[1]};
            // "Idle" and "_Total" are included: the kind is set by the source, and a process
            // cannot become a total by its name.
            EXPECT_EQ(instance.kind, Platform::Perf::InstanceKind::Entity);
        }
        std::map<std::wstring, std::pair<double, double>> expected;
        for (std::size_t i = 0; i < processes.size(); ++i) {
            // The third name, "k)", has pid 102 and 3 seconds of user time, so the pair is 102 and
            // 3000.
            expected[Common::fromUtf8(processes[i])] = {100.0 + static_cast<double>(i),
                                                        1000.0 * (1.0 + static_cast<double>(i))};
        }
        EXPECT_EQ(read, expected) << "each process by its own name, with its CPU time";

        std::map<std::wstring, double> received;
        for (const auto& name : network.instances()) {
            const auto values = network.cumulativeValues(name);
            // The marker -1 cannot be a byte count, so an interface without values fails the
            // comparison under its own name.
            received[name] = values.empty() ? -1 : values.at(L"Bytes Received/sec");
        }
        std::map<std::wstring, double> sent;
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            sent[Common::fromUtf8(interfaces[i])] = 1000.0 * static_cast<double>(i + 1);
        }
        EXPECT_EQ(received, sent);

        std::vector<std::wstring> spaces;
        for (const auto& name : space.instances()) {
            // The total over the volumes is left out because it is no mount point. It is
            // recognised by its mark, not by comparing the name.
            if (!space.isPseudoInstance(name)) {
                spaces.push_back(name);
                EXPECT_FALSE(space.cumulativeValues(name).empty()) << Common::toUtf8(name);
            }
        }
        EXPECT_THAT(spaces, ElementsAre(L"/mnt/(c", L"/mnt/a)b", L"/mnt/x)\\y"));
        EXPECT_TRUE(space.isPseudoInstance(L"_Total"));
    }
    // Names that could not be handled would show here even if the values were right: an error, an
    // ignored name, or an instance that is deleted and made anew in each round.
    const std::string log = capture.text();
    EXPECT_THAT(log, Not(::testing::HasSubstr("Error")));
    EXPECT_THAT(log, Not(::testing::HasSubstr("Ignoring")));
    EXPECT_THAT(log, Not(::testing::HasSubstr("Deleting uncollectable")));
}

// A mount point longer than a counter path may be is still an instance, and
// the object's other instances are still collected.
TEST(HostCounters, AMountPointOfThousandsOfCharactersIsAnInstanceOfItsOwn) {
    LogCapture capture;
    TempDir root;
    HostData host(root.path());
    std::string deep = "/mnt";
    // A step adds 201 characters to the first 4, so the loop ends after 15 steps at 3019. The
    // length is spread over directories of 200 characters because file systems commonly limit a
    // single name to 255 bytes.
    while (deep.size() < 3000) {
        deep += "/" + std::string(200, 'd');
    }
    std::filesystem::create_directories(root.path() + deep);
    std::filesystem::create_directories(root.path() + "/srv");
    write(root, "proc/self/mountinfo",
          "10 1 8:1 / /srv rw - ext4 /dev/sda1 rw\n20 1 8:2 / " + deep + " rw - fuse /dev/sdz rw\n");
    PDHGroupCollector space;
    space.initialize(L"LogicalDisk", {L"Free Megabytes"});
    ASSERT_TRUE(space.collect());
    // The long mount point comes second in the file but first here, as the instances are in key
    // order.
    EXPECT_THAT(space.instances(), ElementsAre(Common::fromUtf8(deep), L"/srv", L"_Total"));
    EXPECT_FALSE(space.cumulativeValues(Common::fromUtf8(deep)).empty());
    EXPECT_FALSE(space.cumulativeValues(L"/srv").empty());
    EXPECT_THAT(capture.text(), Not(::testing::HasSubstr("Error")));
}

TEST(HostCounters, AMissingSourceFailsTheCollectionUntilItReturns) {
    LogCapture capture;
    TempDir root;
    HostData host(root.path());
    write(root, "proc/stat", procStat(10, 5, 1, 100, 110));
    PDHGroupCollector pdh(System::PDH::CollectorTimings{3, 5});
    pdh.initialize(L"Processor Information", {L"% User Time", L"% Privileged Time", L"% Interrupt Time"});
    ASSERT_TRUE(pdh.collect());

    // Removing the file makes the source unreadable for the next collection, after a baseline has
    // been taken.
    std::filesystem::remove(root.path() + "/proc/stat");
    EXPECT_FALSE(pdh.collect());
    // A failed listing is not an empty one: if it were taken for "no processors", the instances
    // would be dropped and their baseline lost.
    EXPECT_THAT(pdh.instances(), ElementsAre(L"0,0", L"0,1", L"0,_Total", L"_Total"))
        << "kept through the failure";

    write(root, "proc/stat", procStat(11.5, 5.5, 1, 158, 170));
    EXPECT_TRUE(pdh.collect());
    // The difference is taken from the last sample that succeeded, so no processor time is lost:
    // 176 - 116 = 60 seconds, the same as without the failure.
    EXPECT_EQ(pdh.intervalMs(L"% User Time", L"_Total"), 60'000.0)
        << "the interval spans the failed collection";
    EXPECT_DOUBLE_EQ(pdh.values(L"0,0", true).at("% User Time"), 1500);

    const std::string log = capture.text();
    EXPECT_THAT(log,
                ::testing::HasSubstr("Error: Unable to obtain \"Processor Information\" instance names."));
    EXPECT_THAT(
        log, ::testing::HasSubstr("PDH collection failed after query reset for \"Processor Information\"."));
}

// Only relations that hold on any machine are checked here, such as signs and upper bounds, since
// the figures are not known beforehand.
TEST(HostCounters, EveryObjectOfTheRealHostCollects) {
    LogCapture capture;
    System::PDH::setPerformanceData(nullptr);  // the host's own

    PDHGroupCollector cpu;
    cpu.initialize(L"Processor Information", {L"% User Time", L"% Privileged Time", L"% Interrupt Time"});
    PDHGroupCollector memory;
    memory.initialize(L"Memory",
                      {L"Available Bytes", L"Cache Bytes", L"Pages Input/sec", L"Pages Output/sec"});
    PDHGroupCollector disk;
    disk.initialize(L"PhysicalDisk",
                    {L"Disk Read Bytes/sec", L"Disk Write Bytes/sec", L"Disk Reads/sec", L"Disk Writes/sec",
                     L"% Idle Time", L"Avg. Disk Queue Length", L"Avg. Disk sec/Transfer"});
    PDHGroupCollector space;
    space.initialize(L"LogicalDisk", {L"% Free Space", L"Free Megabytes"});
    PDHGroupCollector network;
    network.initialize(L"Network Interface",
                       {L"Bytes Received/sec", L"Bytes Sent/sec", L"Packets Received/sec",
                        L"Packets Sent/sec", L"Packets Received Discarded", L"Packets Outbound Discarded",
                        L"Packets Received Errors", L"Packets Outbound Errors", L"Current Bandwidth"});
    PDHGroupCollector queue;
    queue.initialize(L"System", {L"Processor Queue Length"});
    PDHGroupCollector process;
    process.initializeProcess({L"ID Process", L"Elapsed Time", L"% User Time", L"Working Set"});

    // Differences need two samples, so every collector runs twice.
    for (int round = 0; round < 2; ++round) {
        for (auto* pdh : {&cpu, &memory, &disk, &space, &network, &queue, &process}) {
            EXPECT_TRUE(pdh->collect()) << Common::toUtf8(pdh->name());
        }
        // Let some processor time pass between the two samples.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        // The loop spins instead of sleeping, so that this process uses processor time itself and
        // the counters move even on an idle machine.
        while (std::chrono::steady_clock::now() < until) {
        }
    }

    const double delta = cpu.intervalMs(L"% User Time", L"_Total");
    EXPECT_GT(delta, 0);
    const auto total = cpu.values(L"_Total", true);
    // Times in the separate modes cannot add up to more than the interval. The 5 percent leaves
    // room for rounding.
    EXPECT_LE(total.at("% User Time") + total.at("% Privileged Time") + total.at("% Interrupt Time"),
              delta * 1.05);

    EXPECT_TRUE(memory.isSingleton());
    EXPECT_GT(memory.value(L"Available Bytes", true), 0);
    // Zero is allowed, as a machine may read no pages in between the two samples.
    EXPECT_GE(memory.value(L"Pages Input/sec", true), 0);
    EXPECT_THAT(disk.instances(), Contains(L"_Total"));
    EXPECT_THAT(network.instances(), Not(Contains(L"lo")));
    EXPECT_GE(queue.value(L"Processor Queue Length", true), 0);

    bool foundSelf = false;
    for (const auto& name : process.instances()) {
        const auto values = process.cumulativeValues(name);
        // A process can end while it is being read, so an instance without values is passed over
        // and not treated as a failure.
        if (!values.empty() && values.at(L"ID Process") == static_cast<double>(getpid())) {
            foundSelf = true;
            EXPECT_GT(values.at(L"Working Set"), 0);
            const auto startMs = process.startTimeMs(name);
            const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
            EXPECT_GT(startMs, 1'600'000'000'000u);
            // The boot time is given in whole seconds, so the computed start may lie slightly
            // ahead of the clock. One second of slack covers that.
            EXPECT_LE(startMs, static_cast<std::uint64_t>(nowMs) + 1000);
        }
    }
    EXPECT_TRUE(foundSelf) << "this test process is among the processes";
}

// A real process that names itself with parentheses and a backslash, as any
// user may, is sampled under that name.
TEST(HostCounters, ARealProcessNamedWithParenthesesIsSampled) {
    LogCapture capture;
    System::PDH::setPerformanceData(nullptr);
    // Seven characters, well within the 15 that the kernel keeps of a process name; a longer one
    // would be cut and not match below.
    const std::string name = "x)\\y (k";
    // Through this pipe the child reports that it has its name, and through the next one the
    // parent holds it alive. Both must exist before the fork so that the two processes share them.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child makes plain system calls only and leaves with _exit, so it never returns into the
    // test framework and does not run the destructors of the objects it inherited.
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // However the test ends, the child ends and is waited for.
    struct Reaper {
        pid_t child;
        int release;
        int ready;
        // The order matters: closing the write end gives the child end-of-file and lets it exit.
        // Waiting first would block forever, because the child would still be waiting for the
        // parent. Being a destructor, it also runs when an ASSERT leaves the test early.
        ~Reaper() {
            ::close(release);
            ::close(ready);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
    } reaper{child, release[1], ready[0]};
    char byte = 0;
    // Blocks until the child has written, which it does after setting its name. If the child died
    // before that, the read would return 0 and the test would stop here.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child named itself";

    PDHGroupCollector process;
    process.initializeProcess({L"ID Process", L"% User Time"});
    ASSERT_TRUE(process.collect());
    std::vector<std::wstring> names;
    for (const auto& instance : process.allCumulativeValues({L"ID Process"})) {
        // Matching by pid picks out the child even if another process on the machine has the same
        // name.
        if (instance.values[0] == static_cast<double>(child)) {
            // hostName() is the name without an appended number, so the comparison holds even if
            // the instance had to be numbered.
            names.emplace_back(instance.hostName());
        }
    }
    EXPECT_THAT(names, ElementsAre(Common::fromUtf8(name)));
    EXPECT_THAT(capture.text(), Not(::testing::HasSubstr("Error")));
}

TEST(HostCounters, GroupsCollectOnSeveralThreadsAtOnce) {
    LogCapture capture;
    System::PDH::setPerformanceData(nullptr);
    const std::vector<std::pair<std::wstring, std::vector<std::wstring>>> groups{
        {L"Processor Information", {L"% User Time", L"% Privileged Time"}},
        {L"Process", {L"ID Process", L"Elapsed Time", L"% User Time"}},
        {L"Memory", {L"Available Bytes"}},
        {L"PhysicalDisk", {L"Disk Reads/sec", L"% Idle Time"}},
    };
    // One element for each thread, of type int: separate elements may be written at the same time
    // without a lock, which would not hold for the packed bits of a vector<bool>.
    std::vector<int> succeeded(groups.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // other captures are references to objects that outlive the threads, which are joined
        // below.
        threads.emplace_back([&, i] {
            // The collector belongs to its thread alone; what the threads share is the source of
            // the performance data underneath.
            PDHGroupCollector pdh;
            pdh.initialize(groups[i].first, groups[i].second);
            for (int round = 0; round < 5; ++round) {
                succeeded[i] += pdh.collect() ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        // Joining comes before the results are read, so the writes of the threads are complete and
        // visible.
        thread.join();
    }
    EXPECT_THAT(succeeded, ::testing::Each(5));
}

}  // namespace
