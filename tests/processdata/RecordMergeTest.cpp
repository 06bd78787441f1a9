/*
 * Checks RecordMerge::merge, which adds a source record to a target record. Metrics of the same
 * name are summed within their type, those found only in the source are appended, and the weights
 * are added. Differing properties take the text from the replacement pairs, with new_data
 * following a rule of its own. The last test shows that a merge which fails leaves the target as
 * it was, so the checks have to come before the first write.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "Records.hpp"
#include "processdata/RecordMerge.hpp"

using namespace Testing;
using Common::Metrics::Reduction::RecordMerge;
using Common::Metrics::Reduction::ReplacementPairs;

namespace {

// Login is not listed, and the property cases use this to show that such a key keeps the target's
// value even when the source differs.
const ReplacementPairs pairs{{"Command", "<Multi>"}, {"PID", "-1"}};

TEST(RecordMerge, SumsEachAlternativeAndAppendsNewMetrics) {
    auto target = record({{"D", 1.5},
                          {"U32", std::uint32_t{4000000000u}},
                          {"I32", std::int32_t{-3}},
                          {"U64", std::uint64_t{10}},
                          {"I64", std::int64_t{-10}}},
                         {{"new_data", "false"}}, 2);
    // The metrics are in another order than in the target, so they have to be matched by name and
    // not by position.
    auto source = record({{"I64", std::int64_t{4}},
                          {"D", 2.25},
                          {"U32", std::uint32_t{1}},
                          {"I32", std::int32_t{5}},
                          {"U64", std::uint64_t{7}},
                          {"Text", std::string("x")}},
                         {{"new_data", "false"}}, 3);
    // The names differ to show that the target keeps its own.
    source.name = "Other_Name";
    RecordMerge::merge(target, source, pairs);

    EXPECT_EQ(target.name, "Process_Data");
    EXPECT_EQ(target.weight, 5);
    EXPECT_EQ(metric(target, "D"), MetricValue(3.75));
    // The sum lies above the signed 32-bit maximum of 2147483647, so it is right only if the
    // addition stays unsigned. Comparing whole MetricValue objects checks the held type as well as
    // the number.
    EXPECT_EQ(metric(target, "U32"), MetricValue(std::uint32_t{4000000001u}));
    EXPECT_EQ(metric(target, "I32"), MetricValue(std::int32_t{2}));
    EXPECT_EQ(metric(target, "U64"), MetricValue(std::uint64_t{17}));
    EXPECT_EQ(metric(target, "I64"), MetricValue(std::int64_t{-6}));
    // Five summed metrics plus the appended Text. A string is accepted here because it is only
    // copied over; two strings of the same name are an error, as the last test shows.
    ASSERT_EQ(target.metrics.size(), 6u);
    EXPECT_EQ(target.metrics.back(), (Metric{"Text", std::string("x")}));
}

TEST(RecordMerge, PropertiesFollowNewDataAndReplacementPairs) {
    struct Case {
        const char* label;
        MetricRecord target;
        MetricRecord source;
        std::vector<std::pair<std::string, std::string>> expected;  // key, value
    };
    // new_data acts like a logical OR: it becomes "true" when either side has it, although the
    // pairs do not list it. A listed key that the source lacks counts as different, so PID becomes
    // -1. A target value of <Multi> marks an earlier merge of differing values and stays, where
    // the pair for PID would give -1.
    const Case cases[] = {
        {"equal values stay",
         record({}, {{"Command", "a"}, {"PID", "1"}, {"Login", "x"}, {"new_data", "false"}}),
         record({}, {{"PID", "1"}, {"Command", "a"}, {"Login", "y"}, {"new_data", "false"}}),
         {{"Command", "a"}, {"PID", "1"}, {"Login", "x"}, {"new_data", "false"}}},
        {"different values are replaced, keys outside the pairs are not",
         record({}, {{"Command", "a"}, {"PID", "1"}, {"Login", "x"}, {"new_data", "false"}}),
         record({}, {{"Command", "b"}, {"PID", "2"}, {"Login", "y"}, {"new_data", "true"}}),
         {{"Command", "<Multi>"}, {"PID", "-1"}, {"Login", "x"}, {"new_data", "true"}}},
        {"a key missing from the source is replaced",
         record({}, {{"Command", "a"}, {"PID", "1"}, {"new_data", "true"}}),
         record({}, {{"Command", "a"}, {"new_data", "false"}}),
         {{"Command", "a"}, {"PID", "-1"}, {"new_data", "true"}}},
        {"<Multi> is kept even where the pair says otherwise",
         record({}, {{"PID", "<Multi>"}, {"new_data", "false"}}),
         record({}, {{"PID", "2"}, {"new_data", "false"}}),
         {{"PID", "<Multi>"}, {"new_data", "false"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto target = c.target;
        RecordMerge::merge(target, c.source, pairs);
        // Stops the case here when the sizes differ, because the loop below reads both lists by
        // the same index. The comparison by index also requires that the target keeps its property
        // order.
        ASSERT_EQ(target.properties.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(target.properties[i].key, c.expected[i].first);
            EXPECT_EQ(target.properties[i].value, c.expected[i].second);
        }
    }
}

// Every failure is detected before anything changes: the third metric fails
// here, and the first two are not summed.
TEST(RecordMerge, FailuresLeaveTheTargetUntouched) {
    struct Case {
        const char* label;
        MetricValue targetThird;
        MetricValue sourceThird;
        // The key of the target's second property; "other" in the last case takes away the
        // required new_data.
        const char* targetNewData;
        const char* error;
    };
    // The first case has the value 1 on both sides and differs only in signedness, so no
    // conversion between metric types is expected.
    const Case cases[] = {
        {"type mismatch", std::uint64_t{1}, std::int64_t{1}, "new_data", "Metric type mismatch."},
        {"strings", std::string("a"), std::string("b"), "new_data", "Metrics should not be strings."},
        {"missing new_data", std::uint64_t{1}, std::uint64_t{1}, "other",
         "Required property new_data not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto target =
            record({{"A", 1.0}, {"B", std::uint64_t{2}}}, {{"PID", "1"}, {c.targetNewData, "false"}}, 1);
        target.metrics.push_back(Metric{"C", c.targetThird});
        auto source = record({{"A", 1.0}, {"B", std::uint64_t{2}}, {"New", 1.0}},
                             {{"PID", "2"}, {"new_data", "true"}}, 1);
        // Placed at index 2, C is third in both records, and New, which only the source has, comes
        // after it.
        source.metrics.insert(source.metrics.begin() + 2, Metric{"C", c.sourceThird});
        const auto before = target;
        try {
            // Each part of the target would change in a successful merge: the weight to 2, PID to
            // -1 and the metrics A and B to 2.0 and 4. A write made too early is therefore visible
            // below.
            RecordMerge::merge(target, source, pairs);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_EQ(target.weight, before.weight);
        EXPECT_EQ(target.properties, before.properties);
        // The size must still be 3, which shows that New was not appended before the failure was
        // found.
        ASSERT_EQ(target.metrics.size(), before.metrics.size());
        EXPECT_EQ(target.metrics[0], before.metrics[0]);
        EXPECT_EQ(target.metrics[1], before.metrics[1]);
    }
}

}  // namespace
