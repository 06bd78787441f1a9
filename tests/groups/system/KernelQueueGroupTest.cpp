// The kernel queue group over fixture snapshots of a host, a scripted host for
// the failure paths, and the real host for sanity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "../../pdh/PdhTestSupport.hpp"
#include "HostTreeSupport.hpp"
#include "LogCapture.hpp"
#include "groups/system/KernelQueueGroup.hpp"
#include "platform/System.hpp"

using System::Groups::KernelQueueGroup;
using Testing::doubles;
using ::testing::HasSubstr;
using Testing::HostTree;
using ::testing::IsEmpty;
using Testing::LogCapture;
using Testing::metricNames;
using Testing::properties;
namespace Perf = Platform::Perf;

namespace {

using Values = std::map<std::string, double>;
using Props = std::vector<std::pair<std::string, std::string>>;

KernelQueueGroup makeGroup(bool byResource = false) {
    return KernelQueueGroup(60'000'000, "Kernel_Queue", "metrics", byResource, {3, 5});
}

// Expects the same single record whether or not figures by resource are requested. Run_Queue is
// the runnable threads beyond the processors, and CPU_Queue is that figure per processor.
TEST(KernelQueueGroup, ThreadsWaitingBeyondTheProcessorsInTotalAndPerProcessor) {
    for (const bool byResource : {false, true}) {
        SCOPED_TRACE(byResource);
        LogCapture log;
        HostTree host("perf-a");
        KernelQueueGroup group = makeGroup(byResource);
        // Two processor counts are in play: the fixture's two are subtracted from the runnable
        // threads, while the division uses the count of the machine running the test. With eight
        // processors there, a queue of 1 gives a CPU_Queue of 0.125. The double keeps 1 /
        // processors from being an integer division.
        const double processors = Platform::processorCount();

        // perf-a: three runnable threads on two processors.
        group.collect();
        ASSERT_EQ(group.records().size(), 1u) << "a raw count needs no priming";
        const auto& first = group.records()[0];
        EXPECT_EQ(first.name, "Kernel_Queue");
        // There is no earlier collection to measure from, so the interval is zero, yet the record
        // is published.
        EXPECT_EQ(first.interval, 0);
        EXPECT_EQ(first.weight, 0);
        EXPECT_EQ(metricNames(first), (std::vector<std::string>{"Run_Queue", "CPU_Queue"}));
        EXPECT_EQ(doubles(first), (Values{{"Run_Queue", 1}, {"CPU_Queue", 1 / processors}}));
        EXPECT_EQ(properties(first), (Props{{"new_data", "true"}}));

        // Replaces the whole file: two cpu lines and eight running threads, so 8 - 2 = 6 are
        // waiting.
        host.write("proc/stat", "cpu0 1 1 1 1\ncpu1 1 1 1 1\nprocs_running 8\n");
        group.collect();
        ASSERT_EQ(group.records().size(), 1u);
        EXPECT_GT(group.records()[0].interval, 0);
        EXPECT_EQ(doubles(group.records()[0]), (Values{{"Run_Queue", 6}, {"CPU_Queue", 6 / processors}}));
    }
}

TEST(KernelQueueGroup, AFailedCollectionPublishesNothingAndTheNextIntervalSpansIt) {
    LogCapture log;
    HostTree host("perf-a");
    KernelQueueGroup group = makeGroup();
    group.collect();
    ASSERT_EQ(group.records().size(), 1u);
    // Read after the first collection has finished, just as beforeThird is read before the third
    // one starts. Their difference can only be shorter than the true interval, so the check below
    // holds however the test is scheduled.
    const auto firstDone = Common::Metrics::utcNowMicroseconds();

    // Without proc/stat there is no queue length to read, which makes the next collection fail.
    std::filesystem::remove(host.root.file("proc/stat"));
    group.collect();
    // The record of the first collection must be gone too, rather than offered a second time.
    EXPECT_THAT(group.records(), IsEmpty());

    host.load("perf-b");
    const auto beforeThird = Common::Metrics::utcNowMicroseconds();
    group.collect();
    ASSERT_EQ(group.records().size(), 1u);
    // With a first collection done at 100, a failed one at 150 and the third starting at 400, the
    // interval must be at least 300; counting from the failure would give about 250.
    EXPECT_GE(group.records()[0].interval, beforeThird - firstDone) << "from the last successful collection";
    EXPECT_THAT(log.text(), HasSubstr("Error: Kernel Queue statistics collection has failed.\n"));
}

TEST(KernelQueueGroup, FailuresPublishNothingAndSayWhy) {
    struct Case {
        const char* name;
        bool object;
        // Only used when object is true; it is the raw value set for the counter.
        std::int64_t queue;
        std::vector<std::string> logged;
    };
    const Case cases[]{
        {"no object",
         false,
         0,
         {"Error: Kernel Queue collectors initialization has failed: No counters were configured for "
          "collection\n",
          "Error: Collection instance is not initialized. Counter group: System\n",
          "Error: Kernel Queue statistics collection has failed.\n"}},
        {"negative queue",
         true,
         -3,
         {"Error: Kernel Queue statistics collection returned a bad queue length: -3\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Testing::FakeHost host;
        if (c.object) {
            host->addObject(L"System", false, {{L"Processor Queue Length", Perf::PERF_COUNTER_RAWCOUNT}});
            // The object has a single instance, so its samples are set under an empty instance
            // name.
            host->setSample(L"System", L"", L"Processor Queue Length", c.queue, 0);
        }
        KernelQueueGroup group = makeGroup();
        // The second round shows that the fault persists and that the empty result is not a matter
        // of priming.
        for (int i = 0; i < 2; ++i) {
            group.collect();
            EXPECT_THAT(group.records(), IsEmpty());
        }
        const std::string text = log.text();
        // Looks for each message anywhere in the log, so neither their order nor their repetition
        // is checked.
        for (const auto& line : c.logged) {
            EXPECT_THAT(text, HasSubstr(line));
        }
    }
}

TEST(KernelQueueGroup, TheRealHostQueueIsAPlausibleCount) {
    LogCapture log;
    KernelQueueGroup group = makeGroup();
    group.collect();
    ASSERT_EQ(group.records().size(), 1u);
    const auto values = doubles(group.records()[0]);
    EXPECT_GE(values.at("Run_Queue"), 0);
    // A generous ceiling that a wrapped or misread counter would exceed.
    EXPECT_LT(values.at("Run_Queue"), 100'000);
    // An average or a rate would usually have a fraction; a number of threads cannot.
    EXPECT_EQ(values.at("Run_Queue"), std::floor(values.at("Run_Queue"))) << "a count of threads";
    EXPECT_DOUBLE_EQ(values.at("CPU_Queue"), values.at("Run_Queue") / Platform::processorCount());
}

}  // namespace
