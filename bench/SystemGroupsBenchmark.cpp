// One collection of the six system groups on this host, serialization of their
// messages included, beside a floor: the bare reads of the files those groups
// need (read only, no parsing). The figure to watch is "ratio_to_floor".
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "groups/system/CPUGroup.hpp"
#include "groups/system/DiskSpaceGroup.hpp"
#include "groups/system/IOGroup.hpp"
#include "groups/system/KernelQueueGroup.hpp"
#include "groups/system/MemoryGroup.hpp"
#include "groups/system/NetworkGroup.hpp"
#include "metrics/Message.hpp"

namespace {

// Set by Floor and read by SixGroups; zero means that no floor has been measured.
double floorNanoseconds = 0;

// Returns the number of bytes read, or 0 if the file cannot be opened. A read error ends the loop
// just as the end of the file does, which matters for files such as an interface's speed, where
// reading can fail although opening worked.
std::size_t readWhole(const std::string& path) {
    static char buffer[1 << 16];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
}

std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            // Leaves out "." and "..", which would otherwise be taken for interfaces or disks.
            if (entry->d_name[0] != '.') {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

// Mount points of block devices, as the disk space group reports them.
std::vector<std::string> blockMounts() {
    std::vector<std::string> mounts;
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    std::string text;
    char buffer[4096];
    // The descriptor is tested in the loop condition, so a failed open leaves the text empty and
    // the result without mounts. The file may arrive in several pieces, hence the append.
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (fd >= 0) {
        ::close(fd);
    }
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        // The mount point is the fifth field: "36 35 8:1 / /home rw - ext4 /dev/sda1 rw" gives
        // "/home".
        fields >> id >> parent >> device >> root >> mountPoint;
        // The number of optional fields varies, so the source is looked for after the " - "
        // separator. Searching from there also keeps a tmpfs mounted on /dev/shm from matching
        // through its mount point.
        const auto dash = line.find(" - ");
        if (dash != std::string::npos && line.find(" /dev/", dash) != std::string::npos) {
            mounts.push_back(mountPoint);
        }
    }
    return mounts;
}

double nanosecondsPerIteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
           static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void Floor(benchmark::State& state) {
    // The mounts are parsed once outside the timing, because the floor is meant to hold no
    // parsing; the loop still reads mountinfo itself.
    const auto mounts = blockMounts();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const char* path : {"/proc/stat", "/proc/meminfo", "/proc/vmstat", "/proc/diskstats",
                                 "/proc/self/mountinfo", "/proc/net/dev"}) {
            bytes += readWhole(path);
        }
        for (const auto& name : entries("/sys/class/net")) {
            bytes += readWhole("/sys/class/net/" + name + "/type");
            bytes += readWhole("/sys/class/net/" + name + "/speed");
        }
        benchmark::DoNotOptimize(entries("/sys/block"));
        for (const auto& mount : mounts) {
            // Disk space comes from a system call per mount rather than from a file, so the floor
            // includes those calls.
            struct statvfs space {};
            benchmark::DoNotOptimize(::statvfs(mount.c_str(), &space));
        }
        benchmark::DoNotOptimize(bytes);
    }
    floorNanoseconds = nanosecondsPerIteration(start, state);
    // Rate and invert together give time per iteration: 1,000 iterations make 0.001, and over 0.2
    // s that yields 200 microseconds. Without UseRealTime the library divides by CPU time, while
    // the floor and the ratio are taken from the wall clock.
    state.counters["us_per_collection"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void SixGroups(benchmark::State& state) {
    using namespace System::Groups;
    const std::int64_t minute = 60000000;
    std::vector<std::shared_ptr<Common::Metrics::MetricGroup>> groups{
        std::make_shared<CPUGroup>(minute, "CPU", "metrics", true),
        std::make_shared<MemoryGroup>(minute, "Memory", "metrics", false),
        std::make_shared<IOGroup>(minute, "Disk_IO", "metrics", true),
        std::make_shared<DiskSpaceGroup>(minute, "Disk_Space", "metrics", true),
        std::make_shared<NetworkGroup>(minute, "Network_IO", "metrics", true),
        std::make_shared<KernelQueueGroup>(minute, "Kernel_Queue", "metrics", false)};
    // This untimed round gives the groups an earlier reading, so that the first timed round is
    // like the later ones.
    for (const auto& group : groups) {
        group->collect();  // priming
    }
    std::size_t messages = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Reset in every round, so the counter shows the messages of the last round and not a
        // running sum.
        messages = 0;
        for (const auto& group : groups) {
            group->collect();
            // A group without data still costs its collection but adds no preparation,
            // serialization or messages.
            if (!group->hasData()) {
                continue;
            }
            group->prepare();
            std::vector<nlohmann::json> out;
            group->serialize(out);
            for (const auto& message : out) {
                // The text is built only to be measured, so its result is marked as used to keep
                // the call from being optimized away.
                benchmark::DoNotOptimize(Common::Metrics::messageText(message));
            }
            messages += out.size();
        }
    }
    // Skipped when Floor was filtered out, which avoids dividing by zero.
    if (floorNanoseconds > 0) {
        state.counters["ratio_to_floor"] = nanosecondsPerIteration(start, state) / floorNanoseconds;
    }
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["us_per_collection"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

// Registered first so that it runs first; SixGroups needs its result for the ratio.
BENCHMARK(Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(SixGroups)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
