// The platform-neutral pieces of performance data (paths, formatting), the
// Linux parsers and file reads, on hand-made text, and the Linux backend's
// handles and process instances over a hand-made /proc.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "platform/PerformanceData.hpp"
#include "platform/linux/PerfReaders.hpp"

using namespace Platform::Perf;
using namespace Platform::LinuxPerf;

namespace {

// Feeds fixed inputs to the formatting formulas, the path functions, the text parsers and the file
// reader, and compares the results with figures worked out by hand. Tables of cases carry most of
// the expectations, and a message beside a check names the case that failed. The last two tests
// run the whole backend instead: a fixture writes a small proc tree into a temporary directory,
// opens a query on it, and the tests then change the tree between collections. There the figures
// derive from the pid, so a value shows which process it was read from.
struct Sample {
    Status status;
    std::int64_t first;
    std::int64_t second;
};

// The second field is 0 and the last is 1 for every case, so an expected result can depend only on
// the status and the two values.
RawCounter raw(const Sample& sample) {
    return RawCounter{sample.status, 0, sample.first, sample.second, 1};
}

// One row of the formatting table: two samples go in, a status and a value come out. The value is
// compared only when the call succeeds, so the 0.0 in failing rows is a filler.
struct FormatCase {
    const char* name;
    std::uint32_t type;
    std::int64_t timeBase;
    Sample previous;
    Sample current;
    Status status;
    double value;
};

// Ticks per second of the time values in the table: a second value that grows by 2 * kBase means
// two seconds have passed.
constexpr std::int64_t kBase = 10'000'000;
// Stands for a previous sample that was never collected. Types that need one sample must succeed
// with it, and types that need two must answer PDH_INVALID_DATA.
constexpr Sample kUnset{PDH_CSTATUS_INVALID_DATA, 0, 0};

// Rates divide the change of the first value by the seconds passed: (150 - 100) / 2 = 25.
// Fractions use the latest sample alone, 100 * 25 / 200 = 12.5, while sample fractions use both
// changes, 100 * 3 / 4 = 75. The average timer turns ticks into seconds per operation: 3,000,000 /
// 10,000,000 / 200 = 0.0015. A denominator that did not change gives 0 with success, but one that
// went backwards is an error. Percentages stay within 0 and 100.
const FormatCase kFormatCases[]{
    {"counter per second",
     PERF_COUNTER_COUNTER,
     kBase,
     {0, 100, 0},
     {0, 150, 2 * kBase},
     ERROR_SUCCESS,
     25.0},
    {"bulk count per second",
     PERF_COUNTER_BULK_COUNT,
     kBase,
     {0, 0, 5},
     {0, 1024000, 5 + kBase / 2},
     ERROR_SUCCESS,
     2048000.0},
    {"new-data status is usable",
     PERF_COUNTER_COUNTER,
     kBase,
     {1, 0, 0},
     {1, 10, kBase},
     ERROR_SUCCESS,
     10.0},
    {"zero interval is zero", PERF_COUNTER_COUNTER, kBase, {0, 100, 7}, {0, 150, 7}, ERROR_SUCCESS, 0.0},
    {"zero time base", PERF_COUNTER_COUNTER, 0, {0, 100, 0}, {0, 150, 10}, PDH_CALC_NEGATIVE_TIMEBASE, 0.0},
    {"counter going down",
     PERF_COUNTER_COUNTER,
     kBase,
     {0, 150, 0},
     {0, 100, 10},
     PDH_CALC_NEGATIVE_VALUE,
     0.0},
    {"time going back",
     PERF_COUNTER_BULK_COUNT,
     kBase,
     {0, 100, 10},
     {0, 150, 5},
     PDH_CALC_NEGATIVE_DENOMINATOR,
     0.0},
    {"raw count needs one sample", PERF_COUNTER_RAWCOUNT, kBase, kUnset, {0, 42, 0}, ERROR_SUCCESS, 42.0},
    {"large raw count",
     PERF_COUNTER_LARGE_RAWCOUNT,
     kBase,
     kUnset,
     {0, 5'000'000'000, 0},
     ERROR_SUCCESS,
     5e9},
    {"raw fraction", PERF_RAW_FRACTION, kBase, kUnset, {0, 25, 200}, ERROR_SUCCESS, 12.5},
    {"raw fraction of nothing", PERF_LARGE_RAW_FRACTION, kBase, kUnset, {0, 25, 0}, ERROR_SUCCESS, 0.0},
    {"raw fraction capped", PERF_RAW_FRACTION, kBase, kUnset, {0, 300, 200}, ERROR_SUCCESS, 100.0},
    {"sample fraction", PERF_SAMPLE_FRACTION, kBase, {0, 1, 1}, {0, 4, 5}, ERROR_SUCCESS, 75.0},
    {"timer percent", PERF_100NSEC_TIMER, kBase, {0, 0, 0}, {0, 15'000'000, 30'000'000}, ERROR_SUCCESS, 50.0},
    {"timer capped at 100", PERF_100NSEC_TIMER, kBase, {0, 0, 0}, {0, 40, 30}, ERROR_SUCCESS, 100.0},
    {"precision timer", PERF_PRECISION_100NS_TIMER, kBase, {0, 10, 100}, {0, 11, 104}, ERROR_SUCCESS, 25.0},
    {"inverse timer",
     PERF_100NSEC_TIMER_INV,
     kBase,
     {0, 0, 0},
     {0, 80, 275},
     ERROR_SUCCESS,
     100.0 * (1.0 - 80.0 / 275.0)},
    {"inverse timer floored at 0",
     PERF_100NSEC_TIMER_INV,
     kBase,
     {0, 0, 0},
     {0, 300, 275},
     ERROR_SUCCESS,
     0.0},
    {"queue length",
     PERF_COUNTER_100NS_QUEUELEN_TYPE,
     kBase,
     {0, 0, 0},
     {0, 3'000'000, kBase},
     ERROR_SUCCESS,
     0.3},
    {"seconds per operation",
     PERF_AVERAGE_TIMER,
     kBase,
     {0, 0, 0},
     {0, 3'000'000, 200},
     ERROR_SUCCESS,
     0.0015},
    {"average timer without operations", PERF_AVERAGE_TIMER, kBase, {0, 5, 9}, {0, 8, 9}, ERROR_SUCCESS, 0.0},
    {"average bulk", PERF_AVERAGE_BULK, kBase, {0, 0, 0}, {0, 100, 4}, ERROR_SUCCESS, 25.0},
    {"elapsed time", PERF_ELAPSED_TIME, kBase, kUnset, {0, 1000, 1000 + 3600 * kBase}, ERROR_SUCCESS, 3600.0},
    {"elapsed time before its start",
     PERF_ELAPSED_TIME,
     kBase,
     kUnset,
     {0, 1000, 10},
     PDH_CALC_NEGATIVE_VALUE,
     0.0},
    {"previous not collected", PERF_100NSEC_TIMER, kBase, kUnset, {0, 10, 20}, PDH_INVALID_DATA, 0.0},
    {"current without instance",
     PERF_COUNTER_RAWCOUNT,
     kBase,
     kUnset,
     {PDH_CSTATUS_NO_INSTANCE, 0, 0},
     PDH_INVALID_DATA,
     0.0},
    {"uninitialized values",
     PERF_COUNTER_COUNTER,
     kBase,
     {0, NOT_INITIALIZED, 0},
     {0, 10, 20},
     PDH_INVALID_DATA,
     0.0},
    {"type without formula", PERF_COUNTER_TEXT, kBase, {0, 0, 0}, {0, 1, 1}, PDH_INVALID_ARGUMENT, 0.0},
    {"base type", PERF_RAW_BASE, kBase, {0, 0, 0}, {0, 1, 1}, PDH_INVALID_ARGUMENT, 0.0},
};

TEST(PerfFormat, StandardFormulasCapsAndStatuses) {
    for (const auto& c : kFormatCases) {
        // No row expects a negative value, so a call that reports success without writing its
        // result fails the comparison below.
        double value = -1.0;
        // The current sample goes first here, although the table lists the previous one first.
        // Swapped, a rise from 100 to 150 would look like a counter going down.
        const Status status = formatRawValue(c.type, c.timeBase, raw(c.current), raw(c.previous), value);
        EXPECT_EQ(status, c.status) << c.name;
        if (status == ERROR_SUCCESS) {
            // The tolerance grows with the expected value, and the floor of 1.0 keeps it above
            // zero for rows that expect 0. For 25 it is 2.5e-8.
            EXPECT_NEAR(value, c.value, 1e-9 * std::max(1.0, c.value)) << c.name;
        }
    }
}

// One path in its parts and as a whole, used in both directions. A null instance means the path
// has no parentheses at all.
struct PathCase {
    const wchar_t* object;
    const wchar_t* instance;  // nullptr for none
    const wchar_t* counter;
    const wchar_t* path;
};

// The fourth row holds the hard case, an instance that itself contains a closing parenthesis
// followed by a backslash. Ending the instance at the first such pair would give "my (odd" as its
// name, so the last pair must count.
const PathCase kPathCases[]{
    {L"Memory", nullptr, L"Available Bytes", L"\\Memory\\Available Bytes"},
    {L"Process", L"bash#1", L"% User Time", L"\\Process(bash#1)\\% User Time"},
    {L"Processor Information", L"0,_Total", L"% Idle Time",
     L"\\Processor Information(0,_Total)\\% Idle Time"},
    {L"Process", L"my (odd)\\app)\\x", L"ID Process", L"\\Process(my (odd)\\app)\\x)\\ID Process"},
    {L"LogicalDisk", L"/home/my data", L"Free Megabytes", L"\\LogicalDisk(/home/my data)\\Free Megabytes"},
};

TEST(PerfPath, MakeAndParseAreInverse) {
    for (const auto& c : kPathCases) {
        const std::wstring instance = c.instance ? c.instance : L"";
        std::wstring path;
        // The instance is passed by pointer, so that no instance (null) stays distinct from an
        // instance with an empty name.
        ASSERT_EQ(makeCounterPath(c.object, c.instance ? &instance : nullptr, c.counter, path),
                  ERROR_SUCCESS);
        EXPECT_EQ(path, c.path);
        const auto parts = parseCounterPath(path);
        ASSERT_TRUE(parts.has_value()) << path.size();
        EXPECT_EQ(parts->object, c.object);
        EXPECT_EQ(parts->counter, c.counter);
        // Presence is checked on its own because the value_or below makes a missing instance and
        // an empty one look the same.
        EXPECT_EQ(parts->instance.has_value(), c.instance != nullptr);
        EXPECT_EQ(parts->instance.value_or(L""), instance);
    }
}

// The expected path has 25 characters, so a limit of 25 leaves no room for the terminating null
// and fails, while 26 is just enough.
TEST(PerfPath, LengthLimitCountsTheTerminatingNull) {
    const std::wstring instance = L"bash";
    const std::wstring expected = L"\\Process(bash)\\ID Process";
    std::wstring path = L"unchanged";
    EXPECT_EQ(makeCounterPath(L"Process", &instance, L"ID Process", path, expected.size()),
              PDH_INSUFFICIENT_BUFFER);
    // A failed call leaves the caller's string as it was, with no partial path in it.
    EXPECT_EQ(path, L"unchanged");
    EXPECT_EQ(makeCounterPath(L"Process", &instance, L"ID Process", path, expected.size() + 1),
              ERROR_SUCCESS);
    EXPECT_EQ(path, expected);
}

// In order: nothing, no leading backslash, an object alone, an empty counter name, an unclosed
// instance, a host in front, a backslash within the counter name, and an instance without an
// object.
TEST(PerfPath, RejectsOtherShapes) {
    for (const wchar_t* path :
         {L"", L"Memory\\Available Bytes", L"\\Memory", L"\\Memory\\", L"\\Process(bash\\ID Process",
          L"\\\\host\\Memory\\Available Bytes", L"\\Memory\\a\\b", L"\\(x)\\ID Process"}) {
        EXPECT_FALSE(parseCounterPath(path).has_value()) << std::wstring(path).size();
    }
}

// The line for all processors together is not kept, nor are lines with a word in place of a
// figure, fewer than four figures or no processor number. Four figures are enough, and those after
// them then read as 0.
TEST(PerfParsers, ProcStatKeepsOnlyWholeCpuLines) {
    const auto stat = parseProcStat(
        "cpu  9 9 9 9 9 9 9 9 0 0\n"
        "cpu0 1 2 3 4 5 6 7 8 9 10\n"
        "cpu1 junk 2 3 4\n"
        "cpu2 1 2\n"
        "cpu3 4 3 2 1\n"
        "cpuX 1 2 3 4\n"
        "ctxt 77\nbtime 1700000000\nprocs_running 5\n");
    ASSERT_EQ(stat.cpus.size(), 2u);
    EXPECT_EQ(stat.cpus[0].cpu, 0);
    EXPECT_EQ(stat.cpus[0].steal, 8u);
    // The position in the list is not the processor number: cpu1 and cpu2 were dropped, so cpu3
    // comes second. Code that needs the number must read the cpu field.
    EXPECT_EQ(stat.cpus[1].cpu, 3);
    EXPECT_EQ(stat.cpus[1].idle, 1u);
    EXPECT_EQ(stat.cpus[1].iowait, 0u);
    EXPECT_EQ(stat.contextSwitches, 77u);
    EXPECT_EQ(stat.bootTime, 1700000000);
    EXPECT_EQ(stat.procsRunning, 5);
}

// A process name may hold spaces and parentheses, so splitting the line at blanks would shift all
// later fields. The name runs from the first opening parenthesis to the last closing one, and the
// fields are counted from there.
TEST(PerfParsers, ProcessStatNameSpansToTheLastParenthesis) {
    const auto stat =
        parseProcessStat("42 (a) b (c)) R 7 42 42 0 -1 0 0 0 0 0 11 22 0 0 20 0 3 0 555 1000 10 0 0\n");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->pid, 42);
    EXPECT_EQ(stat->name, "a) b (c)");
    EXPECT_EQ(stat->ppid, 7);
    EXPECT_EQ(stat->utime, 11u);
    EXPECT_EQ(stat->stime, 22u);
    EXPECT_EQ(stat->threads, 3);
    EXPECT_EQ(stat->startTime, 555u);

    // In order: empty text, a name without its end, a line cut after a few fields, a pid that is
    // no number, and a user time that is no number. Each is refused whole instead of being
    // returned with some fields at 0.
    for (const char* bad :
         {"", "42 (cut", "42 (x) R 7 42", "x (y) R 7 42 42 0 -1 0 0 0 0 0 11 22 0 0 20 0 3 0 555",
          "42 (x) R 7 42 42 0 -1 0 0 0 0 0 eleven 22 0 0 20 0 3 0 555"}) {
        EXPECT_FALSE(parseProcessStat(bad).has_value()) << bad;
    }
}

TEST(PerfParsers, LocalFileSystemsAreDistinctDeviceSources) {
    // The number of optional fields before the lone hyphen varies from none to two here, so type
    // and source have to be found from the hyphen and not by a fixed column. Spaces and
    // backslashes arrive as octal escapes: \040 is a space and \134 a backslash.
    const auto systems = parseLocalFileSystems(
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "27 1 253:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "28 27 253:2 / /home/my\\040data rw shared:2 master:1 - xfs /dev/vda2 rw\n"
        "29 27 253:1 /var/lib /bind rw - ext4 /dev/vda1 rw\n"
        "30 27 0:30 / /tmp rw - tmpfs tmpfs rw\n"
        "31 27 8:1 / /mnt/odd rw - vfat /dev/disk/by-label/A\\134B rw\n"
        "garbage line\n");
    // Of seven lines three remain: proc and tmpfs have no device as their source, the last line
    // does not parse, and /bind shows /dev/vda1 a second time. Counting that device twice would
    // double its space in a total.
    ASSERT_EQ(systems.size(), 3u);
    EXPECT_EQ(systems[0].source, "/dev/vda1");
    EXPECT_EQ(systems[0].mountPoint, "/");
    EXPECT_EQ(systems[0].type, "ext4");
    EXPECT_EQ(systems[1].mountPoint, "/home/my data");
    EXPECT_EQ(systems[2].source, "/dev/disk/by-label/A\\B");
}

TEST(PerfParsers, FileSystemsHiddenByALaterMountAreLeftOutAsDfDoes) {
    // The second number of a line is the mount it sits on. Mount 41 sits on 40 at the same place,
    // /data, and so hides it, while 45 sits on 27 at a different place and hides nothing.
    const auto systems = parseLocalFileSystems(
        "27 1 253:1 / / rw - ext4 /dev/vda1 rw\n"
        "40 27 8:1 / /data rw - ext4 /dev/sdb1 rw\n"
        "41 40 8:17 / /data rw - xfs /dev/sdc1 rw\n"  // hides sdb1
        "42 27 253:2 / /old rw - ext4 /dev/vda2 rw\n"
        "43 27 253:2 / /again rw - ext4 /dev/vda2 rw\n"
        "44 42 0:50 / /old rw - tmpfs tmpfs rw\n"            // hides vda2's first mount
        "45 27 253:1 / /sibling rw - ext4 /dev/vda1 rw\n");  // a sibling, not on top
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& system : systems) {
        found.emplace_back(system.source, system.mountPoint);
    }
    // /dev/vda2 is reported at /again because its first mount is covered by 44. Hidden mounts
    // therefore have to go before repeated devices are merged; otherwise /old would be kept as the
    // first mount, then dropped, and the device would be lost.
    EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                         {"/dev/vda1", "/"}, {"/dev/sdc1", "/data"}, {"/dev/vda2", "/again"}}));
}

TEST(PerfParsers, SpaceIsTheWholeFileSystemWithAllItsFreeBlocks) {
    // Inputs are two block counts and the block size in bytes, and the results are bytes: 1000
    // blocks of 4096 with 400 free give 4,096,000 and 1,638,400.
    struct Case {
        std::uint64_t blocks, free, size;
        std::uint64_t totalBytes, freeBytes;
    };
    // The blocks reserved for root (f_bfree - f_bavail) count as free and
    // never change the size, so statvfs's f_bavail is not an input at all.
    const Case cases[]{
        {1000, 400, 4096, 1000 * 4096, 400 * 4096},
        {1000, 400, 512, 1000 * 512, 400 * 512},
        {1000, 0, 4096, 1000 * 4096, 0},               // full
        {1000, 2000, 4096, 1000 * 4096, 1000 * 4096},  // garbled counts stay within the size
        {0, 0, 4096, 0, 0},
        {UINT64_MAX / 2, UINT64_MAX / 2, 4096, UINT64_MAX, UINT64_MAX},
    };
    for (const auto& c : cases) {
        // Free space is held to the total, so 2000 free of 1000 blocks gives 1000 blocks' worth. A
        // product too large for 64 bits stops at UINT64_MAX instead of wrapping round to a small
        // size.
        const auto space = spaceFromStatvfs(c.blocks, c.free, c.size);
        EXPECT_EQ(space.totalBytes, c.totalBytes) << c.blocks << " " << c.free;
        EXPECT_EQ(space.freeBytes, c.freeBytes) << c.blocks << " " << c.free;
    }
}

// The text is in megabits per second and the result in bits per second, so 25000 becomes
// 25,000,000,000, which needs more than 32 bits. A negative, empty or partly numeric text gives 0,
// and "10 Mb" is not read as 10.
TEST(PerfParsers, BandwidthFromSpeedFile) {
    const std::pair<const char*, std::int64_t> cases[]{
        {"1000\n", 1'000'000'000},
        {"25000", 25'000'000'000},
        {"-1\n", 0},
        {"", 0},
        {"fast\n", 0},
        {"10 Mb\n", 0},
    };
    for (const auto& [text, bits] : cases) {
        EXPECT_EQ(bandwidthFromSpeed(text), bits) << text;
    }
}

TEST(PerfParsers, NetDevAndDiskstatsSkipCutLines) {
    // The name ends at the colon, whether or not a blank follows it, as "wlan0:7" shows. Eight
    // receive figures come before the transmit ones, so txBytes is the ninth figure. The two
    // heading lines and the short eth1 line give no entry.
    const auto interfaces = parseNetDev(
        "Inter-|   Receive |  Transmit\n face |bytes packets|bytes\n"
        "  eth0: 10 1 2 3 0 0 0 0 20 4 5 6 0 0 0 0\n"
        "wlan0:7 1 0 0 0 0 0 0 8 1 0 0 0 0 0 0\n"
        "  eth1: 10 1 2\n");
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].name, "eth0");
    EXPECT_EQ(interfaces[0].rxDropped, 3u);
    EXPECT_EQ(interfaces[0].txBytes, 20u);
    EXPECT_EQ(interfaces[0].txErrors, 5u);
    EXPECT_EQ(interfaces[1].name, "wlan0");
    EXPECT_EQ(interfaces[1].rxBytes, 7u);

    // Eleven figures after the name are required and further ones are ignored, so vda is kept with
    // its fifteen. sda is too short, and sdb fails on its eleventh figure.
    const auto disks = parseDiskstats(
        " 253 0 vda 1 2 3 4 5 6 7 8 9 10 11 0 0 0 0\n"
        "   8 0 sda 1 2 3\n"
        "   8 16 sdb 1 2 3 4 5 6 7 8 9 10 x\n");
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].name, "vda");
    EXPECT_EQ(disks[0].weightedMs, 11u);
    EXPECT_EQ(disks[0].iosInProgress, 9u);
}

TEST(PerfParsers, ProcessStatusAndIoInBytes) {
    // The sizes are given in kB of 1024 bytes, so 100 kB becomes 102400.
    const auto memory =
        parseProcessStatus("Name:\tx\nVmSize:\t 100 kB\nVmRSS:\t 10 kB\nRssAnon:\t 6 kB\nVmSwap:\t 1 kB\n");
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->vmSize, 102400u);
    EXPECT_EQ(memory->vmRss, 10240u);
    EXPECT_EQ(memory->rssAnon, 6144u);
    EXPECT_EQ(memory->vmSwap, 1024u);
    // A kernel thread has no memory lines, which is a valid answer of zero and not a failure.
    const auto kernelThread = parseProcessStatus("Name:\tkthreadd\nThreads:\t1\n");
    ASSERT_TRUE(kernelThread.has_value());
    EXPECT_EQ(kernelThread->vmRss, 0u);
    // A line that is there but has no usable number refuses the whole text, unlike a missing line.
    // The last figure is 2^53 + 1 kB, which is 2^63 + 1024 bytes and past the range of a signed
    // 64-bit number.
    for (const char* garbled : {"VmRSS:\t lots kB\n", "VmSwap:\n", "VmSize:\t 9007199254740993 kB\n"}) {
        EXPECT_FALSE(parseProcessStatus(garbled).has_value()) << garbled;
    }

    // Every line has its own figure, so a value put into the wrong field would show.
    const auto io = parseProcessIo(
        "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\n"
        "cancelled_write_bytes: 7\n");
    EXPECT_EQ(io.rchar, 1u);
    EXPECT_EQ(io.wchar, 2u);
    EXPECT_EQ(io.syscr, 3u);
    EXPECT_EQ(io.syscw, 4u);
}

TEST(PerfParsers, ProcessStatmIsSevenPageCounts) {
    // One text and whether it parses. The three counts matter only for rows that do, and the loop
    // multiplies them by the page size.
    struct Case {
        const char* text;
        bool parses;
        std::uint64_t size, resident, anonymous;  // pages
    };
    // 2^53 bytes in 4 KiB pages.
    constexpr std::uint64_t kLimit = 2199023255552;
    // The anonymous part is resident less shared: 442 - 413 = 29. Without a floor at 0, the row
    // with 10 resident and 12 shared would wrap to a huge unsigned number. Exactly seven plain
    // decimal counts are accepted, with or without the final newline. Even the last, otherwise
    // unused count must fit 64 bits, which 2^64 does not.
    const Case cases[]{
        {"765 442 413 5 0 123 0\n", true, 765, 442, 29},
        {"765 442 413 5 0 123 0", true, 765, 442, 29},
        {"0 0 0 0 0 0 0\n", true, 0, 0, 0},         // a kernel thread
        {"100 10 12 1 0 5 0\n", true, 100, 10, 0},  // more shared than resident: none private
        {"2199023255552 1 0 0 0 0 0\n", true, kLimit, 1, 1},
        {"2199023255553 1 0 0 0 0 0\n", false, 0, 0, 0},
        {"765 442 413 5 0 123\n", false, 0, 0, 0},
        {"765 442 413 5 0 123 0 9\n", false, 0, 0, 0},
        {"765 442 413 5 0 123 0\n1\n", false, 0, 0, 0},
        {"765 -442 413 5 0 123 0\n", false, 0, 0, 0},
        {"765 442 0x10 5 0 123 0\n", false, 0, 0, 0},
        {"765 442 413 5 0 123 18446744073709551616\n", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto memory = parseProcessStatm(c.text, 4096);
        ASSERT_EQ(memory.has_value(), c.parses) << c.text;
        if (memory) {
            EXPECT_EQ(memory->vmSize, c.size * 4096) << c.text;
            EXPECT_EQ(memory->vmRss, c.resident * 4096) << c.text;
            EXPECT_EQ(memory->rssAnon, c.anonymous * 4096) << c.text;
            // None of the seven counts is about swap, so this field stays 0 when the figures come
            // from here.
            EXPECT_EQ(memory->vmSwap, 0u) << c.text;
        }
    }
    EXPECT_EQ(parseProcessStatm("1 1 0 0 0 0 0", 65536)->vmRss, 65536u)
        << "counts are in the page size given";
    // A page size of zero is refused, since it would turn every count into 0 bytes.
    EXPECT_FALSE(parseProcessStatm("1 1 0 0 0 0 0", 0).has_value());
}

// 150 ticks at 100 per second are 1.5 seconds, or 15,000,000 units. With 1024 ticks per second, 3
// ticks give 29296; dividing before multiplying would lose the fraction three times and give
// 29295. In the last line ticks times 10,000,000 would be 10^19, too large for a signed 64-bit
// number, although the result fits.
TEST(PerfParsers, TicksConvertWithoutDrift) {
    EXPECT_EQ(ticksTo100ns(150, 100), 15'000'000);
    EXPECT_EQ(ticksTo100ns(3, 1024), 3 * 10'000'000 / 1024);
    EXPECT_EQ(ticksTo100ns(1'000'000'000'000ull, 100), 100'000'000'000'000'000);
}

// One buffer serves all the reads, so each result has to replace the one before it completely. The
// sizes cover a file of many blocks, a few bytes, nothing at all, and exactly 4096 bytes.
TEST(PerfFiles, ABufferReadsWholeFilesOfAnySizeOneAfterAnother) {
    Testing::TempDir dir;
    const std::string big(10000, 'x');
    Testing::writeFile(dir.file("big"), big + "end");
    Testing::writeFile(dir.file("small"), "7 8\n");
    Testing::writeFile(dir.file("empty"), "");
    Testing::writeFile(dir.file("page"), std::string(4096, 'p'));
    // Names are resolved against this open directory, so it has to outlive the reads below.
    const OpenDirectory at(dir.path());
    FileBuffer buffer;
    ASSERT_EQ(readInto(at.fd(), "small", buffer), 0);
    EXPECT_EQ(buffer.text(), "7 8\n");
    ASSERT_EQ(readInto(at.fd(), "big", buffer), 0);
    EXPECT_EQ(buffer.text(), big + "end");
    ASSERT_EQ(readInto(at.fd(), "small", buffer), 0);
    EXPECT_EQ(buffer.text(), "7 8\n") << "nothing of the longer file before it";
    ASSERT_EQ(readInto(at.fd(), "page", buffer), 0);
    EXPECT_EQ(buffer.text(), std::string(4096, 'p'));
    ASSERT_EQ(readInto(at.fd(), "empty", buffer), 0);
    EXPECT_EQ(buffer.text(), "");
    // Fills the buffer again, as the empty file has just cleared it. Otherwise the check after the
    // missing file could not tell a cleared buffer from an untouched one.
    ASSERT_EQ(readInto(at.fd(), "small", buffer), 0);
    // The error number is the return value, and the text of the earlier read must not remain to be
    // taken for this file's.
    EXPECT_EQ(readInto(at.fd(), "missing", buffer), ENOENT);
    EXPECT_EQ(buffer.text(), "");
}

// ---- The backend over a hand-made /proc ----

class HandMadeHost : public ::testing::Test {
protected:
    // The host-wide files are in place before the backend is created over the directory. Tests add
    // their processes later, since the process list is read anew for a collection.
    void SetUp() override {
        write("proc/stat", "cpu  1 0 1 1 0 0 0 0 0 0\ncpu0 1 0 1 1 0 0 0 0 0 0\nbtime 1700000000\n");
        write("proc/meminfo", "MemTotal: 8000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
        perf_ = hostPerformanceData(root_.path());
        ASSERT_EQ(perf_->openQuery(query_), ERROR_SUCCESS);
    }

    void write(const std::string& name, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(root_.file(name)).parent_path());
        Testing::writeFile(root_.file(name), content);
    }

    // Writes the three files the process counters read. The pid doubles as data: resident pages
    // equal the pid and rchar is ten times the pid, so process 35 reads as 350. The start time is
    // 500 for every process, which leaves the pid as what tells two of the same name apart. The
    // resident count may exceed the size of 10 pages, which does not matter here.
    void process(int pid, const std::string& name, int utime = 0) {
        const std::string dir = "proc/" + std::to_string(pid) + "/";
        write(dir + "stat", std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 0 0 0 0 0 " +
                                std::to_string(utime) + " 0 0 0 20 0 1 0 500 0 0 0\n");
        write(dir + "statm", "10 " + std::to_string(pid) + " 0 0 0 0 0\n");
        write(dir + "io", "rchar: " + std::to_string(pid * 10) + "\nwchar: 0\nsyscr: 0\nsyscw: 0\n");
    }

    void end(int pid) { std::filesystem::remove_all(root_.file("proc/" + std::to_string(pid))); }

    // Adding succeeds even when no such process exists; its absence only shows in the status of
    // the collected value.
    CounterHandle add(const std::wstring& instance, const std::wstring& counter) {
        CounterHandle handle = 0;
        EXPECT_EQ(perf_->addEnglishCounter(query_, L"\\Process(" + instance + L")\\" + counter, handle),
                  ERROR_SUCCESS);
        return handle;
    }

    // Expects the call itself to succeed, so the handle must be live. Whether there is data is a
    // separate matter, told by CStatus in the returned value.
    RawCounter sample(CounterHandle counter) {
        std::uint32_t type = 0;
        RawCounter value;
        EXPECT_EQ(perf_->getRawCounterValue(counter, type, value), ERROR_SUCCESS);
        return value;
    }

    // The status of every call that takes the counter's handle, when they agree.
    Status status(CounterHandle counter) {
        std::uint32_t type = 0;
        RawCounter value;
        const Status raw = perf_->getRawCounterValue(counter, type, value);
        double formatted = 0;
        // Uses two made-up valid samples, so the outcome depends on the handle and not on what was
        // collected before.
        const Status calculated = perf_->calculateCounterFromRawValue(counter, RawCounter{0, 0, 2, 0, 1},
                                                                      RawCounter{0, 0, 1, 0, 1}, formatted);
        std::int64_t timeBase = 0;
        const Status based = perf_->getCounterTimeBase(counter, timeBase);
        CounterInfo info;
        const Status described = perf_->getCounterInfo(counter, info);
        EXPECT_EQ(calculated, raw);
        EXPECT_EQ(based, raw);
        EXPECT_EQ(described, raw);
        return raw;
    }

    // Declared before perf_ and therefore destroyed after it, so the directory object outlives the
    // fixture's hold on the backend.
    Testing::TempDir root_;
    std::shared_ptr<PerformanceData> perf_;
    QueryHandle query_ = 0;
};

// Handles have to stay tied to their own counter while the places behind them are freed and taken
// again. 180 counters are added, 140 removed in a mixed order and 12 added anew, and at each stage
// the live handles must work and the dead ones must fail.
TEST_F(HandMadeHost, RemovedCountersLeaveTheOthersCollectingAndTheirHandlesDead) {
    const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    struct Added {
        int pid;
        CounterHandle id, workingSet, ioRead;
    };
    std::vector<Added> added;
    for (int pid = 100; pid < 160; ++pid) {
        process(pid, "p" + std::to_string(pid));
    }
    for (int pid = 100; pid < 160; ++pid) {
        const std::wstring name = L"p" + std::to_wstring(pid);
        added.push_back(
            {pid, add(name, L"ID Process"), add(name, L"Working Set"), add(name, L"IO Read Bytes/sec")});
    }
    // Collects once with all counters in place, so the removals below act on a query that has
    // already found its processes.
    ASSERT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);

    // Two counters of every process and every counter of each third process
    // go, in a mixed order that leaves gaps everywhere.
    std::vector<CounterHandle> removed;
    for (const auto& a : added) {
        for (const CounterHandle handle : {a.workingSet, a.ioRead}) {
            removed.push_back(handle);
        }
        // Twenty of the sixty pids divide by three. Those processes lose all three counters, and
        // the other forty keep only their ID Process counter.
        if (a.pid % 3 == 0) {
            removed.push_back(a.id);
        }
    }
    // The fixed seed repeats the same order on every run with the same library, so a failure can
    // be reproduced.
    std::shuffle(removed.begin(), removed.end(), std::mt19937(7));
    for (const CounterHandle handle : removed) {
        ASSERT_EQ(perf_->removeCounter(handle), ERROR_SUCCESS);
        // A second removal must be refused and must not take out a counter that now sits in the
        // same place.
        EXPECT_EQ(perf_->removeCounter(handle), PDH_INVALID_HANDLE);
        EXPECT_EQ(status(handle), PDH_INVALID_HANDLE);
    }
    // New counters take the freed places; the old handles stay dead.
    const std::set<CounterHandle> dead(removed.begin(), removed.end());
    std::vector<std::pair<int, CounterHandle>> fresh;
    for (int pid = 100; pid < 160; pid += 5) {
        const auto handle = add(L"p" + std::to_wstring(pid), L"Working Set");
        // A handle value is not given out again, or an old copy of it would silently read a
        // different counter.
        EXPECT_EQ(dead.count(handle), 0u);
        fresh.emplace_back(pid, handle);
    }
    // Checked again after the additions, because only now could a dead handle lead to a new
    // counter in its former place.
    for (const CounterHandle handle : removed) {
        EXPECT_EQ(status(handle), PDH_INVALID_HANDLE);
    }

    ASSERT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    for (const auto& a : added) {
        if (a.pid % 3 != 0) {
            EXPECT_EQ(sample(a.id).CStatus, PDH_CSTATUS_VALID_DATA) << a.pid;
            EXPECT_EQ(sample(a.id).FirstValue, a.pid);
        }
    }
    for (const auto& [pid, handle] : fresh) {
        EXPECT_EQ(status(handle), ERROR_SUCCESS);
        EXPECT_EQ(sample(handle).CStatus, PDH_CSTATUS_VALID_DATA) << pid;
        // Working Set is in bytes and process() wrote the pid as the resident page count, so pid
        // 100 gives 409600 with pages of 4096.
        EXPECT_EQ(sample(handle).FirstValue, pid * page) << pid;
    }
    EXPECT_EQ(perf_->closeQuery(query_), ERROR_SUCCESS);
    EXPECT_EQ(status(fresh.front().second), PDH_INVALID_HANDLE);
    // Pid 100 does not divide by three, so this counter was never removed. Its handle is dead only
    // because closing the query ended every counter in it.
    EXPECT_EQ(status(added.front().id), PDH_INVALID_HANDLE);
}

// An instance name such as "app#1" stands for a place among the processes of that name, not for a
// fixed process. Each collection must therefore match names to pids afresh, and keep the files of
// a former process from supplying data for the new one.
TEST_F(HandMadeHost, CountersFollowTheProcessListFromCollectionToCollection) {
    process(10, "app", 40);
    process(20, "app", 50);
    process(30, "db", 60);
    const auto app = add(L"app", L"ID Process");
    const auto app1 = add(L"app#1", L"ID Process");
    const auto app2 = add(L"app#2", L"ID Process");
    const auto db = add(L"db", L"ID Process");
    const auto dbUser = add(L"db", L"% User Time");
    const auto dbRead = add(L"db", L"IO Read Bytes/sec");
    ASSERT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(app).FirstValue, 10);
    EXPECT_EQ(sample(app1).FirstValue, 20);
    // Only two processes are called app, so the third name has no instance. The counter stays in
    // the query and simply reports that.
    EXPECT_EQ(sample(app2).CStatus, PDH_CSTATUS_NO_INSTANCE);
    EXPECT_EQ(sample(db).FirstValue, 30);

    // The first app ends and another starts: the names move up.
    end(10);
    process(40, "app", 1);
    ASSERT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    // With pid 10 gone, 20 is the first app and the new 40 the second, so both handles now read
    // other processes than before.
    EXPECT_EQ(sample(app).FirstValue, 20);
    EXPECT_EQ(sample(app1).FirstValue, 40);
    EXPECT_EQ(sample(app2).CStatus, PDH_CSTATUS_NO_INSTANCE);
    EXPECT_EQ(sample(db).FirstValue, 30);

    // db is replaced by a process of the same name in the same place of the
    // list: the same names in the same order, yet other processes.
    end(30);
    process(35, "db", 5);
    ASSERT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(db).FirstValue, 35);
    // 350 is ten times pid 35, so the io figures come from the new process; a file still held for
    // pid 30 would give 300.
    EXPECT_EQ(sample(dbRead).FirstValue, 350);
    // User time went from 60 ticks to 5, which in a single process would mean a counter going
    // down. The pid has changed, so the value must count as valid.
    EXPECT_EQ(sample(dbUser).CStatus, PDH_CSTATUS_VALID_DATA)
        << "fewer ticks of another process are no reset";
    EXPECT_EQ(sample(app1).FirstValue, 40);

    // A counter added to an unchanged list finds its process too.
    const auto app1Read = add(L"APP#1", L"IO Read Bytes/sec");
    ASSERT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(app1Read).FirstValue, 400);
    // Removing the first counter must not upset which process the remaining ones belong to, even
    // though the process list has not changed.
    ASSERT_EQ(perf_->removeCounter(app), ERROR_SUCCESS);
    ASSERT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS);
    EXPECT_EQ(sample(app1).FirstValue, 40);
    EXPECT_EQ(sample(app1Read).FirstValue, 400);
    EXPECT_EQ(sample(db).FirstValue, 35);
}

}  // namespace
