// Cost of turning collected records into message texts, the work every
// collection does before its messages are queued.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/Message.hpp"
#include "metrics/MetricGroup.hpp"

namespace {

using namespace Common::Metrics;

// One minute in microseconds, used both as the group's interval and as the step back from the
// collection time.
constexpr std::int64_t minute = 60'000'000;
// 2024-05-01 10:05:00 UTC
constexpr std::int64_t collectionTime = 1714557900000000;
const std::string guid = "5f0c1f7e-3c1a-4c55-9a51-2f1d0c3b7a10";

// Supplies fixed records and inherits everything else, so the serialization measured is that of
// the base class. Collecting copies the sample, which stays intact for another call.
class SampleGroup : public MetricGroup {
public:
    explicit SampleGroup(std::vector<MetricRecord> sample)
        : MetricGroup(minute, "Sample", "metrics", true), sample_(std::move(sample)) {}
    void collect() override { records_ = sample_; }
    bool hasData() const override { return true; }

private:
    std::vector<MetricRecord> sample_;
};

MetricRecord cpuSummary() {
    return {"CPU_Summary",
            60'002'000,
            0,
            {{"Busy", 12.345678901234},
             {"User", 9.87654321},
             {"System", 2.4691357802},
             {"Idle", 87.654321098766},
             {"Interrupt", 0.0123456789},
             {"Delta", 5.0}},
            {{"new_data", "false"}}};
}

std::vector<MetricRecord> processRecords(int count) {
    std::vector<MetricRecord> records;
    for (int i = 0; i < count; ++i) {
        const double n = i;
        records.push_back({"Process_Data",
                           60'002'000,
                           0,
                           {{"CPU_Percent", n * 0.37},
                            {"Working_Set", std::uint64_t{1048576} * static_cast<std::uint64_t>(i + 1)},
                            {"Private_Bytes", std::uint64_t{2097152} * static_cast<std::uint64_t>(i + 3)},
                            {"Threads", std::uint32_t(8 + i % 32)},
                            {"Handles", std::uint32_t(200 + i)},
                            {"IO_Bytes_Per_Second", n * 1234.5678}},
                           {{"Process_Name", "worker-" + std::to_string(i) + ".exe"},
                            {"User_Name", "CORP\\service-account"},
                            {"new_data", "false"}}});
    }
    return records;
}

// What the sender does for every object of a group: add identity and time, write the text.
void sendAll(MetricGroup& group, std::vector<nlohmann::json>& objects, std::vector<std::string>& texts) {
    // Both vectors are reused between iterations; clearing keeps their capacity and stops the
    // texts of earlier rounds from piling up.
    objects.clear();
    texts.clear();
    group.serialize(objects);
    for (auto& object : objects) {
        // An object that brings its own guid keeps it, whereas the timestamp is set on every
        // object.
        if (!object.contains("guid")) {
            object["guid"] = guid;
        }
        // The message carries the time one interval before the collection: 10:05:00 becomes
        // 10:04:00.
        object["timestamp"] = timestampText(collectionTime - minute);
        texts.push_back(messageText(object));
    }
}

void run(benchmark::State& state, std::vector<MetricRecord> sample) {
    SampleGroup group(std::move(sample));
    // Collected once before the loop, so the iterations measure serialization and text only, not
    // the copying of the records.
    group.collect();
    std::vector<nlohmann::json> objects;
    std::vector<std::string> texts;
    for (auto _ : state) {
        sendAll(group, objects, texts);
        // Together with the memory clobber this makes the compiler treat the texts as used, so the
        // work cannot be dropped.
        benchmark::DoNotOptimize(texts.data());
        benchmark::ClobberMemory();
    }
    // An item is a record, not a round: the process benchmark counts 200 per iteration.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(group.records().size()));
}

void CpuSummaryMessage(benchmark::State& state) {
    run(state, {cpuSummary()});
}
BENCHMARK(CpuSummaryMessage);

void ProcessGroupMessages200(benchmark::State& state) {
    run(state, processRecords(200));
}
BENCHMARK(ProcessGroupMessages200);

void TimestampText(benchmark::State& state) {
    std::int64_t t = collectionTime;
    for (auto _ : state) {
        benchmark::DoNotOptimize(timestampText(t));
        // Moves on by 1.234567 s, so each call formats a different time, including its fraction;
        // the second one is 10:05:01.234567.
        t += 1'234'567;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TimestampText);

}  // namespace

BENCHMARK_MAIN();
