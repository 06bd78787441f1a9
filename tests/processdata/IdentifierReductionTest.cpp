#include <gtest/gtest.h>

#include <stdexcept>

#include "Records.hpp"
#include "processdata/IdentifierReduction.hpp"

using namespace Testing;
using Common::Metrics::Reduction::IdentifierReduction;

namespace {

const Common::Metrics::Reduction::ReplacementPairs pairs{{"Command", "<Multi>"}, {"PID", "-1"}};

TEST(IdentifierReduction, GroupsByKeyInAscendingKeyOrder) {
    struct Case {
        const char* label;
        std::vector<std::string> keys;
        std::vector<MetricRecord> input;
        std::vector<std::string> keyValues;  // of the result, per key "Login"
        std::vector<std::string> commands;
        std::vector<double> users;
    };
    const std::vector<Case> cases = {
        {"b, a, b by login, different commands",
         {"Login"},
         {process("1", "0", "x", "b", 1), process("2", "0", "y", "a", 2), process("3", "0", "z", "b", 4)},
         {"a", "b"},
         {"y", "<Multi>"},
         {2, 5}},
        {"same command stays",
         {"Login"},
         {process("1", "0", "x", "b", 1), process("3", "0", "x", "b", 4)},
         {"b"},
         {"x"},
         {5}},
        {"keys concatenated without separator: ab+c equals a+bc",
         {"Login", "Command"},
         {process("1", "0", "c", "ab", 1), process("2", "0", "bc", "a", 2), process("3", "0", "c", "b", 4)},
         {"ab", "b"},
         {"<Multi>", "c"},
         {3, 4}},
        {"empty list", {"Login"}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        IdentifierReduction reduction(c.keys, pairs);
        auto records = c.input;
        reduction.reduce(records);
        EXPECT_EQ(values(records, "Login"), c.keyValues);
        EXPECT_EQ(values(records, "Command"), c.commands);
        std::vector<double> users;
        for (const auto& r : records) {
            users.push_back(std::get<double>(metric(r, "User")));
        }
        EXPECT_EQ(users, c.users);
    }
}

TEST(IdentifierReduction, FailuresLeaveTheListUnchanged) {
    struct Case {
        std::vector<std::string> keys;
        const char* error;
    };
    const Case cases[] = {
        {{}, "Cannot reduce data.  Reduction properties are not specified."},
        {{"Login", "Service"},
         "Unexpected message encountered while reducing data.  Reduction field(s) are missing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        IdentifierReduction reduction(c.keys, pairs);
        std::vector<MetricRecord> records{process("1", "0", "x", "b", 1), process("2", "0", "y", "b", 2)};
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

TEST(IdentifierReduction, MergeFailureLeavesTheListUnchanged) {
    IdentifierReduction reduction({"Login"}, pairs);
    auto odd = process("3", "0", "z", "b", 4);
    odd.metrics[1].value = std::int64_t{1};
    std::vector<MetricRecord> records{process("1", "0", "x", "b", 1), process("2", "0", "y", "b", 2), odd};
    const auto before = records;
    EXPECT_THROW(reduction.reduce(records), std::runtime_error);
    EXPECT_EQ(records, before);
}

}  // namespace
