/*
 * Exercises ProcessDataReduction, which folds the processes within the enabled CPU and RSS limits
 * into one <Reduced> record. That record stands where the first folded process stood and carries
 * the fixed PID text -3. A table runs the combinations of the two limits, and the other tests
 * cover the replacement texts, records without some metrics and the state left behind by a failure
 * midway.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Records.hpp"
#include "processdata/ProcessDataReduction.hpp"

using namespace Testing;
using Common::Metrics::Reduction::ProcessDataReduction;

namespace {

// User and System in milliseconds, RSS in bytes.
MetricRecord proc(const char* pid, double userMs, double systemMs, std::uint64_t rss) {
    // Command repeats the PID, so the expected lists show which processes survived. The order of
    // metrics and properties matters to later tests, which reach them by position.
    return record({{"RSS", rss}, {"User", userMs}, {"System", systemMs}, {"Count", std::uint64_t{1}}},
                  {{"Start_Time", "2024-05-01 10:00:00 UTC"},
                   {"Command", pid},
                   {"Login", "u"},
                   {"PID", pid},
                   {"PPID", "1"},
                   {"new_data", "false"}});
}

// The RSS limit is given in MB and the records hold bytes, so the limit 2.0 corresponds to 2097152
// bytes.
constexpr std::uint64_t mb = 1048576;

TEST(ProcessDataReduction, FoldsSmallProcessesIntoTheFirst) {
    struct Case {
        const char* label;
        bool byCpu;
        bool byRss;
        std::vector<MetricRecord> input;
        std::vector<std::string> commands;
        std::vector<std::string> pids;
        std::vector<std::uint64_t> counts;
    };
    // CPU time is user plus system: 500 + 400 ms is 0.9 s and below the limit of 1 s, while 3000
    // ms is above it. An RSS equal to the limit still counts as small, since the 2 MB process is
    // folded in both RSS cases. With both limits on, a process must be small in both: process 10
    // has no CPU time but stays because of its 3 MB. A fold needs at least two small processes.
    const std::vector<Case> cases = {
        {"one small process stays unchanged",
         true,
         false,
         {proc("10", 5000, 0, mb), proc("11", 500, 500, mb)},
         {"10", "11"},
         {"10", "11"},
         {1, 1}},
        {"two small processes become <Reduced> at the first one's position",
         true,
         false,
         {proc("10", 5000, 0, mb), proc("11", 500, 400, mb), proc("12", 3000, 0, mb), proc("13", 0, 0, mb)},
         {"10", "<Reduced>", "12"},
         {"10", "-3", "12"},
         {1, 2, 1}},
        {"by CPU and RSS both limits apply",
         true,
         true,
         {proc("10", 0, 0, 3 * mb), proc("11", 0, 0, mb), proc("12", 0, 0, 2 * mb)},
         {"10", "<Reduced>"},
         {"10", "-3"},
         {1, 2}},
        {"by RSS only",
         false,
         true,
         {proc("10", 9000, 0, mb), proc("11", 0, 0, 5 * mb), proc("12", 9000, 0, 2 * mb)},
         {"<Reduced>", "11"},
         {"-3", "11"},
         {2, 1}},
        {"neither: nothing happens",
         false,
         false,
         {proc("10", 0, 0, 0), proc("11", 0, 0, 0)},
         {"10", "11"},
         {"10", "11"},
         {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The limits are the same in each case, and a disabled one is ignored: by RSS only, 9 s of
        // CPU time do not keep processes 10 and 12.
        ProcessDataReduction reduction(c.byCpu, c.byRss, 1.0, 2.0);
        auto records = c.input;
        reduction.reduce(records);
        EXPECT_EQ(values(records, "Command"), c.commands);
        EXPECT_EQ(values(records, "PID"), c.pids);
        // Counts are summed when records are folded, so their total stays the number of input
        // processes, such as 1 + 2 + 1 = 4 in the second case.
        std::vector<std::uint64_t> counts;
        for (const auto& r : records) {
            counts.push_back(std::get<std::uint64_t>(metric(r, "Count")));
        }
        EXPECT_EQ(counts, c.counts);
    }
}

TEST(ProcessDataReduction, ReducedRecordTakesTheReplacementTexts) {
    ProcessDataReduction reduction(true, false, 1.0, 0);
    std::vector<MetricRecord> records{proc("11", 0, 0, mb), proc("12", 0, 0, mb)};
    // Index 0 is Start_Time and index 4 is PPID in proc(). They are made to differ because equal
    // values are kept, as the unchanged Login shows.
    records[1].properties[0].value = "2024-05-01 10:00:01 UTC";
    records[1].properties[4].value = "2";
    reduction.reduce(records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(property(records[0], "Start_Time"), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(property(records[0], "PPID"), "<Multi>");
    EXPECT_EQ(property(records[0], "Login"), "u");
}

TEST(ProcessDataReduction, CompletedRecordMayLackMetricsOthersMayNot) {
    // Has neither RSS nor System, yet must be folded with both limits on instead of raising the
    // missing metric error.
    auto completed = record({{"User", 100.0}, {"Count", std::uint64_t{1}}},
                            {{"Command", "<Completed>"}, {"PID", "-2"}, {"new_data", "false"}});
    ProcessDataReduction reduction(true, true, 1.0, 2.0);
    std::vector<MetricRecord> records{proc("10", 0, 0, mb), completed};
    reduction.reduce(records);
    EXPECT_EQ(values(records, "Command"), std::vector<std::string>{"<Reduced>"});

    // The failing record is the third; the first two are already folded.
    auto broken = proc("13", 0, 0, mb);
    // RSS is the first metric in proc(), so this removes the one that the error text names.
    broken.metrics.erase(broken.metrics.begin());
    records = {proc("10", 0, 0, mb), proc("11", 0, 0, mb), broken, proc("14", 0, 0, mb)};
    try {
        reduction.reduce(records);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unexpected message encountered while reducing data.  Missing metric RSS");
    }
    // The failure does not undo the work done: 10 and 11 are already one record and the gap is
    // closed, while the failing record and the one after it are still there, so no process is
    // lost.
    EXPECT_EQ(values(records, "PID"), (std::vector<std::string>{"-3", "13", "14"}));
    EXPECT_EQ(records[1], broken);
}

}  // namespace
