/*
 * Checks how WorkloadBuilder turns reduced records into "Workload" records, whose "Resource" joins
 * the values of the identifier properties with "-". The builder remembers the identifiers it has
 * built, and this memory decides new_data, so results depend on the earlier builds of the same
 * object. The remaining tests cover builds that fail as a whole and records left out one by one,
 * with a single warning in the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "Records.hpp"
#include "processdata/WorkloadBuilder.hpp"

using namespace Testing;
using Common::Metrics::Reduction::WorkloadBuilder;
using ::testing::HasSubstr;

namespace {

// Tests change properties by index, so the order counts: "Login" is at 2 and "new_data" at 5. The
// "_Total" metrics and most of the properties are there to be removed by the build.
MetricRecord reduced(const char* command, const char* pid, const char* newData = "false") {
    return record({{"User", 1.0}, {"User_Total", 2.0}, {"Elapsed_Total", std::uint64_t{3}}},
                  {{"Start_Time", "t"},
                   {"Command", command},
                   {"Login", "u"},
                   {"PID", pid},
                   {"PPID", "1"},
                   {"new_data", newData},
                   {"Workload", "w"}});
}

TEST(WorkloadBuilder, FirstAppearanceIsNewLaterOnesAreNot) {
    WorkloadBuilder builder({"Command", "PID"});
    // The third record repeats a-1 within one build and carries "true", yet comes out as "false".
    // The memory of the builder decides, not the flag of the input.
    const auto first = builder.build({reduced("a", "1"), reduced("b", "2"), reduced("a", "1", "true")});
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(values(first, "Resource"), (std::vector<std::string>{"a-1", "b-2", "a-1"}));
    EXPECT_EQ(values(first, "new_data"), (std::vector<std::string>{"true", "true", "false"}));
    for (const auto& w : first) {
        EXPECT_EQ(w.name, "Workload");
        ASSERT_EQ(w.properties.size(), 2u) << "only new_data and Resource remain";
        ASSERT_EQ(w.metrics.size(), 1u);
        EXPECT_EQ(w.metrics[0].name, "User");
    }
    // b-2 is known from the first build, c-3 is not.
    const auto second = builder.build({reduced("b", "2"), reduced("c", "3")});
    EXPECT_EQ(values(second, "new_data"), (std::vector<std::string>{"false", "true"}));

    // The memory belongs to the object: for a new builder, b-2 is new again.
    WorkloadBuilder rebuilt({"Command", "PID"});
    EXPECT_EQ(values(rebuilt.build({reduced("b", "2")}), "new_data"), std::vector<std::string>{"true"});
}

TEST(WorkloadBuilder, Failures) {
    auto noNewData = reduced("a", "1");
    noNewData.properties.erase(noNewData.properties.begin() + 5);
    struct Case {
        std::vector<std::string> ids;
        std::string groupName;
        MetricRecord bad;
        const char* error;
    };
    const Case cases[] = {
        {{"Command"}, "", reduced("a", "1"), "Group name for workload was not specified"},
        {{"Service"}, "Workload", reduced("a", "1"), "Workload name field was not found"},
        {{"Command"}, "Workload", noNewData, "new_data metric was not found in a workload message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Outside the try block, so even an empty group name has to be reported by build.
        WorkloadBuilder builder(c.ids, c.groupName);
        try {
            // The good record comes first, so an empty knownIds() afterwards shows that its
            // identifier x was not kept either.
            builder.build({reduced("x", "9"), c.bad});
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_TRUE(builder.knownIds().empty()) << "a failed build makes no identifier known";
    }
}

// Names come from the host: one that cannot identify a workload leaves that
// record out, never the workloads of every other record.
TEST(WorkloadBuilder, RecordsWhoseIdentifierCannotBeMadeAreLeftOutAlone) {
    struct Case {
        std::vector<std::string> ids;
        std::vector<std::string> resources;
        std::string warning;
    };
    // With "Command" alone, both "<Multi>" and the empty name are useless, so two records go. With
    // the PID added, the empty name still gives "-3", which is kept, while "<Multi>-2" is left
    // out.
    const Case cases[] = {
        {{"Command"},
         {"a", "b"},
         "Warning: Workloads left out: 2 record(s) whose Command cannot identify a workload (\"<Multi>\" or "
         "empty), "
         "such as \"<Multi>\", \"\"\n"},
        {{"Command", "PID"},
         {"a-1", "-3", "b-4"},
         "Warning: Workloads left out: 1 record(s) whose Command-PID cannot identify a workload (\"<Multi>\" "
         "or "
         "empty), such as \"<Multi>-2\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        LogCapture log;
        WorkloadBuilder builder(c.ids);
        const auto built = builder.build(
            {reduced("a", "1", "true"), reduced("<Multi>", "2"), reduced("", "3"), reduced("b", "4")});
        EXPECT_EQ(values(built, "Resource"), c.resources);
        // The inputs carry both "true" and "false", but each identifier appears for the first time
        // and so is new.
        EXPECT_EQ(values(built, "new_data"), std::vector<std::string>(c.resources.size(), "true"));
        // Identifiers that were left out do not become known.
        EXPECT_EQ(builder.knownIds(), std::set<std::string>(c.resources.begin(), c.resources.end()));
        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr(c.warning));
        // The first and the last match are the same, so there is one warning however many records
        // it covers.
        EXPECT_EQ(text.find("Workloads left out"), text.rfind("Workloads left out"));
    }
}

TEST(WorkloadBuilder, ManyRecordsLeftOutMakeOneBoundedWarning) {
    LogCapture log;
    WorkloadBuilder builder({"Login", "Command"});
    std::vector<MetricRecord> records(999, reduced("<Multi>", "1"));
    // Index 2 is "Login", the first part of the identifier. Its line break would start a log line
    // of its own if it were written as it is.
    records[0].properties[2].value = "forged\nError: line";
    records.push_back(reduced("ok", "2"));
    EXPECT_EQ(values(builder.build(records), "Resource"), std::vector<std::string>{"u-ok"});
    const std::string text = log.text();
    const auto at = text.find("Workloads left out: 999 record(s)");
    // Must stop the test here, as substr would throw on npos.
    ASSERT_NE(at, std::string::npos) << text;
    // Cut at the first line break, so the check below holds only if the whole message is on one
    // line. Three examples and "996 more" make up the 999 records.
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_THAT(
        line,
        HasSubstr("such as \"forged\\x0AError: line-<Multi>\", \"u-<Multi>\", \"u-<Multi>\" and 996 more"));
    EXPECT_EQ(text.find("Workloads left out"), text.rfind("Workloads left out"));
    EXPECT_EQ(text.find("Error: line"), text.rfind("Error: line")) << "no line of its own";
}

}  // namespace
