// One steady-state collection plus prepare() of the process data group ("cpu,10",
// full command lines, workloads by command), on a generated tree of 1,200
// processes and on this host, beside a floor: the bare reads (no parsing) of
// each process's stat, status and io. The figure to watch is "ratio_to_floor".
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "groups/system/processdata/ProcessDataGroup.hpp"
#include "logging/Log.hpp"
#include "pdh/PerfCollector.hpp"
#include "platform/Management.hpp"
#include "platform/System.hpp"

using System::Groups::ProcessDataGroup;

namespace {

// The process id keeps concurrent runs apart. It stays the same for the life of the process, so
// main can build this path again at the end to delete the tree.
std::string generatedRoot() {
    return (std::filesystem::temp_directory_path() / ("orbel-process-bench-" + std::to_string(::getpid()))).string();
}

// An ofstream creates the file but not its directories, so those come first. The stream is a
// temporary that closes at the end of its statement, so the text is written out before the next
// call.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// `count` processes under a few parents, a tenth of them sharing names, with
// command lines of a typical length.
std::string generatedHost(int count) {
    const std::filesystem::path root = generatedRoot();
    // Process ids are reused, so a tree left under the same name is cleared; otherwise its extra
    // directories would be listed along with the new ones.
    std::filesystem::remove_all(root);
    write(root / "proc/stat",
          "cpu  100 0 100 1000 0 0 0 0 0 0\ncpu0 50 0 50 500 0 0 0 0 0 0\ncpu1 50 0 50 500 0 0 0 0 0 0\n"
          "btime 1700000000\nprocs_running 1\n");
    write(root / "proc/meminfo", "MemTotal: 8000000 kB\nMemFree: 4000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    for (int i = 0; i < count; ++i) {
        const int pid = 100 + i;
        // The first 20 processes, pids 100 to 119, are children of pid 1. The others are spread
        // over those 20: i = 25 gives parent 105, and with 1,200 processes each parent gets 59
        // children.
        const int parent = i < 20 ? 1 : 100 + i % 20;
        const std::string name = i % 10 == 0 ? "worker" : "proc" + std::to_string(i);
        const auto dir = root / "proc" / std::to_string(pid);
        // The parent is the fourth field. User time is `i` ticks and system time 7, so user time
        // differs between processes. The files are not rewritten during the run, so these counters
        // do not advance from one collection to the next.
        write(dir / "stat", std::to_string(pid) + " (" + name + ") S " + std::to_string(parent) +
                                " 1 1 0 -1 0 0 0 0 0 " + std::to_string(i) +
                                " 7 0 0 20 0 2 0 500 1000000 100 18446744073709551615\n");
        write(dir / "statm", "1024 100 75 10 0 50 0\n");
        write(dir / "status", "Name:\t" + name +
                                  "\nUid:\t1000\t1000\t1000\t1000\nVmSize:\t 4096 kB\nVmRSS:\t 400 kB\n"
                                  "RssAnon:\t 100 kB\nRssFile:\t 300 kB\nRssShmem:\t 0 kB\nVmSwap:\t 0 kB\n"
                                  "Threads:\t2\n");
        write(dir / "io",
              "rchar: 1\nwchar: 1\nsyscr: 1\nsyscw: 1\nread_bytes: 4096\nwrite_bytes: 0\n"
              "cancelled_write_bytes: 0\n");
        std::string cmdline = "/usr/lib/" + name + "/bin/" + name;
        // Arguments in /proc cmdline each end in a null byte. It is appended as a character
        // because a null inside a string literal would end the text there; writing a std::string
        // keeps the embedded nulls.
        cmdline += '\0';
        cmdline += "--config=/etc/" + name + "/main.conf";
        cmdline += '\0';
        write(dir / "cmdline", cmdline);
    }
    return root.string();
}

std::vector<int> processIds(const std::string& proc) {
    std::vector<int> pids;
    if (DIR* dir = ::opendir(proc.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            // Only process directories start with a digit from 1 to 9, so entries such as "stat",
            // "meminfo" and "self" are passed over. A directory that cannot be opened gives an
            // empty list.
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') {
                pids.push_back(std::atoi(entry->d_name));
            }
        }
        ::closedir(dir);
    }
    return pids;
}

// Written by floorReads and read by collection under the same root, so the floor of a root has to
// run before its group benchmark.
std::map<std::string, double> floorNanoseconds;

// Call it after the timed loop, when the iteration count is complete. The lower bound of 1 avoids
// a division by zero.
double nanosecondsPerIteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
           static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void perProcessCounters(benchmark::State& state, std::size_t processes) {
    state.counters["processes"] = static_cast<double>(processes);
    // The rate flag divides by the elapsed seconds and the invert flag turns the result over. With
    // 100 iterations of 1,200 processes the value is 0.12; over 0.6 s that gives 0.6 / 0.12 = 5
    // microseconds per process. The lower bound of 1 keeps an empty listing from inverting zero.
    state.counters["us_per_process"] = benchmark::Counter(
        static_cast<double>(state.iterations() * std::max<std::size_t>(processes, 1)) * 1e-6,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The listing and the three files of every process, read and thrown away.
void floorReads(benchmark::State& state, const std::string& root) {
    const std::string proc = root == "/" ? "/proc" : root + "/proc";
    static char buffer[1 << 16];
    std::size_t processes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Files are opened relative to this descriptor, with short paths such as "100/stat", so
        // the kernel does not walk the whole root path for each one.
        const int directory = ::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const auto pids = processIds(proc);
        processes = pids.size();
        for (const int pid : pids) {
            for (const char* file : {"/stat", "/status", "/io"}) {
                const std::string path = std::to_string(pid) + file;
                const int fd = ::openat(directory, path.c_str(), O_RDONLY | O_CLOEXEC);
                // On the host a process can exit after the listing, and the io file of another
                // user's process may be refused. Such files are skipped, but the process still
                // counts.
                if (fd >= 0) {
                    while (::read(fd, buffer, sizeof buffer) > 0) {
                    }
                    ::close(fd);
                }
            }
        }
        ::close(directory);
    }
    // The library may call this function several times with growing iteration counts; the last
    // call overwrites the earlier, shorter measurements.
    floorNanoseconds[root] = nanosecondsPerIteration(start, state);
    perProcessCounters(state, processes);
}

void collection(benchmark::State& state, const std::string& root) {
    // This setting lives outside the group, so null is set again at the end and the generated tree
    // does not carry over into the host benchmark.
    System::PDH::setPerformanceData(root == "/" ? nullptr : Platform::Perf::hostPerformanceData(root));
    Common::ProcessData::ProcessDataConfig config;
    config.sortType = Common::ProcessData::SortType::Cpu;
    config.maxResults = 10;
    config.fullCmd = true;
    config.workloads = Common::ProcessData::WorkloadMode::Command;
    System::Groups::ProcessDataSources sources;
    if (root != "/") {
        // Both callbacks copy `root`, so they do not depend on the caller's string once they are
        // moved into the group.
        sources.openManagement = [root] { return System::WMI::WmiConnection(Platform::hostManagementSource(root)); };
        sources.userLookup = [root](std::int32_t pid) { return Platform::processUserName(pid, root); };
    }
    ProcessDataGroup group(60'000'000, "Process_Data", "metrics", false, config, std::move(sources));
    // The baseline and the first full collection read command lines and owners once.
    group.collect();
    group.prepare();
    group.collect();
    group.prepare();
    std::size_t records = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        group.collect();
        group.prepare();
        records = group.records().size();
    }
    // The check also keeps operator[] from inserting a zero and dividing by it when the floor was
    // filtered out. A floor of 20 ms and a group time of 50 ms give 2.5.
    if (floorNanoseconds.count(root) != 0) {
        state.counters["ratio_to_floor"] = nanosecondsPerIteration(start, state) / floorNanoseconds[root];
    }
    state.counters["records"] = static_cast<double>(records);
    perProcessCounters(state, group.samples().size());
    System::PDH::setPerformanceData(nullptr);
}

const std::string& generated() {
    // Built on first use and then shared, so repeated calls do not write the tree again and both
    // generated benchmarks use the same map key.
    static const std::string root = generatedHost(1200);
    return root;
}

void FloorGenerated(benchmark::State& state) { floorReads(state, generated()); }
void GroupGenerated(benchmark::State& state) { collection(state, generated()); }
void FloorHost(benchmark::State& state) { floorReads(state, "/"); }
void GroupHost(benchmark::State& state) { collection(state, "/"); }

// Benchmarks run in the order of registration, which puts each floor ahead of the group that
// divides by it.
BENCHMARK(FloorGenerated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GroupGenerated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FloorHost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GroupHost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Measured as the shipped program runs: records below the level are discarded.
    Common::Logging::getLog().setLevel(Common::Logging::SeverityLevels::Info);
    Common::Logging::getLogWide().setLevel(Common::Logging::SeverityLevels::Info);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Does nothing if the host benchmarks alone were selected and no tree was written.
    std::filesystem::remove_all(generatedRoot());
    return 0;
}
