#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kafka/MessageRecord.hpp"
#include "metrics/ISerializeable.hpp"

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
};

// Connection state as the heartbeat reports it.
struct KafkaStatus {
    bool connected = false;
    std::uint64_t brokerMessageCount = 0;
    std::int64_t stateChangedAt = 0;  // seconds since the epoch; 0 = never
};

// The agent's one Kafka producer.
class KafkaClient {
public:
    // Takes the producer settings; appends each built-in default whose key they lack.
    explicit KafkaClient(KafkaSettings settings, KafkaClientTimings timings = {});
    virtual ~KafkaClient();
    KafkaClient(const KafkaClient&) = delete;
    KafkaClient& operator=(const KafkaClient&) = delete;

    void setGuid(const std::string& guid);
    std::string guid() const;
    const KafkaSettings& settings() const { return settings_; }

    // Builds a new producer for the broker list, replacing any previous one;
    // topics must be created again afterwards. Throws std::runtime_error.
    void connect(const std::string& brokerList);

    // Creates the topic handle once; throws without a producer or on failure.
    void createTopic(const std::string& name);

    // Produces every object of `object` at once, with the client's GUID, no
    // buffering (heartbeats). Throws without a producer or an unknown topic.
    void publishDirect(const std::string& topicName, ISerializeable& object);

    // Produces one queued record; its delivery report comes back by id. A
    // failed produce sets it ready again. Throws without a producer or topic.
    void produceRecord(MessageRecord& record);

    // Stops the sender, waits up to about 2 s for outstanding messages and
    // drops the producer and its topics.
    void shutdown();

    KafkaStatus kafkaStatus() const;
    bool isKafkaConnected() const;

    // The "orbel_data_buffer" setting seen by the last connect, if any.
    std::optional<std::string> dataBufferDirectorySetting() const;

    // Serves delivery reports and events once (the sender thread calls it)
    // and hands over the outcomes of queued records reported since the last
    // call: (record id, new status).
    std::vector<std::pair<std::uint64_t, int>> poll();

protected:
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
    std::string guid_;
    std::optional<std::string> dataBufferDirectorySetting_;

    std::thread senderThread_;
    std::mutex senderMutex_;
    std::condition_variable senderCondition_;
    bool senderRunning_ = false;
};

}  // namespace Common::Kafka
