// The Linux performance data backend over this host: sanity of what the real
// /proc and /sys give, where the figures themselves cannot be known.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/PerformanceData.hpp"
#include "platform/linux/ManagementReaders.hpp"
#include "platform/linux/PerfReaders.hpp"

using namespace Platform::Perf;
using namespace Platform::LinuxPerf;

namespace {

// Asks the backend for real counters and tests only relations that hold on any running Linux
// machine, such as free space not above the total, or idle time not above the time passed. Each
// test opens its own query; a helper adds one counter, collects, reads the raw value and removes
// the counter again. Enumerated instance names are fed back into counter paths, so listing and
// reading are checked against each other. Processes may come and go during a run, so the search
// for this process tolerates failures and repeats.
std::wstring path(const std::wstring& object, const std::wstring& instance, const std::wstring& counter) {
    return L"\\" + object + L"(" + instance + L")\\" + counter;
}

class PerfHost : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(perf_->openQuery(query_), ERROR_SUCCESS); }

    // One collection is enough because the raw value is returned, not a rate that would need two.
    // The expectations do not stop the helper, so after a failure the caller gets whatever value
    // holds.
    RawCounter collectOne(const std::wstring& counterPath) {
        CounterHandle counter = 0;
        EXPECT_EQ(perf_->addEnglishCounter(query_, counterPath, counter), ERROR_SUCCESS);
        EXPECT_EQ(perf_->collectQueryData(query_), ERROR_SUCCESS)
            << Platform::LinuxManagement::utf8FromWide(counterPath);
        std::uint32_t type = 0;
        RawCounter value;
        EXPECT_EQ(perf_->getRawCounterValue(counter, type, value), ERROR_SUCCESS);
        // Leaves the query without this counter, so the next call collects only its own.
        perf_->removeCounter(counter);
        return value;
    }

    // For instances that may vanish meanwhile: no expectations, nothing on failure.
    std::optional<RawCounter> tryCollect(const std::wstring& counterPath) {
        CounterHandle counter = 0;
        // Nothing was added in this case, so there is nothing to remove.
        if (perf_->addEnglishCounter(query_, counterPath, counter) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        std::optional<RawCounter> result;
        std::uint32_t type = 0;
        RawCounter value;
        // All three are needed: both calls can succeed for an instance that has gone, and then
        // only CStatus tells that there is no data.
        if (perf_->collectQueryData(query_) == ERROR_SUCCESS &&
            perf_->getRawCounterValue(counter, type, value) == ERROR_SUCCESS &&
            value.CStatus == PDH_CSTATUS_VALID_DATA) {
            result = value;
        }
        perf_->removeCounter(counter);
        return result;
    }

    ObjectItems items(const std::wstring& object) {
        ObjectItems result;
        EXPECT_EQ(perf_->enumObjectItems(object, result), ERROR_SUCCESS);
        return result;
    }

    std::shared_ptr<PerformanceData> perf_ = hostPerformanceData("/");
    QueryHandle query_ = 0;
};

// Takes the first entry of the file, which is MemTotal on Linux, and turns its kB into bytes. If
// the file cannot be read the result is 0, and the upper bound that uses it then fails.
std::int64_t memTotalBytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::int64_t kb = 0;
    meminfo >> key >> kb;
    return kb * 1024;
}

TEST_F(PerfHost, ProcessorAndMemory) {
    const auto cpus = items(L"Processor Information").instances;
    EXPECT_NE(std::find(cpus.begin(), cpus.end(), L"0,0"), cpus.end());
    EXPECT_NE(std::find(cpus.begin(), cpus.end(), L"_Total"), cpus.end());
    const auto total = collectOne(L"\\Processor Information(_Total)\\% Idle Time");
    EXPECT_EQ(total.CStatus, PDH_CSTATUS_VALID_DATA);
    // The second value is the time that the idle time in the first is measured against. It must be
    // above zero to divide by, and the idle part cannot exceed it.
    EXPECT_GT(total.SecondValue, 0);
    EXPECT_LE(total.FirstValue, total.SecondValue);

    const auto available = collectOne(L"\\Memory\\Available Bytes");
    EXPECT_GT(available.FirstValue, 0);
    EXPECT_LE(available.FirstValue, memTotalBytes());
    EXPECT_GT(collectOne(L"\\Memory\\Commit Limit").FirstValue, 0);
}

TEST_F(PerfHost, DisksAndFileSystems) {
    const auto disks = items(L"PhysicalDisk").instances;
    ASSERT_FALSE(disks.empty());
    // The total closes the list, and the loop below relies on that when it leaves out the last
    // name.
    EXPECT_EQ(disks.back(), L"_Total");
    for (std::size_t i = 0; i < disks.size(); ++i) {
        if (i + 1 < disks.size()) {
            // A disk's name begins with its own position and a blank, so the text before the first
            // blank must equal the index.
            EXPECT_EQ(disks[i].substr(0, disks[i].find(L' ')), std::to_wstring(i));
        }
        EXPECT_EQ(collectOne(path(L"PhysicalDisk", disks[i], L"Disk Reads/sec")).CStatus,
                  PDH_CSTATUS_VALID_DATA);
    }
    const auto free = collectOne(L"\\LogicalDisk(_Total)\\% Free Space");
    EXPECT_EQ(free.CStatus, PDH_CSTATUS_VALID_DATA);
    EXPECT_LE(free.FirstValue, free.SecondValue);
}

TEST_F(PerfHost, NetworkAndSystem) {
    // A machine with only the loopback interface has an empty list here, which passes without any
    // check.
    for (const auto& name : items(L"Network Interface").instances) {
        EXPECT_NE(name, L"lo");
        EXPECT_EQ(collectOne(path(L"Network Interface", name, L"Bytes Received/sec")).CStatus,
                  PDH_CSTATUS_VALID_DATA);
    }
    EXPECT_GT(collectOne(L"\\System\\Processes").FirstValue, 0);
    EXPECT_GT(collectOne(L"\\System\\Context Switches/sec").FirstValue, 0);
    const auto upTime = collectOne(L"\\System\\System Up Time");
    // The values are two moments, the start and the present, and their difference is the up time.
    // The present must be the later one.
    EXPECT_GT(upTime.SecondValue, upTime.FirstValue);
}

TEST_F(PerfHost, ThisProcessAndProcessOne) {
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const auto self = parseProcessStat(stat);
    ASSERT_TRUE(self.has_value());
    // The name comes from the same stat file format that the backend reads, so it can be compared
    // with the enumerated names directly.
    const std::wstring name = Platform::LinuxManagement::wideFromUtf8(self->name);
    // Other test processes of the same name come and go meanwhile and shift the "#n" numbering:
    // look again when this one was not where the enumeration put it.
    bool found = false;
    for (int attempt = 0; attempt < 5 && !found; ++attempt) {
        const auto names = items(L"Process").instances;
        // The enumeration repeats the plain name for each process that bears it, without "#n", so
        // the count tells how many numbered names to try.
        const auto count = std::count(names.begin(), names.end(), name);
        ASSERT_GT(count, 0);
        for (long n = 0; n < count && !found; ++n) {
            // The first process has the bare name and the numbering starts with the second: three
            // of them are name, name#1 and name#2.
            const std::wstring instance = n == 0 ? name : name + L"#" + std::to_wstring(n);
            const auto id = tryCollect(path(L"Process", instance, L"ID Process"));
            // The name alone proves nothing when several processes share it, so the pid decides.
            found = id.has_value() && id->FirstValue == ::getpid();
            if (found) {
                const auto started = collectOne(path(L"Process", instance, L"Elapsed Time"));
                EXPECT_LT(started.FirstValue, started.SecondValue);
                // The difference is in units of 100 ns, so the bound is 864,000,000,000 for one
                // day. A start time counted from the wrong moment would exceed it.
                EXPECT_LT(started.SecondValue - started.FirstValue, 24LL * 3600 * 10'000'000)
                    << "started today";
                EXPECT_GT(collectOne(path(L"Process", instance, L"Working Set")).FirstValue, 0);
            }
        }
    }
    EXPECT_TRUE(found);

    // Process 1 comes first under its name; its io file is closed even to root.
    std::ifstream initFile("/proc/1/stat");
    std::string init((std::istreambuf_iterator<char>(initFile)), std::istreambuf_iterator<char>());
    const auto first = parseProcessStat(init);
    ASSERT_TRUE(first.has_value());
    // The bare name is enough to reach process 1. Even with its io file closed to the reader, the
    // counter has to report valid data and not a missing instance.
    const auto io = collectOne(
        path(L"Process", Platform::LinuxManagement::wideFromUtf8(first->name), L"IO Read Bytes/sec"));
    EXPECT_EQ(io.CStatus, PDH_CSTATUS_VALID_DATA);
}

}  // namespace
