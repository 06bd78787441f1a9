// The memory group over fixture snapshots of a host, scripted memory status
// and counters for the formulas and failure paths, and the real host for sanity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "../../pdh/PdhTestSupport.hpp"
#include "HostTreeSupport.hpp"
#include "LogCapture.hpp"
#include "groups/system/MemoryGroup.hpp"

using Common::Metrics::MetricRecord;
using System::Groups::MemoryGroup;
using Testing::doubles;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Testing::HostTree;
using ::testing::IsEmpty;
using Testing::LogCapture;
using Testing::metricNames;
using Testing::properties;
namespace Perf = Platform::Perf;

namespace {

// A double on purpose: 4'000'000 * 1024 is 4,096,000,000, which would overflow a 32-bit int.
constexpr double KiB = 1024;
// Unsigned 64-bit, as the commit and memory sizes are; 24 GiB does not fit in 32 bits.
constexpr std::uint64_t GiB = 1024ULL * 1024 * 1024;
using Values = std::map<std::string, double>;
using Props = std::vector<std::pair<std::string, std::string>>;

MemoryGroup makeGroup() {
    return MemoryGroup(60'000'000, "Memory", "metrics", false, {3, 5});
}

// Redirects the memory status to the fixture tree, since the group would otherwise read the real
// host. The lambda keeps its own copy of the path, not a reference to the HostTree, and reads the
// files at each call, so a later load() or take() shows up in the next collection.
std::function<std::optional<Platform::MemoryStatus>(int&)> statusOf(const HostTree& host) {
    return [root = host.root.path()](int& error) { return Platform::memoryStatus(error, root); };
}

// Runs three collections: the first has no paging figures, the second gains them from a newer
// vmstat, and the third loses the figures that depend on meminfo.
TEST(MemoryGroup, FixtureSnapshotsGiveBytesWithPagingFromTheSecondCollection) {
    LogCapture log;
    HostTree host("perf-a");
    MemoryGroup group = makeGroup();
    // Has to be set before the first collect(), which already reports swap.
    group.readMemoryStatus = statusOf(host);
    // vmstat counts pages while the metrics are in bytes, so the expected values use the page size
    // of the machine running the test.
    const double page = Platform::pageSize();

    group.collect();
    ASSERT_EQ(group.records().size(), 1u);
    const MetricRecord& first = group.records()[0];
    EXPECT_EQ(first.name, "Memory");
    EXPECT_EQ(first.interval, 0);
    EXPECT_EQ(properties(first), (Props{{"new_data", "true"}}));
    // Pages_In and Pages_Out are differences between two collections, so the first one has none
    // and omits them instead of giving zero.
    EXPECT_THAT(metricNames(first), ElementsAre("Real_Free", "Cache", "Real_Used", "Swap_Free", "Swap_Used"));
    // perf-a: 8,000,000 kB installed, 4,000,000 available; 2,000,000 kB of swap, 1,500,000 free.
    EXPECT_EQ(doubles(first), (Values{{"Real_Free", 4'000'000 * KiB},
                                      {"Cache", (100'000 + 2'000'000 + 300'000) * KiB},
                                      {"Real_Used", 4'000'000 * KiB},
                                      {"Swap_Free", 1'500'000 * KiB},
                                      {"Swap_Used", 500'000 * KiB}}));

    // Fifty pages swapped in and sixty out since.
    host.take("perf-b", "proc/vmstat");
    group.collect();
    ASSERT_EQ(group.records().size(), 1u);
    const MetricRecord& second = group.records()[0];
    EXPECT_GT(second.interval, 0);
    EXPECT_THAT(metricNames(second), ElementsAre("Real_Free", "Cache", "Pages_In", "Pages_Out", "Real_Used",
                                                 "Swap_Free", "Swap_Used"));
    // With pages of 4096 bytes, 50 pages are 204,800 bytes.
    EXPECT_EQ(doubles(second).at("Pages_In"), 50 * page);
    EXPECT_EQ(doubles(second).at("Pages_Out"), 60 * page);

    // perf-b's meminfo is garbled: what comes from it is left out, not zero.
    host.load("perf-b");
    group.collect();
    ASSERT_EQ(group.records().size(), 1u);
    // These zeros are measured: this vmstat is the one already taken from perf-b, so no pages
    // moved in between. The memory and swap figures, which have no source now, are absent
    // altogether.
    EXPECT_EQ(doubles(group.records()[0]), (Values{{"Pages_In", 0}, {"Pages_Out", 0}}));
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Warning: Memory counter Available Bytes has no value in this collection"));
    // The text of the error number that the reader left in its error argument.
    EXPECT_THAT(text, HasSubstr("Error: GlobalMemoryStatusEx() failed: Invalid argument\n"));
    EXPECT_THAT(text,
                HasSubstr("Debug: Skipping 'Paging File' PDH collection and using GlobalMemoryStatusEx() "
                          "fallback.\n"));
}

// Page file size is the commit limit minus physical memory, and its free part is available commit
// minus available physical memory, held between zero and that size. Used is the rest.
TEST(MemoryGroup, PageFileFiguresComeFromTheCommitLimitAboveInstalledMemory) {
    struct Case {
        std::uint64_t commitLimit, totalPhysical, availableCommit, availablePhysical;
        double swapFree, swapUsed;
    };
    // In GiB, the first row gives 24 - 16 = 8 in size, 10 - 6 = 4 free and 4 used. Rows two and
    // three have no page file, as the limit is equal to or below physical memory, so the 4 that
    // seem free count as zero. In row four 5 - 6 is negative and becomes 0 free, 8 used. In row
    // five 20 - 6 = 14 is cut to the size of 8. The fields are unsigned, so an unguarded
    // subtraction would wrap to a huge number.
    const Case cases[]{
        {24 * GiB, 16 * GiB, 10 * GiB, 6 * GiB, 4.0 * GiB, 4.0 * GiB},
        {16 * GiB, 16 * GiB, 10 * GiB, 6 * GiB, 0, 0},
        {12 * GiB, 16 * GiB, 10 * GiB, 6 * GiB, 0, 0},
        {24 * GiB, 16 * GiB, 5 * GiB, 6 * GiB, 0, 8.0 * GiB},
        {24 * GiB, 16 * GiB, 20 * GiB, 6 * GiB, 8.0 * GiB, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commitLimit / GiB);
        LogCapture log;
        HostTree host("perf-a");
        MemoryGroup group = makeGroup();
        group.readMemoryStatus = [&c](int&) {
            // MemoryStatus takes its fields in another order than Case, and all are 64-bit
            // integers, so a mix-up here would still compile.
            return Platform::MemoryStatus{c.totalPhysical, c.availablePhysical, c.commitLimit,
                                          c.availableCommit};
        };
        group.collect();
        ASSERT_EQ(group.records().size(), 1u);
        const auto values = doubles(group.records()[0]);
        EXPECT_EQ(values.at("Swap_Free"), c.swapFree);
        EXPECT_EQ(values.at("Swap_Used"), c.swapUsed);
        // Real_Used combines two sources: installed memory from the scripted status and available
        // memory from the fixture's counter. The scripted 6 GiB available plays no part, or the
        // result would be 10 GiB.
        EXPECT_EQ(values.at("Real_Used"), 16.0 * GiB - 4'000'000 * KiB) << "installed minus available";
    }
}

// Takes away the counters, the memory status or both, and expects just the metrics whose source is
// left. Real_Used needs both sources, so it is missing from every row.
TEST(MemoryGroup, FailuresLeaveOutWhatTheyCannotMeasure) {
    // Total physical, available physical, commit limit and available commit, in that order.
    const Platform::MemoryStatus status{16 * GiB, 6 * GiB, 24 * GiB, 10 * GiB};
    struct Case {
        const char* name;
        bool counters;  // the Memory object exists
        bool memoryStatus;
        std::vector<std::string> metrics;
        std::vector<std::string> logged;
    };
    // The second row has no paging metrics even though the counters exist, because each case
    // collects only once.
    const Case cases[]{
        {"no counters",
         false,
         true,
         {"Swap_Free", "Swap_Used"},
         {"Error: Initialization failed. No counters were configured for collection\n",
          "Error: Collection instance is not initialized. Counter group: Memory\n",
          "Error: Failed to collect the 'Memory' counter group\n"}},
        {"no memory status",
         true,
         false,
         {"Real_Free", "Cache"},
         {"Error: GlobalMemoryStatusEx() failed: No such file or directory\n"}},
        {"neither", false, false, {}, {"Error: Failed to collect the 'Memory' counter group\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Testing::FakeHost host;
        if (c.counters) {
            host->addObject(L"Memory", false,
                            {{L"Available Bytes", Perf::PERF_COUNTER_LARGE_RAWCOUNT},
                             {L"Cache Bytes", Perf::PERF_COUNTER_LARGE_RAWCOUNT},
                             {L"Pages Input/sec", Perf::PERF_COUNTER_COUNTER},
                             {L"Pages Output/sec", Perf::PERF_COUNTER_COUNTER}});
            host->setSample(L"Memory", L"", L"Available Bytes", 5 * GiB, 0);
            host->setSample(L"Memory", L"", L"Cache Bytes", GiB, 0);
            host->setSample(L"Memory", L"", L"Pages Input/sec", 10, 100);
            host->setSample(L"Memory", L"", L"Pages Output/sec", 10, 100);
        }
        MemoryGroup group = makeGroup();
        group.readMemoryStatus = [&](int& error) -> std::optional<Platform::MemoryStatus> {
            // Set on every call but meaningful only with an empty result, where ENOENT yields the
            // "No such file or directory" expected in the log.
            error = ENOENT;
            return c.memoryStatus ? std::optional(status) : std::nullopt;
        };
        group.collect();
        if (c.metrics.empty()) {
            // With nothing to report there is no record at all, not one without metrics.
            EXPECT_THAT(group.records(), IsEmpty());
        } else {
            ASSERT_EQ(group.records().size(), 1u);
            EXPECT_EQ(metricNames(group.records()[0]), c.metrics);
        }
        const std::string text = log.text();
        for (const auto& line : c.logged) {
            EXPECT_THAT(text, HasSubstr(line));
        }
    }
}

// Pages in fall from 100 to 90 while pages out rise from 100 to 130. Both are dropped although
// only one went backwards, and the other figures are still published.
TEST(MemoryGroup, PagingCountersGoingBackwardsAreLeftOut) {
    LogCapture log;
    Testing::FakeHost host;
    host->addObject(L"Memory", false,
                    {{L"Available Bytes", Perf::PERF_COUNTER_LARGE_RAWCOUNT},
                     {L"Cache Bytes", Perf::PERF_COUNTER_LARGE_RAWCOUNT},
                     {L"Pages Input/sec", Perf::PERF_COUNTER_COUNTER},
                     {L"Pages Output/sec", Perf::PERF_COUNTER_COUNTER}});
    host->setSample(L"Memory", L"", L"Available Bytes", 5 * GiB, 0);
    host->setSample(L"Memory", L"", L"Cache Bytes", GiB, 0);
    host->setSample(L"Memory", L"", L"Pages Input/sec", 100, 100);
    host->setSample(L"Memory", L"", L"Pages Output/sec", 100, 100);
    MemoryGroup group = makeGroup();
    group.readMemoryStatus = [](int&) {
        // The commit limit equals installed memory, so both swap figures are zero; used memory is
        // 16 - 5 = 11 GiB.
        return Platform::MemoryStatus{16 * GiB, 5 * GiB, 16 * GiB, 5 * GiB};
    };
    group.collect();
    // The second number moves on from 100 to 200, so time advances normally and only the count
    // runs backwards.
    host->setSample(L"Memory", L"", L"Pages Input/sec", 90, 200);
    host->setSample(L"Memory", L"", L"Pages Output/sec", 130, 200);
    group.collect();
    ASSERT_EQ(group.records().size(), 1u);
    EXPECT_EQ(doubles(group.records()[0]), (Values{{"Real_Free", 5.0 * GiB},
                                                   {"Cache", 1.0 * GiB},
                                                   {"Real_Used", 11.0 * GiB},
                                                   {"Swap_Free", 0},
                                                   {"Swap_Used", 0}}));
    EXPECT_THAT(log.text(),
                HasSubstr("Error: Memory paging counters went backwards (pages in -10, pages out 30)"));
}

// Leaves readMemoryStatus as the group set it up, so its own reader is exercised along with the
// real counters.
TEST(MemoryGroup, TheRealHostHasLessFreeMemoryThanItHasInstalled) {
    LogCapture log;
    MemoryGroup group = makeGroup();
    group.collect();
    // The second collection is needed for the paging metrics, which complete the seven checked
    // below.
    group.collect();
    ASSERT_EQ(group.records().size(), 1u);
    const auto values = doubles(group.records()[0]);
    ASSERT_EQ(values.size(), 7u);
    // The cast comes before the multiplication, so the product is computed in floating point and
    // cannot overflow an integer.
    const double installed = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * Platform::pageSize();
    EXPECT_GT(values.at("Real_Free"), 0);
    EXPECT_LT(values.at("Real_Free"), installed);
    EXPECT_LT(values.at("Cache"), installed);
    // Used memory is installed minus free, so the two add up to the installed size again. The 1%
    // leaves room for a slightly different installed figure here; on 16 GiB that is about 0.16
    // GiB.
    EXPECT_NEAR(values.at("Real_Free") + values.at("Real_Used"), installed, installed * 0.01);
    for (const auto& [name, value] : values) {
        EXPECT_GE(value, 0) << name;
    }
    // Little time passes between the two collections, so the difference is small, whereas a
    // running total published by mistake could exceed the installed memory.
    EXPECT_LT(values.at("Pages_In"), installed) << "paged in over a moment";
}

}  // namespace
