// The network group over fixture snapshots of a host, a scripted host for the
// failure paths, and the real host for sanity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../../pdh/PdhTestSupport.hpp"
#include "HostTreeSupport.hpp"
#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "groups/system/NetworkGroup.hpp"

using namespace Platform::Perf;
using Common::Metrics::MetricRecord;
using System::Groups::NetworkGroup;
using Testing::FakeHost;
using Testing::HostTree;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Testing::LogCapture;
namespace fs = std::filesystem;

namespace {

// The order is part of what is tested: counts() compares a record's metric names with this list,
// so an index means the same metric in each Counts. The received half comes first, with bytes at 0
// and packets at 1; the sent half follows, with bytes at 4 and packets at 5.
const std::vector<std::string> metricNames{"Data_In",  "Packets_In",  "Errors_In",  "Drops_In",
                                           "Data_Out", "Packets_Out", "Errors_Out", "Drops_Out"};
using Counts = std::vector<std::uint64_t>;  // in the order of metricNames
using Props = std::vector<std::pair<std::string, std::string>>;

// /proc/net/dev with these lines after its two header lines.
void writeNetDev(HostTree& host, const std::string& lines) {
    // Of the sixteen numbers on an interface line, the first four of each half (bytes, packets,
    // errs, drop) are the ones that feed the eight metrics. They are totals, so a test picks its
    // figures by the difference from the previous write.
    host.write("proc/net/dev",
               "Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
               "errs drop fifo colls carrier compressed\n" +
                   lines);
}

// Every metric is an unsigned 64-bit integer, in the order of metricNames.
Counts counts(const MetricRecord& record) {
    std::vector<std::string> names;
    Counts values;
    for (const auto& metric : record.metrics) {
        names.push_back(metric.name);
        EXPECT_TRUE(std::holds_alternative<std::uint64_t>(metric.value)) << metric.name;
        // A metric of another type has already failed the check above. It goes in as 0 because
        // std::get would throw, and a skipped entry would shift the figures behind it.
        values.push_back(
            std::holds_alternative<std::uint64_t>(metric.value) ? std::get<std::uint64_t>(metric.value) : 0);
    }
    EXPECT_EQ(names, metricNames);
    return values;
}

// The result keeps the order of the record, so comparing it with == checks the order of the
// properties as well as their values.
Props properties(const MetricRecord& record) {
    Props result;
    for (const auto& property : record.properties) {
        result.emplace_back(property.key, property.value);
    }
    return result;
}

// Names and properties of the records, then their figures.
void expectRecords(const NetworkGroup& group, const std::vector<std::pair<std::string, Props>>& expected,
                   const std::vector<Counts>& figures) {
    const auto& records = group.records();
    // ASSERT_EQ leaves just this helper, before the loop could read past the end of expected. The
    // length of figures is not checked, so a caller must pass one Counts for each expected record.
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].name, expected[i].first);
        EXPECT_EQ(properties(records[i]), expected[i].second);
        EXPECT_EQ(counts(records[i]), figures[i]);
        // Records of one collection share one interval; the last record serves as the reference
        // for the others.
        EXPECT_EQ(records[i].interval, records.back().interval);
    }
}

// The tests build their groups with the name "Network_IO" and look for records under these two
// names, the interfaces first and the summary last.
const char* const byInterface = "Network_IO_By_Interface";
const char* const summary = "Network_IO_Summary";

TEST(NetworkGroup, SnapshotsOfAHostWithInterfacesComingAndGoing) {
    LogCapture capture;
    HostTree host("perf-a");
    NetworkGroup group(60'000'000, "Network_IO", "metrics", true, Testing::fastTimings);
    group.collect();
    // One reading of cumulative counters gives no difference, so the first collection publishes
    // nothing and hasData() stays false.
    EXPECT_THAT(group.records(), IsEmpty());
    EXPECT_FALSE(group.hasData());

    // wlan0 is gone in perf-b; loopback interfaces never count.
    host.load("perf-b");
    group.collect();
    EXPECT_TRUE(group.hasData());
    // eth0 is the one interface that counts here, so its record and the summary must show the same
    // eight figures.
    const Counts eth0{500'000, 100, 0, 3, 100'000, 100, 0, 0};
    expectRecords(
        group,
        {{byInterface,
          {{"Resource", "eth0"}, {"Ifspeed", "1000.000000"}, {"Duplex", "half"}, {"new_data", "true"}}},
         {summary, {{"new_data", "true"}}}},
        {eth0, eth0});
    EXPECT_GT(group.records().back().interval, 0);

    // eth1 appears, at 100 Mbit/s: its record and all after it say new_data.
    group.setNewData(false);
    writeNetDev(host, 
        "  eth0: 1600000 1200 1 5 0 0 0 0 600500 910 3 4 0 0 0 0\n"
        "  eth1: 1000 10 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n");
    // The directory has to exist before the speed file goes into it. The test writes no duplex
    // file for eth1 and still expects "half" in its record.
    fs::create_directories(host.root.path() + "/sys/class/net/eth1");
    Testing::writeFile(host.root.file("sys/class/net/eth1/speed"), "100\n");
    group.collect();
    // These are differences from perf-b: 1,600,000 received bytes now, of which 100,000 are new.
    // The errors and drops of 1, 5, 3 and 4 are old totals, so they come out as 0.
    const Counts eth0Again{100'000, 100, 0, 0, 500, 10, 0, 0};
    const Counts eth1{0, 0, 0, 0, 0, 0, 0, 0};  // nothing to compare with yet
    expectRecords(
        group,
        {{byInterface,
          {{"Resource", "eth0"}, {"Ifspeed", "1000.000000"}, {"Duplex", "half"}, {"new_data", "false"}}},
         {byInterface,
          {{"Resource", "eth1"}, {"Ifspeed", "100.000000"}, {"Duplex", "half"}, {"new_data", "true"}}},
         {summary, {{"new_data", "true"}}}},
        {eth0Again, eth1, eth0Again});

    // eth1 received 500 more bytes; eth0's counters went back (a driver reset): nothing is counted
    // for it rather than a wrapped-around figure.
    group.setNewData(false);
    writeNetDev(host, 
        "  eth0: 10 1 0 0 0 0 0 0 10 1 0 0 0 0 0 0\n"
        "  eth1: 1500 11 0 0 0 0 0 0 700 6 0 0 0 0 0 0\n");
    group.collect();
    // For eth1, 1500 - 1000 gives 500 bytes and 11 - 10 one packet received, 700 - 500 gives 200
    // bytes and 6 - 5 one packet sent. With eth0 at zero, the summary equals this record.
    const Counts eth1Grown{500, 1, 0, 0, 200, 1, 0, 0};
    expectRecords(
        group,
        {{byInterface,
          {{"Resource", "eth0"}, {"Ifspeed", "1000.000000"}, {"Duplex", "half"}, {"new_data", "false"}}},
         {byInterface,
          {{"Resource", "eth1"}, {"Ifspeed", "100.000000"}, {"Duplex", "half"}, {"new_data", "false"}}},
         {summary, {{"new_data", "false"}}}},
        {Counts(8, 0), eth1Grown, eth1Grown});
}

TEST(NetworkGroup, AHostWithOnlyLoopbackPublishesAZeroSummary) {
    LogCapture capture;
    HostTree host("perf-b");
    // This replaces the interface list loaded from perf-b, so eth0 is gone and loopback is the
    // sole entry. A summary is still due, without an interface record before it.
    writeNetDev(host, "    lo: 5000 50 0 0 0 0 0 0 5000 50 0 0 0 0 0 0\n");
    NetworkGroup group(60'000'000, "Network_IO", "metrics", true, Testing::fastTimings);
    group.collect();
    group.collect();
    expectRecords(group, {{summary, {{"new_data", "true"}}}}, {Counts(8, 0)});
    EXPECT_THAT(capture.text(),
                HasSubstr("Debug: Skipping first time data collection of group Network Interface.\n"));
}

// "Network Interface" on a scripted host with two interfaces that receive 1000 and 500 bytes.
struct ScriptedInterfaces {
    FakeHost host;
    ScriptedInterfaces() {
        std::map<std::wstring, std::uint32_t> counters;
        for (const wchar_t* name :
             {L"Bytes Received/sec", L"Bytes Sent/sec", L"Packets Received/sec", L"Packets Sent/sec",
              L"Packets Received Discarded", L"Packets Outbound Discarded", L"Packets Received Errors",
              L"Packets Outbound Errors"}) {
            // These eight counters are rates over cumulative raw values, so a figure needs two
            // samples. The bandwidth below is a raw count that is read as it stands.
            counters[name] = PERF_COUNTER_COUNTER;
        }
        counters[L"Current Bandwidth"] = PERF_COUNTER_LARGE_RAWCOUNT;
        host->addObject(L"Network Interface", true, counters, {L"a", L"b"});
        // Raw values have to be in place before a test collects for the first time, as that
        // collection is the baseline for sample(1).
        sample(0);
    }
    // The raw received bytes are totals that grow with n: going from sample(0) to sample(1) adds
    // 1000 for a and 500 for b, 1500 in the summary. The bandwidths stay the same for every n.
    void sample(int n) {
        host->setSample(L"Network Interface", L"a", L"Bytes Received/sec", 1000 * n, n);
        host->setSample(L"Network Interface", L"b", L"Bytes Received/sec", 500 * n, n);
        host->setSample(L"Network Interface", L"a", L"Current Bandwidth", 1'000'000'000, 0);
        host->setSample(L"Network Interface", L"b", L"Current Bandwidth", 100'000'000, 0);
    }
};

TEST(NetworkGroup, SumsAreUnsignedIntegersInTheMessage) {
    LogCapture capture;
    ScriptedInterfaces interfaces;
    // With false for the fourth argument the group publishes no interface records, only the
    // summary.
    NetworkGroup group(60'000'000, "Network_IO", "metrics", false, Testing::fastTimings);
    group.collect();
    interfaces.sample(1);
    group.collect();
    expectRecords(group, {{summary, {{"new_data", "true"}}}}, {Counts{1500, 0, 0, 0, 0, 0, 0, 0}});
    std::vector<nlohmann::json> out;
    group.serialize(out);
    ASSERT_EQ(out.size(), 1u);
    // Checks the JSON type itself, since a signed or floating-point number could compare equal to
    // 1500. The dump below then fixes the exact text.
    EXPECT_TRUE(out[0]["metrics"][0]["value"].is_number_unsigned());
    EXPECT_EQ(out[0]["metrics"][0].dump(), R"({"metricName":"Data_In","value":1500})");
}

TEST(NetworkGroup, FailurePaths) {
    struct Case {
        const char* what;
        std::function<void(FakeHost&)> breakHost;
        std::size_t records;  // a single-instance object still gives the (empty) summary
        const char* logged;
    };
    const Case cases[]{
        {"uninitialized", [](FakeHost& h) { h->objects.clear(); }, 0,
         "Error: Network collector initialization has failed: No counters were configured for collection"},
        {"failed collection", [](FakeHost& h) { h->collectStatuses.assign(6, PDH_NO_DATA); }, 0,
         "Error: Failed to collect the 'Network Interface' counter group"},
        {"single instance", [](FakeHost& h) { h->objects[L"Network Interface"].multiInstance = false; }, 1,
         "Counter group Network Interface does not have resources"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        ScriptedInterfaces interfaces;
        // The host is changed before the group is built, so the group meets the failure from its
        // first use on.
        c.breakHost(interfaces.host);
        NetworkGroup group(60'000'000, "Network_IO", "metrics", true, Testing::fastTimings);
        group.collect();
        // A working collection would now show 1500 received bytes, so the zeros expected in the
        // single-instance case prove that no interface figures were used.
        interfaces.sample(1);
        group.collect();
        EXPECT_EQ(group.records().size(), c.records);
        EXPECT_EQ(group.hasData(), c.records > 0);
        for (const auto& record : group.records()) {
            EXPECT_EQ(counts(record), Counts(8, 0));
        }
        EXPECT_THAT(capture.text(), HasSubstr(c.logged));
    }
}

TEST(NetworkGroup, TheRealHostGivesSaneFigures) {
    LogCapture capture;
    // Must come before the group is built, so that it reads this machine and not a host set up by
    // an earlier test.
    System::PDH::setPerformanceData(nullptr);
    NetworkGroup group(60'000'000, "Network_IO", "metrics", true);
    group.collect();
    group.collect();
    ASSERT_TRUE(group.hasData());
    const auto& records = group.records();
    EXPECT_EQ(records.back().name, summary);
    // Traffic on a real host cannot be predicted, so the test checks relations that hold for any
    // traffic: the summary must be the sum of the interface records of the same collection.
    Counts sums(8, 0);
    for (const auto& record : records) {
        const auto values = counts(record);
        if (record.name == byInterface) {
            // "Resource" is the first property of an interface record, which is why at(0) gives
            // the interface name.
            EXPECT_NE(properties(record).at(0).second, "lo");
            for (std::size_t i = 0; i < 8; ++i) {
                sums[i] += values[i];
            }
            // Packets carry at least a header of bytes each way.
            EXPECT_LE(values[1], values[0]);
            EXPECT_LE(values[5], values[4]);
        }
    }
    EXPECT_EQ(counts(records.back()), sums);
}

}  // namespace
