// The CPU group over fixture snapshots of a host, a scripted host for the
// exact formulas and the failure paths, and the real host for sanity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "../../pdh/PdhTestSupport.hpp"
#include "HostTreeSupport.hpp"
#include "LogCapture.hpp"
#include "groups/system/CPUGroup.hpp"
#include "platform/System.hpp"

using Common::Metrics::MetricRecord;
using System::Groups::CPUGroup;
using Testing::doubles;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Testing::HostTree;
using ::testing::IsEmpty;
using Testing::LogCapture;
using ::testing::Not;
using Testing::properties;
namespace Perf = Platform::Perf;

namespace {

const long hz = ::sysconf(_SC_CLK_TCK);
// Turns kernel clock ticks into milliseconds: with the usual 100 ticks a second, one tick is 10
// ms.
const double msPerTick = 1000.0 / static_cast<double>(hz);
// The order counts, because the records are compared with this list position by position.
const std::vector<std::string> cpuMetrics{"Busy", "User", "System", "Idle", "Interrupt", "Delta"};
using Props = std::vector<std::pair<std::string, std::string>>;

// The interval of one minute is given in microseconds. With byResource off, the group publishes
// the summary alone.
CPUGroup makeGroup(bool byResource) {
    return CPUGroup(60'000'000, "CPU", "metrics", byResource, {3, 5});
}

// Ticks of user, system, idle and irq time of one processor, in seconds.
struct Cpu {
    int number;
    // irq has a default so that most tables can list just user, system and idle time.
    double user, system, idle, irq = 0;
};

// Writes the columns in the order of /proc/stat: user, nice, system, idle, iowait, irq, softirq
// and three more, with those not modelled here set to 0. The leading line for all processors is
// zero throughout, yet the tests expect time in the summary, so the summary has to come from the
// lines of the single processors.
std::string procStat(const std::vector<Cpu>& cpus) {
    // Cuts to whole ticks, since the kernel file holds integers.
    const auto t = [](double seconds) { return std::to_string(static_cast<long long>(seconds * hz)); };
    std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
    for (const auto& c : cpus) {
        text += "cpu" + std::to_string(c.number) + " " + t(c.user) + " 0 " + t(c.system) + " " + t(c.idle) +
                " 0 " + t(c.irq) + " 0 0 0 0\n";
    }
    return text + "ctxt 100\nbtime 1700000000\nprocs_running 2\n";
}

// Reduces records to short names for comparison. It relies on Resource being the first property of
// a processor record; the summary has no such property and is recognised by its record name.
std::vector<std::string> resources(const std::vector<MetricRecord>& records) {
    std::vector<std::string> names;
    for (const auto& record : records) {
        names.push_back(record.name == "CPU_Summary" ? "summary" : record.properties.at(0).value);
    }
    return names;
}

// No figure a user reads may be negative, and the parts add up to the interval.
void expectSane(const std::vector<MetricRecord>& records) {
    for (const auto& record : records) {
        auto values = doubles(record);
        for (const auto& [name, value] : values) {
            EXPECT_GE(value, 0) << record.name << " " << name;
        }
        // User and System are already inside Busy, so they are not added again. For example, 2000
        // busy, 57900 idle and 100 interrupt make 60000.
        EXPECT_NEAR(values["Busy"] + values["Idle"] + values["Interrupt"], values["Delta"], 1e-6);
    }
}

// Figures are differences between two snapshots, so one collection publishes nothing and the
// second publishes the processors first and the summary last. Without byResource only the summary
// remains, with the same values.
TEST(CPUGroup, FixtureSnapshotsGiveMillisecondsPerModeByProcessorThenSummary) {
    struct Case {
        bool byResource;
        std::vector<std::string> records;
    };
    for (const Case& c : {Case{true, {"CPU_By_Processor", "CPU_By_Processor", "CPU_Summary"}},
                          Case{false, {"CPU_Summary"}}}) {
        SCOPED_TRACE(c.byResource);
        LogCapture log;
        HostTree host("perf-a");
        CPUGroup group = makeGroup(c.byResource);
        // Taken outside both collections, so after - before is an upper bound for the interval the
        // group measures between them.
        const auto before = Common::Metrics::utcNowMicroseconds();
        group.collect();
        EXPECT_THAT(group.records(), IsEmpty()) << "the first collection only primes the counters";
        host.load("perf-b");
        group.collect();
        const auto after = Common::Metrics::utcNowMicroseconds();

        const auto& records = group.records();
        std::vector<std::string> names;
        for (const auto& record : records) {
            names.push_back(record.name);
            EXPECT_THAT(Testing::metricNames(record), ::testing::ElementsAreArray(cpuMetrics));
            EXPECT_GT(record.interval, 0);
            EXPECT_LE(record.interval, after - before);
            EXPECT_EQ(record.weight, 0);
        }
        // Stops the case on a wrong list of records, because the checks below index into it.
        ASSERT_EQ(names, c.records);
        // perf-a to perf-b in ticks: cpu0 user+nice 150, system 30, irq+softirq 10 of 300;
        // cpu1 user 100, system 100 of 250; the summary is their average.
        const auto expect = [](const MetricRecord& record, double user, double system, double interrupt,
                               double delta) {
            // For cpu0 at 100 ticks a second, 150 user and 30 system ticks give 1800 ms busy, and
            // 300 - 150 - 30 - 10 = 110 ticks give 1100 ms idle.
            const std::map<std::string, double> expected{
                {"Busy", (user + system) * msPerTick},
                {"User", user * msPerTick},
                {"System", system * msPerTick},
                {"Idle", (delta - user - system - interrupt) * msPerTick},
                {"Interrupt", interrupt * msPerTick},
                {"Delta", delta * msPerTick}};
            const auto values = doubles(record);
            for (const auto& [name, value] : expected) {
                EXPECT_NEAR(values.at(name), value, 1e-6) << record.name << " " << name;
            }
        };
        if (c.byResource) {
            expect(records[0], 150, 30, 10, 300);
            expect(records[1], 100, 100, 0, 250);
            EXPECT_EQ(properties(records[0]), (Props{{"Resource", "cpu0"}, {"new_data", "true"}}));
            EXPECT_EQ(properties(records[1]), (Props{{"Resource", "cpu1"}, {"new_data", "true"}}));
        }
        // Averages of the two processors: (150 + 100) / 2 = 125 user, (30 + 100) / 2 = 65 system,
        // 10 / 2 = 5 interrupt and (300 + 250) / 2 = 275 in total.
        expect(records.back(), 125, 65, 5, 275);
        EXPECT_EQ(properties(records.back()), (Props{{"new_data", "true"}}));
    }
}

// The number in cpuN is the place of the instance name in text order, not the processor number of
// the kernel. Twelve processors are needed to tell the two apart, since the orders first differ at
// 0,10.
TEST(CPUGroup, ProcessorsAreNumberedInTheTextOrderOfTheirNames) {
    LogCapture log;
    HostTree host;
    std::vector<Cpu> first;
    std::vector<Cpu> second;
    // Idle time shrinks by what user time gains, so each processor advances by the same 60 seconds
    // and differs only in how they are split.
    for (int n = 0; n < 12; ++n) {
        first.push_back({n, 100, 100, 1000});
        // Each processor is told apart by its user time: n + 1 seconds.
        second.push_back({n, 100.0 + n + 1, 100, 1000.0 + 60 - n - 1});
    }
    host.write("proc/stat", procStat(first));
    CPUGroup group = makeGroup(true);
    group.collect();
    host.write("proc/stat", procStat(second));
    group.collect();

    std::map<std::string, double> userByResource;
    for (const auto& record : group.records()) {
        if (record.name == "CPU_By_Processor") {
            userByResource[record.properties.at(0).value] = doubles(record).at("User");
        }
    }
    ASSERT_EQ(userByResource.size(), 12u);
    EXPECT_DOUBLE_EQ(userByResource["cpu0"], 1000) << "0,0";
    EXPECT_DOUBLE_EQ(userByResource["cpu1"], 2000) << "0,1";
    EXPECT_DOUBLE_EQ(userByResource["cpu2"], 11000) << "0,10 sorts before 0,2";
    EXPECT_DOUBLE_EQ(userByResource["cpu3"], 12000) << "0,11";
    EXPECT_DOUBLE_EQ(userByResource["cpu4"], 3000) << "0,2";
    EXPECT_DOUBLE_EQ(userByResource["cpu11"], 10000) << "0,9";
    EXPECT_THAT(log.text(), HasSubstr("Processor Information - Index for resource 0,10 is 2\n"));
}

TEST(CPUGroup, AProcessorGoingOfflineAndComingBackMovesNoFigure) {
    LogCapture log;
    HostTree host;
    // Processor 3 came online late, so it has far less time than the others:
    // an average over whichever processors are online would leap when it leaves.
    std::vector<Cpu> cpus{{0, 500, 500, 9000}, {1, 500, 500, 9000}, {2, 500, 500, 9000}, {3, 1, 1, 8}};
    // Advances only the processors listed as online by 10 user, 5 system and 45 idle seconds, and
    // leaves the others out of the file. An offline processor keeps its old counters and resumes
    // from them when it returns.
    const auto minute = [&](std::initializer_list<int> online) {
        std::vector<Cpu> listed;
        for (auto& cpu : cpus) {
            if (std::find(online.begin(), online.end(), cpu.number) != online.end()) {
                cpu.user += 10;
                cpu.system += 5;
                cpu.idle += 45;
                listed.push_back(cpu);
            }
        }
        host.write("proc/stat", procStat(listed));
    };
    // This first snapshot only primes the counters; each step below then adds exactly one minute
    // to it.
    minute({0, 1, 2, 3});
    CPUGroup group = makeGroup(true);
    group.collect();

    struct Step {
        std::initializer_list<int> online;
        std::vector<std::string> records;
    };
    const Step steps[]{
        {{0, 1, 2, 3}, {"cpu0", "cpu1", "cpu2", "cpu3", "summary"}},
        {{0, 1, 2}, {"cpu0", "cpu1", "cpu2", "summary"}},
        {{0, 1, 2, 3}, {"cpu0", "cpu1", "cpu2", "summary"}},  // back, but no interval of its own yet
        {{0, 1, 2, 3}, {"cpu0", "cpu1", "cpu2", "cpu3", "summary"}},
    };
    int number = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(++number);
        minute(step.online);
        group.collect();
        EXPECT_EQ(resources(group.records()), step.records);
        expectSane(group.records());
        // Checked for the summary too. Averaging raw user time over the online processors would
        // jump from (3 * 500 + 1) / 4 = 375.25 to 500 seconds when processor 3 leaves, far more
        // than the 10 seconds that really passed.
        for (const auto& record : group.records()) {
            const auto values = doubles(record);
            EXPECT_DOUBLE_EQ(values.at("Delta"), 60'000);
            EXPECT_DOUBLE_EQ(values.at("User"), 10'000);
            EXPECT_DOUBLE_EQ(values.at("Busy"), 15'000);
        }
    }
    EXPECT_THAT(log.text(),
                HasSubstr("Processor Information - no interval for resource 0,3 in this collection"));
}

// A new instance can shift the numbering of those behind it in text order. new_data follows the
// published names, so it is raised when a name appears for the first time, and raised on the
// summary along with it.
TEST(CPUGroup, ANewProcessorIsPublishedFromTheNextCollectionAndRaisesNewData) {
    LogCapture log;
    HostTree host;
    std::vector<Cpu> cpus{{0, 1, 1, 8}, {1, 1, 1, 8}, {2, 1, 1, 8}};
    const auto minute = [&] {
        for (auto& cpu : cpus) {
            cpu.user += 10;
            cpu.system += 5;
            cpu.idle += 45;
        }
        host.write("proc/stat", procStat(cpus));
    };
    minute();
    CPUGroup group = makeGroup(true);
    group.collect();
    minute();
    group.collect();
    EXPECT_EQ(resources(group.records()), (std::vector<std::string>{"cpu0", "cpu1", "cpu2", "summary"}));

    struct Step {
        std::vector<std::string> records;
        std::vector<std::string> newData;
    };
    const Step steps[]{
        {{"cpu0", "cpu1", "cpu2", "summary"}, {"false", "false", "false", "false"}},
        // 0,10 appears: the numbering is rebuilt in text order (0,2 becomes cpu3), 0,10 waits.
        {{"cpu0", "cpu1", "cpu3", "summary"}, {"false", "false", "true", "true"}},
        // Every name is known by now, though 0,10 stands behind one that used to be 0,2.
        {{"cpu0", "cpu1", "cpu2", "cpu3", "summary"}, {"false", "false", "false", "false", "false"}},
    };
    int number = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(++number);
        // Added before minute() writes the file, so step 2 is the first collection to see
        // processor 10. It has a single sample then, takes the place of cpu2 in the numbering and
        // is published one step later.
        if (number == 2) {
            cpus.push_back({10, 1, 1, 8});
        }
        group.setNewData(false);  // as the scheduler does within the hour
        minute();
        group.collect();
        EXPECT_EQ(resources(group.records()), step.records);
        std::vector<std::string> newData;
        for (const auto& record : group.records()) {
            // Reads the last property, as new_data stands behind Resource in processor records and
            // alone in the summary.
            newData.push_back(record.properties.back().value);
        }
        EXPECT_EQ(newData, step.newData);
        expectSane(group.records());
    }
}

// A processor whose readings fall is left out, and it needs a fresh pair of sound samples before
// it returns. The other processor and the summary continue in the meantime.
TEST(CPUGroup, ACounterGoingBackwardsDropsThatProcessorForAnInterval) {
    LogCapture log;
    HostTree host;
    std::vector<Cpu> cpus{{0, 500, 500, 9000}, {1, 500, 500, 9000}};
    host.write("proc/stat", procStat(cpus));
    CPUGroup group = makeGroup(true);
    group.collect();

    struct Step {
        Cpu cpu0;
        std::vector<std::string> records;
        std::string logged;
    };
    // In the first step the total of cpu0 goes from 10000 to 10060 seconds while user time drops
    // from 500 to 499, so a check on the total alone would miss it. The second step grows normally
    // but is still left out, and the third is published.
    const Step steps[]{
        // User time falls by a second while the processor's total still grows.
        {{0, 499, 500, 9061}, {"cpu1", "summary"}, "no interval for resource 0,0"},
        {{0, 509, 505, 9106}, {"cpu1", "summary"}, "no interval for resource 0,0"},
        {{0, 519, 510, 9151}, {"cpu0", "cpu1", "summary"}, ""},
        // Every time of the processor falls: it is dropped until it reads sanely again.
        {{0, 1, 1, 1}, {"cpu1", "summary"}, "Deleting uncollectable instance: 0,0"},
    };
    int number = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(++number);
        cpus[1].user += 10;
        cpus[1].system += 5;
        cpus[1].idle += 45;
        host.write("proc/stat", procStat({step.cpu0, cpus[1]}));
        group.collect();
        EXPECT_EQ(resources(group.records()), step.records);
        expectSane(group.records());
        // Calling back() on an empty vector is undefined, so the test has to stop here if nothing
        // was published.
        ASSERT_FALSE(group.records().empty());
        const auto summary = doubles(group.records().back());
        // Two processors average 30'000 ms if one of them adds nothing to the minute, which the
        // lower bound admits; the upper bound leaves 1 ms of slack.
        EXPECT_GT(summary.at("Delta"), 29'000);
        EXPECT_LE(summary.at("Delta"), 60'001) << "never more than the time that passed";
    }
    const std::string text = log.text();
    for (const auto& step : steps) {
        EXPECT_THAT(text, HasSubstr(step.logged));
    }
}

// A scripted "Processor Information" with one processor and the total.
struct Scripted {
    Testing::FakeHost host;
    // A single-instance object has no instance names. Such a host serves the case in which the
    // group must refuse the object.
    Scripted(bool multiInstance = true) {
        host->addObject(
            L"Processor Information", multiInstance,
            {{L"% User Time", Perf::PERF_100NSEC_TIMER},
             {L"% Privileged Time", Perf::PERF_100NSEC_TIMER},
             {L"% Interrupt Time", Perf::PERF_100NSEC_TIMER}},
            multiInstance ? std::vector<std::wstring>{L"0,0", L"_Total"} : std::vector<std::wstring>{});
    }
    // Times in seconds of the instance's three counters and its clock.
    void sample(const std::wstring& instance, double user, double privileged, double interrupt,
                double clock) {
        // Converts seconds to the 100 ns units of PERF_100NSEC_TIMER: 1.5 seconds become
        // 15'000'000. Counter and clock use the same unit, so their differences can be compared
        // directly.
        const auto t = [](double seconds) { return static_cast<std::int64_t>(seconds * 1e7); };
        host->setSample(L"Processor Information", instance, L"% User Time", t(user), t(clock));
        host->setSample(L"Processor Information", instance, L"% Privileged Time", t(privileged), t(clock));
        host->setSample(L"Processor Information", instance, L"% Interrupt Time", t(interrupt), t(clock));
    }
    // Gives the processor, the total and the unnamed instance equal times, so one call serves both
    // forms of the object.
    void both(double user, double privileged, double interrupt, double clock) {
        sample(L"0,0", user, privileged, interrupt, clock);
        sample(L"_Total", user, privileged, interrupt, clock);
        sample(L"", user, privileged, interrupt, clock);
    }
};

// From second 1000 to 1060 the counters gain 1.5, 0.5 and 0.1 seconds. Busy is user plus
// privileged, 2000 ms, and idle is what remains after interrupt time is taken off too: 57900 ms.
TEST(CPUGroup, SixtySecondsWithOneAndAHalfSecondsOfUserTime) {
    LogCapture log;
    Scripted scripted;
    scripted.both(100, 50, 1, 1000);
    CPUGroup group = makeGroup(false);
    group.collect();
    scripted.both(101.5, 50.5, 1.1, 1060);
    group.collect();
    ASSERT_EQ(group.records().size(), 1u);
    // Compared exactly, which works because the differences are whole numbers of 100 ns units that
    // divide evenly into milliseconds.
    EXPECT_EQ(doubles(group.records()[0]), (std::map<std::string, double>{{"Busy", 2000},
                                                                          {"User", 1500},
                                                                          {"System", 500},
                                                                          {"Idle", 60000 - 100 - 2000},
                                                                          {"Interrupt", 100},
                                                                          {"Delta", 60000}}));
}

// Each case starts from one good sample and spoils the second. An error must leave no records at
// all, including those of single processors, and must be explained in the log.
TEST(CPUGroup, FailuresPublishNothingAndSayWhy) {
    struct Case {
        const char* name;
        std::function<void(Scripted&)> second;  // what the second collection meets
        std::string logged;
        bool multiInstance = true;
    };
    // The good sample is taken at clock 10 with all counters at 1. A second clock of 10 gives a
    // delta of 0, a clock of 5 gives -5000 ms, and user time of 0.5 gives -500 ms. The
    // single-instance case gets sound times, so its failure comes from the missing instances
    // alone.
    const Case cases[]{
        {"failed collection", [](Scripted& s) { s.host->collectStatuses.assign(20, Perf::PDH_NO_DATA); },
         "Error: Failed to collect the 'Processor Information' counter group\n"},
        {"single instance", [](Scripted& s) { s.both(2, 2, 2, 20); },
         "Error: Expected the 'Processor Information' counter group to not be a singleton instance.\n",
         false},
        {"clock standing still", [](Scripted& s) { s.both(2, 2, 2, 10); },
         "Error: Processor Information counter group returned a bad delta value: 0\n"},
        {"clock going back", [](Scripted& s) { s.both(2, 2, 2, 5); },
         "Error: Processor Information counter group returned a bad delta value: -5000\n"},
        {"user time going back", [](Scripted& s) { s.both(0.5, 2, 2, 20); },
         "Error: Processor Information counter group returned negative times for _Total: user -500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the group so that messages from its construction are captured as well.
        LogCapture log;
        Scripted scripted(c.multiInstance);
        scripted.both(1, 1, 1, 10);
        CPUGroup group = makeGroup(true);
        group.collect();
        c.second(scripted);
        group.collect();
        EXPECT_THAT(group.records(), IsEmpty());
        EXPECT_THAT(log.text(), HasSubstr(c.logged));
    }
}

// If the counters cannot be set up, collect must remain callable, returning each time without
// records and without throwing.
TEST(CPUGroup, WithoutTheObjectEveryCollectionSaysTheCollectorIsNotInitialized) {
    LogCapture log;
    Testing::FakeHost host;
    CPUGroup group = makeGroup(true);
    for (int i = 0; i < 3; ++i) {
        group.collect();
        EXPECT_THAT(group.records(), IsEmpty());
    }
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Error: No counters were configured for collection\n"));
    EXPECT_THAT(text, HasSubstr("Error: Collection instance is not initialized. Counter group: Processor "
                                "Information\n"));
}

TEST(CPUGroup, TheRealHostAccountsForEveryProcessorOverTheInterval) {
    LogCapture log;
    CPUGroup group = makeGroup(true);
    group.collect();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Spins instead of sleeping, so that real processor time is used and Busy has something to
    // show.
    while (std::chrono::steady_clock::now() < until) {
    }
    group.collect();
    const auto& records = group.records();
    ASSERT_FALSE(records.empty());
    expectSane(records);
    const auto summary = doubles(records.back());
    // The record's interval is in microseconds and Delta is in milliseconds.
    const double intervalMs = static_cast<double>(records.back().interval) / 1000;
    // The bounds are wide because the interval of about 300 ms is short against the tick of the
    // kernel's counters and the load of the machine is unknown.
    EXPECT_GT(summary.at("Delta"), intervalMs * 0.5);
    EXPECT_LT(summary.at("Delta"), intervalMs * 1.5);
    EXPECT_GT(summary.at("Busy"), 0) << "this test kept a processor busy";
    double processorMs = 0;
    // Leaves out the last record, the summary; writing i + 1 < size also avoids the unsigned wrap
    // of size - 1 on an empty list.
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        processorMs += doubles(records[i]).at("Delta");
    }
    const double processors = records.size() - 1;
    EXPECT_EQ(processors, Platform::processorCount());
    // The summary is an average and compares with one interval, while the processors add up. With
    // 4 processors over 300 ms the sum is about 1200 ms against a summary of about 300.
    EXPECT_GT(processorMs, intervalMs * processors * 0.5);
    EXPECT_LT(processorMs, intervalMs * processors * 1.5);
}

}  // namespace
