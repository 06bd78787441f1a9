// The Linux performance data backend over fixture trees of /proc and /sys: two
// snapshots of one host (perf-a, then perf-b in its place) and a host whose
// swap is all free (perf-swap-idle). PerformanceDataThisHostTest.cpp has the
// real host.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "TestSupport.hpp"
#include "platform/PerformanceData.hpp"
#include "platform/linux/ManagementReaders.hpp"
#include "platform/linux/PerfReaders.hpp"

using namespace Platform::Perf;
using namespace Platform::LinuxPerf;
namespace fs = std::filesystem;

namespace {

const std::string kHosts = std::string(ORBEL_FIXTURES) + "/hosts";
constexpr std::int64_t kMegabyte = 1048576;
constexpr std::int64_t kGigabyte = 1024 * kMegabyte;

// The kernel counts processor time in these ticks. At 100 per second, ticks(150) is 1.5 s or
// 15,000,000 units, so expectations must go through ticks() to hold on a machine with another
// rate.
std::int64_t hz() { return ::sysconf(_SC_CLK_TCK); }
// USER_HZ ticks as 100 ns units.
std::int64_t ticks(std::int64_t count) { return count * 10'000'000 / hz(); }

// For objects with instances; those without, such as Memory, are written out as literals in the
// tests. The result looks like \Process(bash#1)\ID Process.
std::wstring path(const std::wstring& object, const std::wstring& instance, const std::wstring& counter) {
    return L"\\" + object + L"(" + instance + L")\\" + counter;
}

// A backend over a temporary copy of a fixture snapshot.
class PerfFixture : public ::testing::Test {
protected:
    // Starts a test on perf-a with one open query. The backend gets the temporary directory as its
    // root, so a test can change files between two collections.
    void SetUp() override {
        load("perf-a");
        // Total size first, free space second, keyed by the full path below the temporary root. A
        // mount point not entered here counts as one whose size cannot be asked.
        spaces_[root_.path() + "/"] = {100 * kGigabyte, 40 * kGigabyte};
        // The extra half megabyte shows that free space is cut to whole megabytes: 5 GB and 0.5 MB
        // must come out as 5120.
        spaces_[root_.path() + "/home/my data"] = {10 * kGigabyte, 5 * kGigabyte + kMegabyte / 2};
        // Takes the place of asking the file system, so the figures do not depend on the disk of
        // the test machine. It looks into the fixture's map at the time of the call.
        perf_ = makePerformanceData(root_.path(), [this](const std::string& at) -> std::optional<SpaceInfo> {
            auto it = spaces_.find(at);
            return it == spaces_.end() ? std::nullopt : std::optional<SpaceInfo>(it->second);
        });
        // A fatal failure in SetUp keeps the test body from running with a query that was never
        // opened.
        ASSERT_EQ(perf_->openQuery(query_), ERROR_SUCCESS);
    }

    // Replaces the tree with a snapshot, so that files absent from it vanish.
    void load(const std::string& snapshot) {
        // Removal has to come first for a second reason: the copy does not overwrite, so a file
        // already present would make it throw. This clears just proc and sys, and a snapshot may
        // therefore have files nowhere else.
        fs::remove_all(root_.path() + "/proc");
        fs::remove_all(root_.path() + "/sys");
        fs::copy(kHosts + "/" + snapshot, root_.path(), fs::copy_options::recursive);
    }

    // Creates the directories on the way, so a test can add a whole new process with one call.
    void write(const std::string& name, const std::string& content) {
        fs::create_directories(fs::path(root_.file(name)).parent_path());
        Testing::writeFile(root_.file(name), content);
    }

    // Accepts a path to an instance that does not exist; that shows up as a status after the
    // collection and not as an error here.
    CounterHandle add(const std::wstring& counterPath) {
        CounterHandle counter = 0;
        EXPECT_EQ(perf_->addEnglishCounter(query_, counterPath, counter), ERROR_SUCCESS)
            << Platform::LinuxManagement::utf8FromWide(counterPath);
        return counter;
    }

    // Reads what the last collection stored and collects nothing itself. The call succeeds even
    // for a counter without data, so tests look at CStatus for the outcome.
    RawCounter sample(CounterHandle counter) {
        std::uint32_t type = 0;
        RawCounter value;
        EXPECT_EQ(perf_->getRawCounterValue(counter, type, value), ERROR_SUCCESS);
        return value;
    }

    // Samples of every counter on perf-a, then on perf-b.
    std::vector<std::pair<RawCounter, RawCounter>> twoSamples(const std::vector<CounterHandle>& counters) {
        std::vector<std::pair<RawCounter, RawCounter>> samples(counters.size());
        EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
        for (std::size_t i = 0; i < counters.size(); ++i) {
            // The first samples have to be copied out now, because the second collection replaces
            // them.
            samples[i].first = sample(counters[i]);
        }
        // Disk idle time is the clock minus busy time; more time must pass
        // than the 30 ms a fixture disk is busy, or idle time would fall.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        load("perf-b");
        // The result is not checked: between the snapshots some instances vanish and one file is
        // garbled, so "no data" can be the right answer here.
        perf_->collectQueryData(query_);
        for (std::size_t i = 0; i < counters.size(); ++i) {
            samples[i].second = sample(counters[i]);
        }
        return samples;
    }

    // Also makes the backend scan the object afresh, which matters to the tests about reusing a
    // process scan.
    std::vector<std::wstring> instances(const std::wstring& object) {
        ObjectItems items;
        EXPECT_EQ(perf_->enumObjectItems(object, items), ERROR_SUCCESS);
        return items.instances;
    }

    // The temporary directory and the map are declared before the backend, so they are destroyed
    // after it; the backend refers to both.
    Testing::TempDir root_;
    std::map<std::string, SpaceInfo> spaces_;
    std::shared_ptr<PerformanceData> perf_;
    QueryHandle query_ = 0;
};

// Counters that measure a rate or a share are checked by their growth between the samples.
// FirstValue holds the measured quantity.
std::int64_t deltaFirst(const std::pair<RawCounter, RawCounter>& s) { return s.second.FirstValue - s.first.FirstValue; }
// SecondValue holds what the growth is divided by, such as a clock or a number of operations.
std::int64_t deltaSecond(const std::pair<RawCounter, RawCounter>& s) {
    return s.second.SecondValue - s.first.SecondValue;
}

// ---- Processor Information ----

TEST_F(PerfFixture, ProcessorTimePerModeOnACpuAndOnTotal) {
    // An instance is named by package and processor. Totals come last in their group: one for the
    // package, then one for the machine.
    EXPECT_EQ(instances(L"Processor Information"),
              (std::vector<std::wstring>{L"0,0", L"0,1", L"0,_Total", L"_Total"}));
    // Ticks of the interval; _Total is the per-processor average.
    struct Case {
        const wchar_t* instance;
        std::int64_t user, privileged, interrupt, idle, total;
    };
    // Both processors are in package 0, so the two totals agree. They are averages: user time (150
    // + 100) / 2 = 125, privileged (30 + 100) / 2 = 65, interrupt 5 and idle 80. Within a row the
    // four modes add up to the total, as in 125 + 65 + 5 + 80 = 275.
    const Case cases[]{
        {L"0,0", 150, 30, 10, 110, 300},
        {L"0,1", 100, 100, 0, 50, 250},
        {L"_Total", 125, 65, 5, 80, 275},
        {L"0,_Total", 125, 65, 5, 80, 275},
    };
    std::vector<CounterHandle> counters;
    for (const auto& c : cases) {
        for (const wchar_t* name : {L"% User Time", L"% Privileged Time", L"% Interrupt Time", L"% Idle Time",
                                    L"% Processor Time"}) {
            // Five counters per case, in the order of the names above; the checks find them again
            // as samples[i * 5 + k].
            counters.push_back(add(path(L"Processor Information", c.instance, name)));
        }
    }
    const auto samples = twoSamples(counters);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto* s = &samples[i * 5];
        SCOPED_TRACE(Platform::LinuxManagement::utf8FromWide(c.instance));
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(s[k].second.CStatus, PDH_CSTATUS_VALID_DATA);
            // Time here is the sum of the processor's own ticks and not the wall clock, so the
            // shares come out exact however long the test slept.
            EXPECT_EQ(deltaSecond(s[k]), ticks(c.total));
        }
        EXPECT_EQ(deltaFirst(s[0]), ticks(c.user));
        EXPECT_EQ(deltaFirst(s[1]), ticks(c.privileged));
        EXPECT_EQ(deltaFirst(s[2]), ticks(c.interrupt));
        EXPECT_EQ(deltaFirst(s[3]), ticks(c.idle));
        double busy = 0;
        // The newer sample goes first and the older one second. With them swapped the growth would
        // be negative.
        ASSERT_EQ(perf_->calculateCounterFromRawValue(counters[i * 5 + 4], s[4].second, s[4].first, busy),
                  ERROR_SUCCESS);
        // "% Processor Time" is the share that was not idle: for "0,0" it is 100 * (300 - 110) /
        // 300, about 63.3.
        EXPECT_NEAR(busy, 100.0 * (c.total - c.idle) / c.total, 1e-9);
    }
}

TEST_F(PerfFixture, ProcessorStatusesForGarbledAndMissingCpuLines) {
    const auto cpu0 = add(path(L"Processor Information", L"0,0", L"% User Time"));
    const auto cpu1 = add(path(L"Processor Information", L"0,1", L"% User Time"));
    const auto cpu2 = add(path(L"Processor Information", L"0,2", L"% User Time"));
    // Instance names are compared by their exact spelling; "00" must not be taken for processor 0.
    const auto leadingZero = add(path(L"Processor Information", L"0,00", L"% User Time"));
    // A line that cannot be read makes its processor vanish, just like a line that is absent, and
    // leaves the others intact.
    write("proc/stat", "cpu0 1 2 3 4 5 6 7 8\ncpu1 junk 2 3 4\n");
    // Instances missing beside a valid one do not turn the result into "no data".
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(cpu0).CStatus, PDH_CSTATUS_VALID_DATA);
    EXPECT_EQ(sample(cpu1).CStatus, PDH_CSTATUS_NO_INSTANCE);
    EXPECT_EQ(sample(cpu2).CStatus, PDH_CSTATUS_NO_INSTANCE);
    EXPECT_EQ(sample(leadingZero).CStatus, PDH_CSTATUS_NO_INSTANCE);

    // With no processor line left, the object as a whole is gone, which is a different status from
    // a missing instance.
    write("proc/stat", "nothing to see\n");
    EXPECT_EQ(perf_->collectQueryData(query_), PDH_NO_DATA);
    EXPECT_EQ(sample(cpu0).CStatus, PDH_CSTATUS_NO_OBJECT);
}

// ---- Memory ----

TEST_F(PerfFixture, MemoryBytesAndPagingWithAGarbledMeminfo) {
    // The first four are sizes taken from meminfo and the last two are rates; the checks below go
    // by these positions.
    const std::vector<CounterHandle> counters{
        add(L"\\Memory\\Available Bytes"), add(L"\\Memory\\Cache Bytes"),     add(L"\\Memory\\Committed Bytes"),
        add(L"\\Memory\\Commit Limit"),    add(L"\\Memory\\Pages Input/sec"), add(L"\\Memory\\Pages Output/sec"),
    };
    const auto samples = twoSamples(counters);
    // The file gives kB and the counter bytes, hence the factor 1024.
    EXPECT_EQ(samples[0].first.FirstValue, 4000000LL * 1024);
    // Cache Bytes is the sum of three figures of the file, 2,400,000 kB in all.
    EXPECT_EQ(samples[1].first.FirstValue, (100000LL + 2000000 + 300000) * 1024);
    EXPECT_EQ(samples[2].first.FirstValue, 3000000LL * 1024);
    EXPECT_EQ(samples[3].first.FirstValue, 6000000LL * 1024);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(samples[i].first.CStatus, PDH_CSTATUS_VALID_DATA);
        EXPECT_EQ(samples[i].second.CStatus, PDH_CSTATUS_NO_OBJECT) << "perf-b has a garbled meminfo";
    }
    // The paging counters do not depend on meminfo, so they stay valid in perf-b while the four
    // sizes are lost.
    EXPECT_EQ(samples[4].second.CStatus, PDH_CSTATUS_VALID_DATA);
    EXPECT_EQ(deltaFirst(samples[4]), 50);
    EXPECT_EQ(deltaFirst(samples[5]), 60);
    EXPECT_GT(deltaSecond(samples[5]), 0);
}

TEST_F(PerfFixture, AvailableBytesWithoutTheKernelEstimate) {
    const auto available = add(L"\\Memory\\Available Bytes");
    // There is no MemAvailable line here, so free memory, buffers and cache are added up instead:
    // 10 + 2 + 3 = 15 kB.
    write("proc/meminfo", "MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 2 kB\nCached: 3 kB\n");
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(available).FirstValue, 15 * 1024);
}

// ---- PhysicalDisk ----

TEST_F(PerfFixture, DiskBytesOperationsQueueAndTransferTime) {
    // A disk instance is a running number and the device name, followed by the total.
    EXPECT_EQ(instances(L"PhysicalDisk"), (std::vector<std::wstring>{L"0 sda", L"1 vda", L"_Total"}));
    struct Case {
        const wchar_t* instance;
        // Growth between perf-a and perf-b. busyMs is the time with at least one request under
        // way; weightedMs counts that time once for each waiting request, so it can exceed the
        // interval.
        std::int64_t readBytes, writeBytes, reads, writes, busyMs, weightedMs;
        double secPerTransfer;
        // Requests under way at the second sample; this is a level and not a growth.
        std::int64_t queueNow;
    };
    // Sectors count as 512 bytes. The total adds up bytes, operations, weighted time and queue, as
    // in 200 + 2000 = 2200 sectors read. Busy time is the exception and is averaged over the
    // disks: (6 + 30) / 2 = 18 ms. The time per transfer follows from the sums: 0.4 s over 220
    // transfers, where sda alone has 0.1 s over 20, or 5 ms.
    const Case cases[]{
        {L"0 sda", 200 * 512, 100 * 512, 10, 10, 6, 100, 0.1 / 20, 0},
        {L"1 vda", 2000 * 512, 1000 * 512, 100, 100, 30, 300, 0.3 / 200, 1},
        {L"_Total", 2200 * 512, 1100 * 512, 110, 110, 18, 400, 0.4 / 220, 1},
    };
    // The positions in this list are the indexes into s further down; a new name belongs at the
    // end, or the checks have to be renumbered.
    const wchar_t* names[]{L"Disk Read Bytes/sec", L"Disk Write Bytes/sec", L"Disk Reads/sec",
                           L"Disk Writes/sec",     L"Disk Transfers/sec",   L"% Disk Time",
                           L"% Idle Time",         L"Avg. Disk Queue Length", L"Avg. Disk sec/Transfer",
                           L"Current Disk Queue Length"};
    std::vector<CounterHandle> counters;
    for (const auto& c : cases) {
        for (const wchar_t* name : names) {
            counters.push_back(add(path(L"PhysicalDisk", c.instance, name)));
        }
    }
    const auto samples = twoSamples(counters);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // First of this case's counters; the vector is laid out case by case.
        const auto* s = &samples[i * std::size(names)];
        SCOPED_TRACE(Platform::LinuxManagement::utf8FromWide(c.instance));
        for (std::size_t k = 0; k < std::size(names); ++k) {
            EXPECT_EQ(s[k].second.CStatus, PDH_CSTATUS_VALID_DATA) << k;
        }
        EXPECT_EQ(deltaFirst(s[0]), c.readBytes);
        EXPECT_EQ(deltaFirst(s[1]), c.writeBytes);
        EXPECT_EQ(deltaFirst(s[2]), c.reads);
        EXPECT_EQ(deltaFirst(s[3]), c.writes);
        EXPECT_EQ(deltaFirst(s[4]), c.reads + c.writes);
        // Milliseconds become units of 100 ns: 6 ms is 60,000.
        EXPECT_EQ(deltaFirst(s[5]), c.busyMs * 10'000);
        EXPECT_GT(deltaSecond(s[5]), 0);
        // Idle and busy time fill the interval.
        EXPECT_EQ(deltaFirst(s[6]) + c.busyMs * 10'000, deltaSecond(s[6]));
        // Growth of the weighted time over the clock is the average number of requests in the
        // queue.
        EXPECT_EQ(deltaFirst(s[7]), c.weightedMs * 10'000);
        double secPerTransfer = 0;
        // The seconds per transfer are the growth of time, divided by the 10,000,000 units of a
        // second, divided by the growth in transfers. Called directly here, with the newer sample
        // first.
        ASSERT_EQ(formatRawValue(PERF_AVERAGE_TIMER, 10'000'000, s[8].second, s[8].first, secPerTransfer),
                  ERROR_SUCCESS);
        EXPECT_NEAR(secPerTransfer, c.secPerTransfer, 1e-12);
        // Read from the second sample alone, since a queue length may go down as well as up.
        EXPECT_EQ(s[9].second.FirstValue, c.queueNow);
    }
}

TEST_F(PerfFixture, DiskThatDisappearsAndDiskTotalWithoutDisks) {
    // Follows one disk and the total through three stages: one disk gone, no disks at all, and no
    // statistics file.
    const auto vda = add(path(L"PhysicalDisk", L"1 vda", L"Disk Reads/sec"));
    const auto total = add(path(L"PhysicalDisk", L"_Total", L"Disk Reads/sec"));
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(vda).CStatus, PDH_CSTATUS_VALID_DATA);

    // The statistics file still lists vda. The instance goes away all the same, so a disk has to
    // be present under sys/block to count.
    fs::remove_all(root_.file("sys/block/vda"));
    // Neither counter has a valid value now, hence "no data" for the whole query.
    EXPECT_EQ(perf_->collectQueryData(query_), PDH_NO_DATA);
    EXPECT_EQ(sample(vda).CStatus, PDH_CSTATUS_NO_INSTANCE);
    EXPECT_EQ(sample(total).CStatus, PDH_CSTATUS_INVALID_DATA) << "the total fell with the disk";

    fs::remove_all(root_.file("sys/block"));
    // A fresh counter has no earlier sample, so the smaller sum cannot be taken for a counter
    // going backwards.
    const auto emptyTotal = add(path(L"PhysicalDisk", L"_Total", L"% Idle Time"));
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(emptyTotal).CStatus, PDH_CSTATUS_VALID_DATA);
    // A total over no disks is a valid zero with a running clock, not a missing instance.
    EXPECT_EQ(sample(emptyTotal).FirstValue, 0);
    EXPECT_GT(sample(emptyTotal).SecondValue, 0);

    // Without the statistics the disks cannot be measured at all, so even the total reports a
    // missing object.
    fs::remove(root_.file("proc/diskstats"));
    EXPECT_EQ(perf_->collectQueryData(query_), PDH_NO_DATA);
    EXPECT_EQ(sample(emptyTotal).CStatus, PDH_CSTATUS_NO_OBJECT);
}

TEST_F(PerfFixture, CounterGoingBackwardsIsInvalidOnce) {
    // The two counters read the same line but differ in kind: reads may only grow, while the queue
    // length is a plain level.
    const auto reads = add(path(L"PhysicalDisk", L"1 vda", L"Disk Reads/sec"));
    const auto queueNow = add(path(L"PhysicalDisk", L"1 vda", L"Current Disk Queue Length"));
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    // Far fewer reads than in perf-a, as if the device had been replaced or its counts had started
    // again.
    write("proc/diskstats", " 253 0 vda 10 0 0 0 0 0 0 0 0 0 0\n");
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(reads).CStatus, PDH_CSTATUS_INVALID_DATA);
    EXPECT_EQ(sample(queueNow).CStatus, PDH_CSTATUS_VALID_DATA) << "raw counts may fall";
    // The rejected sample still becomes the one to compare with. The 12 reads are above the last
    // 10, so the counter is valid again although it is below the value it first had.
    write("proc/diskstats", " 253 0 vda 12 0 0 0 0 0 0 0 0 0 0\n");
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(reads).CStatus, PDH_CSTATUS_VALID_DATA);
    EXPECT_EQ(sample(reads).FirstValue, 12);
}

TEST_F(PerfFixture, DiskBusierThanTheClockHasNoIdleTimeRatherThanAnInvalidSample) {
    // Busy time advances in jiffies and can outrun the clock on a saturated disk.
    const auto idle = add(path(L"PhysicalDisk", L"1 vda", L"% Idle Time"));
    // The total is checked too, because the same busy time goes into it through the average.
    const auto totalIdle = add(path(L"PhysicalDisk", L"_Total", L"% Idle Time"));
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    const RawCounter before = sample(idle);
    // The tenth figure after the name is the busy time, here over 1,000 seconds, while just
    // moments pass between the two collections. Clock minus busy time would therefore fall and
    // look like a counter going backwards.
    write("proc/diskstats", " 253 0 vda 1000 10 20000 1500 400 20 8000 1200 2 1002000 2700\n");
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    const RawCounter after = sample(idle);
    EXPECT_EQ(after.CStatus, PDH_CSTATUS_VALID_DATA);
    // Idle time is held at its last value instead of falling, so the interval shows 0 % idle.
    EXPECT_EQ(after.FirstValue, before.FirstValue) << "no idle time in the interval";
    EXPECT_GT(after.SecondValue, before.SecondValue);
    EXPECT_EQ(sample(totalIdle).CStatus, PDH_CSTATUS_VALID_DATA);
}

// ---- LogicalDisk ----

TEST_F(PerfFixture, LogicalDiskSpaceFromTheFirstMountOfEachDevice) {
    // Listing a mount does not need its size: "/snap/x" is shown although the fixture has no
    // figures for it.
    EXPECT_EQ(instances(L"LogicalDisk"),
              (std::vector<std::wstring>{L"/", L"/home/my data", L"/snap/x", L"_Total"}));
    struct Case {
        const wchar_t* instance;
        Status status;
        std::int64_t freeMb, totalMb;
    };
    // The total leaves out the mount of unknown size and adds the rest: 40 + 5 = 45 GB free of 100
    // + 10 = 110 GB, given in megabytes.
    const Case cases[]{
        {L"/", PDH_CSTATUS_VALID_DATA, 40 * 1024, 100 * 1024},
        {L"/home/my data", PDH_CSTATUS_VALID_DATA, 5 * 1024, 10 * 1024},
        {L"/snap/x", PDH_CSTATUS_NO_INSTANCE, 0, 0},  // its size cannot be asked
        {L"/tmp", PDH_CSTATUS_NO_INSTANCE, 0, 0},     // not a device
        {L"_Total", PDH_CSTATUS_VALID_DATA, 45 * 1024, 110 * 1024},
    };
    for (const auto& c : cases) {
        const auto percent = add(path(L"LogicalDisk", c.instance, L"% Free Space"));
        const auto megabytes = add(path(L"LogicalDisk", c.instance, L"Free Megabytes"));
        // Not checked, because two of the rows are expected to have no data.
        perf_->collectQueryData(query_);
        SCOPED_TRACE(Platform::LinuxManagement::utf8FromWide(c.instance));
        EXPECT_EQ(sample(percent).CStatus, c.status);
        EXPECT_EQ(sample(megabytes).CStatus, c.status);
        if (c.status == PDH_CSTATUS_VALID_DATA) {
            // The share is kept as free over total and divided later, so both parts can be checked
            // exactly.
            EXPECT_EQ(sample(percent).FirstValue, c.freeMb);
            EXPECT_EQ(sample(percent).SecondValue, c.totalMb);
            EXPECT_EQ(sample(megabytes).FirstValue, c.freeMb);
        }
        // Removed so that the next row's collection holds just its own two counters.
        perf_->removeCounter(percent);
        perf_->removeCounter(megabytes);
    }
}

// ---- Network Interface ----

TEST_F(PerfFixture, NetworkTrafficWithoutLoopback) {
    // Loopback interfaces are left out, and unlike disks and processors this object has no total.
    EXPECT_EQ(instances(L"Network Interface"), (std::vector<std::wstring>{L"eth0", L"wlan0"}));
    const wchar_t* names[]{L"Bytes Received/sec",         L"Bytes Sent/sec",
                           L"Bytes Total/sec",            L"Packets Received/sec",
                           L"Packets Sent/sec",           L"Packets Received Discarded",
                           L"Packets Outbound Discarded", L"Packets Received Errors",
                           L"Packets Outbound Errors",    L"Current Bandwidth"};
    // In the order of the names above. The third is the sum of the first two, 500,000 + 100,000.
    // The bandwidth at the end is a level that does not change, hence 0.
    const std::int64_t deltas[]{500000, 100000, 600000, 100, 100, 3, 0, 0, 0, 0};
    std::vector<CounterHandle> counters;
    for (const wchar_t* name : names) {
        counters.push_back(add(path(L"Network Interface", L"eth0", name)));
    }
    const auto wlan = add(path(L"Network Interface", L"wlan0", L"Current Bandwidth"));
    // Adding a counter for an interface that is not listed succeeds; the refusal shows in the
    // status after the collection.
    const auto lo = add(path(L"Network Interface", L"lo", L"Bytes Received/sec"));
    const auto lo2 = add(path(L"Network Interface", L"lo2", L"Bytes Received/sec"));
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(wlan).CStatus, PDH_CSTATUS_VALID_DATA);
    EXPECT_EQ(sample(wlan).FirstValue, 0) << "speed -1 is unknown";
    EXPECT_EQ(sample(lo).CStatus, PDH_CSTATUS_NO_INSTANCE);
    EXPECT_EQ(sample(lo2).CStatus, PDH_CSTATUS_NO_INSTANCE) << "loopback by type";

    std::vector<RawCounter> before;
    for (auto counter : counters) {
        // Kept before the next collection overwrites them, to have something to subtract.
        before.push_back(sample(counter));
    }
    load("perf-b");
    // Still successful although wlan0 has vanished, since the eth0 counters have data.
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    for (std::size_t i = 0; i < counters.size(); ++i) {
        const auto after = sample(counters[i]);
        EXPECT_EQ(after.CStatus, PDH_CSTATUS_VALID_DATA) << i;
        EXPECT_EQ(after.FirstValue - before[i].FirstValue, deltas[i]) << i;
    }
    EXPECT_GT(sample(counters[0]).SecondValue, before[0].SecondValue);
    // In bits per second, so this is a link of one gigabit.
    EXPECT_EQ(sample(counters[9]).FirstValue, 1'000'000'000);
    EXPECT_EQ(sample(wlan).CStatus, PDH_CSTATUS_NO_INSTANCE) << "gone in perf-b";

    // A row with too few figures makes the whole object unreadable, so eth0 reports a missing
    // object rather than a missing instance.
    write("proc/net/dev", "Inter-|   Receive\n  eth0: 1 2 3\n");
    EXPECT_EQ(perf_->collectQueryData(query_), PDH_NO_DATA);
    EXPECT_EQ(sample(counters[0]).CStatus, PDH_CSTATUS_NO_OBJECT);
}

// ---- System ----

TEST_F(PerfFixture, SystemQueueProcessesSwitchesAndUpTime) {
    // The positions are used below: a queue length and a process count as levels, switches as a
    // growing count, and up time as a pair of times.
    const std::vector<CounterHandle> counters{
        add(L"\\System\\Processor Queue Length"), add(L"\\System\\Processes"),
        add(L"\\System\\Context Switches/sec"), add(L"\\System\\System Up Time")};
    const auto samples = twoSamples(counters);
    EXPECT_EQ(samples[0].first.FirstValue, 1) << "three runnable on two processors";
    EXPECT_EQ(samples[1].first.FirstValue, 7);
    EXPECT_EQ(samples[1].second.FirstValue, 5);
    EXPECT_EQ(deltaFirst(samples[2]), 1000);
    // Boot time is in seconds since 1970; it is scaled to units of 100 ns and moved to the epoch
    // of the Windows file time.
    const std::int64_t boot = FILETIME_UNIX_EPOCH + 1'700'000'000LL * 10'000'000;
    EXPECT_EQ(samples[3].first.FirstValue, boot);
    EXPECT_EQ(samples[3].second.FirstValue, boot) << "btime is read once";
    // The second value is the present time, so up time is the second minus the first. It has to
    // stay on one boot time, or up time would jump between samples.
    EXPECT_GT(samples[3].first.SecondValue, boot);
}

TEST_F(PerfFixture, ProcessorQueueLeavesOutThreadsOnAProcessor) {
    const auto queue = add(L"\\System\\Processor Queue Length");
    const auto cpuLine = [](int n) { return "cpu" + std::to_string(n) + " 1 0 1 1 0 0 0 0 0 0\n"; };
    struct Case {
        int cpus;
        int running;
        Status status;
        std::int64_t waiting;
    };
    // Waiting threads are those runnable minus one per processor: 5 - 2 = 3. With more processors
    // than threads, as in 1 - 4, the result stops at 0.
    const Case cases[]{
        {2, 2, PDH_CSTATUS_VALID_DATA, 0},  // two busy loops on two processors
        {2, 5, PDH_CSTATUS_VALID_DATA, 3},
        {4, 1, PDH_CSTATUS_VALID_DATA, 0},
        {1, 1, PDH_CSTATUS_VALID_DATA, 0},
        {0, 3, PDH_CSTATUS_NO_OBJECT, 0},  // no processor lines to subtract
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.running) + " running on " + std::to_string(c.cpus));
        // The summary line without a number is present in each row and is not counted as a
        // processor; that is what makes the row with 0 processors meaningful.
        std::string stat = "cpu  4 0 4 4 0 0 0 0 0 0\n";
        for (int n = 0; n < c.cpus; ++n) {
            stat += cpuLine(n);
        }
        stat += "ctxt 1\nbtime 1700000000\nprocs_running " + std::to_string(c.running) + "\n";
        write("proc/stat", stat);
        // Not checked here, since the row without processors has no data to offer.
        perf_->collectQueryData(query_);
        EXPECT_EQ(sample(queue).CStatus, c.status);
        EXPECT_EQ(sample(queue).FirstValue, c.waiting);
    }
}

// ---- Process ----

TEST_F(PerfFixture, ProcessInstancesRepeatNamesInPidOrder) {
    ObjectItems items;
    ASSERT_EQ(perf_->enumObjectItems(L"Process", items), ERROR_SUCCESS);
    EXPECT_TRUE(items.multiInstance);
    // Equal names are listed as they are, without a suffix. A counter path tells them apart by
    // position: "bash" is the first and "bash#1" the second.
    EXPECT_EQ(items.instances, (std::vector<std::wstring>{L"systemd", L"bash", L"bash", L"my (weird) app",
                                                          L"kthreadd", L"gone", L"reset"}));
}

TEST_F(PerfFixture, ProcessFiguresOnFirstSample) {
    struct Case {
        const wchar_t* instance;
        const wchar_t* counter;
        std::int64_t first;
    };
    // The two shells are pids 100 and 200, so the suffix follows pid order. Private Bytes adds
    // swapped-out memory to the private part of the working set: 6000 + 1000 = 7000 kB. A kernel
    // thread has no memory figures and no io file, and both count as a valid zero, because the
    // process itself is there.
    const Case cases[]{
        {L"bash", L"ID Process", 100},
        {L"bash#1", L"ID Process", 200},
        {L"bash#1", L"Creating Process ID", 100},
        {L"my (weird) app", L"Thread Count", 4},
        {L"systemd", L"Working Set", 10000 * 1024},
        {L"systemd", L"Working Set - Private", 6000 * 1024},
        {L"systemd", L"Page File Bytes", 1000 * 1024},
        {L"systemd", L"Private Bytes", 7000 * 1024},
        {L"systemd", L"Virtual Bytes", 100000 * 1024},
        {L"systemd", L"IO Read Bytes/sec", 8192},
        {L"systemd", L"IO Data Operations/sec", 30},
        {L"kthreadd", L"Working Set", 0},        // kernel thread: no memory
        {L"kthreadd", L"IO Read Bytes/sec", 0},  // no io file: missing, yet valid
        {L"my (weird) app", L"% User Time", ticks(30)},
    };
    std::vector<CounterHandle> counters;
    for (const auto& c : cases) {
        counters.push_back(add(path(L"Process", c.instance, c.counter)));
    }
    // Just two processes are called bash, so a third one is asked for in vain.
    const auto missing = add(path(L"Process", L"bash#2", L"ID Process"));
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto value = sample(counters[i]);
        SCOPED_TRACE(Platform::LinuxManagement::utf8FromWide(cases[i].instance + std::wstring(L" ") + cases[i].counter));
        EXPECT_EQ(value.CStatus, PDH_CSTATUS_VALID_DATA);
        EXPECT_EQ(value.FirstValue, cases[i].first);
        EXPECT_EQ(value.MultiCount, 1u);
        // The time of the sample is a file time as well, so it must lie after 1970 on that scale.
        EXPECT_GT(value.TimeStamp, FILETIME_UNIX_EPOCH);
    }
    EXPECT_EQ(sample(missing).CStatus, PDH_CSTATUS_NO_INSTANCE);
}

TEST_F(PerfFixture, ProcessIoBytesAndOperationsCountTheSameCalls) {
    // 8 GiB read through 126,000 calls, only 32 MiB of it from the block device.
    write("proc/1/io",
          "rchar: 8589934592\nwchar: 4096\nsyscr: 126000\nsyscw: 2\n"
          "read_bytes: 33554432\nwrite_bytes: 0\ncancelled_write_bytes: 0\n");
    // Bytes are taken from rchar and wchar, which count the same calls as syscr and syscw.
    // Dividing gives about 68,000 bytes per read here; with read_bytes it would be about 266, a
    // size no call had. The two combined counters are sums: 8589934592 + 4096 and 126000 + 2.
    const std::pair<const wchar_t*, std::int64_t> cases[]{
        {L"IO Read Bytes/sec", 8589934592},       {L"IO Write Bytes/sec", 4096},
        {L"IO Data Bytes/sec", 8589938688},       {L"IO Read Operations/sec", 126000},
        {L"IO Write Operations/sec", 2},          {L"IO Data Operations/sec", 126002},
    };
    std::vector<CounterHandle> counters;
    for (const auto& [counter, expected] : cases) {
        counters.push_back(add(path(L"Process", L"systemd", counter)));
    }
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(Platform::LinuxManagement::utf8FromWide(cases[i].first));
        EXPECT_EQ(sample(counters[i]).CStatus, PDH_CSTATUS_VALID_DATA);
        EXPECT_EQ(sample(counters[i]).FirstValue, cases[i].second);
    }
}

TEST_F(PerfFixture, ProcessIntervalsExitsResetsAndStartTimes) {
    // The checks below go by position in this list.
    const std::vector<CounterHandle> counters{
        add(path(L"Process", L"systemd", L"% User Time")),
        add(path(L"Process", L"systemd", L"% Privileged Time")),
        add(path(L"Process", L"systemd", L"% Processor Time")),
        add(path(L"Process", L"systemd", L"IO Read Bytes/sec")),
        add(path(L"Process", L"systemd", L"IO Data Operations/sec")),
        add(path(L"Process", L"systemd", L"Elapsed Time")),
        add(path(L"Process", L"bash", L"% User Time")),    // pid 100 ends; "bash" becomes pid 200
        add(path(L"Process", L"bash", L"ID Process")),
        add(path(L"Process", L"bash#1", L"% User Time")),  // no second bash any more
        add(path(L"Process", L"gone", L"Working Set")),
        add(path(L"Process", L"reset", L"% User Time")),   // same process, fewer ticks
    };
    const auto s = twoSamples(counters);
    EXPECT_EQ(deltaFirst(s[0]), ticks(100));
    EXPECT_EQ(deltaFirst(s[1]), ticks(20));
    // Processor time is user plus privileged time, 100 + 20.
    EXPECT_EQ(deltaFirst(s[2]), ticks(120));
    EXPECT_GT(deltaSecond(s[0]), 0);
    EXPECT_EQ(deltaFirst(s[3]), 8192);
    EXPECT_EQ(deltaFirst(s[4]), 10);
    // Start time as ms since 1970 stays put although btime moved.
    const std::int64_t startMs = 1'700'000'000'000LL + 10 * 1000 / hz();
    // The process started 10 ticks after boot, which at 100 ticks per second is 100 ms. The file
    // time is brought back to milliseconds since 1970 for the comparison.
    EXPECT_EQ((s[5].first.FirstValue - FILETIME_UNIX_EPOCH) / 10'000, startMs);
    EXPECT_EQ(s[5].second.FirstValue, s[5].first.FirstValue);
    // The second value is the present time, so elapsed time grows while the start stays fixed.
    EXPECT_GE(s[5].second.SecondValue, s[5].first.SecondValue);

    EXPECT_EQ(s[6].second.CStatus, PDH_CSTATUS_VALID_DATA) << "another process is not a counter going back";
    // The name is looked up again at each collection. These 20 ticks belong to pid 200, and they
    // are not measured against what pid 100 had used.
    EXPECT_EQ(s[6].second.FirstValue, ticks(20));
    EXPECT_EQ(s[7].second.FirstValue, 200);
    EXPECT_EQ(s[8].second.CStatus, PDH_CSTATUS_NO_INSTANCE);
    EXPECT_EQ(s[9].first.CStatus, PDH_CSTATUS_VALID_DATA);
    EXPECT_EQ(s[9].second.CStatus, PDH_CSTATUS_NO_INSTANCE);
    EXPECT_EQ(s[10].first.CStatus, PDH_CSTATUS_VALID_DATA);
    // Here the process is the same one, so fewer ticks than before do count as going backwards.
    EXPECT_EQ(s[10].second.CStatus, PDH_CSTATUS_INVALID_DATA);
}

TEST_F(PerfFixture, ProcessThatEndsBetweenScanAndRead) {
    // Leaves a fresh scan behind that still lists pid 500; the collection below picks it up after
    // the directory is gone.
    instances(L"Process");
    const auto workingSet = add(path(L"Process", L"gone", L"Working Set"));
    // The id alone could be answered from the scan, which would make the dead process look alive.
    // It is asked for together with a figure that has to be read from a file.
    const auto id = add(path(L"Process", L"gone", L"ID Process"));
    fs::remove_all(root_.file("proc/500"));
    EXPECT_EQ(perf_->collectQueryData(query_), PDH_NO_DATA);
    EXPECT_EQ(sample(workingSet).CStatus, PDH_CSTATUS_NO_INSTANCE);
    EXPECT_EQ(sample(id).CStatus, PDH_CSTATUS_NO_INSTANCE) << "its statm file is gone, so is the process";
}

TEST_F(PerfFixture, ProcessMemoryFromStatmUnlessSwapIsInUse) {
    // perf-a's "my (weird) app" has a statm that differs from its status, to tell which one was read.
    const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    // In the order of names: resident, private, virtual, swapped and private with swap. statm
    // counts pages and has no swap figure, so the fourth is 0 and the fifth repeats the second.
    const std::vector<std::int64_t> statm{1000 * page, 700 * page, 10000 * page, 0, 700 * page};
    // The same five from the status file, in kB; here swap adds 200 to the private 5000, giving
    // 5200.
    const std::vector<std::int64_t> status{6000 * 1024, 5000 * 1024, 50000 * 1024, 200 * 1024, 5200 * 1024};
    const wchar_t* names[]{L"Working Set", L"Working Set - Private", L"Virtual Bytes", L"Page File Bytes",
                           L"Private Bytes"};
    struct Case {
        const char* name;
        const char* meminfo;  // nullptr: none; "": perf-a's, 500,000 kB of swap in use
        bool swapCounters;    // Page File and Private Bytes too
        bool fromStatus;
    };
    // The status file is needed when a swap figure is asked for and swap may be in use. Unused
    // swap has to be shown by a readable, consistent pair of lines; absent, garbled or
    // contradictory lines count as in use. The first two rows have the same meminfo and differ in
    // the counters asked for.
    const Case cases[]{
        {"swap in use, figures without swap", "", false, false},
        {"swap in use", "", true, true},
        {"swap configured, none in use", "SwapTotal: 2000000 kB\nSwapFree: 2000000 kB\n", true, false},
        {"no swap", "MemTotal: 8000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n", true, false},
        {"meminfo without swap lines", "MemTotal: 8000000 kB\n", true, true},
        {"no meminfo", nullptr, true, true},
        {"garbled swap line", "SwapTotal: 0 kB\nSwapFree: none\n", true, true},
        {"more swap free than there is", "SwapTotal: 100 kB\nSwapFree: 200 kB\n", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the row before did to meminfo.
        load("perf-a");
        if (c.meminfo == nullptr) {
            fs::remove(root_.file("proc/meminfo"));
        } else if (*c.meminfo != 0) {
            write("proc/meminfo", c.meminfo);
        }
        // A query of its own for each row, because the set of counters in a query has a part in
        // choosing the file.
        QueryHandle query = 0;
        ASSERT_EQ(perf_->openQuery(query), ERROR_SUCCESS);
        // The first three names need no swap figure, so the shorter set simply stops before the
        // last two.
        const std::size_t count = c.swapCounters ? std::size(names) : 3;
        std::vector<CounterHandle> counters(count);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(
                perf_->addEnglishCounter(query, path(L"Process", L"my (weird) app", names[i]), counters[i]),
                ERROR_SUCCESS);
        }
        EXPECT_EQ(perf_->collectQueryData(query), ERROR_SUCCESS);
        for (std::size_t i = 0; i < count; ++i) {
            const auto value = sample(counters[i]);
            EXPECT_EQ(value.CStatus, PDH_CSTATUS_VALID_DATA) << i;
            EXPECT_EQ(value.FirstValue, (c.fromStatus ? status : statm)[i]) << i;
        }
        perf_->closeQuery(query);
    }
}

TEST_F(PerfFixture, ProcessesOnAHostWithoutSwapInUseNeedNoStatusFile) {
    // perf-swap-idle: swap configured and all of it free; "daemon" has no status
    // file, "garbled" a statm cut short.
    load("perf-swap-idle");
    const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    struct Case {
        const wchar_t* instance;
        const wchar_t* counter;
        Status status;
        std::int64_t first;
    };
    // Private Bytes equals the private working set, as nothing is swapped out. The broken statm
    // spoils the memory figures of "garbled", even the swap figure, which would be 0 in any case.
    // Its id, io and processor time come from other files and stay valid.
    const Case cases[]{
        {L"daemon", L"Working Set", PDH_CSTATUS_VALID_DATA, 3000 * page},
        {L"daemon", L"Working Set - Private", PDH_CSTATUS_VALID_DATA, 2000 * page},
        {L"daemon", L"Virtual Bytes", PDH_CSTATUS_VALID_DATA, 20000 * page},
        {L"daemon", L"Page File Bytes", PDH_CSTATUS_VALID_DATA, 0},
        {L"daemon", L"Private Bytes", PDH_CSTATUS_VALID_DATA, 2000 * page},
        {L"daemon", L"IO Read Bytes/sec", PDH_CSTATUS_VALID_DATA, 4096},
        {L"garbled", L"Working Set", PDH_CSTATUS_INVALID_DATA, 0},
        {L"garbled", L"Page File Bytes", PDH_CSTATUS_INVALID_DATA, 0},
        {L"garbled", L"ID Process", PDH_CSTATUS_VALID_DATA, 20},
        {L"garbled", L"IO Write Bytes/sec", PDH_CSTATUS_VALID_DATA, 256},
        {L"garbled", L"% User Time", PDH_CSTATUS_VALID_DATA, ticks(10)},
    };
    std::vector<CounterHandle> counters;
    for (const auto& c : cases) {
        counters.push_back(add(path(L"Process", c.instance, c.counter)));
    }
    // Invalid samples beside valid ones leave the collection successful.
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(Platform::LinuxManagement::utf8FromWide(cases[i].instance + std::wstring(L" ") +
                                                             cases[i].counter));
        const auto value = sample(counters[i]);
        EXPECT_EQ(value.CStatus, cases[i].status);
        // A sample without valid data carries 0 and not a leftover value.
        EXPECT_EQ(value.FirstValue, cases[i].first);
    }
}

TEST_F(PerfFixture, CollectionRightAfterEnumerationUsesItsScanOnce) {
    // Taken before the enumeration, so the time measured below is never less than the age of the
    // scan.
    const auto start = std::chrono::steady_clock::now();
    const auto user = add(path(L"Process", L"systemd", L"% User Time"));
    instances(L"Process");
    // The files change after the scan, which makes visible whether a collection used the scan or
    // read the files again.
    load("perf-b");
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    const auto first = sample(user).FirstValue;
    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    // A scan is reused just while it is young. On a slow machine the first collection may rightly
    // have read the new files, so the result would prove nothing.
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(900)) {
        GTEST_SKIP() << "the scan is too old to be reused";
    }
    EXPECT_EQ(first, ticks(150)) << "the enumeration's stat data (perf-a)";
    // The scan serves one collection. If it served two, both samples would show 150 ticks and the
    // interval would look idle.
    EXPECT_EQ(sample(user).FirstValue, ticks(250)) << "read afresh";
}

// ---- Names, handles, statuses ----

TEST_F(PerfFixture, AddingReportsBadPaths) {
    // An unknown object, an unknown counter and a wrong form have a status each. The form is wrong
    // when an instance is given to an object that has none, is left out where one is needed, or
    // the leading backslash is missing. Names match in any case, and a process that is not running
    // is accepted because it may appear later.
    const std::pair<const wchar_t*, Status> cases[]{
        {L"\\Nope\\Whatever", PDH_CSTATUS_NO_OBJECT},
        {L"\\Memory\\Nope", PDH_CSTATUS_NO_COUNTER},
        {L"\\Process(bash)\\Nope", PDH_CSTATUS_NO_COUNTER},
        {L"\\Memory(x)\\Available Bytes", PDH_CSTATUS_BAD_COUNTERNAME},
        {L"\\System(_Total)\\Processes", PDH_CSTATUS_BAD_COUNTERNAME},
        {L"\\Process\\ID Process", PDH_CSTATUS_BAD_COUNTERNAME},
        {L"Memory Available Bytes", PDH_CSTATUS_BAD_COUNTERNAME},
        {L"\\memory\\available bytes", ERROR_SUCCESS},
        {L"\\Process(no such process)\\ID Process", ERROR_SUCCESS},
    };
    for (const auto& [counterPath, status] : cases) {
        // Starts from a value other than 0, to show that a failed call sets the handle to 0
        // itself.
        CounterHandle english = 99;
        CounterHandle localized = 99;
        EXPECT_EQ(perf_->addEnglishCounter(query_, counterPath, english), status);
        EXPECT_EQ(perf_->addCounter(query_, counterPath, localized), status);
        EXPECT_EQ(english != 0, status == ERROR_SUCCESS);
    }
    CounterHandle counter = 0;
    // A number that openQuery never gave out.
    EXPECT_EQ(perf_->addEnglishCounter(query_ + 1000, L"\\Memory\\Available Bytes", counter), PDH_INVALID_HANDLE);
    ObjectItems items;
    EXPECT_EQ(perf_->enumObjectItems(L"Nope", items), PDH_CSTATUS_NO_OBJECT);
}

TEST_F(PerfFixture, HandlesInfoAndSamplesBeforeCollection) {
    const auto counter = add(L"\\Memory\\Available Bytes");
    // The asterisk is accepted and described, but such a counter never receives a sample of its
    // own, as checked after the collection below.
    const auto all = add(L"\\Process(*)\\ID Process");
    CounterInfo info;
    ASSERT_EQ(perf_->getCounterInfo(all, info), ERROR_SUCCESS);
    EXPECT_EQ(info.objectName, L"Process");
    EXPECT_EQ(info.counterName, L"ID Process");
    EXPECT_EQ(info.instanceName, L"*");
    EXPECT_EQ(info.type, PERF_COUNTER_RAWCOUNT);
    std::int64_t timeBase = 0;
    EXPECT_EQ(perf_->getCounterTimeBase(counter, timeBase), ERROR_SUCCESS);
    // Units per second: 100 ns each.
    EXPECT_EQ(timeBase, 10'000'000);

    std::uint32_t type = 0;
    RawCounter value;
    ASSERT_EQ(perf_->getRawCounterValue(counter, type, value), ERROR_SUCCESS);
    EXPECT_EQ(type, PERF_COUNTER_LARGE_RAWCOUNT);
    // Before the first collection the call itself succeeds and the sample says that it holds
    // nothing.
    EXPECT_EQ(value.CStatus, PDH_CSTATUS_INVALID_DATA);
    double formatted = 0;
    EXPECT_EQ(perf_->calculateCounterFromRawValue(counter, value, value, formatted), PDH_INVALID_DATA);

    EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(all).CStatus, PDH_CSTATUS_INVALID_DATA) << "all instances are not collected";
    // A plain level is formatted from the newer sample alone, so it does not matter that the older
    // one is invalid.
    EXPECT_EQ(perf_->calculateCounterFromRawValue(counter, sample(counter), value, formatted), ERROR_SUCCESS);
    EXPECT_EQ(formatted, 4000000.0 * 1024);

    EXPECT_EQ(perf_->removeCounter(all), ERROR_SUCCESS);
    EXPECT_EQ(perf_->removeCounter(all), PDH_INVALID_HANDLE);
    EXPECT_EQ(perf_->closeQuery(query_), ERROR_SUCCESS);
    // Closing a query ends its counters as well; their handles are refused from then on.
    EXPECT_EQ(perf_->getRawCounterValue(counter, type, value), PDH_INVALID_HANDLE);
    EXPECT_EQ(perf_->collectQueryData(query_), PDH_INVALID_HANDLE);
    EXPECT_EQ(perf_->closeQuery(query_), PDH_INVALID_HANDLE);

    QueryHandle empty = 0;
    ASSERT_EQ(perf_->openQuery(empty), ERROR_SUCCESS);
    EXPECT_NE(empty, 0u);
    // A query without counters has nothing that could be missing, so it is not a case of "no
    // data".
    EXPECT_EQ(perf_->collectQueryData(empty), ERROR_SUCCESS);
}

TEST_F(PerfFixture, PagingFileNeverYieldsData) {
    ObjectItems items;
    ASSERT_EQ(perf_->enumObjectItems(L"Paging File", items), ERROR_SUCCESS);
    EXPECT_TRUE(items.multiInstance);
    EXPECT_EQ(items.instances, std::vector<std::wstring>{L"_Total"});
    EXPECT_EQ(items.counters, (std::vector<std::wstring>{L"% Usage", L"% Usage Peak"}));
    const auto memory = add(L"\\Memory\\Available Bytes");
    add(L"\\Paging File(_Total)\\% Usage");
    // This one counter makes the collection report "no data", although the memory counter beside
    // it gets its value. Callers therefore have to look at the status of each counter.
    EXPECT_EQ(perf_->collectQueryData(query_), PDH_NO_DATA);
    EXPECT_EQ(sample(memory).CStatus, PDH_CSTATUS_VALID_DATA);
}

// The totals the backend adds are marked; no process or interface is, whatever its name.
TEST_F(PerfFixture, OnlyTheBackendsTotalsArePseudoInstances) {
    // Real processes named like the usual pseudo-instances. The marks must follow from what the
    // backend adds and not from the text of a name.
    write("proc/4000/stat", "4000 (_Total) S 1 4000 4000 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 100 1000 10\n");
    write("proc/4001/stat", "4001 (Idle) S 1 4001 4001 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 100 1000 10\n");
    const std::vector<std::pair<std::wstring, std::vector<std::wstring>>> cases{
        {L"Processor Information", {L"0,_Total", L"_Total"}},
        {L"PhysicalDisk", {L"_Total"}},
        {L"LogicalDisk", {L"_Total"}},
        {L"Paging File", {L"_Total"}},
        {L"Network Interface", {}},
        {L"Process", {}},
    };
    for (const auto& [object, totals] : cases) {
        SCOPED_TRACE(Platform::LinuxManagement::utf8FromWide(object));
        ObjectItems items;
        // The call must replace the list and not add to it; a leftover Idle entry would fail the
        // check of the kind below.
        items.pseudoInstances = {{0, InstanceKind::Idle}};  // what a caller's items held before
        ASSERT_EQ(perf_->enumObjectItems(object, items), ERROR_SUCCESS);
        std::vector<std::wstring> marked;
        std::size_t previous = 0;
        for (const auto& pseudo : items.pseudoInstances) {
            // Has to stop the test, since the position is used as an index a few lines on.
            ASSERT_LT(pseudo.position, items.instances.size());
            EXPECT_GE(pseudo.position, previous) << "ascending";
            previous = pseudo.position;
            EXPECT_EQ(pseudo.kind, InstanceKind::Total);
            marked.push_back(items.instances[pseudo.position]);
        }
        EXPECT_EQ(marked, totals);
        if (object == L"Process") {
            // Shows that the two processes are really listed, so the empty list of marks is not
            // due to their absence.
            EXPECT_NE(std::find(items.instances.begin(), items.instances.end(), L"_Total"),
                      items.instances.end());
            EXPECT_NE(std::find(items.instances.begin(), items.instances.end(), L"Idle"),
                      items.instances.end());
        }
    }
}

// The layer adds its instances' counters by the name listed: a process named
// "*" is that process, while "*" in an English look-up stands for all of them.
TEST_F(PerfFixture, AnInstanceNamedStarIsThatInstanceInItsCounters) {
    // The stat line puts the name in parentheses; the process id in front is what the counter must
    // return.
    write("proc/4000/stat", "4000 (*) S 1 4000 4000 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 100 1000 10\n");
    CounterHandle named = 0;
    // addCounter takes the asterisk literally, while add() below goes through addEnglishCounter,
    // where it is a wildcard. The same path thus leads to two different counters.
    ASSERT_EQ(perf_->addCounter(query_, path(L"Process", L"*", L"ID Process"), named), ERROR_SUCCESS);
    const auto all = add(path(L"Process", L"*", L"ID Process"));
    ASSERT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(named).CStatus, PDH_CSTATUS_VALID_DATA);
    EXPECT_EQ(sample(named).FirstValue, 4000);
    EXPECT_EQ(sample(all).CStatus, PDH_CSTATUS_INVALID_DATA) << "all instances are not collected";
}

TEST_F(PerfFixture, EmptyHostHasNoData) {
    // The directories go away after the backend was made, so it has to cope with files missing at
    // the time of reading.
    fs::remove_all(root_.file("proc"));
    fs::remove_all(root_.file("sys"));
    for (const wchar_t* counterPath :
         {L"\\Processor Information(_Total)\\% User Time", L"\\Memory\\Available Bytes",
          L"\\PhysicalDisk(_Total)\\Disk Reads/sec", L"\\LogicalDisk(_Total)\\Free Megabytes",
          L"\\Network Interface(eth0)\\Bytes Sent/sec", L"\\System\\Processes", L"\\Process(bash)\\ID Process"}) {
        // Adding still succeeds for each path, because the names of objects and counters are known
        // without the files.
        add(counterPath);
    }
    EXPECT_EQ(perf_->collectQueryData(query_), PDH_NO_DATA);
}

TEST_F(PerfFixture, StatusMessagesAreSentences) {
    for (Status status : {ERROR_SUCCESS, PDH_CSTATUS_NO_INSTANCE, PDH_NO_DATA, PDH_CSTATUS_NO_OBJECT,
                          PDH_CSTATUS_NO_COUNTER, PDH_CSTATUS_INVALID_DATA, PDH_INVALID_HANDLE,
                          PDH_CSTATUS_BAD_COUNTERNAME, PDH_INVALID_DATA, PDH_CALC_NEGATIVE_VALUE}) {
        const auto message = perf_->statusMessage(status);
        // Stops here if there is no text, as the next line dereferences it.
        ASSERT_TRUE(message.has_value()) << std::hex << status;
        EXPECT_EQ(message->back(), L'.');
    }
    // A status that is not known has no message, rather than a made-up one.
    EXPECT_FALSE(perf_->statusMessage(0x12345678).has_value());
}

TEST_F(PerfFixture, QueriesOnSeveralThreads) {
    std::vector<std::thread> threads;
    // One slot per thread: each thread writes just its own element, so the counts need no lock.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop changes it. The rest is used by reference,
        // which holds since the threads are joined before the test returns.
        threads.emplace_back([&, t] {
            QueryHandle query = 0;
            CounterHandle counter = 0;
            // A thread that cannot set up its query leaves its count at 0 and is found by the
            // comparison at the end.
            if (perf_->openQuery(query) != ERROR_SUCCESS ||
                perf_->addEnglishCounter(query, path(L"Process", L"systemd", L"ID Process"), counter) !=
                    ERROR_SUCCESS) {
                return;
            }
            for (int i = 0; i < 50; ++i) {
                ObjectItems items;
                std::uint32_t type = 0;
                RawCounter value;
                // Each round scans and collects on the shared backend while the other threads do
                // the same. It counts when the three calls succeed and the id of systemd, 1, comes
                // back.
                if (perf_->enumObjectItems(L"Process", items) == ERROR_SUCCESS &&
                    perf_->collectQueryData(query) == ERROR_SUCCESS &&
                    perf_->getRawCounterValue(counter, type, value) == ERROR_SUCCESS && value.FirstValue == 1) {
                    ++good[static_cast<std::size_t>(t)];
                }
            }
            perf_->closeQuery(query);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // One failed round in a thread is enough to miss the expected 50.
    EXPECT_EQ(good, std::vector<int>(4, 50));
}

}  // namespace
