/*
 * Queues messages in memory and sends them to Kafka from one sender thread, falling back to the
 * disk buffer when they cannot go out. publish adds Ready records, a heavy pass of the sender
 * hands them to librdkafka as InFlight, and delivery reports make them Done or Ready again;
 * removeDone then takes out the finished ones. producerMutex_ guards the producer, the topic
 * handles and the collected reports, while queueMutex_ guards the queue with its index and byte
 * count. Where both are needed, queueMutex_ is taken first. connect and createTopic must come
 * before publish, which throws otherwise.
 */
#include "kafka/KafkaClient.hpp"

#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "config/KafkaProperties.hpp"
#include "config/PropertyFile.hpp"
#include "kafka/CacheFile.hpp"
#include "kafka/DataBuffer.hpp"
#include "kafka/BufferReasons.hpp"
#include "kafka/KafkaEvent.hpp"
#include "logging/LogStream.hpp"
#include "metrics/Message.hpp"
#include "platform/Threads.hpp"

namespace Common::Kafka {

using Logging::SeverityLevels;

namespace {

const char* const dataBufferKey = "orbel_data_buffer";

// A message that is too large stays too large, so it is dropped; produceRecord leaves a record
// with another error Ready for a later pass.
bool refusedForGood(RdKafka::ErrorCode code) {
    return code == RdKafka::ERR_MSG_SIZE_TOO_LARGE;
}

// "groupName" of a message text, for messages about it; empty when it has none.
// Only the start of the text is searched: the messages that need this may be
// tens of megabytes, and the compact, key-sorted form puts the name near the front.
std::string groupOf(const std::string& payload) {
    const std::string_view head = std::string_view(payload).substr(0, 4096);
    const std::string_view key = "\"groupName\":\"";
    const auto start = head.find(key);
    if (start == std::string_view::npos) {
        return "";
    }
    // In {"groupName":"cpu"} the key starts at 1 and is 13 characters long, so the name runs from
    // 14 to the quote at 17. A name whose closing quote lies beyond the searched part counts as
    // missing.
    const auto begin = start + key.size();
    const auto end = head.find('"', begin);
    return end == std::string_view::npos ? "" : std::string(head.substr(begin, end - begin));
}

// Key and value must both match: a default's key with a different value is treated as a setting
// from outside, whose refusal is logged but does not stop connect.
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

// Neither a producer nor the sender thread exists after construction; connect makes both.
KafkaClient::KafkaClient(KafkaSettings settings, KafkaClientTimings timings)
    : settings_(std::move(settings)),
      timings_(timings),
      eventCallback_(std::make_unique<KafkaEvent>()),
      deliveryCallback_(std::make_unique<KafkaDeliveryReport>()) {
    appendMissingKafkaDefaults(settings_);
}

KafkaClient::~KafkaClient() {
    // An exception leaving a destructor would end the process, so a failure while shutting down is
    // swallowed here.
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
    // The sender keeps running across a new producer: restarting it would start its long first
    // wait again and space spills and sends out during an outage.
    std::lock_guard<std::mutex> lock(producerMutex_);
    // Gives the old producer a last chance to deliver. Its reports stay in deliveryCallback_ and
    // are picked up by the next poll.
    if (producer_) {
        drain();
    }
    // The handles belong to the old producer and have to go before it does.
    topics_.clear();
    globalConf_.reset(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    topicConf_.reset(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));

    RdKafka::Conf& global = *globalConf_;
    std::string error;
    // These properties are set before the loop over settings_, so an entry there with the same key
    // replaces the value given here.
    setOrThrow(global, "metadata.broker.list", brokerList, "Error adding broker list to kafka global configuration: ");
    // librdkafka gets a plain pointer; the callback object belongs to this client and is used
    // again for the next producer.
    if (global.set("event_cb", static_cast<RdKafka::EventCb*>(eventCallback_.get()), error) != RdKafka::Conf::CONF_OK) {
        throw std::runtime_error("Error registering event callback: " + error);
    }
    if (global.set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(deliveryCallback_.get()), error) !=
        RdKafka::Conf::CONF_OK) {
        throw std::runtime_error("Error registering delivery report callback: " + error);
    }
    setOrThrow(global, "statistics.interval.ms", "20000", "Error registering statistics callback: ");
    setOrThrow(global, "queue.buffering.max.ms", "2000", "Error registering queue.buffering.max.ms: ");
    // librdkafka itself does not send again. A failed message comes back as a delivery report, and
    // the queue decides about the next attempt.
    setOrThrow(global, "message.send.max.retries", "0", "Error registering max retries: ");
    setOrThrow(*topicConf_, "message.timeout.ms", "5000", "Error registering message time out: ");

    std::string features;
    if (global.get("builtin.features", features) == RdKafka::Conf::CONF_OK) {
        Logging::log(SeverityLevels::Debug) << "Kafka built-in features: " << features;
    }

    for (const auto& pair : settings_) {
        const auto& [key, value] = pair;
        // This key is the program's own. librdkafka would refuse it as unknown, so the value is
        // kept for useDataBufferDirectory.
        if (key == dataBufferKey) {
            dataBufferDirectorySetting_ = value;
            continue;
        }
        Logging::log(SeverityLevels::Debug) << "Adding Kafka setting. " << key << ": " << maskedValue(key, value);
        if (global.set(key, value, error) != RdKafka::Conf::CONF_OK) {
            // A refused default stops connect, whereas a refused setting from outside costs a
            // warning and the remaining ones still apply.
            if (isBuiltInDefault(pair)) {
                throw std::runtime_error("Error registering built-in Kafka configuration property " + key + ": " +
                                         error);
            }
            Logging::log(SeverityLevels::Warning)
                << "Failed to set the Kafka configuration property: " << key << " Reason: " << error;
        }
    }

    std::unique_ptr<RdKafka::Producer> created(RdKafka::Producer::create(globalConf_.get(), error));
    // The old producer goes even when the new one could not be made. publish then throws until a
    // later connect succeeds.
    producer_.reset();
    if (!created) {
        throw std::runtime_error("Unable to create producer: " + error);
    }
    producer_ = std::move(created);
    // The handles need the new producer, and the directory step needs the setting stored by the
    // loop above. startSender comes last and does nothing when the thread already runs.
    recreateTopics();
    useDataBufferDirectory();
    startSender();
}

// Works from topicNames_, which keeps the names while connect clears the handles in topics_, so
// callers need not create their topics again after a new connect.
void KafkaClient::recreateTopics() {
    for (const auto& name : topicNames_) {
        std::string error;
        std::unique_ptr<RdKafka::Topic> topic(RdKafka::Topic::create(producer_.get(), name, topicConf_.get(), error));
        if (topic) {
            topics_.emplace(name, std::move(topic));
        } else {
            // The queue makes the handle again when it produces a record of this topic.
            Logging::log(SeverityLevels::Warning) << "Unable to create topic " << name << ": " << error;
        }
    }
}

void KafkaClient::useDataBufferDirectory() {
    namespace fs = std::filesystem;
    if (dataBufferDirectorySetting_) {
        std::string directory = *dataBufferDirectorySetting_;
        std::error_code error;
        // An empty setting, or one that names no existing directory, is passed over without a
        // message and is not created; the process-wide directory then stays as it was.
        if (!directory.empty() && fs::is_directory(directory, error)) {
            if (directory.back() != '/') {
                directory += '/';
            }
            try {
                // The process-wide directory changes after a file could really be created there,
                // since an existing directory may still refuse writing.
                if (writeProbe(directory)) {
                    setDataBufferDirectory(directory);
                } else {
                    Logging::log(SeverityLevels::Warning)
                        << "Could not use the data buffer directory " << directory
                        << ". Reason: Permission denied. Using default directory.";
                }
            } catch (const std::exception& probeError) {
                Logging::log(SeverityLevels::Warning)
                    << "Could not use the data buffer directory. Using default directory. Reason: "
                    << probeError.what();
            }
        }
    }
    // Done in every case, because the buffer reads the process-wide directory by itself just once,
    // when constructed. enable also opens the directory again when an earlier attempt had left
    // buffering off.
    DataBuffer& buffer = DataBuffer::instance();
    buffer.setDirectory(dataBufferDirectory());
    if (dataBufferEnabled_.load()) {
        buffer.enable(dataBufferMaxSizeMb_.load());  // moves the writer to the directory now in force
    }
}

void KafkaClient::createTopic(const std::string& name) {
    std::lock_guard<std::mutex> lock(producerMutex_);
    if (!producer_) {
        throw std::runtime_error("Unable to create topic " + name + ": producer is not connected");
    }
    // A repeated call is harmless and keeps the present handle.
    if (topics_.count(name) != 0) {
        return;
    }
    std::string error;
    std::unique_ptr<RdKafka::Topic> topic(RdKafka::Topic::create(producer_.get(), name, topicConf_.get(), error));
    if (!topic) {
        throw std::runtime_error("Unable to create topic " + name + ": " + error);
    }
    topics_.emplace(name, std::move(topic));
    // Remembered for recreateTopics. A topic whose creation failed is not remembered.
    topicNames_.insert(name);
}

// Goes past the queue: the objects are handed to librdkafka at once, without a record id, so a
// failed one is logged and not tried again. Serializing happens before the lock is taken, so it
// does not hold up the sender.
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
        // RK_MSG_COPY makes librdkafka copy the text, which is gone at the end of this turn of the
        // loop. PARTITION_UA leaves the choice of partition to the partitioner.
        RdKafka::ErrorCode result =
            producer_->produce(topic->second.get(), RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                               text.data(), text.size(), nullptr, nullptr);
        if (result != RdKafka::ERR_NO_ERROR) {
            Logging::log(SeverityLevels::Error)
                << "Error writing to topic " << topic->second->name() << ". " << RdKafka::err2str(result);
        }
    }
}

// Changes the record, so a caller working on a queued one must hold queueMutex_, as produceQueue
// does. A missing producer or topic handle throws; a refusal by librdkafka shows in the record's
// status instead.
void KafkaClient::produceRecord(MessageRecord& record) {
    std::lock_guard<std::mutex> lock(producerMutex_);
    if (!producer_) {
        throw std::runtime_error("Cannot serialize object to kafka stream, producer is not connected");
    }
    auto topic = topics_.find(record.topicName);
    if (topic == topics_.end()) {
        throw std::runtime_error("Cannot serialize object to kafka stream, unknown topic " + record.topicName);
    }
    // The record's id travels as the opaque value, not its address: a report that arrives after
    // the record has left the queue finds no entry in queueIndex_ instead of following a stale
    // pointer.
    RdKafka::ErrorCode result = producer_->produce(
        topic->second.get(), RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY, record.payload.data(),
        record.payload.size(), nullptr, reinterpret_cast<void*>(static_cast<std::uintptr_t>(record.id)));
    if (result == RdKafka::ERR_NO_ERROR) {
        return;
    }
    if (refusedForGood(result)) {
        // Tried again it would be refused again, at every pass and in every run.
        dropUnsendable(record, BufferReasons::tooLargeForKafka);
        return;
    }
    Logging::log(SeverityLevels::Debug) << "Message set to ready. produce error: " << RdKafka::err2str(result);
    record.status = RecordStatus::Ready;
}

// The caller holds producerMutex_ and has checked producer_. Polling serves the delivery reports
// that shorten the queue, for at most 20 rounds of 100 ms, about two seconds.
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
    // The sender stops first, so that no pass runs while the producer and the topics are taken
    // down.
    stopSender();
    std::vector<std::pair<std::uint64_t, int>> outcomes;
    {
        std::lock_guard<std::mutex> lock(producerMutex_);
        if (producer_) {
            drain();
        }
        topics_.clear();
        topicNames_.clear();
        producer_.reset();
        // Taken after the drain, so the last reports are included.
        outcomes.swap(deliveryCallback_->recordOutcomes);
    }
    // Applied after producerMutex_ is released, because produceQueue takes queueMutex_ first and
    // the reverse order could deadlock. It must precede saveUnsent, so that messages delivered
    // during the drain are already marked Done.
    applyOutcomes(outcomes);
    saveUnsent();
}

KafkaStatus KafkaClient::kafkaStatus() const {
    return KafkaStatus{eventCallback_->connected(), eventCallback_->brokerMessageCount(),
                       eventCallback_->stateChangedAt()};
}

bool KafkaClient::isKafkaConnected() const { return eventCallback_->connected(); }

void KafkaClient::setConnectionListener(std::function<void()> listener) {
    eventCallback_->onConnectionChange = std::move(listener);
}

std::optional<std::string> KafkaClient::dataBufferDirectorySetting() const {
    std::lock_guard<std::mutex> lock(producerMutex_);
    return dataBufferDirectorySetting_;
}

// poll(0) does not wait; it runs the callbacks that are due on this thread, with producerMutex_
// held. The swap hands the collected reports to the caller and leaves an empty list for the next
// ones.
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
    // Set before the thread starts, since its first wait would otherwise see a stop request and
    // end the loop.
    senderRunning_ = true;
    senderThread_ = std::thread([this] { senderLoop(); });
}

void KafkaClient::stopSender() {
    {
        // Changed under the mutex so that a waiting sender cannot miss it between testing the flag
        // and going to sleep.
        std::lock_guard<std::mutex> lock(senderMutex_);
        senderRunning_ = false;
    }
    senderCondition_.notify_all();
    // Joined without holding senderMutex_, which the thread needs to return from its wait.
    if (senderThread_.joinable()) {
        senderThread_.join();
    }
}

// Returns true when the sender is to stop and false when the time has passed. A duration of zero
// just tests the flag, and the condition guards against spurious wake-ups.
bool KafkaClient::senderWait(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(senderMutex_);
    return senderCondition_.wait_for(lock, duration, [this] { return !senderRunning_; });
}

// Every pass applies delivery reports; a heavy pass also sends, spills or discards the queue. Each
// wait doubles as the check for a stop request.
void KafkaClient::senderLoop() {
    Platform::nameThisThread("kafka-sender");
    if (senderWait(timings_.senderFirstWait)) {
        return;
    }
    pollAndApply();
    int passCounter = timings_.passesPerHeavyPass;
    bool heavyNext = false;
    while (!senderWait(std::chrono::milliseconds(0))) {
        try {
            pollAndApply();
            bool heavy = heavyNext;
            heavyNext = false;
            // The counter falls by one per light pass: starting from 3 it reaches 0 at the third
            // pass, which is the heavy one.
            if (!heavy) {
                heavy = --passCounter <= 0;
            }
            if (heavy) {
                passCounter = timings_.passesPerHeavyPass;
                // Cache files were replayed and more may be waiting, so the next pass is heavy
                // again after the shorter follow-up wait, without the usual wait and status lines.
                if (heavyPass()) {
                    if (senderWait(timings_.replayFollowUp)) {
                        return;
                    }
                    heavyNext = true;
                    continue;
                }
            }
        } catch (const std::exception& error) {
            // The sender must outlive any single bad pass.
            Logging::log(SeverityLevels::Error) << "Kafka sender pass failed: " << error.what();
        }
        if (senderWait(timings_.senderPassWait)) {
            return;
        }
        logSenderStatus();
    }
}

// poll has released producerMutex_ before applyOutcomes takes queueMutex_. Applying comes first,
// so that records reported as delivered leave the queue in the same pass.
void KafkaClient::pollAndApply() {
    applyOutcomes(poll());
    removeDone();
}

void KafkaClient::applyOutcomes(const std::vector<std::pair<std::uint64_t, int>>& outcomes) {
    if (outcomes.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    for (const auto& [id, status] : outcomes) {
        auto found = queueIndex_.find(id);
        if (found == queueIndex_.end()) {
            continue;  // the record has left the queue already
        }
        MessageRecord& record = *found->second;
        // Success counts whatever the present status is: a record set back to Ready because its
        // report was late is not sent again.
        if (status == RecordStatus::Done) {
            record.status = RecordStatus::Done;
        } else if (status == RecordStatus::Refused) {
            if (record.status != RecordStatus::Done) {
                dropUnsendable(record, BufferReasons::tooLargeForKafka);
            }
        } else if (record.status == RecordStatus::InFlight) {
            // A failed delivery. The test for InFlight keeps a late failure from touching a record
            // that is already Ready or Done.
            record.status = RecordStatus::Ready;
            record.passCount = 0;
        }
    }
}

void KafkaClient::removeDone() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->status == RecordStatus::Done) {
            // The minimum keeps the unsigned byte count from wrapping below zero.
            queuedBytes_ -= std::min<std::uint64_t>(queuedBytes_, it->size());
            releaseSource(*it);
            // The index entry goes before the record does, since the id is read from the record
            // and the index must not point to an erased one.
            queueIndex_.erase(it->id);
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
}

void KafkaClient::dropUnsendable(MessageRecord& record, const std::string& reason) {
    // Marks the record instead of erasing it, because callers may be walking the queue; removeDone
    // takes it out later.
    record.status = RecordStatus::Done;
    // Called before the lock below, because recordDrop takes dropLogMutex_ itself and a std::mutex
    // cannot be locked twice by one thread.
    recordDrop(1, reason);
    std::string group = groupOf(record.payload);
    if (group.empty()) {
        group = "(unknown)";
    }
    const int hour = Logging::currentUtcHour();
    {
        std::lock_guard<std::mutex> lock(dropLogMutex_);
        // One entry per reason and group, so each pair is logged once an hour. A new pair starts
        // at 25, which is no hour of the day, so its first drop is logged.
        int& logged = unsendableLogged_.try_emplace(reason + '\n' + group, 25).first->second;
        if (logged == hour) {
            return;
        }
        logged = hour;
    }
    Logging::log(SeverityLevels::Warning) << "Dropped a message of group " << group << " on topic "
                                          << record.topicName << " (" << record.size() << " bytes) because "
                                          << reason << ".";
}

// Sending needs both an open schedule and a connection. Failing that, an enabled disk buffer takes
// the messages, even when the broker is connected but the hour is outside the schedule. Without
// the buffer they wait in memory inside the schedule and are discarded outside it.
KafkaClient::PassAction KafkaClient::decidePass() const {
    const bool inSchedule = isInSchedule();
    if (inSchedule && isKafkaConnected()) {
        return PassAction::Send;
    }
    if (dataBufferEnabled_.load()) {
        return PassAction::Spill;
    }
    return inSchedule ? PassAction::Keep : PassAction::Discard;
}

// Returns true just when cache files were replayed, which makes senderLoop follow up soon with
// another heavy pass.
bool KafkaClient::heavyPass() {
    switch (decidePass()) {
        case PassAction::Send: {
            // The count spares the replay when the directory holds no files. Replay runs before
            // produceQueue, so records it puts in the queue can go out in this same pass.
            const bool replayed = countRegularFiles(dataBufferDirectory()) > 0 && replayCacheFiles();
            produceQueue();
            return replayed;
        }
        case PassAction::Spill:
            spill();
            // Lets records already marked Done leave the queue now instead of at the next pass.
            removeDone();
            return false;
        case PassAction::Keep:
            return false;
        case PassAction::Discard:
            discardQueue(BufferReasons::outsideSchedule);
            return false;
    }
    return false;
}

// Holds queueMutex_ for the whole walk while produceRecord and createTopic take producerMutex_
// inside it. This fixes the order of the two locks for all other code.
void KafkaClient::produceQueue() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    for (auto& record : queue_) {
        if (record.status == RecordStatus::Ready) {
            // Set before the call, because produceRecord changes it again when librdkafka refuses
            // the record: to Done for one that is too large, to Ready otherwise.
            record.status = RecordStatus::InFlight;
            record.passCount = 0;
            try {
                produceRecord(record);
            } catch (const std::exception&) {
                // Records replayed from older files, or queued before the driver created its
                // topics again, name topics without a handle yet: make one and try once more.
                try {
                    createTopic(record.topicName);
                    produceRecord(record);
                } catch (const std::exception& error) {
                    record.status = RecordStatus::Ready;
                    if (unknownTopicLog_.allowNow()) {
                        Logging::log(SeverityLevels::Error) << "Unable to produce queued messages to topic "
                                                            << record.topicName << ". Reason: " << error.what();
                    }
                }
            }
        } else if (record.status == RecordStatus::InFlight) {
            // Covers a report that does not come. Sent in heavy pass 1, a record counts 1 in pass
            // 2 and 2 in pass 3, where it turns Ready, and pass 4 sends it again.
            if (++record.passCount > 1) {
                record.status = RecordStatus::Ready;
                record.passCount = 0;
            }
        }
    }
}

std::vector<std::string> messagePayloads(ISerializeable& object, const std::string& guid, std::int64_t timestamp) {
    std::vector<nlohmann::json> objects;
    object.serialize(objects);
    const std::string stamp = Metrics::timestampText(timestamp);
    std::vector<std::string> payloads;
    payloads.reserve(objects.size());
    for (auto& message : objects) {
        // A guid already in the message is kept, whereas publishDirect overwrites it. The
        // timestamp is replaced in any case and is the same for all messages of one call.
        if (!message.contains("guid")) {
            message["guid"] = guid;
        }
        message["timestamp"] = stamp;
        payloads.push_back(Metrics::messageText(message));
    }
    return payloads;
}

// Checks the topic and copies the guid under producerMutex_, then releases it before enqueue takes
// queueMutex_. The result of enqueue is not passed on: a message that finds no room is counted and
// logged as dropped, not thrown.
void KafkaClient::publish(const std::string& topicName, ISerializeable& object, std::int64_t timestamp) {
    std::string guid;
    {
        std::lock_guard<std::mutex> lock(producerMutex_);
        if (!producer_) {
            throw std::runtime_error("Cannot serialize object to kafka stream, producer is not connected");
        }
        if (topics_.count(topicName) == 0) {
            throw std::runtime_error("Cannot serialize object to kafka stream, unknown topic " + topicName);
        }
        guid = guid_;
    }
    for (auto& payload : messagePayloads(object, guid, timestamp)) {
        enqueue(topicName, std::move(payload), true);
    }
}

// Returns true when the message is in the queue or on disk, and false when it was dropped and
// counted.
bool KafkaClient::enqueue(const std::string& topicName, std::string payload, bool diskAllowed) {
    // The topic name counts too. removeDone later subtracts the record's size(), so both must
    // measure the same bytes.
    const std::uint64_t size = topicName.size() + payload.size();
    if (size > maxQueuedBytes) {
        // A cache file of it could never be replayed.
        MessageRecord record{0, topicName, std::move(payload), RecordStatus::Ready, 0, 0};
        // This record has not entered the queue, so marking it Done has no further effect; the
        // call serves the drop count and the log.
        dropUnsendable(record, BufferReasons::tooLargeForQueue);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queue_.size() < maxQueuedRecords && queuedBytes_ + size <= maxQueuedBytes) {
            const std::uint64_t id = nextRecordId_++;
            queue_.push_back(MessageRecord{id, topicName, std::move(payload), RecordStatus::Ready, 0});
            // The index keeps an iterator into the queue, so queue_ must stay a container whose
            // iterators survive adding and erasing other records.
            queueIndex_.emplace(id, std::prev(queue_.end()));
            queuedBytes_ += size;
            return true;
        }
    }
    // The payload was not moved when the queue had no room, so it is still whole here. queueMutex_
    // is already released, so a slow disk does not hold up the sender.
    if (diskAllowed && dataBufferEnabled_.load() && writeSingleMessage(topicName, payload)) {
        return true;
    }
    recordDrop(1, BufferReasons::queueFull);
    return false;
}

void KafkaClient::recordDrop(std::uint64_t count, const std::string& reason) {
    droppedCount_ += count;
    std::lock_guard<std::mutex> lock(dropLogMutex_);
    const int hour = Logging::currentUtcHour();
    // Every drop is added to the total, but the log gets a line just when the hour or the reason
    // changes. The number in it is that of the present call, not of the whole hour.
    if (hour != lastDropLogHour_ || reason != lastDropReason_) {
        Logging::log(SeverityLevels::Error) << "Dropped " << count << " buffered Kafka messages because " << reason
                                            << ".";
        lastDropLogHour_ = hour;
        lastDropReason_ = reason;
    }
}

void KafkaClient::noteDiskWrite(std::uint64_t bytes) {
    if (!dataBufferEnabled_.load()) {
        return;
    }
    // Kept outside the block so that the warning is logged after streamingMutex_ is released.
    std::optional<std::string> warning;
    {
        std::lock_guard<std::mutex> lock(streamingMutex_);
        warning = estimate_.noteDiskWrite(bytes, streaming_, dataBufferMaxSizeMb_.load());
    }
    if (warning) {
        Logging::log(SeverityLevels::Warning) << *warning;
    }
}

BufferStatus KafkaClient::bufferStatus() const {
    BufferStatus status;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        status.records = queue_.size();
        status.bytes = queuedBytes_;
    }
    // Counted after queueMutex_ is released, because reading the directory may take long.
    status.files = countRegularFiles(dataBufferDirectory());
    // Adds the messages lost with cache files that the size limit deleted to those dropped here.
    status.dropped = droppedCount_.load() + DataBuffer::instance().deletedMessages();
    status.quarantined = quarantinedCount_.load();
    return status;
}

void KafkaClient::setDataBuffer(const DataBufferSettings& settings) {
    // The size is stored before the flag, so that useDataBufferDirectory, which reads the flag
    // first, does not pair a new "enabled" with the former size. Both stay set even when the
    // directory cannot be opened.
    dataBufferMaxSizeMb_.store(settings.maxSizeMb);
    dataBufferEnabled_.store(settings.enabled);
    DataBuffer& buffer = DataBuffer::instance();
    if (settings.enabled) {
        buffer.setDirectory(dataBufferDirectory());
        buffer.enable(settings.maxSizeMb);
    } else {
        buffer.disable();
    }
}

void KafkaClient::setDataStreaming(const StreamingSettings& settings) {
    std::lock_guard<std::mutex> lock(streamingMutex_);
    streaming_ = settings;
}

StreamingSettings KafkaClient::dataStreaming() const {
    std::lock_guard<std::mutex> lock(streamingMutex_);
    return streaming_;
}

bool KafkaClient::isInSchedule() const {
    // Works on a copy, so streamingMutex_ is not held during the check. Any kind other than
    // Scheduled counts as in schedule at all hours.
    const StreamingSettings settings = dataStreaming();
    if (settings.kind != StreamingKind::Scheduled) {
        return true;
    }
    // The qualified name selects the free function; without it the lookup would stop at this
    // member.
    return Common::Kafka::isInSchedule(settings, currentLocalHour());
}

void KafkaClient::logSenderStatus() {
    Logging::log(SeverityLevels::Debug) << "Kafka Connection state: " << (isKafkaConnected() ? 1 : 0);
    Logging::log(SeverityLevels::Debug) << "Kafka Message Count: " << eventCallback_->brokerMessageCount();
    // The callbacks change these counters during poll, which runs under producerMutex_. They are
    // set to zero after logging, so each line covers the time since the previous one.
    std::lock_guard<std::mutex> lock(producerMutex_);
    Logging::log(SeverityLevels::Debug) << "Kafka Delivered Count: " << deliveryCallback_->deliveredCount;
    Logging::log(SeverityLevels::Debug) << "Kafka TimedOut Count: " << deliveryCallback_->failedCount;
    deliveryCallback_->deliveredCount = 0;
    deliveryCallback_->failedCount = 0;
}

}  // namespace Common::Kafka
