// The disk space group over fixture snapshots of a host (with scripted file
// system sizes), a scripted host for names and failure paths, and the real host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "../../pdh/PdhTestSupport.hpp"
#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "groups/system/DiskSpaceGroup.hpp"
#include "platform/linux/PerfReaders.hpp"

using namespace Platform::Perf;
using Common::Metrics::MetricRecord;
using System::Groups::DiskSpaceGroup;
using Testing::FakeHost;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Testing::LogCapture;
namespace fs = std::filesystem;

namespace {

// Decimal, and small enough that the sums used here are exact in a double, so the figures can be
// compared with plain equality.
constexpr std::uint64_t GB = 1'000'000'000;
const std::string kHosts = ORBEL_HOSTS;

// Sizes of the mounted file systems, by mount point.
using Sizes = std::map<std::string, Platform::DiskSpace>;

// A copy of a fixture snapshot as the host's performance data; the backend
// and the group both ask `sizes`.
class HostTree {
public:
    // Works on a copy so that a test can rewrite files such as the mount table without touching
    // the shared fixture. The callback keeps a pointer to this object, which therefore has to stay
    // in place while the performance data is installed.
    explicit HostTree(const std::string& snapshot) {
        fs::copy(kHosts + "/" + snapshot, root.path(), fs::copy_options::recursive);
        System::PDH::setPerformanceData(Platform::LinuxPerf::makePerformanceData(
            root.path(), [this](const std::string& at) -> std::optional<Platform::LinuxPerf::SpaceInfo> {
                // The backend asks with paths below the temporary root, while the table is keyed
                // by the host's own mount points, so the root prefix is cut off. With a root of
                // /tmp/t, "/tmp/t/home/my data" is looked up as "/home/my data".
                const auto it = sizes.find(at.substr(root.path().size()));
                if (it == sizes.end()) {
                    return std::nullopt;
                }
                return Platform::LinuxPerf::SpaceInfo{it->second.totalBytes, it->second.freeBytes};
            }));
    }
    // Uninstalls the process-wide performance data before the members go, because its callback
    // reads root and sizes.
    ~HostTree() { System::PDH::setPerformanceData(nullptr); }
    // The group's callback points back to this object, so the host has to be declared before the
    // group and outlive its collections. Paths arrive here without the root prefix and are looked
    // up as they are.
    void attach(DiskSpaceGroup& group) {
        group.diskSpace = [this](const std::string& at, int& error) -> std::optional<Platform::DiskSpace> {
            const auto it = groupSizes.find(at);
            if (it == groupSizes.end()) {
                error = ENOENT;
                return std::nullopt;
            }
            return it->second;
        };
    }
    void mountinfo(const std::string& text) { Testing::writeFile(root.file("proc/self/mountinfo"), text); }

    Testing::TempDir root;
    // What the backend is told about each file system.
    Sizes sizes;
    // What the group is told when it measures a mount point itself. Keeping this apart from the
    // backend's table allows a file system that is listed but cannot be measured.
    Sizes groupSizes;
};

struct Seen {
    std::string name;
    std::string resource;  // empty for the summary
    double total, available, used;
    std::string newData;
};

// Flattens the records for comparison and checks their shape on the way: three double metrics in a
// fixed order, a non-negative interval, a leading Resource property on file system records only,
// and new_data last.
std::vector<Seen> seen(const std::vector<MetricRecord>& records) {
    std::vector<Seen> result;
    for (const auto& record : records) {
        std::vector<std::string> names;
        std::vector<double> values;
        for (const auto& metric : record.metrics) {
            names.push_back(metric.name);
            EXPECT_TRUE(std::holds_alternative<double>(metric.value)) << metric.name;
            // A metric of the wrong type has already failed the check above, and -1 merely lets
            // the remaining records be examined.
            values.push_back(std::holds_alternative<double>(metric.value) ? std::get<double>(metric.value)
                                                                          : -1);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"Total", "Available", "Used"}));
        EXPECT_GE(record.interval, 0);
        Seen s{record.name, "", values.at(0), values.at(1), values.at(2), ""};
        const auto& p = record.properties;
        if (record.name == "Disk_Space_By_File_System") {
            EXPECT_EQ(p.size(), 2u);
            EXPECT_EQ(p.at(0).key, "Resource");
            s.resource = p.at(0).value;
        } else {
            EXPECT_EQ(p.size(), 1u);
        }
        EXPECT_EQ(p.back().key, "new_data");
        s.newData = p.back().value;
        result.push_back(s);
    }
    return result;
}

// A wrong count ends only this helper. The calling test carries on with its next step.
void expectRecords(const std::vector<MetricRecord>& records, const std::vector<Seen>& expected) {
    const auto actual = seen(records);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].name, expected[i].name);
        EXPECT_EQ(actual[i].resource, expected[i].resource);
        EXPECT_EQ(actual[i].total, expected[i].total);
        EXPECT_EQ(actual[i].available, expected[i].available);
        EXPECT_EQ(actual[i].used, expected[i].used);
        EXPECT_EQ(actual[i].newData, expected[i].newData);
    }
}

const char* const byFs = "Disk_Space_By_File_System";
const char* const summary = "Disk_Space_Summary";

TEST(DiskSpaceGroup, FileSystemsOfTheHostThenTheSummary) {
    LogCapture capture;
    HostTree host("perf-a");
    // /snap/x is known to the backend but missing from the group's table. It is logged with error
    // 2 (ENOENT), gets no record and adds nothing to the summary, which is 100 + 100 = 200 GB in
    // total and 40 + 10 = 50 GB available.
    host.sizes = {{"/", {100 * GB, 40 * GB}}, {"/home/my data", {100 * GB, 10 * GB}}, {"/snap/x", {GB, 0}}};
    host.groupSizes = {{"/", {100 * GB, 40 * GB}}, {"/home/my data", {100 * GB, 10 * GB}}};
    DiskSpaceGroup group(60'000'000, "Disk_Space", "metrics", true, Testing::fastTimings);
    host.attach(group);

    group.collect();
    expectRecords(group.records(), {{byFs, "/", 100 * GB, 40 * GB, 60 * GB, "true"},
                                    {byFs, "/home/my data", 100 * GB, 10 * GB, 90 * GB, "true"},
                                    {summary, "", 200 * GB, 50 * GB, 150 * GB, "true"}});
    for (const auto& record : group.records()) {
        EXPECT_EQ(record.interval, 0) << "the first collection already publishes";
    }
    EXPECT_THAT(capture.text(),
                HasSubstr("Error: Unable to collect disk space for '/snap/x'. statvfs error: 2\n"));

    // The scheduler lowers the flag within the hour; a new file system raises it from its own record on.
    group.setNewData(false);
    // The mount table writes a space as the octal escape \040, so the second line has to come out
    // as "/home/my data".
    host.mountinfo(
        "27 1 253:1 / / rw - ext4 /dev/vda1 rw\n"
        "28 27 253:2 / /home/my\\040data rw - xfs /dev/vda2 rw\n"
        "29 27 8:1 / /z rw - ext4 /dev/sdb1 rw\n");
    // Both tables need the new entry: one for the backend to list it, the other for the group to
    // measure it.
    host.sizes["/z"] = host.groupSizes["/z"] = {10 * GB, 10 * GB};
    group.collect();
    // Records before /z keep "false", and the summary comes after it and so says "true". The new
    // 10 GB are entirely free, so the totals grow to 210 and 60 GB while the used figure stays at
    // 150.
    expectRecords(group.records(), {{byFs, "/", 100 * GB, 40 * GB, 60 * GB, "false"},
                                    {byFs, "/home/my data", 100 * GB, 10 * GB, 90 * GB, "false"},
                                    {byFs, "/z", 10 * GB, 10 * GB, 0, "true"},
                                    {summary, "", 210 * GB, 60 * GB, 150 * GB, "true"}});

    // /home/my data is unmounted; /z is hidden by a memory file system mounted on top of it.
    group.setNewData(false);
    // Mount 30 has mount 29 as its parent and the same mount point, so the tmpfs covers the ext4
    // file system. Although /z still has sizes in both tables, it must not be reported.
    host.mountinfo(
        "27 1 253:1 / / rw - ext4 /dev/vda1 rw\n"
        "29 27 8:1 / /z rw - ext4 /dev/sdb1 rw\n"
        "30 29 0:40 / /z rw - tmpfs tmpfs rw\n");
    group.collect();
    // Losing file systems does not raise the flag, so it stays "false" throughout, and the summary
    // shrinks to the root alone.
    expectRecords(group.records(), {{byFs, "/", 100 * GB, 40 * GB, 60 * GB, "false"},
                                    {summary, "", 100 * GB, 40 * GB, 60 * GB, "false"}});
}

TEST(DiskSpaceGroup, OnlyMountPointsAreFileSystemsAndBySummaryAlone) {
    LogCapture capture;
    FakeHost host;
    host->addObject(L"LogicalDisk", true,
                    {{L"% Free Space", PERF_RAW_FRACTION}, {L"Free Megabytes", PERF_COUNTER_RAWCOUNT}},
                    {L"/", L"HarddiskVolume1", L"C:", L"_Total", L"/data"});
    // The same raw values serve each instance, because the expected figures come from the
    // diskSpace callback and not from these counters.
    for (const std::wstring instance : {L"/", L"HarddiskVolume1", L"C:", L"_Total", L"/data"}) {
        host->setSample(L"LogicalDisk", instance, L"% Free Space", 1, 2);
        host->setSample(L"LogicalDisk", instance, L"Free Megabytes", 1, 0);
    }
    for (const bool byResource : {true, false}) {
        DiskSpaceGroup group(60'000'000, "Disk_Space", "metrics", byResource, Testing::fastTimings);
        std::vector<std::string> asked;
        group.diskSpace = [&](const std::string& at, int&) -> std::optional<Platform::DiskSpace> {
            // Logs each request, which shows that volume names, drive letters and _Total are
            // skipped before measuring, and that each mount point is asked for once.
            asked.push_back(at);
            // The size is 5 and the free space 7. Available is capped at the size, giving 5, and
            // used becomes 5 - 5 = 0 instead of going negative. Two such file systems add up to
            // 10, 10 and 0.
            return Platform::DiskSpace{5, 7};  // free above size: a garbled answer
        };
        group.collect();
        EXPECT_EQ(asked, (std::vector<std::string>{"/", "/data"}));
        if (byResource) {
            expectRecords(group.records(), {{byFs, "/", 5, 5, 0, "true"},
                                            {byFs, "/data", 5, 5, 0, "true"},
                                            {summary, "", 10, 10, 0, "true"}});
        } else {
            // Without records by resource both mount points are still measured, as the summary is
            // their sum.
            expectRecords(group.records(), {{summary, "", 10, 10, 0, "true"}});
        }
    }
}

// Each case breaks a different stage, and in all of them even the summary must be absent, so a
// failure is never published as zero space.
TEST(DiskSpaceGroup, FailuresPublishNothing) {
    struct Case {
        const char* what;
        std::function<void(FakeHost&)> breakHost;
        const char* logged;
    };
    const Case cases[]{
        {"uninitialized", [](FakeHost& h) { h->objects.clear(); },
         "Error: Disk space collector initialization has failed: No counters were configured for collection"},
        // Priming succeeds, then the collection of the same call fails through its retries and reset.
        {"failed collection",
         [](FakeHost& h) {
             // Seven scripted results, the first of which is then set to success for the priming.
             // The six failures left have to last through the retries and the reset, or a later
             // attempt could succeed and publish records.
             h->collectStatuses.assign(7, PDH_NO_DATA);
             h->collectStatuses.front() = 0;
         },
         "Error: Failed to collect the 'LogicalDisk' counter group"},
        {"single instance", [](FakeHost& h) { h->objects[L"LogicalDisk"].multiInstance = false; },
         "Counter group LogicalDisk does not have resources"},
        {"no file system measurable", [](FakeHost&) {},
         "Unable to collect disk space for '/'. statvfs error: 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        FakeHost host;
        host->addObject(L"LogicalDisk", true,
                        {{L"% Free Space", PERF_RAW_FRACTION}, {L"Free Megabytes", PERF_COUNTER_RAWCOUNT}},
                        {L"/", L"_Total"});
        for (const std::wstring instance : {L"/", L"_Total"}) {
            host->setSample(L"LogicalDisk", instance, L"% Free Space", 1, 2);
            host->setSample(L"LogicalDisk", instance, L"Free Megabytes", 1, 0);
        }
        // Runs after the host is filled, since the cases change or clear what was set up, and
        // before the group is created and collects.
        c.breakHost(host);
        DiskSpaceGroup group(60'000'000, "Disk_Space", "metrics", true, Testing::fastTimings);
        group.diskSpace = [](const std::string&, int& error) -> std::optional<Platform::DiskSpace> {
            // EACCES is the 13 in the last case's message. That case leaves the host intact, so
            // this refusal is its only failure.
            error = EACCES;
            return std::nullopt;
        };
        group.collect();
        EXPECT_THAT(group.records(), IsEmpty());
        EXPECT_THAT(capture.text(), HasSubstr(c.logged));
    }
}

TEST(DiskSpaceGroup, TheRealHostGivesSaneFigures) {
    LogCapture capture;
    // Makes sure no scripted data is installed, so that the group reads the machine running the
    // test.
    System::PDH::setPerformanceData(nullptr);
    DiskSpaceGroup group(60'000'000, "Disk_Space", "metrics", true);
    group.collect();
    const auto records = seen(group.records());
    // Also guards the call to back() below, which is undefined on an empty vector.
    ASSERT_FALSE(records.empty()) << "a host has a root file system";
    EXPECT_EQ(records.back().name, summary);
    double total = 0;
    for (const auto& record : records) {
        EXPECT_GT(record.total, 0) << record.resource;
        EXPECT_LE(record.available, record.total) << record.resource;
        // Holds exactly only if used space is derived from the two published figures rather than
        // measured separately.
        EXPECT_EQ(record.used, record.total - record.available) << record.resource;
        // The summary is left out of the sum, as it would otherwise count each file system twice.
        if (record.name == byFs) {
            total += record.total;
        }
    }
    EXPECT_EQ(records.back().total, total);
}

}  // namespace
