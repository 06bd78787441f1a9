// The disk IO group over fixture snapshots of a host, a scripted host for the
// exact formulas and the failure paths, and the real host for sanity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "../../pdh/PdhTestSupport.hpp"
#include "HostTreeSupport.hpp"
#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "groups/system/IOGroup.hpp"
#include "logging/TextConversion.hpp"

using namespace Platform::Perf;
using Common::Metrics::MetricRecord;
using System::Groups::IOGroup;
using ::testing::ElementsAre;
using Testing::FakeHost;
using Testing::HostTree;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Testing::LogCapture;
namespace fs = std::filesystem;

namespace {

// The order matters: tests compare these lists with == against the names in record order, so a
// reordered metric fails as surely as a missing one.
const std::vector<std::string> diskMetrics{"Data_Reads", "Data_Writes", "IO_Reads", "IO_Writes",
                                           "IO_Total",   "Service",     "Wait",     "Weighted"};
// The summary stops at the four byte and operation counts; IO_Total and the three times are
// expected on single disks only.
const std::vector<std::string> summaryMetrics{"Data_Reads", "Data_Writes", "IO_Reads", "IO_Writes"};

// A copy of a fixture snapshot installed as the host's performance data.
// Every metric is a double; by name.
std::map<std::string, double> doubles(const MetricRecord& record) {
    std::map<std::string, double> result;
    for (const auto& metric : record.metrics) {
        // EXPECT_TRUE does not end the test, so a metric of another type is reported here and then
        // left out of the map; a later at() for that name throws.
        EXPECT_TRUE(std::holds_alternative<double>(metric.value)) << metric.name;
        if (const auto* value = std::get_if<double>(&metric.value)) {
            result[metric.name] = *value;
        }
    }
    return result;
}

using Props = std::vector<std::pair<std::string, std::string>>;
// Keeps record order and duplicates, so comparing the result with a Props literal also checks the
// order and number of properties.
Props properties(const MetricRecord& record) {
    Props result;
    for (const auto& property : record.properties) {
        result.emplace_back(property.key, property.value);
    }
    return result;
}

// A guard for figures that cannot be predicted exactly. The bound of 1e18 catches a negative
// difference that wrapped in unsigned 64-bit arithmetic, which would come out near 1.8e19, and
// isfinite catches a division by zero.
void expectSane(const std::vector<MetricRecord>& records) {
    for (const auto& record : records) {
        EXPECT_GE(record.interval, 0);
        for (const auto& [name, value] : doubles(record)) {
            EXPECT_TRUE(std::isfinite(value) && value >= 0 && value < 1e18) << record.name << " " << name;
        }
    }
}

// Disk idle time is the clock minus busy time: more must pass than the 30 ms a fixture disk is busy.
void letTimePass() {
    // sleep_for may run long but not short, so with 30 ms of busy time the idle time still grows
    // by at least 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Collects once on perf-a for a baseline, swaps the tree to perf-b and collects again, so every
// expected figure is the difference between the two snapshots. The loop repeats this without
// per-disk records, where only the summary may appear.
TEST(IOGroup, TwoSnapshotsGiveTheTrafficOfEachDiskAndOfAll) {
    for (const bool byResource : {true, false}) {
        SCOPED_TRACE(byResource);
        LogCapture capture;
        // Declared before the group so that the fixture is installed when the group is built, and
        // stays installed until the group is destroyed.
        HostTree host("perf-a");
        IOGroup group(60'000'000, "Disk_IO", "metrics", byResource, Testing::fastTimings);
        group.collect();
        EXPECT_THAT(group.records(), IsEmpty()) << "the first collection primes";
        letTimePass();
        host.load("perf-b");
        group.collect();

        const auto& records = group.records();
        // Two disks and the summary, or the summary alone. The summary comes last, which is why
        // back() finds it in both modes.
        ASSERT_EQ(records.size(), byResource ? 3u : 1u);
        const MetricRecord& summary = records.back();
        EXPECT_EQ(summary.name, "Disk_IO_Summary");
        EXPECT_EQ(Testing::metricNames(summary), summaryMetrics);
        EXPECT_EQ(properties(summary), (Props{{"new_data", "true"}}));
        const auto all = doubles(summary);
        // The sum of both disks in 512-byte sectors: 200 from sda and 2000 from vda make 2200, or
        // 1,126,400 bytes. The operations add up likewise, 10 + 100 = 110.
        EXPECT_EQ(all.at("Data_Reads"), 2200 * 512);
        EXPECT_EQ(all.at("Data_Writes"), 1100 * 512);
        EXPECT_EQ(all.at("IO_Reads"), 110);
        EXPECT_EQ(all.at("IO_Writes"), 110);
        EXPECT_GT(summary.interval, 0);
        // The interval is in microseconds, so a remainder of zero modulo 1000 means it was derived
        // from a millisecond figure.
        EXPECT_EQ(summary.interval % 1000, 0) << "whole milliseconds";
        if (!byResource) {
            continue;
        }
        // sda, then vda: bytes, operations, ms in requests, busy ms (io_ticks) and weighted ms.
        struct Disk {
            std::string resource;
            // The reads and writes are sectors, multiplied by 512 below. ops counts the reads, and
            // as many writes took place, hence IO_Total is expected to be twice ops.
            double reads, writes, ops, busy, wait, weighted;
        };
        // Resource is the disk's position, not its device name. Service is expected to be the busy
        // time because that is the smaller figure on both disks: 6 against a wait of 100 ms, and
        // 30 against 300 ms.
        const Disk disks[]{{"0", 200, 100, 10, 6, 100, 100}, {"1", 2000, 1000, 100, 30, 300, 300}};
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& record = records[i];
            SCOPED_TRACE(disks[i].resource);
            EXPECT_EQ(record.name, "Disk_IO_By_Disk");
            EXPECT_EQ(record.interval, summary.interval);
            EXPECT_EQ(Testing::metricNames(record), diskMetrics);
            EXPECT_EQ(properties(record), (Props{{"Resource", disks[i].resource}, {"new_data", "true"}}));
            const auto v = doubles(record);
            EXPECT_EQ(v.at("Data_Reads"), disks[i].reads * 512);
            EXPECT_EQ(v.at("Data_Writes"), disks[i].writes * 512);
            EXPECT_EQ(v.at("IO_Total"), 2 * disks[i].ops);
            // The times pass through averages and are scaled back to milliseconds, so they are
            // compared with a tolerance, while the byte and operation counts above must match
            // exactly.
            EXPECT_NEAR(v.at("Wait"), disks[i].wait, 1e-6);
            EXPECT_NEAR(v.at("Service"), disks[i].busy, 1e-3) << "busy time is less than the wait";
            EXPECT_NEAR(v.at("Weighted"), disks[i].weighted, 1e-3);
        }
    }
}

// Instance "0" means sda in the first collection and vda in the later ones. The second collection
// therefore compares counters of two different disks and is only checked for sanity; the third has
// vda on both sides and is checked exactly.
TEST(IOGroup, ADiskThatDisappearsNeverGivesNegativeFiguresAndTheRestIsFollowed) {
    LogCapture capture;
    HostTree host("perf-a");
    IOGroup group(60'000'000, "Disk_IO", "metrics", true, Testing::fastTimings);
    group.collect();
    letTimePass();
    // sda is unplugged: vda becomes disk 0.
    host.load("perf-b");
    // The disk has to go from both places, its directory under sys/block and its line in
    // proc/diskstats, for the tree to describe a host without it.
    fs::remove_all(host.root.path() + "/sys/block/sda");
    Testing::writeFile(host.root.file("proc/diskstats"),
                       " 253       0 vda 1100 10 22000 1600 500 20 9000 1400 1 2030 3000 0 0 0 0\n");
    group.collect();
    expectSane(group.records());
    letTimePass();
    // Compared with the previous write, vda gains 50 reads (1100 to 1150), 1000 sectors read
    // (22000 to 23000) and 10 ms of busy time; its writes stay put.
    Testing::writeFile(host.root.file("proc/diskstats"),
                       " 253       0 vda 1150 10 23000 1700 500 20 9000 1400 1 2040 3100 0 0 0 0\n");
    group.collect();
    expectSane(group.records());
    // One disk and the summary. ASSERT stops the test here, since the lines below index both
    // records.
    ASSERT_EQ(group.records().size(), 2u);
    const auto disk = doubles(group.records()[0]);
    EXPECT_EQ(properties(group.records()[0])[0], (std::pair<std::string, std::string>{"Resource", "0"}));
    EXPECT_EQ(disk.at("IO_Reads"), 50);
    EXPECT_EQ(disk.at("Data_Reads"), 1000 * 512);
    EXPECT_EQ(doubles(group.records()[1]).at("IO_Reads"), 50) << "the total is vda alone";
}

// PhysicalDisk on a scripted host: one disk and the total, with two samples.
struct ScriptedDisks {
    static constexpr std::int64_t ms = 10'000;  // 100 ns units
    FakeHost host;
    explicit ScriptedDisks(const std::wstring& total = L"_Total", bool multiInstance = true) {
        // The instance list holds the disk and the total in whatever spelling the test passed, so
        // a test can vary the total's name without touching the samples.
        host->addObject(L"PhysicalDisk", multiInstance,
                        {{L"Disk Read Bytes/sec", PERF_COUNTER_BULK_COUNT},
                         {L"Disk Write Bytes/sec", PERF_COUNTER_BULK_COUNT},
                         {L"Disk Reads/sec", PERF_COUNTER_COUNTER},
                         {L"Disk Writes/sec", PERF_COUNTER_COUNTER},
                         {L"% Idle Time", PERF_PRECISION_100NS_TIMER},
                         {L"Avg. Disk Queue Length", PERF_COUNTER_100NS_QUEUELEN_TYPE},
                         {L"Avg. Disk sec/Transfer", PERF_AVERAGE_TIMER}},
                        {L"0 C:", total});
        // An all-zero baseline, so that the priming collection has something to read and the
        // differences after sample(1) equal the raw values set there.
        sample(0);
    }
    // Sample `n` (0 or 1): in between, 100 reads and 50 writes of 0.004 s each,
    // 57,000 ms idle of 60,000 ms, an average queue of 0.02.
    void sample(int n) {
        // Sets every spelling of the total that the tests use, so sample() need not know which one
        // the constructor was given. The total gets the same figures as the single disk.
        for (const std::wstring instance : {L"0 C:", L"_Total", L"_total", L"_TOTAL"}) {
            // Raw values are cumulative, so n scales them from nothing to a full interval. Reads
            // and writes both come to 409,600 bytes: 4096 * 100 and 8192 * 50.
            host->setSample(L"PhysicalDisk", instance, L"Disk Read Bytes/sec", 4096 * 100 * n, 0);
            host->setSample(L"PhysicalDisk", instance, L"Disk Write Bytes/sec", 8192 * 50 * n, 0);
            host->setSample(L"PhysicalDisk", instance, L"Disk Reads/sec", 100 * n, 0);
            host->setSample(L"PhysicalDisk", instance, L"Disk Writes/sec", 50 * n, 0);
            // The last argument is the base the value is measured against, here elapsed time:
            // 57,000 of 60,000 ms idle leaves 3,000 ms busy.
            host->setSample(L"PhysicalDisk", instance, L"% Idle Time", 57'000 * ms * n, 60'000 * ms * n);
            host->setSample(L"PhysicalDisk", instance, L"Avg. Disk Queue Length", 1'200 * ms * n,
                            60'000 * ms * n);
            // The base here is the number of transfers, 100 reads plus 50 writes: 600 ms over 150
            // transfers gives the 0.004 s average.
            host->setSample(L"PhysicalDisk", instance, L"Avg. Disk sec/Transfer", 600 * ms * n, 150 * n);
        }
    }
};

// Captures at Fine severity because the per-disk figures checked at the end are read from the log.
TEST(IOGroup, BusyTimesFollowFromTheFormattedAverages) {
    LogCapture capture(Common::Logging::SeverityLevels::Fine);
    ScriptedDisks disks;
    IOGroup group(60'000'000, "Disk_IO", "metrics", true, Testing::fastTimings);
    group.collect();
    disks.sample(1);
    group.collect();
    ASSERT_EQ(group.records().size(), 2u);
    const auto& disk = group.records()[0];
    // The scripted 60,000 ms in microseconds; the wall clock between these two calls would give
    // far less.
    EXPECT_EQ(disk.interval, 60'000'000);
    const auto v = doubles(disk);
    // The whole amount for the interval, not a rate, although the counter's name ends in /sec.
    EXPECT_EQ(v.at("Data_Reads"), 409'600);
    EXPECT_EQ(v.at("Data_Writes"), 409'600);
    EXPECT_EQ(v.at("IO_Total"), 150);
    // 0.004 s per transfer times 150 transfers is 600 ms.
    EXPECT_NEAR(v.at("Wait"), 600, 1e-9);
    // Service is the smaller of wait and busy time. The fixture test covers the other side, where
    // the busy time is the smaller one.
    EXPECT_NEAR(v.at("Service"), 600, 1e-9) << "the wait is shorter than the 3000 ms busy";
    // An average queue of 0.02 over 60,000 ms gives 1,200 ms.
    EXPECT_NEAR(v.at("Weighted"), 1200, 1e-9);
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("Disk Resource: 0 C:\n"));
    EXPECT_THAT(log, HasSubstr("Data_Reads: 409600.000000 (bytes)\n"));
    EXPECT_THAT(log, HasSubstr("Weighted: 1200.000000\n"));
}

TEST(IOGroup, TheTotalInAnyLetterCaseIsTheSummary) {
    for (const std::wstring total : {L"_Total", L"_total", L"_TOTAL"}) {
        SCOPED_TRACE(Common::toUtf8(total));
        LogCapture capture;
        ScriptedDisks disks(total);
        IOGroup group(60'000'000, "Disk_IO", "metrics", true, Testing::fastTimings);
        group.collect();
        disks.sample(1);
        group.collect();
        ASSERT_EQ(group.records().size(), 2u);
        // The record count alone would not show a missed match, since a total mistaken for a disk
        // would still give two records; the name, the metrics and the absent Resource property do.
        EXPECT_EQ(group.records()[1].name, "Disk_IO_Summary");
        EXPECT_EQ(Testing::metricNames(group.records()[1]), summaryMetrics);
        EXPECT_EQ(properties(group.records()[1]), (Props{{"new_data", "true"}}));
        EXPECT_EQ(doubles(group.records()[1]).at("IO_Reads"), 100);
    }
}

// Each case damages a complete scripted host before the group is built, so the group meets the
// fault from the start. Two collections are made because the first publishes nothing even on a
// healthy host.
TEST(IOGroup, FailuresPublishNothing) {
    struct Case {
        const char* what;
        std::function<void(ScriptedDisks&)> breakHost;
        const char* logged;
    };
    const Case cases[]{
        {"uninitialized", [](ScriptedDisks& d) { d.host->objects.clear(); },
         "Error: Initialization failed. No counters were configured for collection"},
        {"single instance", [](ScriptedDisks& d) { d.host->objects[L"PhysicalDisk"].multiInstance = false; },
         "Counter group PhysicalDisk does not have resources"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        ScriptedDisks disks;
        c.breakHost(disks);
        IOGroup group(60'000'000, "Disk_IO", "metrics", true, Testing::fastTimings);
        group.collect();
        disks.sample(1);
        group.collect();
        EXPECT_THAT(group.records(), IsEmpty());
        EXPECT_THAT(capture.text(), HasSubstr(c.logged));
    }
}

// Walks through four states: a failed priming, a successful one, a failed collection and a
// successful one. Only the last may publish.
TEST(IOGroup, AFailedCollectionPublishesNothingAndAFailedPrimingPrimesAgain) {
    LogCapture capture;
    ScriptedDisks disks;
    IOGroup group(60'000'000, "Disk_IO", "metrics", true, Testing::fastTimings);
    // The list is filled with failures before a collection that must fail and cleared before one
    // that must succeed, so no leftover status reaches the next step.
    disks.host->collectStatuses.assign(8, PDH_NO_DATA);
    group.collect();
    disks.host->collectStatuses.clear();
    group.collect();
    EXPECT_THAT(group.records(), IsEmpty()) << "this one primed";
    disks.sample(1);
    disks.host->collectStatuses.assign(8, PDH_NO_DATA);
    group.collect();
    EXPECT_THAT(group.records(), IsEmpty());
    disks.host->collectStatuses.clear();
    // Publishing at once shows that the baseline from the priming outlived the failure in between;
    // had it been dropped, this collection would only have primed again.
    group.collect();
    EXPECT_EQ(group.records().size(), 2u);
    EXPECT_THAT(capture.text(), HasSubstr("Error: Failed to collect the 'PhysicalDisk' counter group"));
}

TEST(IOGroup, TheRealHostGivesSaneFigures) {
    LogCapture capture;
    // Removes any installed performance data so that the group reads the machine the test runs on,
    // with its default timings.
    System::PDH::setPerformanceData(nullptr);
    IOGroup group(60'000'000, "Disk_IO", "metrics", true);
    group.collect();
    letTimePass();
    group.collect();
    // Must be an ASSERT, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(group.records().empty());
    EXPECT_EQ(group.records().back().name, "Disk_IO_Summary");
    expectSane(group.records());
    for (const auto& record : group.records()) {
        if (record.name == "Disk_IO_By_Disk") {
            // The interval is in microseconds and Service in milliseconds, hence the division; the
            // extra 1 allows for rounding.
            EXPECT_LE(doubles(record).at("Service"), record.interval / 1000.0 + 1)
                << "busy within the interval";
        }
    }
}

}  // namespace
