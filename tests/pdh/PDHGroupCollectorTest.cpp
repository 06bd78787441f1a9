// Counter resolution, object kinds, instance naming, refresh and deletion, and
// the read operations of the group collector, against a scripted host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "LogCapture.hpp"
#include "PdhTestSupport.hpp"
#include "logging/TextConversion.hpp"
#include "pdh/PDHGroupCollector.hpp"
#include "pdh/PerfObject.hpp"

using namespace Platform::Perf;
using System::PDH::PDHGroupCollector;
using ::testing::ElementsAre;
using Testing::FakeHost;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Testing::LogCapture;
using ::testing::Not;
using ::testing::Pair;

namespace {

// Drives PDHGroupCollector against FakeHost, a scripted set of objects, instance lists and raw
// samples. A test describes an object, sets samples, initializes a collector and collects;
// changing the script between collections plays disks being unplugged or processes ending, and the
// checks read values, log lines and the collector's own objects. Collectors take up the host that
// is in place, so FakeHost comes before them in each test. These two disk counters cover both ways
// of reading: a plain count that gives a difference and a timer that also has an interval.
const std::map<std::wstring, std::uint32_t> diskCounters{{L"Disk Reads/sec", PERF_COUNTER_COUNTER},
                                                         {L"% Idle Time", PERF_PRECISION_100NS_TIMER}};

// Sets both counters of a disk with one time stamp. Times are in units of 100 ns, so 600,000,000
// stands for 60 seconds.
void setDisk(FakeHost& host, const std::wstring& instance, std::int64_t reads, std::int64_t idle,
             std::int64_t time) {
    host->setSample(L"PhysicalDisk", instance, L"Disk Reads/sec", reads, time);
    host->setSample(L"PhysicalDisk", instance, L"% Idle Time", idle, time);
}

// Whether an object has instances is found out while its counters are resolved, and it decides
// which read operations answer: value() for a singleton, values() with a name for the others.
TEST(PDHGroupCollector, ObjectWithoutInstancesIsASingleton) {
    LogCapture capture;
    FakeHost host;
    host->addObject(L"System", false, {{L"Processor Queue Length", PERF_COUNTER_RAWCOUNT}});
    // The empty instance name addresses the sample of an object that has no instances.
    host->setSample(L"System", L"", L"Processor Queue Length", 6, 0);
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initialize(L"System", {L"Processor Queue Length"});

    ASSERT_TRUE(pdh.collect());
    EXPECT_TRUE(pdh.isSingleton());
    EXPECT_EQ(pdh.value(L"Processor Queue Length", true), 6.0);
    // An unknown counter reads as 0 and does not throw, so only the log line checked below tells
    // it apart from a real zero.
    EXPECT_EQ(pdh.value(L"Missing", true), 0.0);
    EXPECT_THAT(pdh.values(L"", true), IsEmpty());
    EXPECT_THAT(pdh.instances(), IsEmpty());
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("Counter group System does not have resources"));
    EXPECT_THAT(log, HasSubstr("Expected counterMissing was not found"));
    EXPECT_THAT(log, HasSubstr("Setting singleton state 1 for counter group \"System\"."));
    // Both forms of the path reach the host, the one with the wildcard for instances and the plain
    // one. Only the plain form fits an object without instances.
    EXPECT_THAT(host->addedPaths, ::testing::Contains(L"\\System(*)\\Processor Queue Length"));
    EXPECT_THAT(host->addedPaths, ::testing::Contains(L"\\System\\Processor Queue Length"));
}

TEST(PDHGroupCollector, MultiInstanceObjectAnswersPerInstance) {
    LogCapture capture;
    FakeHost host;
    // The disks are listed out of order on purpose, to show that instances() sorts them.
    host->addObject(L"PhysicalDisk", true, diskCounters, {L"1 sdb", L"0 sda", L"_Total"});
    setDisk(host, L"0 sda", 100, 0, 0);
    setDisk(host, L"1 sdb", 10, 0, 0);
    setDisk(host, L"_Total", 110, 0, 0);
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initialize(L"PhysicalDisk", {L"Disk Reads/sec", L"% Idle Time"});
    ASSERT_TRUE(pdh.collect());
    // Against the first samples this is 250 - 100 = 150 reads and 570,000,000 units of idle time,
    // which is 57 of 60 seconds.
    setDisk(host, L"0 sda", 250, 570'000'000, 600'000'000);
    setDisk(host, L"1 sdb", 10, 600'000'000, 600'000'000);
    setDisk(host, L"_Total", 260, 585'000'000, 600'000'000);
    ASSERT_TRUE(pdh.collect());

    EXPECT_FALSE(pdh.isSingleton());
    EXPECT_THAT(pdh.instances(), ElementsAre(L"0 sda", L"1 sdb", L"_Total")) << "in key order";
    // The read count is the plain difference over the interval and is not divided by its 60
    // seconds, although the counter is named per second.
    EXPECT_THAT(pdh.values(L"0 sda", true),
                ElementsAre(Pair("% Idle Time", 57'000.0), Pair("Disk Reads/sec", 150.0)));
    EXPECT_EQ(pdh.intervalMs(L"% Idle Time", L"_Total"), 60'000.0);
    EXPECT_EQ(pdh.intervalMs(L"Disk Reads/sec", L"_Total"), 0.0) << "not a timer";
    EXPECT_THAT(pdh.values(L"0 SDA", true), IsEmpty()) << "names compare exactly";
    // Without an instance name there is nothing to choose from several disks, so the answer is 0
    // and the log says why.
    EXPECT_EQ(pdh.value(L"Disk Reads/sec", true), 0.0);
    EXPECT_THAT(capture.text(), HasSubstr("Unexpected multi-instance counter group type for PhysicalDisk"));
}

TEST(PDHGroupCollector, RepeatedNamesGetNumbersAndKeepThemAcrossRefreshes) {
    LogCapture capture;
    FakeHost host;
    // The three names differ at most in case, so they count as repeats: "svc", "Svc#1" and
    // "svc#2". The samples below are set under these final names, not under the listed ones.
    host->addObject(L"Process", true, {{L"ID Process", PERF_COUNTER_RAWCOUNT}},
                    {L"svc", L"Svc", L"svc", L"f(g)"});
    host->setSample(L"Process", L"svc", L"ID Process", 10, 0);
    host->setSample(L"Process", L"Svc#1", L"ID Process", 11, 0);
    host->setSample(L"Process", L"svc#2", L"ID Process", 12, 0);
    host->setSample(L"Process", L"f(g)", L"ID Process", 13, 0);
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initializeProcess({L"ID Process"});
    ASSERT_TRUE(pdh.collect());
    EXPECT_THAT(pdh.instances(), ElementsAre(L"f(g)", L"svc", L"Svc#1", L"svc#2"));

    // The cast is valid because initializeProcess was used, which makes a process object for the
    // group. Its map is keyed by the lower-case name, hence "svc#1" for the instance shown as
    // "Svc#1".
    auto& process = static_cast<System::PDH::CProcessPerfObject&>(*pdh.objects().front());
    EXPECT_EQ(process.instances.at(L"svc")->index, 0);
    // A name with an added number carries -1, while a name used as listed has index 0.
    EXPECT_EQ(process.instances.at(L"svc#1")->index, -1);
    // The address is kept to tell a retained instance from a new one with the same name. A
    // replaced instance would have lost its earlier sample, and with it the next difference.
    const auto* first = process.instances.at(L"svc#1").get();

    ASSERT_TRUE(pdh.collect());
    EXPECT_EQ(process.instances.at(L"svc#1").get(), first) << "the same instance after a refresh";
    EXPECT_EQ(pdh.cumulativeValues(L"Svc#1").at(L"ID Process"), 11.0);

    // The appended number is cut off and the spelling of the host remains, also where it differs
    // from the key.
    EXPECT_EQ(process.instances.at(L"svc#1")->hostName(), L"Svc");
    EXPECT_EQ(process.instances.at(L"svc#2")->hostName(), L"svc");

    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("Completed Process PDH instance enumeration."));
}

TEST(PDHGroupCollector, RepeatsTakeTheFirstFreeNumberBesideNamesThatHoldOne) {
    // Two rules meet here: repeats count regardless of case, and a number is passed over if a name
    // listed earlier already holds it. "w#3x" only looks numbered and blocks nothing.
    const std::vector<std::wstring> names{L"w", L"w#1", L"w", L"W", L"db", L"w", L"w#3x", L"db", L"w#2"};
    std::vector<std::wstring> made;
    std::vector<int> indexes;
    const auto named = System::PDH::nameInstances(names);
    ASSERT_EQ(named.size(), names.size());
    for (std::size_t i = 0; i < named.size(); ++i) {
        made.push_back(named[i].name);
        indexes.push_back(named[i].index);
        // The key has to be the one instanceKey gives for the final name, because look-ups in a
        // later refresh go through it.
        EXPECT_EQ(named[i].key, System::PDH::instanceKey(named[i].name));
        // The length marks where the listed name ends. For "w#2#1" it is 3, which leaves "w#2";
        // searching for a '#' instead would wrongly cut it to "w".
        EXPECT_EQ(named[i].name.substr(0, named[i].hostNameLength), names[i]) << "the listed name";
    }
    // The second "w" finds #1 taken by a listed name and becomes "w#2", "W" then takes #3 and the
    // next "w" #4. The last entry is really called "w#2", but that name is gone by then, so it
    // becomes "w#2#1".
    EXPECT_THAT(made, ElementsAre(L"w", L"w#1", L"w#2", L"W#3", L"db", L"w#4", L"w#3x", L"db#1", L"w#2#1"));
    // The index is 0 exactly where the name was used as listed, and -1 in the five places where a
    // number was added.
    EXPECT_THAT(indexes, ElementsAre(0, 0, -1, -1, 0, -1, 0, -1, -1));

    // Many repeats of one name are numbered in order.
    const auto many = System::PDH::nameInstances(std::vector<std::wstring>(500, L"php"));
    ASSERT_EQ(many.size(), 500u);
    EXPECT_EQ(many[0].name, L"php");
    // The first has no number, so the 500th carries 499.
    EXPECT_EQ(many[499].name, L"php#499");
}

TEST(PDHGroupCollector, ProcessListChangesAddAndRemoveInstancesAndKeepTheOthers) {
    LogCapture capture;
    FakeHost host;
    // "a" is listed twice and not side by side, so repeats have to be found across the whole list.
    host->addObject(L"Process", true, {{L"ID Process", PERF_COUNTER_RAWCOUNT}}, {L"b", L"a", L"c", L"a"});
    // Samples for "d" and "e" are there from the start, so they can be read as soon as they are
    // listed. "a#1", "b" and "c" keep theirs, which shows that leaving the list alone is enough to
    // remove an instance.
    for (const auto* name : {L"a", L"a#1", L"b", L"c", L"d", L"e"}) {
        host->setSample(L"Process", name, L"ID Process", 1, 0);
    }
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initializeProcess({L"ID Process"});
    ASSERT_TRUE(pdh.collect());
    EXPECT_THAT(pdh.instances(), ElementsAre(L"a", L"a#1", L"b", L"c"));
    auto& process = static_cast<System::PDH::CProcessPerfObject&>(*pdh.objects().front());
    const auto* a = process.instances.at(L"a").get();

    // Only one "a" is left, so "a#1" goes together with "b" and "c".
    host->objects[L"Process"].instances = {L"e", L"a", L"d"};
    ASSERT_TRUE(pdh.collect());
    EXPECT_THAT(pdh.instances(), ElementsAre(L"a", L"d", L"e"));
    // The same address as before: a refresh changes only what differs, so the samples of the
    // others survive.
    EXPECT_EQ(process.instances.at(L"a").get(), a) << "kept, not made again";
    ASSERT_TRUE(pdh.collect());
    EXPECT_THAT(pdh.instances(), ElementsAre(L"a", L"d", L"e"));

    const std::string log = capture.text();
    const auto at = [&](const std::string& line) { return log.find(line); };
    // "e" stands before "d" in the list and is added first, although instances() returns them the
    // other way round.
    EXPECT_LT(at("Adding 'Process' instance: e"), at("Adding 'Process' instance: d"))
        << "in the order listed";
    // New instances are added before the missing ones are removed.
    EXPECT_LT(at("Adding 'Process' instance: d"), at("Removing instance: a#1"));
    EXPECT_LT(at("Removing instance: a#1"), at("Removing instance: b")) << "in key order";
    EXPECT_LT(at("Removing instance: b"), at("Removing instance: c"));
    // The search starts behind the last removal, so it finds only what the third collection could
    // have logged, and that one saw an unchanged list.
    EXPECT_EQ(log.find("Adding 'Process' instance: e", at("Removing instance: c")), std::string::npos)
        << "nothing new at the third collection";
}

// Names come from the host and any user names their own processes: whatever
// a name holds, it is an instance of its own whose counters read its samples.
TEST(PDHGroupCollector, EveryListedNameIsAnInstanceWhateverItHolds) {
    const std::vector<std::wstring> names{L"a b)c", L"a(b", L"k)", L"x)\\y", L")\\",  L"(",      L")(",
                                          L"f(g)",  L"*",   L"",   L"\\",    L"Idle", L"_Total", L"ok"};
    // The process group and an ordinary group are both run, since a process object has a class of
    // its own with its own rules for keeping instances.
    for (const bool process : {true, false}) {
        const std::wstring object = process ? L"Process" : L"Network Interface";
        SCOPED_TRACE(Common::toUtf8(object));
        LogCapture capture;
        FakeHost host;
        host->addObject(object, true, {{L"Bytes Received/sec", PERF_COUNTER_RAWCOUNT}}, names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Values start at 1 and are all different, so neither a swapped name nor a default of
            // 0 can pass for a right result.
            host->setSample(object, names[i], L"Bytes Received/sec", static_cast<std::int64_t>(i) + 1, 0);
        }
        PDHGroupCollector pdh(Testing::fastTimings);
        pdh.initialize(object, {L"Bytes Received/sec"});
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(pdh.collect());
            std::map<std::wstring, double> read;
            for (const auto& instance : pdh.allCumulativeValues({L"Bytes Received/sec"})) {
                read[instance.name] = instance.values[0];
                EXPECT_EQ(instance.kind, InstanceKind::Entity);
                // No two of these names are equal, even regardless of case, so no number is added
                // and both names agree.
                EXPECT_EQ(instance.hostName(), instance.name);
            }
            std::map<std::wstring, double> expected;
            for (std::size_t i = 0; i < names.size(); ++i) {
                expected[names[i]] = static_cast<double>(i) + 1;
                // This includes "_Total" and "Idle", because the scripted host marks none of its
                // instances.
                EXPECT_FALSE(pdh.isPseudoInstance(names[i]));
            }
            EXPECT_EQ(read, expected) << "round " << round;
        }
        const std::string log = capture.text();
        EXPECT_THAT(log, Not(HasSubstr("Error")));
        EXPECT_THAT(log, Not(HasSubstr("Ignoring")));
        EXPECT_THAT(log, Not(HasSubstr("Deleting uncollectable")));
    }
}

// The host says which instances are totals or an idle process; a name says nothing.
TEST(PDHGroupCollector, PseudoInstancesAreWhatTheHostMarks) {
    LogCapture capture;
    FakeHost host;
    host->addObject(L"PhysicalDisk", true, diskCounters, {L"0 sda", L"_Total", L"1 _Total"});
    // The key is the position in the instance list, so 1 means "_Total". "1 _Total" at position 2
    // stays an ordinary disk despite its name.
    host->objects[L"PhysicalDisk"].pseudoInstances = {{1, InstanceKind::Total}};
    for (const auto* disk : {L"0 sda", L"_Total", L"1 _Total"}) {
        setDisk(host, disk, 1, 0, 0);
    }
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initialize(L"PhysicalDisk", {L"Disk Reads/sec", L"% Idle Time"});
    ASSERT_TRUE(pdh.collect());
    EXPECT_TRUE(pdh.isPseudoInstance(L"_Total"));
    EXPECT_FALSE(pdh.isPseudoInstance(L"0 sda"));
    EXPECT_FALSE(pdh.isPseudoInstance(L"1 _Total"));
    // A name that is not there at all is answered with false, not with an error.
    EXPECT_FALSE(pdh.isPseudoInstance(L"nothing"));
    std::map<std::wstring, InstanceKind> kinds;
    for (const auto& instance : pdh.allCumulativeValues({L"Disk Reads/sec"})) {
        kinds[instance.name] = instance.kind;
    }
    EXPECT_EQ(kinds, (std::map<std::wstring, InstanceKind>{{L"0 sda", InstanceKind::Entity},
                                                           {L"1 _Total", InstanceKind::Entity},
                                                           {L"_Total", InstanceKind::Total}}));

    // The mark follows the listing, not the name: the same names, the total listed first now.
    host->objects[L"PhysicalDisk"].instances = {L"_Total", L"0 sda", L"1 _Total"};
    host->objects[L"PhysicalDisk"].pseudoInstances = {{2, InstanceKind::Total}};
    ASSERT_TRUE(pdh.collect());
    // Both instances were kept from the first collection, so their kind has to be set again at
    // every refresh. If it were stored only when an instance is made, "_Total" would still be the
    // total here.
    EXPECT_FALSE(pdh.isPseudoInstance(L"_Total"));
    EXPECT_TRUE(pdh.isPseudoInstance(L"1 _Total"));
}

// There are two ways for an instance to go: it is still listed but gives no data, or it is no
// longer listed. The first shows only after the query has collected, the second already at the
// refresh.
TEST(PDHGroupCollector, AnInstanceThatStopsDeliveringIsDeletedAndComesBackNew) {
    LogCapture capture;
    FakeHost host;
    host->addObject(L"PhysicalDisk", true, diskCounters, {L"0 sda", L"1 USB", L"_Total"});
    for (const auto* disk : {L"0 sda", L"1 USB", L"_Total"}) {
        setDisk(host, disk, 0, 0, 0);
    }
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initialize(L"PhysicalDisk", {L"Disk Reads/sec", L"% Idle Time"});
    ASSERT_TRUE(pdh.collect());

    // Listed at the refresh, gone by the time the query collects.
    host->samples.erase({L"PhysicalDisk", L"1 USB", L"Disk Reads/sec"});
    // Both counters are removed, because the disk counts as gone here when none of them gives a
    // value.
    host->samples.erase({L"PhysicalDisk", L"1 USB", L"% Idle Time"});
    // One lost disk does not fail the collection as long as the group itself could be read.
    ASSERT_TRUE(pdh.collect());
    EXPECT_THAT(pdh.instances(), ElementsAre(L"0 sda", L"_Total"));

    // Plugged in again: a new instance whose first interval is empty.
    setDisk(host, L"1 USB", 500, 0, 600'000'000);
    ASSERT_TRUE(pdh.collect());
    EXPECT_THAT(pdh.instances(), ElementsAre(L"0 sda", L"1 USB", L"_Total"));
    // The count of 500 becomes the baseline of the new instance. Measured against the old sample
    // of 0, it would have appeared as 500 reads at once.
    EXPECT_EQ(pdh.values(L"1 USB", true).at("Disk Reads/sec"), 0.0);
    setDisk(host, L"1 USB", 530, 0, 1'200'000'000);
    ASSERT_TRUE(pdh.collect());
    // 530 - 500 = 30, the first real difference since the disk came back.
    EXPECT_EQ(pdh.values(L"1 USB", true).at("Disk Reads/sec"), 30.0);

    // Not listed any more: dropped at the refresh.
    host->objects[L"PhysicalDisk"].instances = {L"0 sda", L"_Total"};
    ASSERT_TRUE(pdh.collect());
    EXPECT_THAT(pdh.instances(), ElementsAre(L"0 sda", L"_Total"));

    const std::string log = capture.text();
    // The deletion is logged with the lower-case key, the warning below with the name as the host
    // spells it.
    EXPECT_THAT(log, HasSubstr("Deleting uncollectable instance: 1 usb"));
    EXPECT_THAT(log,
                HasSubstr("WARNING: Object(PhysicalDisk) Instance : \"1 USB\" -> Has no valid statistics"));
}

TEST(PDHGroupCollector, ObjectWithNoInstancesCollectsNothingAndSaysSoOnce) {
    LogCapture capture;
    FakeHost host;
    // The object can have instances, but the list is empty, as on a machine without network
    // adapters. That is different from an object without instances and is not a failure.
    host->addObject(L"Network Interface", true, {{L"Bytes Received/sec", PERF_COUNTER_BULK_COUNT}});
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initialize(L"Network Interface", {L"Bytes Received/sec"});
    EXPECT_TRUE(pdh.collect());
    EXPECT_TRUE(pdh.collect());
    EXPECT_THAT(pdh.instances(), IsEmpty());
    const std::string log = capture.text();
    const std::string line = "No instances found for object: \"Network Interface\"";
    // The first and the last occurrence are the same when the line stands there once. They would
    // also be equal if it were missing, so the next check is needed as well.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
    EXPECT_NE(log.find(line), std::string::npos);
}

// A process is dropped as soon as one of its counters is invalid, where a disk may stay until none
// is valid.
TEST(PDHGroupCollector, ProcessInstancesAreKeptOnlyWithEveryCounterValid) {
    // Only the idle process the host marks stays without valid times; a
    // process that merely calls itself "Idle" goes like any other.
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked idle" : "a process named Idle");
        LogCapture capture;
        FakeHost host;
        host->addObject(L"Process", true,
                        {{L"ID Process", PERF_COUNTER_RAWCOUNT}, {L"% User Time", PERF_100NSEC_TIMER}},
                        {L"Idle", L"app", L"gone"});
        if (marked) {
            // Position 0 is "Idle" in the list above. The name is the same in both runs, so this
            // mark alone makes the difference.
            host->objects[L"Process"].pseudoInstances = {{0, InstanceKind::Idle}};
        }
        for (const auto* name : {L"Idle", L"app", L"gone"}) {
            host->setSample(L"Process", name, L"ID Process", 1, 0);
            host->setSample(L"Process", name, L"% User Time", 0, 0);
        }
        PDHGroupCollector pdh(Testing::fastTimings);
        pdh.initializeProcess({L"ID Process", L"% User Time"});
        // The first collection succeeds for all three, so the failures that follow hit instances
        // that already exist.
        ASSERT_TRUE(pdh.collect());

        host->setSample(L"Process", L"Idle", L"% User Time", 0, 0, PDH_CSTATUS_INVALID_DATA);
        host->setSample(L"Process", L"gone", L"% User Time", 0, 0, PDH_CSTATUS_NO_INSTANCE);
        ASSERT_TRUE(pdh.collect());
        if (marked) {
            EXPECT_THAT(pdh.instances(), ElementsAre(L"app", L"Idle"))
                << "one bad counter drops a process, except the idle process";
            // The idle process stays listed but gives no values, so a caller has to expect an
            // empty result from a name that instances() returned.
            EXPECT_THAT(pdh.cumulativeValues(L"Idle"), IsEmpty());
            EXPECT_THAT(
                capture.text(),
                HasSubstr("Unable to collect process 'Idle': Unable to collect \"Process:% User Time\": "
                          "raw counter value collection failure"));
        } else {
            // Without the mark "Idle" goes for its one invalid counter just like "gone", although
            // its ID Process sample is still good.
            EXPECT_THAT(pdh.instances(), ElementsAre(L"app"));
            EXPECT_THAT(capture.text(), HasSubstr("Deleting uncollectable instance: idle"));
        }
    }
}

TEST(PDHGroupCollector, StartTimeFromTheElapsedTimeCounter) {
    LogCapture capture;
    FakeHost host;
    host->addObject(L"Process", true,
                    {{L"Elapsed Time", PERF_ELAPSED_TIME}, {L"ID Process", PERF_COUNTER_RAWCOUNT}},
                    {L"app", L"new"});
    // The raw value is the start and the time stamp is now, both in units of 100 ns. The process
    // started 10,000 units, or 1 ms, after the Unix epoch and has run for another 10,000.
    host->setSample(L"Process", L"app", L"Elapsed Time", FILETIME_UNIX_EPOCH + 10000,
                    FILETIME_UNIX_EPOCH + 20000);
    host->setSample(L"Process", L"app", L"ID Process", 42, 0);
    // A process whose start time cannot be read stands beside "app", to show that it does not
    // disturb the values of its neighbour.
    host->setSample(L"Process", L"new", L"Elapsed Time", NOT_INITIALIZED, 0, PDH_CSTATUS_INVALID_DATA);
    host->setSample(L"Process", L"new", L"ID Process", 43, 0);
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initializeProcess({L"ID Process", L"Elapsed Time"});
    ASSERT_TRUE(pdh.collect());

    // The start is returned in milliseconds since the Unix epoch: 10,000 units are 1 ms.
    EXPECT_EQ(pdh.startTimeMs(L"app"), 1u);
    EXPECT_EQ(pdh.startTimeMs(L""), 0u);
    // Unknown and empty names give 0, so 0 has to be read as "no start time" and not as a point in
    // time.
    EXPECT_EQ(pdh.startTimeMs(L"nothing"), 0u);
    const auto values = pdh.cumulativeValues(L"app");
    EXPECT_EQ(values.at(L"ID Process"), 42.0);
    // Now minus start, 20,000 - 10,000 units, is also 1 ms. It is a duration, unlike the start
    // time checked above.
    EXPECT_EQ(values.at(L"Elapsed Time"), 1.0);
}

TEST(PDHGroupCollector, UnresolvableCountersAreDroppedWithTheRightLevel) {
    LogCapture capture;
    FakeHost host;
    host->addObject(
        L"Memory", false,
        {{L"Available Bytes", PERF_COUNTER_LARGE_RAWCOUNT}, {L"Cache Bytes", PERF_COUNTER_LARGE_RAWCOUNT}});
    host->setSample(L"Memory", L"", L"Available Bytes", 1, 0);
    host->setSample(L"Memory", L"", L"Cache Bytes", 2, 0);
    PDHGroupCollector pdh(Testing::fastTimings);
    // The unknown counter stands between two good ones, which shows that the ones behind it are
    // still resolved.
    pdh.initialize(L"Memory", {L"Available Bytes", L"No Such Counter", L"Cache Bytes"});
    ASSERT_TRUE(pdh.collect());
    EXPECT_EQ(pdh.value(L"Cache Bytes", true), 2.0);
    // Two of the three names remain: a counter that cannot be resolved is left out of the instance
    // and does not stay as an empty entry.
    EXPECT_EQ(
        static_cast<System::PDH::CPerfSingletonObject&>(*pdh.objects().front()).instance->counters.size(),
        2u);

    PDHGroupCollector none(Testing::fastTimings);
    // One counter lost is tolerated, but a group with none left throws. The inner catch checks the
    // text and throws again, so that the outer check still sees the exception and its type.
    EXPECT_THROW(
        {
            try {
                none.initialize(L"Nowhere", {L"Anything"});
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "No counters were configured for collection");
                throw;
            }
        },
        std::runtime_error);
    // The collector can still be used after the failed initialize: it collects nothing, returns
    // false and logs an error, but does not throw again.
    EXPECT_FALSE(none.collect());
    EXPECT_THAT(none.instances(), IsEmpty());

    const std::string log = capture.text();
    // An unknown counter is only a debug message, since not every host offers each counter;
    // collecting without any is an error.
    EXPECT_THAT(log, HasSubstr("Debug: Unable to add counter to query: \"Memory:::No Such Counter\""));
    EXPECT_THAT(log, HasSubstr("Counter path name: \"\\Memory\\No Such Counter\""));
    EXPECT_THAT(log, HasSubstr("Debug: Unable to add counter to query: \"Nowhere:::Anything\""));
    EXPECT_THAT(log, HasSubstr("Error: Collection instance is not initialized. Counter group: Nowhere"));
}

TEST(PDHGroupCollector, ACounterPathTooLongIsAWarning) {
    LogCapture capture;
    FakeHost host;
    // The host does offer a counter of this name, so it is the length of the path that fails and
    // not the search for the counter.
    const std::wstring longName(3000, L'x');
    host->addObject(
        L"Memory", false,
        {{L"Available Bytes", PERF_COUNTER_LARGE_RAWCOUNT}, {longName, PERF_COUNTER_LARGE_RAWCOUNT}});
    host->setSample(L"Memory", L"", L"Available Bytes", 1, 0);
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initialize(L"Memory", {L"Available Bytes", longName});
    EXPECT_TRUE(pdh.collect());
    // This is a warning, where a counter the host does not know gives a debug line. The other
    // counter is still collected. Only the start of the name is compared because the rest is 3000
    // times the same letter.
    EXPECT_THAT(capture.text(),
                HasSubstr("Warning: Unable to generate path name for counter \"Memory:::xxx"));
}

TEST(PDHGroupCollector, EnumerationFailureFailsTheCollection) {
    LogCapture capture;
    FakeHost host;
    host->addObject(L"PhysicalDisk", true, diskCounters, {L"0 sda"});
    setDisk(host, L"0 sda", 1, 1, 1);
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initialize(L"PhysicalDisk", {L"Disk Reads/sec", L"% Idle Time"});
    // Set only after initialize, so the counters are resolved and it is the listing of the
    // instances during collect that fails.
    host->enumStatus = PDH_INVALID_DATA;
    // Unlike an empty list, a failed one fails the whole collection, because nothing can be said
    // about which disks exist.
    EXPECT_FALSE(pdh.collect());
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("Error: Unable to obtain \"PhysicalDisk\" instance names."));
    EXPECT_THAT(
        log,
        HasSubstr(
            "Failed to update object instances for PDH group \"PhysicalDisk\", object \"PhysicalDisk\""));
}

TEST(PDHGroupCollector, AMissingObjectIsReportedOncePerMultiInstanceObject) {
    // The line about values set to NULL is logged at a finer level than the capture takes by
    // default.
    LogCapture capture(Common::Logging::SeverityLevels::Fine);
    FakeHost host;
    host->addObject(L"PhysicalDisk", true, diskCounters, {L"0 sda", L"1 sdb"});
    host->addObject(L"Memory", false, {{L"Available Bytes", PERF_COUNTER_LARGE_RAWCOUNT}});
    for (const auto* disk : {L"0 sda", L"1 sdb"}) {
        // The missing object shows four times, on two disks with two counters each, which is what
        // the single report below has to reduce to one.
        host->setSample(L"PhysicalDisk", disk, L"Disk Reads/sec", 0, 0, PDH_CSTATUS_NO_OBJECT);
        host->setSample(L"PhysicalDisk", disk, L"% Idle Time", 0, 0, PDH_CSTATUS_NO_OBJECT);
    }
    host->setSample(L"Memory", L"", L"Available Bytes", 0, 0, PDH_CSTATUS_NO_OBJECT);
    PDHGroupCollector disks(Testing::fastTimings);
    disks.initialize(L"PhysicalDisk", {L"Disk Reads/sec", L"% Idle Time"});
    PDHGroupCollector memory(Testing::fastTimings);
    memory.initialize(L"Memory", {L"Available Bytes"});

    // A missing object does not fail the collection: the query itself worked, and only the samples
    // carry the status.
    EXPECT_TRUE(disks.collect());
    EXPECT_TRUE(memory.collect());
    // The status is the same as in the first collection, so this round must not report the object
    // again.
    EXPECT_TRUE(memory.collect());
    EXPECT_EQ(memory.value(L"Available Bytes", false), 0.0);

    const std::string log = capture.text();
    const auto count = [&](const std::string& part) {
        std::size_t n = 0;
        // Continues one character behind the last match, so the loop moves on after each hit and
        // ends when nothing more is found.
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("Object \"PhysicalDisk\""), 1u) << "once for the object, not per counter";
    EXPECT_EQ(count("Object \"Memory\""), 1u) << "a single-instance object reports changes of status";
    // One for the disks and one for the memory object.
    EXPECT_EQ(count("The specified object was not found on the computer. (0xC0000BB8)"), 2u);
    // Four disk counters in one collection and the memory counter in two make 4 + 2 = 6. These
    // lines come for each counter, unlike the report about the object.
    EXPECT_GE(count("Setting calculated counter value to NULL"), 6u);
}

}  // namespace
