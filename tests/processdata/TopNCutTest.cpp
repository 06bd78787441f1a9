/*
 * Checks that TopNCut cuts a list in place to its N heaviest records and either folds the rest
 * into one last record or drops it. A table covers order, ties and the limits of N, a second test
 * looks at the properties of the folded record, and a third makes the fold fail.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Records.hpp"
#include "processdata/TopNCut.hpp"

using namespace Testing;
using Common::Metrics::Reduction::TopNCut;

namespace {

// Values that the folded record takes for these properties; a PID of "-1" is how the tests below
// recognize it.
const Common::Metrics::Reduction::ReplacementPairs pairs{{"PID", "-1"}, {"PPID", "<Multi>"}};

// PIDs count from 1 in list order, so an expected PID is also the position in the input: for {1,
// 3, 2} the heaviest is "2".
std::vector<MetricRecord> weighted(std::initializer_list<double> weights) {
    std::vector<MetricRecord> records;
    int pid = 1;
    for (double w : weights) {
        const std::string id = std::to_string(pid++);
        records.push_back(process(id.c_str(), "0", ("cmd" + id).c_str(), "u", w));
    }
    return records;
}

TEST(TopNCut, KeepsTheHeaviestAndFoldsTheRest) {
    struct Case {
        const char* label;
        std::uint64_t n;
        bool foldRest;
        std::vector<MetricRecord> input;
        std::vector<std::string> pids;
        std::vector<double> users;
    };
    // In the second case 80, 70, 60, 40 and 5 stay, at PIDs 2, 6, 4, 7 and 1, and the rest folds
    // to 1 + 2 + 3 = 6. With equal weights, 5 and the first 2 stay, and 2 + 2 + 1 = 5 is folded.
    // Sorting shows only when something is cut: with N at or above the count the input order
    // stays.
    const std::vector<Case> cases = {
        {"N = 5 over 3 keeps the input order", 5, true, weighted({1, 3, 2}), {"1", "2", "3"}, {1, 3, 2}},
        {"N = 5 over 8 adds <Other> with the 3 smallest",
         5,
         true,
         weighted({5, 80, 1, 60, 2, 70, 40, 3}),
         {"2", "6", "4", "7", "1", "-1"},
         {80, 70, 60, 40, 5, 6}},
        {"equal weights keep their input order",
         2,
         true,
         weighted({2, 5, 2, 2, 1}),
         {"2", "1", "-1"},
         {5, 2, 5}},
        {"N equal to the count changes nothing", 3, true, weighted({1, 3, 2}), {"1", "2", "3"}, {1, 3, 2}},
        {"without folding the rest is dropped", 1, false, weighted({1, 3, 2}), {"2"}, {3}},
        {"N = 0 folds everything", 0, true, weighted({1, 3}), {"-1"}, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TopNCut cut(c.n, c.foldRest, {"Command"}, pairs);
        auto records = c.input;
        cut.apply(records);
        EXPECT_EQ(values(records, "PID"), c.pids);
        std::vector<double> users;
        for (const auto& r : records) {
            users.push_back(std::get<double>(metric(r, "User")));
        }
        EXPECT_EQ(users, c.users);
    }
}

TEST(TopNCut, OtherRecordProperties) {
    // "Command" is the key that receives "<Other>", while `pairs` sets the two other replaced
    // properties.
    TopNCut cut(1, true, {"Command"}, pairs);
    std::vector<MetricRecord> records{process("1", "0", "a", "u", 9), process("2", "0", "b", "u", 3, "false"),
                                      process("3", "7", "c", "v", 1, "true")};
    cut.apply(records);
    ASSERT_EQ(records.size(), 2u);
    // Made of PIDs 2 and 3. Its weight is that of the heavier one, 3 and not 3 + 1, while "Count"
    // is added up to 2. One "true" among the two is enough for new_data.
    const auto& other = records[1];
    EXPECT_EQ(other.weight, 3) << "no weight is added";
    EXPECT_EQ(property(other, "Command"), "<Other>");
    EXPECT_EQ(property(other, "PID"), "-1");
    EXPECT_EQ(property(other, "PPID"), "<Multi>");
    EXPECT_EQ(property(other, "Login"), "u") << "neither a pair nor an other key";
    EXPECT_EQ(property(other, "new_data"), "true");
    EXPECT_EQ(std::get<std::uint64_t>(metric(other, "Count")), 2u);
}

TEST(TopNCut, FoldFailureLeavesTheListUnchanged) {
    TopNCut cut(1, true, {"Command"}, pairs);
    auto records = weighted({4, 3, 2, 1});
    // Turns "Count" of the lightest record into a string. With N = 1 that record belongs to the
    // folded part, where the others hold an integer.
    records[3].metrics[1].value = std::string("x");
    const auto before = records;
    try {
        cut.apply(records);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Metric type mismatch.");
    }
    EXPECT_EQ(records, before);
}

}  // namespace
