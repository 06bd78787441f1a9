// The metric message path after serialization: publishing into the queue from
// several collection threads, spilling a full queue to one cache file, and
// replaying that file. No broker is involved (the producer points at a closed
// loopback port and its sender thread never runs).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kafka/DataBuffer.hpp"
#include "kafka/KafkaClient.hpp"

using namespace Common::Kafka;

namespace {

const KafkaClientTimings idleSender{std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1), 3};

// The using declarations make these base members public so that the benchmarks can run each step
// by hand and time it.
class BenchClient : public KafkaClient {
public:
    BenchClient() : KafkaClient({}, idleSender) {}
    using KafkaClient::removeDone;
    using KafkaClient::replayFile;
    using KafkaClient::spill;
    // The messages, their index and the byte total describe the same queue, so they are reset
    // together under one lock; clearing only some of them would leave the index or the total out
    // of step.
    void clearQueue() {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.clear();
        queueIndex_.clear();
        queuedBytes_ = 0;
    }
};

// A CPU summary sized message.
class CpuSummary : public Common::ISerializeable {
public:
    void serialize(std::vector<nlohmann::json>& out) override {
        nlohmann::json metrics = nlohmann::json::array();
        // Names and values are fixed, so each publish handles a message of the same size.
        for (const char* name : {"Busy", "User", "System", "Idle", "Interrupt", "Delta"}) {
            metrics.push_back({{"metricName", name}, {"value", 12.345678}});
        }
        out.push_back({{"groupName", "CPU_Summary"},
                       {"interval", 60002},
                       {"expected_interval", 60000},
                       {"metrics", metrics},
                       {"properties", nlohmann::json::array({{{"property_name", "new_data"}, {"property_value", "false"}}})}});
    }
};

std::string temporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orbel-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the string's own writable
    // buffer. The name it leaves there is returned with a trailing slash.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern + "/";
}

BenchClient& sharedClient() {
    // Initialization of a local static runs once, and other benchmark threads arriving meanwhile
    // wait for it, so all four share one connected client with its topic created. The object is
    // deliberately never deleted.
    static BenchClient* client = [] {
        auto* created = new BenchClient();
        created->connect("127.0.0.1:1");
        created->createTopic("metrics");
        return created;
    }();
    return *client;
}

void PublishFromThreads(benchmark::State& state) {
    BenchClient& client = sharedClient();
    CpuSummary message;
    for (auto _ : state) {
        client.publish("metrics", message, 1714557840123456);
        // Only thread 0 checks the level, so one thread does the emptying while the others go on
        // publishing. The clearing is left out of its timing, but the status query is part of each
        // of its iterations.
        if (state.thread_index() == 0 && client.bufferStatus().records > 9000) {
            state.PauseTiming();
            client.clearQueue();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PublishFromThreads)->Threads(4)->UseRealTime();

void SpillAndReplayTenThousand(benchmark::State& state) {
    const std::string directory = temporaryDirectory();
    // Set before the buffer is configured, so that the cache files go into the directory which the
    // loop below lists and empties.
    setDataBufferDirectory(directory);
    BenchClient client;
    client.setDataBuffer({true, 1024});
    const std::string payload(300, 'x');
    double spillSeconds = 0;
    double replaySeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration starts with 10,000 messages of 300 bytes, 3,000,000 bytes of payload,
        // queued outside the timing.
        for (int i = 0; i < 10000; ++i) {
            client.enqueue("metrics", payload, false);
        }
        state.ResumeTiming();
        // The library's time covers spill and replay together; these three clock readings split it
        // into the two counters.
        auto start = std::chrono::steady_clock::now();
        client.spill();
        client.removeDone();
        auto middle = std::chrono::steady_clock::now();
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            client.replayFile(entry.path().string());
            // Removing each file after its replay keeps the next iteration from replaying old
            // messages again.
            std::filesystem::remove(entry.path());
        }
        auto end = std::chrono::steady_clock::now();
        spillSeconds += std::chrono::duration<double>(middle - start).count();
        replaySeconds += std::chrono::duration<double>(end - middle).count();
        state.PauseTiming();
        // Drops whatever the replay put back into the queue, so that the next fill starts from
        // empty.
        client.clearQueue();
        state.ResumeTiming();
    }
    // Seconds summed over all iterations become a mean in milliseconds: 0.5 s over 10 iterations
    // gives 50.
    state.counters["spill_ms"] = benchmark::Counter(spillSeconds * 1000 / state.iterations());
    state.counters["replay_ms"] = benchmark::Counter(replaySeconds * 1000 / state.iterations());
    state.SetItemsProcessed(state.iterations() * 10000);
    // The buffer is a process-wide instance that outlives this function, so it is disabled before
    // its directory is deleted.
    DataBuffer::instance().disable();
    std::filesystem::remove_all(directory);
}
BENCHMARK(SpillAndReplayTenThousand)->Unit(benchmark::kMillisecond);

}  // namespace
