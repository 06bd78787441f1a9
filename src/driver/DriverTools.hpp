#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/GroupConfiguration.hpp"
#include "driver/GroupFactory.hpp"
#include "kafka/DataBufferSettings.hpp"
#include "kafka/StreamingSchedule.hpp"
#include "processdata/ProcessDataConfig.hpp"

namespace Common {

namespace Kafka {
class KafkaClient;
}

// One "MetricGroups" entry as the driver reads it.
struct GroupEntryReading {
    nlohmann::json element;  // the entry as written
    GroupConfiguration entry;
    // The line the driver logs for an entry it cannot read; empty when read.
    std::string error;
};

// What a configuration document asks for, read by the driver's rules without
// touching Kafka or the driver's state.
struct DocumentReading {
    // Why the document is refused; empty when the driver would apply it.
    std::string error;
    bool heartbeatOnly = false;  // an empty document
    std::optional<std::string> logLevel;
    std::string heartbeatTopic;
    std::string metricTopic;
    std::int64_t heartbeatIntervalNs = 0;
    bool defaultHeartbeatInterval = false;
    std::uint32_t hiResIntervalMs = 0;
    std::optional<Kafka::DataBufferSettings> dataBuffer;     // unset: the current one stays
    std::optional<Kafka::StreamingSettings> streaming;       // unset: the current one stays
    // Why the document is refused after its topics and settings are applied,
    // as the driver does; empty when it is not.
    std::string lateError;
    std::vector<GroupEntryReading> entries;  // in document order, "Plugin" included
    std::uint32_t pluginIntervalMs = 0;
    ProcessData::ProcessDataConfig processData;
    bool processDataSeen = false;
};
namespace ZooKeeper {
class Client;
}

// The collector's conductor: holds the agent-wide values of the configuration
// document and applies new documents.
class DriverTools {
public:
    // What an empty document or an absent interval stands for.
    static constexpr const char* defaultHeartbeatTopic = "Heartbeat";
    static constexpr std::uint32_t defaultHeartbeatSeconds = 300;

    explicit DriverTools(std::shared_ptr<Kafka::KafkaClient> kafka);
    virtual ~DriverTools();

    // Connects the producer with the Kafka connection string.
    virtual void connectKafka();
    // Heartbeats only, on "Heartbeat" every 300 s.
    virtual void useDefaultTopics();
    // Applies a level text to both loggers; a bad text is logged and the level stays.
    virtual void setLogLevel(const std::string& text);
    virtual void createTopics(const std::string& heartbeatTopic, const std::string& metricTopic);

    // Blocks until ZooKeeper is connected and a Kafka connection string is
    // known, then returns the assigned document (possibly null); null at once
    // when the shutdown flag is set. A wait for the Kafka string ends on a lost
    // session (to reconnect). Once supervising, it neither connects nor waits:
    // it answers null with configurationError() set instead.
    virtual nlohmann::json getConfiguration();
    // Why the last getConfiguration() has no usable document; empty when it has one.
    const std::string& configurationError() const { return configurationError_; }
    // getConfiguration() then applyConfiguration(); never throws. A
    // configuration ZooKeeper reports as unusable fails without touching the
    // schedule; while none was ever applied, heartbeats go to the default topic.
    ConfigurationResult reconfigure();
    // Set when the supervision loop runs: ZooKeeper is then reconnected by the loop.
    void setSupervising(bool supervising) { supervising_ = supervising; }
    // Rebuilds the producer and its topics; false with kafkaRecoveryError() set on failure.
    bool recoverKafka();
    const std::string& kafkaRecoveryError() const { return kafkaRecoveryError_; }

    void setZooKeeper(std::unique_ptr<ZooKeeper::Client> client);
    ZooKeeper::Client* zooKeeper() const { return zooKeeper_.get(); }
    const std::shared_ptr<Kafka::KafkaClient>& kafka() const { return kafka_; }
    // Pause between ZooKeeper connection attempts while waiting for a configuration.
    void setZooKeeperRetryWait(std::chrono::milliseconds wait) { zooKeeperRetryWait_ = wait; }

    // Applies a configuration document; never throws.
    ConfigurationResult applyConfiguration(const nlohmann::json& document);
    // Reads a document by the rules applyConfiguration() uses, with the
    // driver's current settings as the starting point; changes nothing.
    DocumentReading readDocument(const nlohmann::json& document) const;
    // Parses one "MetricGroups" entry; throws on an invalid one.
    GroupConfiguration parseGroupConfiguration(const nlohmann::json& entry) const;
    GroupConfiguration parseGroupConfiguration(const nlohmann::json& entry, const std::string& topic,
                                               std::uint32_t hiResIntervalMs) const;
    // One entry per known plugin, when the plugin catalog runs.
    std::vector<GroupConfiguration> pluginGroupEntries(const std::string& topic, std::uint32_t intervalMs) const;
    // The metric groups of the entries.
    std::vector<std::shared_ptr<Metrics::MetricGroup>> buildGroups(const std::vector<GroupConfiguration>& entries) const;
    // The entries applyConfiguration() gives the schedule for a document it
    // applies: the readable ones but "Plugin", then one per known plugin.
    std::vector<GroupConfiguration> scheduledEntries(const DocumentReading& reading) const;
    // The metric groups of those entries, built with the document's process
    // data and Hi-Res settings, without applying it.
    std::vector<std::shared_ptr<Metrics::MetricGroup>> buildGroups(const DocumentReading& reading) const;

    void setKafkaConnectionString(const std::string& brokers) { kafkaConnectionString_ = brokers; }
    const std::string& kafkaConnectionString() const { return kafkaConnectionString_; }
    const std::string& heartbeatTopic() const { return heartbeatTopic_; }
    const std::string& metricTopic() const { return metricTopic_; }
    std::int64_t heartbeatIntervalNs() const { return heartbeatIntervalNs_; }
    std::uint32_t hiResIntervalMs() const { return hiResIntervalMs_; }
    const Kafka::DataBufferSettings& dataBufferSettings() const { return dataBufferSettings_; }
    const Kafka::StreamingSettings& streamingSettings() const { return streamingSettings_; }
    // The process data settings as last configured; the initial values until an entry was seen.
    const ProcessData::ProcessDataConfig& processDataConfig() const { return processDataConfig_; }
    void setProcessDataConfig(ProcessData::ProcessDataConfig config) { processDataConfig_ = std::move(config); }
    const ConfigurationResult& lastResult() const { return lastResult_; }
    std::atomic<bool>& shutdownFlag() { return shutdownFlag_; }

    GroupFactory& groupFactory() { return factory_; }
    void setPluginCatalog(const PluginCatalog* catalog) { factory_.setPluginCatalog(catalog); }

protected:
    ConfigurationResult failure(const std::string& text, bool logged = true);
    // Waits until the predicate holds, checking the shutdown flag every 100 ms; false when stopping.
    bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit);

    std::unique_ptr<ZooKeeper::Client> zooKeeper_;
    std::string kafkaRecoveryError_;
    std::chrono::milliseconds zooKeeperRetryWait_{30000};
    std::string configurationError_;
    bool supervising_ = false;

    std::string kafkaConnectionString_;
    std::shared_ptr<Kafka::KafkaClient> kafka_;
    std::int64_t heartbeatIntervalNs_ = 0;
    Kafka::DataBufferSettings dataBufferSettings_;
    ProcessData::ProcessDataConfig processDataConfig_;
    Kafka::StreamingSettings streamingSettings_;
    std::string heartbeatTopic_;
    std::string metricTopic_;
    ConfigurationResult lastResult_;
    std::atomic<bool> shutdownFlag_{false};
    std::uint32_t hiResIntervalMs_ = 0;
    GroupFactory factory_;
};

}  // namespace Common
