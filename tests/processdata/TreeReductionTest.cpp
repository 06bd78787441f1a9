/*
 * Checks that TreeReduction folds each process record into the root of its parent chain, working
 * in place. The table runs through a helper that returns the remaining records as columns; the
 * other tests look at the log and at failures. The "User" values within a table case are distinct
 * powers of two, so a sum tells exactly which records went into a root.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Records.hpp"
#include "processdata/TreeReduction.hpp"

using namespace Testing;
using Common::Metrics::Reduction::TreeReduction;

namespace {

// Parallel columns with one entry for each remaining record, in output order. Every input record
// has a "Count" of 1, so `counts` tells how many records a root holds.
struct Outcome {
    std::vector<std::string> pids;
    std::vector<double> users;
    std::vector<std::uint64_t> counts;
};

// The list is a copy, so the caller's input stays as it was. The reduction is a reference because
// a run changes it: callers can read its stop values afterwards.
Outcome reduce(TreeReduction& reduction, std::vector<MetricRecord> records) {
    reduction.reduce(records);
    Outcome outcome{values(records, "PID"), {}, {}};
    for (const auto& r : records) {
        outcome.users.push_back(std::get<double>(metric(r, "User")));
        outcome.counts.push_back(std::get<std::uint64_t>(metric(r, "Count")));
    }
    return outcome;
}

TEST(TreeReduction, FoldsChildrenIntoRoots) {
    struct Case {
        const char* label;
        // Parent values at which a chain ends: a record whose parent is listed here becomes a
        // root.
        std::vector<std::string> stopValues;
        std::vector<MetricRecord> input;
        std::vector<std::string> pids;
        std::vector<double> users;
        std::vector<std::uint64_t> counts;
    };
    // First case: 12 leads to 11, then 10, whose parent 1 has no record, so 10 is the root with 4
    // + 1 + 2 = 7. With stop value 20, record 21 keeps 22 and gets 2 + 4 = 6. A repeated PID is
    // dropped, not added. "10" comes before "9" as bytes, and "100" folds into "9" for 1 + 4 = 5.
    // In the loop case 0 is its own parent and stays alone, and 30 gets 1 + 2 + 4 + 8 = 15.
    const std::vector<Case> cases = {
        {"10/11/12 chain with a dead parent",
         {},
         {process("12", "11", "c", "u", 4), process("10", "1", "a", "u", 1),
          process("11", "10", "b", "u", 2)},
         {"10"},
         {7},
         {3}},
        {"a child of a stop value is its own root",
         {"20"},
         {process("20", "4", "explorer", "u", 1), process("21", "20", "app", "u", 2),
          process("22", "21", "x", "u", 4)},
         {"20", "21"},
         {1, 6},
         {1, 2}},
        {"repeated base value: the first record wins",
         {},
         {process("5", "1", "a", "u", 1), process("5", "1", "b", "u", 2)},
         {"5"},
         {1},
         {1}},
        {"roots in ascending byte order of base values",
         {},
         {process("9", "1", "a", "u", 1), process("10", "1", "b", "u", 2), process("100", "9", "c", "u", 4)},
         {"10", "9"},
         {2, 5},
         {1, 2}},
        // 30 -> 31 -> 32 -> 30 is a loop; 33 hangs from it. The loop is cut at its
        // smallest base value, so everything ends in "30", once.
        {"a loop in the parent chain",
         {},
         {process("31", "30", "a", "u", 1), process("32", "31", "b", "u", 2),
          process("30", "32", "c", "u", 4), process("33", "32", "d", "u", 8),
          process("0", "0", "idle", "u", 16)},
         {"0", "30"},
         {16, 15},
         {1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new object for each case, since a run adds the dead parents it finds to the stop
        // values.
        TreeReduction reduction("PID", "PPID", c.stopValues);
        const auto outcome = reduce(reduction, c.input);
        EXPECT_EQ(outcome.pids, c.pids);
        EXPECT_EQ(outcome.users, c.users);
        EXPECT_EQ(outcome.counts, c.counts);
    }
}

TEST(TreeReduction, LogsDeadParentsAndPhases) {
    DebugLog log;
    TreeReduction reduction("PID", "PPID");
    reduce(reduction, {process("10", "1", "a", "u", 1), process("11", "10", "b", "u", 2),
                       process("12", "11", "c", "u", 4)});
    // No stop value was given. The 1 is the parent of record 10, found to have no record of its
    // own.
    EXPECT_EQ(reduction.stopValues(), std::vector<std::string>{"1"});
    // Both 11 and 12 are logged with parent 10: the line names the root, not the direct parent,
    // which for 12 is 11.
    const auto text = log.text();
    for (const char* line :
         {"1 is not in the message list, adding to stop values", "Found root message with identifier 10",
          "Collapsing 11 into parent 10", "Collapsing 12 into parent 10",
          "TreeReduction - initial map building complete: ",
          "TreeReduction - removal of dead parents complete: ",
          "TreeReduction - map building for root nodes complete: ",
          "TreeReduction - child process collapse complete: "}) {
        // Looks for each text anywhere, so the order of the phases is not checked, nor what
        // follows the colon.
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST(TreeReduction, FailuresLeaveTheListUnchanged) {
    struct Case {
        std::string base;
        std::string parent;
        MetricRecord odd;
        const char* error;
    };
    // Indexes follow the property order of process(): 3 is "PPID" and 2 is "PID".
    auto noParent = process("12", "11", "c", "u", 4);
    noParent.properties.erase(noParent.properties.begin() + 3);
    auto noBase = process("12", "11", "c", "u", 4);
    noBase.properties.erase(noBase.properties.begin() + 2);
    auto wrongType = process("12", "11", "c", "u", 4);
    // "User" is a double in the other records, so folding 12 into root 10 meets two different
    // alternatives.
    wrongType.metrics[0].value = std::uint64_t{4};
    const Case cases[] = {
        {"", "PPID", process("12", "11", "c", "u", 4),
         "Base and parent properties must be specified for tree reductions"},
        {"PID", "", process("12", "11", "c", "u", 4),
         "Base and parent properties must be specified for tree reductions"},
        {"PID", "PPID", noBase,
         "Unexpected message encountered while reducing data.  Reduction base property field is missing."},
        {"PID", "PPID", noParent,
         "Unexpected message encountered while reducing data.  Reduction parent property field is missing."},
        {"PID", "PPID", wrongType, "Metric type mismatch."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Outside the try block, so an empty property name must be reported by reduce and not by
        // the constructor.
        TreeReduction reduction(c.base, c.parent);
        // The odd record comes after two good ones that could be folded, so the comparison at the
        // end would also show a list changed halfway.
        std::vector<MetricRecord> records{process("10", "1", "a", "u", 1), process("11", "10", "b", "u", 2),
                                          c.odd};
        const auto before = records;
        try {
            reduction.reduce(records);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_EQ(records, before);
    }
}

}  // namespace
