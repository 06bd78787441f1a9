#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kafka/DataBufferSettings.hpp"
#include "kafka/MessageRecord.hpp"
#include "kafka/StreamingSchedule.hpp"
#include "logging/HourlyThrottle.hpp"
#include "metrics/ISerializeable.hpp"
#include "metrics/MetricPublisher.hpp"

namespace RdKafka {
class Conf;
class Producer;
class Topic;
}  // namespace RdKafka

namespace Common::Kafka {

class KafkaEvent;
class KafkaDeliveryReport;

using KafkaSettings = std::vector<std::pair<std::string, std::string>>;

// Waits of the sender thread; the defaults are the production values, tests
// shorten them.
struct KafkaClientTimings {
    std::chrono::milliseconds senderFirstWait{60000};  // lets the driver create its topics after connect
    std::chrono::milliseconds senderPassWait{20000};
    std::chrono::milliseconds replayFollowUp{5000};  // while cache files remain
    int passesPerHeavyPass = 3;
};

// Limits of the in-memory queue; a record's size is its topic plus its payload.
inline constexpr std::size_t maxQueuedRecords = 10000;
inline constexpr std::uint64_t maxQueuedBytes = 67108864;
// Cache files handled per replay.
inline constexpr int replayFilesPerPass = 20;

// What the heartbeat reports about the buffer.
struct BufferStatus {
    std::size_t records = 0;
    std::uint64_t bytes = 0;
    std::size_t files = 0;
    std::uint64_t dropped = 0;
    std::uint64_t quarantined = 0;
};

// Connection state as the heartbeat reports it.
struct KafkaStatus {
    bool connected = false;
    std::uint64_t brokerMessageCount = 0;
    std::int64_t stateChangedAt = 0;  // seconds since the epoch; 0 = never
};

// The payloads publish() queues for `object`, in order: each serialized
// object stamped with `guid` (unless it carries its own) and `timestamp`
// (microseconds since the epoch, UTC).
std::vector<std::string> messagePayloads(ISerializeable& object, const std::string& guid, std::int64_t timestamp);

// The agent's one Kafka producer.
class KafkaClient : public Metrics::MetricPublisher {
public:
    // Takes the producer settings; appends each built-in default whose key they lack.
    explicit KafkaClient(KafkaSettings settings, KafkaClientTimings timings = {});
    ~KafkaClient() override;
    KafkaClient(const KafkaClient&) = delete;
    KafkaClient& operator=(const KafkaClient&) = delete;

    void setGuid(const std::string& guid);
    std::string guid() const;
    const KafkaSettings& settings() const { return settings_; }

    // Builds a new producer for the broker list, replacing any previous one,
    // and gives it handles for every topic created before, so that metrics
    // published while the driver reconnects are not refused. Throws
    // std::runtime_error.
    void connect(const std::string& brokerList);

    // Creates the topic handle once; throws without a producer or on failure.
    void createTopic(const std::string& name);

    // Queues every object of `object` as a metric message stamped with the
    // GUID (unless it has one) and the timestamp (microseconds since the
    // epoch, UTC). Throws without a producer or an unknown topic.
    void publish(const std::string& topicName, ISerializeable& object, std::int64_t timestamp) override;

    // Appends one message to the queue; when it is full, writes it to its own
    // cache file if `diskAllowed` and disk buffering is on; otherwise drops it.
    bool enqueue(const std::string& topicName, std::string payload, bool diskAllowed);

    BufferStatus bufferStatus() const;
    void setDataBuffer(const DataBufferSettings& settings);
    void setDataStreaming(const StreamingSettings& settings);
    StreamingSettings dataStreaming() const;
    bool isInSchedule() const;

    // Produces every object of `object` at once, with the client's GUID, no
    // buffering (heartbeats). Throws without a producer or an unknown topic.
    void publishDirect(const std::string& topicName, ISerializeable& object);

    // Produces one queued record; its delivery report comes back by id. A
    // failed produce sets it ready again. Throws without a producer or topic.
    // Virtual, like poll() and isKafkaConnected(), so that tests can stand in
    // for the broker.
    virtual void produceRecord(MessageRecord& record);

    // Stops the sender, waits up to about 2 s for outstanding messages and
    // drops the producer and its topics. Messages still unsent are written to
    // one cache file when disk buffering is on, else counted as dropped.
    void shutdown();

    KafkaStatus kafkaStatus() const;
    // Called on the polling thread when isKafkaConnected() changes; set it
    // before the producer is created.
    void setConnectionListener(std::function<void()> listener);
    virtual bool isKafkaConnected() const;

    // The "orbel_data_buffer" setting seen by the last connect, if any.
    std::optional<std::string> dataBufferDirectorySetting() const;

    // Serves delivery reports and events once (the sender thread calls it)
    // and hands over the outcomes of queued records reported since the last
    // call: (record id, new status).
    virtual std::vector<std::pair<std::uint64_t, int>> poll();

protected:
    // What the heavy pass does with the queue.
    enum class PassAction { Send, Spill, Keep, Discard };
    PassAction decidePass() const;

    // One heavy pass; true when cache files were replayed.
    bool heavyPass();
    // Applies delivery outcomes and removes done records.
    void pollAndApply();
    void applyOutcomes(const std::vector<std::pair<std::uint64_t, int>>& outcomes);
    void removeDone();
    void produceQueue();
    void spill();
    void discardQueue(const std::string& reason);
    // True when a file was taken or failed, so that more may follow at once.
    bool replayCacheFiles();
    // True when the file was handled (taken, or failed); false when it must wait.
    bool replayFile(const std::string& path);
    // A record leaves the queue or is safe elsewhere; callers hold queueMutex_.
    void releaseSource(MessageRecord& record);
    // Drops a record that no broker will ever take; callers hold queueMutex_.
    void dropUnsendable(MessageRecord& record, const std::string& reason);
    bool writeSingleMessage(const std::string& topicName, const std::string& payload);
    void recordDrop(std::uint64_t count, const std::string& reason);
    void noteDiskWrite(std::uint64_t bytes);
    void saveUnsent();
    void useDataBufferDirectory();
    // Under producerMutex_, with a new producer.
    void recreateTopics();

    void startSender();
    void stopSender();
    // Waits until the sender is stopped or the time is up; true when stopped.
    bool senderWait(std::chrono::milliseconds duration);
    virtual void senderLoop();
    void logSenderStatus();

    // Callers hold producerMutex_.
    void drain();

    KafkaSettings settings_;
    KafkaClientTimings timings_;

    mutable std::mutex producerMutex_;
    std::unique_ptr<RdKafka::Conf> globalConf_;
    std::unique_ptr<RdKafka::Conf> topicConf_;
    std::unique_ptr<KafkaEvent> eventCallback_;
    std::unique_ptr<KafkaDeliveryReport> deliveryCallback_;
    // Declared after the callbacks and configurations: destroyed before them.
    std::unique_ptr<RdKafka::Producer> producer_;
    std::map<std::string, std::unique_ptr<RdKafka::Topic>> topics_;
    // Every topic created since the client was built or last shut down; they
    // outlive a connection.
    std::set<std::string> topicNames_;
    std::string guid_;
    std::optional<std::string> dataBufferDirectorySetting_;

    // The queue; records are found by id through the index.
    mutable std::mutex queueMutex_;
    std::list<MessageRecord> queue_;
    std::unordered_map<std::uint64_t, std::list<MessageRecord>::iterator> queueIndex_;
    std::uint64_t queuedBytes_ = 0;
    std::uint64_t nextRecordId_ = 1;
    std::atomic<std::uint64_t> droppedCount_{0};
    std::atomic<std::uint64_t> quarantinedCount_{0};
    std::map<std::string, unsigned> replayFailures_;  // sender thread only
    // Cache files whose records are in the queue, by id, with the number of
    // records still to be delivered or written again; guarded by queueMutex_.
    struct ReplaySource {
        std::string path;      // where it is now
        std::string original;  // the name it was found under
        std::size_t pending = 0;
    };
    std::map<std::uint64_t, ReplaySource> replaySources_;
    std::uint64_t nextSourceId_ = 1;
    // Files taken into the queue in this run and still on disk, under every
    // name they had: never taken again, even when they cannot be deleted.
    std::set<std::string> takenFiles_;
    // UTC hour each (reason, group) of unsendable messages was last reported; under dropLogMutex_.
    std::map<std::string, int> unsendableLogged_;

    std::atomic<bool> dataBufferEnabled_{false};
    std::atomic<std::uint64_t> dataBufferMaxSizeMb_{100};

    std::mutex dropLogMutex_;
    int lastDropLogHour_ = 25;
    std::string lastDropReason_;
    Logging::HourlyThrottle cacheFailureLog_;
    Logging::HourlyThrottle quarantineLog_;
    Logging::HourlyThrottle unknownTopicLog_;

    mutable std::mutex streamingMutex_;
    StreamingSettings streaming_;
    DiskWriteEstimate estimate_;

    std::thread senderThread_;
    std::mutex senderMutex_;
    std::condition_variable senderCondition_;
    bool senderRunning_ = false;
};

}  // namespace Common::Kafka
