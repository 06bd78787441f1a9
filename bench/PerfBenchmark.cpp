// Collection cost of the Linux performance data backend: the "Process" object
// with the counters a process group uses, over a generated tree of many
// processes and over this host, beside the floor of bare stat, status and io
// reads; and one collection of every other object.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/PerformanceData.hpp"

using namespace Platform::Perf;
namespace fs = std::filesystem;

namespace {

// Spread over 60 names this makes 20 processes per name, so most instances need a number to be
// told apart.
constexpr int kGeneratedProcesses = 1200;

// addProcessCounters adds each of these for every instance, so the generated tree yields 12 *
// 1,200 = 14,400 counters in one query.
const wchar_t* const kProcessCounters[]{
    L"IO Read Bytes/sec", L"IO Write Bytes/sec", L"IO Data Operations/sec", L"Elapsed Time",
    L"% Privileged Time", L"% User Time",        L"Working Set",            L"Working Set - Private",
    L"Page File Bytes",   L"ID Process",         L"Creating Process ID",    L"Thread Count",
};

// The parent directories must exist before the stream opens, and the stream is closed, with its
// text written, at the end of the second statement.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A /proc with kGeneratedProcesses processes under 60 names, removed at exit;
// swap is configured and all of it free.
class GeneratedHost {
public:
    GeneratedHost() {
        std::string pattern = (fs::temp_directory_path() / "orbel-perf-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why it gets the string's own
        // writable buffer. The directory is new and empty, so nothing has to be cleared first.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        root_ = pattern;
        writeFile(root_ / "proc/stat", "cpu0 1 2 3 4 5 6 7 8 0 0\nbtime 1700000000\nprocs_running 2\n");
        writeFile(root_ / "proc/meminfo",
                  "MemTotal:        8000000 kB\nMemFree:         3000000 kB\nMemAvailable:    5000000 kB\n"
                  "SwapCached:            0 kB\nSwapTotal:       2097148 kB\nSwapFree:        2097148 kB\n");
        for (int i = 0; i < kGeneratedProcesses; ++i) {
            // The ids run from 100 to 3697 in steps of 3, leaving gaps as on a real host.
            const int pid = 100 + i * 3;
            const std::string dir = "proc/" + std::to_string(pid);
            const std::string name = "worker-" + std::to_string(i % 60);
            // User time, system time and start tick differ by process: i = 61 gives pid 283, name
            // "worker-1", 427 user ticks, 183 system ticks and start tick 1061.
            writeFile(root_ / dir / "stat",
                      std::to_string(pid) + " (" + name + ") S 1 " + std::to_string(pid) +
                          " 1 0 -1 4194560 1000 0 0 0 " + std::to_string(i * 7) + " " + std::to_string(i * 3) +
                          " 0 0 20 0 4 0 " + std::to_string(1000 + i) +
                          " 123456789 2000 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
            // As many lines as this make the parser pass over text it has no use for. The sizes
            // add up: RssAnon 9000 and RssFile 9000 make VmRSS 18000.
            writeFile(root_ / dir / "status",
                      "Name:\t" + name +
                          "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1\nNgid:\t0\nPid:\t1\nPPid:\t1\n"
                          "TracerPid:\t0\nUid:\t0 0 0 0\nGid:\t0 0 0 0\nFDSize:\t64\nGroups:\t\n"
                          "VmPeak:\t  200000 kB\nVmSize:\t  190000 kB\nVmLck:\t 0 kB\nVmPin:\t 0 kB\n"
                          "VmHWM:\t   20000 kB\nVmRSS:\t   18000 kB\nRssAnon:\t   9000 kB\nRssFile:\t   9000 kB\n"
                          "RssShmem:\t 0 kB\nVmData:\t 50000 kB\nVmStk:\t 132 kB\nVmExe:\t 100 kB\n"
                          "VmLib:\t 9000 kB\nVmPTE:\t 100 kB\nVmSwap:\t 0 kB\nHugetlbPages:\t 0 kB\n"
                          "CoreDumping:\t0\nThreads:\t4\nSigQ:\t0/63000\n");
            // Counted in pages, which at 4 kB each match the status file: 47500 are its 190000 kB
            // of VmSize and 4500 its 18000 kB of VmRSS.
            writeFile(root_ / dir / "statm", "47500 4500 2250 25 0 12500 0\n");
            writeFile(root_ / dir / "io",
                      "rchar: 100000\nwchar: 2000\nsyscr: 300\nsyscw: 40\nread_bytes: 4096\n"
                      "write_bytes: 8192\ncancelled_write_bytes: 0\n");
        }
    }
    // Runs when the static in generatedHost is destroyed at exit. The error_code overload reports
    // a failed removal through its argument, as an exception leaving a destructor would end the
    // program.
    ~GeneratedHost() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string root() const { return root_.string(); }

private:
    fs::path root_;
};

const GeneratedHost& generatedHost() {
    // Built on the first call and shared by all generated benchmarks. The wrappers below call it
    // while preparing the argument, before any timing; a run filtered to host benchmarks never
    // creates the tree.
    static const GeneratedHost host;
    return host;
}

// Names repeat; the layer above tells them apart as "name", "name#1", ...
std::vector<std::wstring> numberedInstances(const std::vector<std::wstring>& names) {
    std::map<std::wstring, int> seen;
    std::vector<std::wstring> result;
    for (const auto& name : names) {
        // The increment yields the count before this name, and a new map entry starts at 0: "a",
        // "a", "b" become "a", "a#1", "b".
        const int n = seen[name]++;
        result.push_back(n == 0 ? name : name + L"#" + std::to_wstring(n));
    }
    return result;
}

// Enumerates the processes and adds every counter for each to the query, which must be open.
// Returns the number of instances found, whether or not each counter could be added.
std::size_t addProcessCounters(PerformanceData& perf, QueryHandle query) {
    ObjectItems items;
    perf.enumObjectItems(L"Process", items);
    for (const auto& instance : numberedInstances(items.instances)) {
        for (const wchar_t* counter : kProcessCounters) {
            CounterHandle handle = 0;
            // A path looks like "\Process(worker-1#1)\% User Time". The handle is dropped because
            // these benchmarks collect through the query and never read a single value.
            perf.addEnglishCounter(query, L"\\Process(" + instance + L")\\" + counter, handle);
        }
    }
    return items.instances.size();
}

// Takes the total the caller measured with its own clock, so plain values suffice and no rate
// flags are needed. 600,000 microseconds in 50 iterations over 1,200 processes give 12,000 per
// collection and 10 per process; no processes give 0 instead of a division by zero.
void report(benchmark::State& state, double microseconds, std::size_t processes) {
    const double perCollection = microseconds / static_cast<double>(state.iterations());
    state.counters["us_per_collection"] = perCollection;
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["us_per_process"] = processes == 0 ? 0.0 : perCollection / static_cast<double>(processes);
}

using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The first cycle of a process group: enumerate, add 12 counters per process, collect.
void processFirstCycle(benchmark::State& state, const std::string& root) {
    // One backend serves all iterations and only the query is new each time, so whatever the
    // backend keeps between queries is still there from the second iteration on.
    auto perf = hostPerformanceData(root);
    double microseconds = 0;
    std::size_t processes = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        QueryHandle query = 0;
        perf->openQuery(query);
        processes = addProcessCounters(*perf, query);
        benchmark::DoNotOptimize(perf->collectQueryData(query));
        microseconds += microsecondsSince(start);
        // Closed after the clock is read: us_per_collection leaves this out, while the library's
        // own time column includes it. Without it, every iteration would leave another query with
        // all its counters open.
        perf->closeQuery(query);
    }
    report(state, microseconds, processes);
}

// Later cycles: enumerate and collect; the collection reuses the enumeration's scan.
void processSteadyCycle(benchmark::State& state, const std::string& root) {
    auto perf = hostPerformanceData(root);
    QueryHandle query = 0;
    perf->openQuery(query);
    // The counters are added once, before timing. On a real host the query keeps the instances of
    // this moment, and the reported process count is theirs too.
    const auto processes = addProcessCounters(*perf, query);
    double microseconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        ObjectItems items;
        // Has to stay directly before the collection, since its scan is what the collection
        // reuses. The result itself is not needed, and it is freed only after the clock has been
        // read.
        perf->enumObjectItems(L"Process", items);
        benchmark::DoNotOptimize(perf->collectQueryData(query));
        microseconds += microsecondsSince(start);
    }
    report(state, microseconds, processes);
}

// A collection alone, which reads every stat file itself.
void processCollectOnly(benchmark::State& state, const std::string& root) {
    auto perf = hostPerformanceData(root);
    QueryHandle query = 0;
    perf->openQuery(query);
    const auto processes = addProcessCounters(*perf, query);
    // Uses up the scan left by the enumeration in addProcessCounters; otherwise the first timed
    // collection could reuse it and skip reading the files.
    perf->collectQueryData(query);
    double microseconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(perf->collectQueryData(query));
        microseconds += microsecondsSince(start);
    }
    report(state, microseconds, processes);
}

// The floor: open, read and close stat, status and io of every process,
// relative to an open /proc as the backend opens them, without parsing; the
// process list is taken once, outside the timing.
void processFloor(benchmark::State& state, const std::string& root) {
    const std::string procPath = root + "/proc";
    std::vector<std::string> files;
    std::size_t processes = 0;
    if (DIR* listing = ::opendir(procPath.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            // Process ids never begin with 0, so a first digit of 1 to 9 picks the process
            // directories and passes over "self", "meminfo" and the dot entries.
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') {
                ++processes;
                for (const char* name : {"/stat", "/status", "/io"}) {
                    // Builds names such as "100/stat", relative to the descriptor opened below.
                    // The copy is needed because the next readdir may overwrite the entry.
                    files.push_back(entry->d_name + std::string(name));
                }
            }
        }
        ::closedir(listing);
    }
    // Opening relative to this descriptor saves resolving the path up to /proc for each of the
    // three files per process.
    const int proc = ::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char buffer[4096];
    double microseconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const auto& file : files) {
            // The open fails for a process that has exited since the listing or an io file of
            // another user. The attempt is still timed, and the process still counts in the
            // divisor.
            const int fd = ::openat(proc, file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                // A single read of at most 4096 bytes, with no second one to find the end of the
                // file; the generated files all fit in it.
                benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
                ::close(fd);
            }
        }
        microseconds += microsecondsSince(start);
    }
    if (proc >= 0) {
        ::close(proc);
    }
    report(state, microseconds, processes);
}

void BM_ProcessFirstCycle_Generated(benchmark::State& state) { processFirstCycle(state, generatedHost().root()); }
void BM_ProcessSteadyCycle_Generated(benchmark::State& state) { processSteadyCycle(state, generatedHost().root()); }
void BM_ProcessCollectOnly_Generated(benchmark::State& state) { processCollectOnly(state, generatedHost().root()); }
void BM_ProcessFirstCycle_Host(benchmark::State& state) { processFirstCycle(state, "/"); }
void BM_ProcessSteadyCycle_Host(benchmark::State& state) { processSteadyCycle(state, "/"); }
void BM_ProcessCollectOnly_Host(benchmark::State& state) { processCollectOnly(state, "/"); }
void BM_ProcessFloor_Generated(benchmark::State& state) { processFloor(state, generatedHost().root()); }
// The root is empty here and not "/", because processFloor puts "/proc" directly behind it.
void BM_ProcessFloor_Host(benchmark::State& state) { processFloor(state, ""); }

// The library prints its own wall and CPU times for these, while us_per_collection is wall time
// from the clock inside each function and covers only the part between its two readings.
BENCHMARK(BM_ProcessFirstCycle_Generated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessSteadyCycle_Generated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessCollectOnly_Generated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessFirstCycle_Host)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessSteadyCycle_Host)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessCollectOnly_Host)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessFloor_Generated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessFloor_Host)->Unit(benchmark::kMicrosecond);

// BM_HostObject picks an entry by its index, so the range registered at the end must grow with
// this list.
const wchar_t* const kOtherObjects[]{L"Processor Information", L"Memory",            L"PhysicalDisk",
                                     L"LogicalDisk",           L"Network Interface", L"System"};

// One collection of every counter of every instance of an object on this host.
void BM_HostObject(benchmark::State& state) {
    const wchar_t* object = kOtherObjects[state.range(0)];
    auto perf = hostPerformanceData("/");
    QueryHandle query = 0;
    perf->openQuery(query);
    ObjectItems items;
    perf->enumObjectItems(object, items);
    std::size_t counters = 0;
    // One empty name lets the loop below run once for an object without instances; the path built
    // for such an object does not use it.
    const std::vector<std::wstring> single{L""};
    for (const auto& instance : items.multiInstance ? items.instances : single) {
        for (const auto& counter : items.counters) {
            const std::wstring path = items.multiInstance ? L"\\" + std::wstring(object) + L"(" + instance + L")\\" + counter
                                                          : L"\\" + std::wstring(object) + L"\\" + counter;
            CounterHandle handle = 0;
            // Only counters the backend accepts are counted, so the reported number is what the
            // query really collects.
            counters += perf->addEnglishCounter(query, path, handle) == ERROR_SUCCESS ? 1 : 0;
        }
    }
    // Enumerating and adding are finished by now, so the time is that of the collection alone.
    for (auto _ : state) {
        benchmark::DoNotOptimize(perf->collectQueryData(query));
    }
    std::string label;
    // The benchmark's name shows just the index, so the object's name is added as a label. The
    // cast to char loses nothing because all names in kOtherObjects are ASCII.
    for (const wchar_t* c = object; *c != 0; ++c) {
        label.push_back(static_cast<char>(*c));
    }
    state.SetLabel(label);
    state.counters["counters"] = static_cast<double>(counters);
}

// DenseRange includes both ends, so 0 to 5 gives six runs, one per entry of kOtherObjects.
BENCHMARK(BM_HostObject)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

}  // namespace
