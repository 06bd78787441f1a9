// What the process data group's prepare step costs on 10,000 process records:
// per workload mode, reduce into a new list, cut it, build the workloads, then fold the
// small processes and cut the process records.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "processdata/ModeReductions.hpp"

using namespace Common::Metrics;
using namespace Common::Metrics::Reduction;
using Common::ProcessData::NamedWorkload;
using Common::ProcessData::SortType;
using Common::ProcessData::WorkloadMode;

namespace {

constexpr int recordCount = 10'000;

std::vector<MetricRecord> processRecords() {
    // The fixed seed yields the same records on each call, so the workload modes are compared on
    // equal input.
    std::mt19937 random(42);
    std::vector<MetricRecord> records;
    records.reserve(recordCount);
    for (int i = 0; i < recordCount; ++i) {
        MetricRecord r{"Process_Data", 60'000'000, 0, {}, {}};
        const double user = random() % 20000;
        const double system = random() % 5000;
        for (const char* name : {"Memory", "Elapsed", "Elapsed_Total", "RSS", "Shared_Memory", "Threads"}) {
            r.metrics.push_back({name, std::uint64_t{random() % (64u << 20)}});
        }
        r.metrics.push_back({"User", user});
        r.metrics.push_back({"User_Total", user * 10});
        r.metrics.push_back({"System", system});
        r.metrics.push_back({"System_Total", system * 10});
        for (const char* name : {"PIO", "PIO_Total", "Reads", "Reads_Total", "Writes", "Writes_Total"}) {
            r.metrics.push_back({name, std::uint64_t{random() % 100000}});
        }
        r.metrics.push_back({"Count", std::uint64_t{1}});
        // The weight is the interval's CPU time, matching the Cpu sort chosen in prepare. It
        // ranges from 0 to 19,999 + 4,999 = 24,998.
        r.weight = user + system;
        // Pids run 4, 8, 12 up to 40,000. From record 300 on, the parent is drawn from the records
        // before it, so it exists and has a smaller pid: for i = 300 the pid is 1204 and the
        // parent at most 1200.
        const int pid = 4 + 4 * i;
        // Mostly shallow trees under a few hundred parents.
        const int parent =
            i < 300 ? 4 * static_cast<int>(random() % 50) : 4 + 4 * static_cast<int>(random() % i);
        // The number of distinct values sets the group sizes: 300 commands give about 33 records
        // each, 20 logins about 500 each.
        r.properties = {
            {"Start_Time", "2024-05-01 10:00:00 UTC"},
            {"Command", "command" + std::to_string(random() % 300)},
            {"Full_Command", "C:\\Program Files\\app\\command.exe --serve --port " + std::to_string(i)},
            {"Login", "user" + std::to_string(random() % 20)},
            {"PID", std::to_string(pid)},
            {"PPID", std::to_string(parent)},
            {"new_data", "false"}};
        records.push_back(std::move(r));
    }
    return records;
}

void prepare(benchmark::State& state, WorkloadMode mode) {
    ReductionSettings settings;
    settings.sortType = SortType::Cpu;
    settings.maxResults = 50;
    settings.reductionCpu = true;
    settings.reductionCpuValue = 5;
    settings.workloads = mode;
    settings.namedWorkloads = {
        {"Web", NamedWorkload::Operation::OR, {{"Command", "command1"}, {"User", "user3"}}},
        {"Batch", NamedWorkload::Operation::OR, {{"Full_Command", "--port 99"}}}};
    // Wired once and reused by every iteration, so the setup is not part of the measured time.
    auto wired = ModeReductions::forSettings(settings);
    const auto input = processRecords();
    std::vector<std::string> stopValues{"4", "8", "12"};
    std::size_t workloads = 0;
    for (auto _ : state) {
        // The collection built these records; only what prepare does is timed.
        state.PauseTiming();
        // The reduction and the cut below change the list in place, so each iteration needs a
        // fresh copy of the untouched input.
        auto processes = input;
        state.ResumeTiming();
        // When the mode has no workload reduction this pointer is null; the block is skipped and
        // the workload count stays 0.
        if (Common::Metrics::Reduction::Reduction* reduction = wired.workloadReduction()) {
            if (wired.tree) {
                // The stop values have to be in place before the reduction runs. The strings used
                // here are also the first three generated pids.
                wired.tree->setStopValues(stopValues);
            }
            // The result is a new list, so `processes` is still complete for the process steps.
            // This must come before them, since folding and cutting would take away records the
            // workloads are built from.
            auto copy = reduction->reduced(processes);
            // In Advanced mode the list reaches the builder uncut.
            if (wired.mode != WorkloadMode::Advanced) {
                wired.topN->apply(copy);
            }
            workloads = wired.builder.build(copy).size();
        }
        wired.processData->reduce(processes);
        wired.topN->apply(processes);
        benchmark::DoNotOptimize(processes.data());
    }
    state.counters["workloads"] = static_cast<double>(workloads);
}

}  // namespace

// All modes run the same function on the same input, so the None case shows the process steps
// alone and serves as the base for the others.
BENCHMARK_CAPTURE(prepare, None, WorkloadMode::None)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(prepare, User, WorkloadMode::User)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(prepare, Command, WorkloadMode::Command)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(prepare, Process_Group, WorkloadMode::Process_Group)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(prepare, Advanced, WorkloadMode::Advanced)->Unit(benchmark::kMicrosecond);
