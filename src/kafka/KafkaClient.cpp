#include "kafka/KafkaClient.hpp"

#include <librdkafka/rdkafkacpp.h>

#include <stdexcept>

#include "config/KafkaProperties.hpp"
#include "config/PropertyFile.hpp"
#include "kafka/KafkaEvent.hpp"
#include "logging/LogStream.hpp"
#include "metrics/Message.hpp"

namespace Common::Kafka {

using Logging::SeverityLevels;

namespace {

const char* const dataBufferKey = "orbel_data_buffer";

bool isBuiltInDefault(const std::pair<std::string, std::string>& pair) {
    const auto& defaults = defaultKafkaSettings();
    return std::find(defaults.begin(), defaults.end(), pair) != defaults.end();
}

void setOrThrow(RdKafka::Conf& conf, const std::string& key, const std::string& value, const std::string& failure) {
    std::string error;
    if (conf.set(key, value, error) != RdKafka::Conf::CONF_OK) {
        throw std::runtime_error(failure + error);
    }
}

}  // namespace

KafkaClient::KafkaClient(KafkaSettings settings, KafkaClientTimings timings)
    : settings_(std::move(settings)),
      timings_(timings),
      eventCallback_(std::make_unique<KafkaEvent>()),
      deliveryCallback_(std::make_unique<KafkaDeliveryReport>()) {
    appendMissingKafkaDefaults(settings_);
}

KafkaClient::~KafkaClient() {
    try {
        shutdown();
    } catch (...) {
    }
}

void KafkaClient::setGuid(const std::string& guid) {
    std::lock_guard<std::mutex> lock(producerMutex_);
    guid_ = guid;
}

std::string KafkaClient::guid() const {
    std::lock_guard<std::mutex> lock(producerMutex_);
    return guid_;
}

void KafkaClient::connect(const std::string& brokerList) {
    stopSender();
    std::lock_guard<std::mutex> lock(producerMutex_);
    if (producer_) {
        drain();
    }
    topics_.clear();
    globalConf_.reset(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    topicConf_.reset(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));

    RdKafka::Conf& global = *globalConf_;
    std::string error;
    setOrThrow(global, "metadata.broker.list", brokerList, "Error adding broker list to kafka global configuration: ");
    if (global.set("event_cb", static_cast<RdKafka::EventCb*>(eventCallback_.get()), error) != RdKafka::Conf::CONF_OK) {
        throw std::runtime_error("Error registering event callback: " + error);
    }
    if (global.set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(deliveryCallback_.get()), error) !=
        RdKafka::Conf::CONF_OK) {
        throw std::runtime_error("Error registering delivery report callback: " + error);
    }
    setOrThrow(global, "statistics.interval.ms", "20000", "Error registering statistics callback: ");
    setOrThrow(global, "queue.buffering.max.ms", "2000", "Error registering queue.buffering.max.ms: ");
    setOrThrow(global, "message.send.max.retries", "0", "Error registering max retries: ");
    setOrThrow(*topicConf_, "message.timeout.ms", "5000", "Error registering message time out: ");

    std::string features;
    if (global.get("builtin.features", features) == RdKafka::Conf::CONF_OK) {
        Logging::log(SeverityLevels::Debug) << "Kafka built-in features: " << features;
    }

    for (const auto& pair : settings_) {
        const auto& [key, value] = pair;
        if (key == dataBufferKey) {
            dataBufferDirectorySetting_ = value;
            continue;
        }
        Logging::log(SeverityLevels::Debug) << "Adding Kafka setting. " << key << ": " << maskedValue(key, value);
        if (global.set(key, value, error) != RdKafka::Conf::CONF_OK) {
            if (isBuiltInDefault(pair)) {
                throw std::runtime_error("Error registering built-in Kafka configuration property " + key + ": " +
                                         error);
            }
            Logging::log(SeverityLevels::Warning)
                << "Failed to set the Kafka configuration property: " << key << " Reason: " << error;
        }
    }

    std::unique_ptr<RdKafka::Producer> created(RdKafka::Producer::create(globalConf_.get(), error));
    producer_.reset();
    if (!created) {
        throw std::runtime_error("Unable to create producer: " + error);
    }
    producer_ = std::move(created);
    startSender();
}

void KafkaClient::createTopic(const std::string& name) {
    std::lock_guard<std::mutex> lock(producerMutex_);
    if (!producer_) {
        throw std::runtime_error("Unable to create topic " + name + ": producer is not connected");
    }
    if (topics_.count(name) != 0) {
        return;
    }
    std::string error;
    std::unique_ptr<RdKafka::Topic> topic(RdKafka::Topic::create(producer_.get(), name, topicConf_.get(), error));
    if (!topic) {
        throw std::runtime_error("Unable to create topic " + name + ": " + error);
    }
    topics_.emplace(name, std::move(topic));
}

void KafkaClient::publishDirect(const std::string& topicName, ISerializeable& object) {
    std::vector<nlohmann::json> objects;
    object.serialize(objects);

    std::lock_guard<std::mutex> lock(producerMutex_);
    if (!producer_) {
        throw std::runtime_error("Cannot serialize object to kafka stream, producer is not connected");
    }
    auto topic = topics_.find(topicName);
    if (topic == topics_.end()) {
        throw std::runtime_error("Cannot serialize object to kafka stream, unknown topic " + topicName);
    }
    for (auto& message : objects) {
        message["guid"] = guid_;
        std::string text = Metrics::messageText(message);
        RdKafka::ErrorCode result =
            producer_->produce(topic->second.get(), RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                               text.data(), text.size(), nullptr, nullptr);
        if (result != RdKafka::ERR_NO_ERROR) {
            Logging::log(SeverityLevels::Error)
                << "Error writing to topic " << topic->second->name() << ". " << RdKafka::err2str(result);
        }
    }
}

void KafkaClient::produceRecord(MessageRecord& record) {
    std::lock_guard<std::mutex> lock(producerMutex_);
    if (!producer_) {
        throw std::runtime_error("Cannot serialize object to kafka stream, producer is not connected");
    }
    auto topic = topics_.find(record.topicName);
    if (topic == topics_.end()) {
        throw std::runtime_error("Cannot serialize object to kafka stream, unknown topic " + record.topicName);
    }
    RdKafka::ErrorCode result = producer_->produce(
        topic->second.get(), RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY, record.payload.data(),
        record.payload.size(), nullptr, reinterpret_cast<void*>(static_cast<std::uintptr_t>(record.id)));
    if (result != RdKafka::ERR_NO_ERROR) {
        Logging::log(SeverityLevels::Debug) << "Message set to ready. produce error: " << RdKafka::err2str(result);
        record.status = RecordStatus::Ready;
    }
}

void KafkaClient::drain() {
    int outstanding = producer_->outq_len();
    for (int attempt = 0; outstanding > 0 && attempt < 20; ++attempt) {
        producer_->poll(100);
        outstanding = producer_->outq_len();
    }
    if (outstanding > 0) {
        Logging::log(SeverityLevels::Warning)
            << "Destroying Kafka producer with " << outstanding << " undelivered messages still queued.";
    }
}

void KafkaClient::shutdown() {
    stopSender();
    std::lock_guard<std::mutex> lock(producerMutex_);
    if (producer_) {
        drain();
    }
    topics_.clear();
    producer_.reset();
}

KafkaStatus KafkaClient::kafkaStatus() const {
    return KafkaStatus{eventCallback_->connected(), eventCallback_->brokerMessageCount(),
                       eventCallback_->stateChangedAt()};
}

bool KafkaClient::isKafkaConnected() const { return eventCallback_->connected(); }

std::optional<std::string> KafkaClient::dataBufferDirectorySetting() const {
    std::lock_guard<std::mutex> lock(producerMutex_);
    return dataBufferDirectorySetting_;
}

std::vector<std::pair<std::uint64_t, int>> KafkaClient::poll() {
    std::lock_guard<std::mutex> lock(producerMutex_);
    if (producer_) {
        producer_->poll(0);
    }
    std::vector<std::pair<std::uint64_t, int>> outcomes;
    outcomes.swap(deliveryCallback_->recordOutcomes);
    return outcomes;
}

void KafkaClient::startSender() {
    std::lock_guard<std::mutex> lock(senderMutex_);
    if (senderThread_.joinable()) {
        return;
    }
    senderRunning_ = true;
    senderThread_ = std::thread([this] { senderLoop(); });
}

void KafkaClient::stopSender() {
    {
        std::lock_guard<std::mutex> lock(senderMutex_);
        senderRunning_ = false;
    }
    senderCondition_.notify_all();
    if (senderThread_.joinable()) {
        senderThread_.join();
    }
}

bool KafkaClient::senderWait(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(senderMutex_);
    return senderCondition_.wait_for(lock, duration, [this] { return !senderRunning_; });
}

void KafkaClient::senderLoop() {
    if (senderWait(timings_.senderFirstWait)) {
        return;
    }
    poll();
    while (!senderWait(std::chrono::milliseconds(0))) {
        poll();
        if (senderWait(timings_.senderPassWait)) {
            return;
        }
        logSenderStatus();
    }
}

void KafkaClient::logSenderStatus() {
    Logging::log(SeverityLevels::Debug) << "Kafka Connection state: " << (isKafkaConnected() ? 1 : 0);
    Logging::log(SeverityLevels::Debug) << "Kafka Message Count: " << eventCallback_->brokerMessageCount();
    std::lock_guard<std::mutex> lock(producerMutex_);
    Logging::log(SeverityLevels::Debug) << "Kafka Delivered Count: " << deliveryCallback_->deliveredCount;
    Logging::log(SeverityLevels::Debug) << "Kafka TimedOut Count: " << deliveryCallback_->failedCount;
    deliveryCallback_->deliveredCount = 0;
    deliveryCallback_->failedCount = 0;
}

}  // namespace Common::Kafka
