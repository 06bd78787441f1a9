// Cost of one group collection through the counter layer (instance refresh,
// the serialized query, raw reads and the group's reads of the values), for
// the process object with 1,000+ processes of a generated tree and of the real
// host, and for every other object of the real host.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logging/Log.hpp"
#include "pdh/PDHGroupCollector.hpp"

using System::PDH::PDHGroupCollector;

namespace {

// The twelve counters collectProcesses hands to initializeProcess once, before the first
// collection; the loop there then reads results by instance and not by these names.
const std::vector<std::wstring> processCounters{
    L"IO Read Bytes/sec", L"IO Write Bytes/sec",    L"IO Data Operations/sec",
    L"Elapsed Time",      L"% Privileged Time",     L"% User Time",
    L"Working Set",       L"Working Set - Private", L"Page File Bytes",
    L"ID Process",        L"Creating Process ID",   L"Thread Count"};

// Directories come first because an ofstream does not create them. The temporary stream closes at
// the end of its statement, so the text is on file when this returns.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A host tree with `count` processes, a tenth of them sharing names.
std::string generatedHost(int count) {
    // The process id keeps two runs at the same time apart. main builds the same path again to
    // delete the tree, so the two expressions must stay alike.
    const auto root =
        std::filesystem::temp_directory_path() / ("orbel-pdh-bench-" + std::to_string(getpid()));
    // A tree left by an earlier run with the same process id could hold process directories that
    // would be counted along with the new ones.
    std::filesystem::remove_all(root);
    // btime is the boot time in seconds since the epoch; the start time in each process's stat
    // file counts clock ticks from it.
    write(root / "proc/stat",
          "cpu  1 0 1 1 0 0 0 0 0 0\ncpu0 1 0 1 1 0 0 0 0 0 0\nbtime 1700000000\nprocs_running 1\n");
    for (int i = 0; i < count; ++i) {
        const int pid = 100 + i;
        // With 1,200 processes, 120 are called "worker" and the other 1,080 have a name of their
        // own, such as "proc1", so both repeated and unique instance names occur.
        const std::string name = i % 10 == 0 ? "worker" : "proc" + std::to_string(i);
        const auto dir = root / "proc" / std::to_string(pid);
        // After the parent, group and session ids come terminal and fault fields, then user time
        // (i ticks), system time (7), 2 threads, start tick 500 and 100 resident pages.
        write(dir / "stat", std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 0 0 0 0 0 " +
                                std::to_string(i) + " 7 0 0 20 0 2 0 500 1000000 100 18446744073709551615\n");
        // The sizes agree with each other: 100 kB anonymous, 300 kB file and 0 kB shared memory
        // make the 400 kB of VmRSS, and Threads matches the stat line.
        write(dir / "status", "Name:\t" + name +
                                  "\nVmSize:\t 4096 kB\nVmRSS:\t 400 kB\nRssAnon:\t 100 kB\n"
                                  "RssFile:\t 300 kB\nRssShmem:\t 0 kB\nVmSwap:\t 0 kB\nThreads:\t2\n");
        write(dir / "io",
              "rchar: 1\nwchar: 1\nsyscr: 1\nsyscw: 1\nread_bytes: 4096\nwrite_bytes: 0\n"
              "cancelled_write_bytes: 0\n");
    }
    return root.string();
}

// One collection as the process data group makes it: collect, then every
// instance's cumulative values and start time.
void collectProcesses(benchmark::State& state, const std::string& root) {
    // The backend is installed before the collector exists, so that everything the collector does
    // from its construction on meets the tree at this root.
    System::PDH::setPerformanceData(Platform::Perf::hostPerformanceData(root));
    PDHGroupCollector pdh;
    pdh.initializeProcess(processCounters);
    // This untimed collection takes the cost of the first one out of the loop, which then measures
    // repeated collections.
    pdh.collect();
    std::size_t instances = 0;
    for (auto _ : state) {
        pdh.collect();
        // The names are fetched again after each collection, as processes of a real host come and
        // go between iterations.
        const auto names = pdh.instances();
        instances = names.size();
        for (const auto& name : names) {
            benchmark::DoNotOptimize(pdh.cumulativeValues(name));
            benchmark::DoNotOptimize(pdh.startTimeMs(name));
        }
    }
    state.counters["processes"] = static_cast<double>(instances);
    // A rate divides the value by the elapsed seconds and the inversion turns that round: 200
    // iterations in 2 s give 0.0002 / 2 = 0.0001, inverted 10,000 microseconds per collection.
    state.counters["us_per_collection"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The count of the last iteration stands for all of them: 10,000 microseconds over 1,200
    // processes are about 8.3 each. At least 1 is used, because inverting a rate of zero would
    // give infinity.
    state.counters["us_per_process"] = benchmark::Counter(
        static_cast<double>(state.iterations() * std::max<std::size_t>(instances, 1)) * 1e-6,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The installed backend outlasts this function, so it is taken out again before the object
    // benchmarks registered below run.
    System::PDH::setPerformanceData(nullptr);
}

void ProcessGeneratedTree(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count; the
    // static builds the 3,601 files once, before any timed loop.
    static const std::string root = generatedHost(1200);
    collectProcesses(state, root);
}
// With real time chosen, the rate counters in collectProcesses are computed from wall time too, so
// waiting for files is included.
BENCHMARK(ProcessGeneratedTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void ProcessRealHost(benchmark::State& state) {
    collectProcesses(state, "/");
}
BENCHMARK(ProcessRealHost)->Unit(benchmark::kMillisecond)->UseRealTime();

// One collection of an object of the real host, with the reads its group makes.
void collectObject(benchmark::State& state, const std::wstring& object,
                   const std::vector<std::wstring>& counters) {
    System::PDH::setPerformanceData(nullptr);
    PDHGroupCollector pdh;
    pdh.initialize(object, counters);
    pdh.collect();
    // Stays 1 for a singleton object, where the time per instance then equals the time per
    // collection.
    std::size_t instances = 1;
    for (auto _ : state) {
        pdh.collect();
        if (pdh.isSingleton()) {
            for (const auto& counter : counters) {
                benchmark::DoNotOptimize(pdh.value(counter, true));
            }
        } else {
            const auto names = pdh.instances();
            instances = std::max<std::size_t>(names.size(), 1);
            for (const auto& name : names) {
                // Each instance is read twice, once with either flag, so us_per_instance contains
                // both reads and a share of the collection.
                benchmark::DoNotOptimize(pdh.values(name, true));
                benchmark::DoNotOptimize(pdh.values(name, false));
            }
        }
    }
    state.counters["instances"] = static_cast<double>(instances);
    // The inverted rate works as in collectProcesses: 1,000 iterations over 8 instances in 0.4 s
    // give 50 microseconds per instance.
    state.counters["us_per_instance"] =
        benchmark::Counter(static_cast<double>(state.iterations() * instances) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ProcessorInformation(benchmark::State& state) {
    collectObject(state, L"Processor Information",
                  {L"% User Time", L"% Privileged Time", L"% Interrupt Time"});
}
void Memory(benchmark::State& state) {
    collectObject(state, L"Memory",
                  {L"Available Bytes", L"Cache Bytes", L"Pages Input/sec", L"Pages Output/sec"});
}
void PhysicalDisk(benchmark::State& state) {
    collectObject(state, L"PhysicalDisk",
                  {L"Disk Read Bytes/sec", L"Disk Write Bytes/sec", L"Disk Reads/sec", L"Disk Writes/sec",
                   L"% Idle Time", L"Avg. Disk Queue Length", L"Avg. Disk sec/Transfer"});
}
void LogicalDisk(benchmark::State& state) {
    collectObject(state, L"LogicalDisk", {L"% Free Space", L"Free Megabytes"});
}
void NetworkInterface(benchmark::State& state) {
    collectObject(state, L"Network Interface",
                  {L"Bytes Received/sec", L"Bytes Sent/sec", L"Packets Received/sec", L"Packets Sent/sec",
                   L"Packets Received Discarded", L"Packets Outbound Discarded", L"Packets Received Errors",
                   L"Packets Outbound Errors", L"Current Bandwidth"});
}
void SystemQueue(benchmark::State& state) {
    collectObject(state, L"System", {L"Processor Queue Length"});
}

// Without UseRealTime these rates rest on CPU time, so their figures are not directly comparable
// with those of the two process benchmarks.
BENCHMARK(ProcessorInformation)->Unit(benchmark::kMicrosecond);
BENCHMARK(Memory)->Unit(benchmark::kMicrosecond);
BENCHMARK(PhysicalDisk)->Unit(benchmark::kMicrosecond);
BENCHMARK(LogicalDisk)->Unit(benchmark::kMicrosecond);
BENCHMARK(NetworkInterface)->Unit(benchmark::kMicrosecond);
BENCHMARK(SystemQueue)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Collections log at debug and fine levels; measure them as the shipped
    // program runs, with records below the level discarded.
    Common::Logging::getLog().setLevel(Common::Logging::SeverityLevels::Info);
    Common::Logging::getLogWide().setLevel(Common::Logging::SeverityLevels::Info);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The process id has not changed, so this is the path generatedHost used. If a filter left the
    // generated benchmark out, there is no such directory and remove_all does nothing.
    const auto root =
        std::filesystem::temp_directory_path() / ("orbel-pdh-bench-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    return 0;
}
