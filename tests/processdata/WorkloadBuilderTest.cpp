#include <gtest/gtest.h>

#include <stdexcept>

#include "Records.hpp"
#include "processdata/WorkloadBuilder.hpp"

using namespace Testing;
using Common::Metrics::Reduction::WorkloadBuilder;

namespace {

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
    const auto second = builder.build({reduced("b", "2"), reduced("c", "3")});
    EXPECT_EQ(values(second, "new_data"), (std::vector<std::string>{"false", "true"}));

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
        {{"Command"},
         "Workload",
         reduced("<Multi>", "1"),
         "Multi field cannot be used in workload identifiers"},
        {{"Command"}, "Workload", reduced("", "1"), "Unable to build unique workload identifier"},
        {{"Command"}, "Workload", noNewData, "new_data metric was not found in a workload message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        WorkloadBuilder builder(c.ids, c.groupName);
        try {
            builder.build({reduced("x", "9"), c.bad});
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_TRUE(builder.knownIds().empty()) << "a failed build makes no identifier known";
    }
}

}  // namespace
