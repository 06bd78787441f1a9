/*
 * Checks how ModeReductions::forSettings turns a ReductionSettings value into a set of optional
 * reductions plus a record builder. A table runs one case per workload mode and compares which
 * workload reduction was built, its keys and replacement pairs, the top-N cut and the builder's id
 * properties. Two further tests cover the limits handed to the process reduction and the fallback
 * to mode None when a named workload uses an unsupported field. The expected pairs are a shared
 * base list plus the additions of the mode, and their order counts because they are compared as
 * sequences.
 */
#include <gtest/gtest.h>

#include "Records.hpp"
#include "processdata/ModeReductions.hpp"

using namespace Testing;
using namespace Common::Metrics::Reduction;
using Common::ProcessData::NamedWorkload;
using Common::ProcessData::SortType;
using Common::ProcessData::WorkloadMode;

namespace {

const ReplacementPairs common{{"PPID", "<Multi>"},
                              {"Full_Command", "<Multi>"},
                              {"PID", "-1"},
                              {"Start_Time", "1970-01-01 00:00:00 UTC"}};

// Appends behind the shared pairs, so a case lists only what its mode adds; the result has to
// match the order in which the reductions hold their pairs.
ReplacementPairs with(ReplacementPairs added) {
    ReplacementPairs pairs = common;
    pairs.insert(pairs.end(), added.begin(), added.end());
    return pairs;
}

TEST(ModeReductions, WiringByMode) {
    struct Case {
        WorkloadMode mode;
        const char* reduction;  // "none", "identifier", "tree", "named"
        std::vector<std::string> keys;
        // Expected on the top-N cut in each mode. The identifier and named reductions must hold
        // the same list, while the tree reduction must hold none.
        ReplacementPairs pairs;
        std::string otherKey;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {WorkloadMode::None, "none", {}, with({{"Login", "<Multi>"}}), "Command", {}},
        {WorkloadMode::User, "identifier", {"Login"}, with({{"Command", "<Multi>"}}), "Login", {"Login"}},
        {WorkloadMode::Command,
         "identifier",
         {"Command"},
         with({{"Login", "<Multi>"}}),
         "Command",
         {"Command"}},
        {WorkloadMode::Process_Group,
         "tree",
         {},
         with({{"Login", "<Multi>"}}),
         "Command",
         {"Command", "PID"}},
        {WorkloadMode::Advanced,
         "named",
         {},
         with({{"Command", "<Multi>"}, {"Login", "<Multi>"}, {"ID", "<Multi>"}}),
         "Command",
         {"Workload"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Common::ProcessData::workloadModeText(c.mode));
        ReductionSettings settings;
        // A sort type is needed for the cut to exist; without one topN stays empty, as the next
        // test shows.
        settings.sortType = SortType::Cpu;
        settings.maxResults = 7;
        settings.workloads = c.mode;
        // Filled in each case, though only Advanced uses it: the other modes show that a list
        // alone does not build the named reduction.
        settings.namedWorkloads = {{"W", NamedWorkload::Operation::OR, {{"User", "x"}}}};
        const auto wired = ModeReductions::forSettings(settings);
        EXPECT_EQ(wired.mode, c.mode);
        const std::string kind = wired.identifier ? "identifier"
                                 : wired.tree     ? "tree"
                                 : wired.named    ? "named"
                                                  : "none";
        EXPECT_EQ(kind, c.reduction);
        // workloadReduction() gives one access path to whichever of the three is built, and null
        // when the mode has none.
        EXPECT_EQ(wired.workloadReduction() != nullptr, kind != "none");
        if (wired.identifier) {
            EXPECT_EQ(wired.identifier->keyProperties(), c.keys);
            EXPECT_EQ(wired.identifier->replacementPairs(), c.pairs);
        }
        if (wired.tree) {
            EXPECT_TRUE(wired.tree->replacementPairs().empty());
        }
        if (wired.named) {
            EXPECT_TRUE(wired.named->cacheNames());
            EXPECT_EQ(wired.named->replacementPairs(), c.pairs);
        }
        ASSERT_TRUE(wired.topN.has_value());
        EXPECT_EQ(wired.topN->maxResults(), 7u);
        EXPECT_TRUE(wired.topN->foldRest());
        EXPECT_EQ(wired.topN->otherKeys(), std::vector<std::string>{c.otherKey});
        EXPECT_EQ(wired.topN->replacementPairs(), c.pairs);
        EXPECT_EQ(wired.builder.idProperties(), c.ids);
        EXPECT_EQ(wired.builder.groupName(), "Workload");
        // Neither the CPU nor the RSS flag is set, so no process reduction may be built.
        EXPECT_FALSE(wired.processData.has_value());
    }
}

TEST(ModeReductions, SortNoneHasNoCutAndThresholdsReachTheProcessReduction) {
    ReductionSettings settings;
    // Only the RSS flag is set: the process reduction must exist with RSS active and CPU inactive,
    // and take the limit unchanged.
    settings.reductionRss = true;
    settings.reductionRssValue = 12.5;
    const auto wired = ModeReductions::forSettings(settings);
    EXPECT_FALSE(wired.topN.has_value());
    ASSERT_TRUE(wired.processData.has_value());
    EXPECT_FALSE(wired.processData->byCpu());
    EXPECT_TRUE(wired.processData->byRss());
    EXPECT_EQ(wired.processData->rssLimitMb(), 12.5);
}

TEST(ModeReductions, AdvancedWithAnUnknownFieldFallsBackToNone) {
    DebugLog log;
    ReductionSettings settings;
    settings.workloads = WorkloadMode::Advanced;
    settings.sortType = SortType::Mem;
    // Command is a supported field and Host is not, so one bad condition is enough to drop the
    // whole workload reduction. The error is logged, not thrown, and the caller sees it only as
    // mode None.
    settings.namedWorkloads = {{"W", NamedWorkload::Operation::OR, {{"Command", "x"}, {"Host", "y"}}}};
    const auto wired = ModeReductions::forSettings(settings);
    EXPECT_EQ(wired.mode, WorkloadMode::None);
    EXPECT_EQ(wired.workloadReduction(), nullptr);
    ASSERT_TRUE(wired.topN.has_value());
    // The cut is wired for None as well: Login is the only added pair, where Advanced would add
    // Command, Login and ID.
    EXPECT_EQ(wired.topN->replacementPairs(), with({{"Login", "<Multi>"}}));
    EXPECT_NE(log.text().find("Advanced workload configuration failed: Unsupported reduction field: Host"),
              std::string::npos);
}

}  // namespace
