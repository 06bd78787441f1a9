// Cost of the metric scheduler itself, without collection work: the CPU time
// its thread spends polling groups that are not due, and how long it takes to
// put a round of due groups on threads of their own.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "metrics/MetricScheduler.hpp"

using namespace Common::Metrics;

namespace {

constexpr int groupCount = 20;
constexpr std::int64_t minute = 60'000'000;
constexpr std::int64_t day = 24 * 60 * minute;
// 2024-05-01 00:00:00 UTC: a point of every grid.
constexpr std::int64_t midnight = 1714521600000000;

// Counts collections and lets a thread wait for a number of them.
class Tally {
public:
    void add() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    void waitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

class TallyGroup : public MetricGroup {
public:
    TallyGroup(int index, std::int64_t interval, Tally& tally)
        : MetricGroup(interval, "Group" + std::to_string(index), "metrics", false), tally_(tally) {}
    void collect() override { tally_.add(); }
    bool hasData() const override { return false; }

private:
    Tally& tally_;
};

double processCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Daily groups on the real clock: due only at midnight UTC, so never during
// the run. Each iteration is one second of wall time; the process CPU time is
// almost all the scheduler thread's.
void BM_IdlePolling(benchmark::State& state) {
    Tally tally;
    MetricScheduler scheduler(nullptr, nullptr);
    for (int i = 0; i < groupCount; ++i) {
        scheduler.addGroup(std::make_shared<TallyGroup>(i, day, tally));
    }
    scheduler.start();
    double cpuMs = 0;
    double wallS = 0;
    for (auto _ : state) {
        const double cpuBefore = processCpuMilliseconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpuMs += processCpuMilliseconds() - cpuBefore;
        wallS += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    }
    scheduler.stop();
    if (tally.count() != 0) {
        state.SkipWithError("a group was due");
    }
    state.counters["cpu_ms_per_s"] = cpuMs / wallS;
}
BENCHMARK(BM_IdlePolling)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// From start until each of the groups, all due at once, has been collected.
void BM_DispatchRound(benchmark::State& state) {
    double totalMs = 0;
    for (auto _ : state) {
        Tally tally;
        SchedulerSettings settings;
        settings.utcNow = [] { return midnight; };
        MetricScheduler scheduler(nullptr, nullptr, settings);
        for (int i = 0; i < groupCount; ++i) {
            scheduler.addGroup(std::make_shared<TallyGroup>(i, minute, tally));
        }
        const auto begin = std::chrono::steady_clock::now();
        scheduler.start();
        tally.waitFor(groupCount);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        totalMs += seconds * 1e3;
        scheduler.stop();
    }
    state.counters["ms_per_round"] = totalMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DispatchRound)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
