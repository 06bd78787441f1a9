#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "metrics/ISerializeable.hpp"
#include "metrics/MetricScheduler.hpp"

namespace Common {

enum class HeartbeatState { Normal, Stopped, Error };

const char* heartbeatStateText(HeartbeatState state);

// The status counters the heartbeat reports, grouped as their sources deliver them.
struct DataBufferCounters {
    std::uint64_t memoryQueueMessages = 0;
    std::uint64_t memoryQueueBytes = 0;
    std::uint64_t diskFileCount = 0;
    std::uint64_t droppedMessages = 0;
    std::uint64_t quarantinedFiles = 0;
};

struct KafkaCounters {
    bool connected = false;
    std::uint64_t internalQueueMessages = 0;
    std::uint64_t reconnectAttempts = 0;
    std::uint64_t reconnectFailures = 0;
    std::uint64_t lastStateChangeEpochSeconds = 0;
    std::string lastReconnectError;
};


struct ZooKeeperCounters {
    bool connected = false;
    std::uint64_t reconnectAttempts = 0;
    std::uint64_t reconnectFailures = 0;
    std::string lastReconnectError;
};

// One entry of the plugin list.
struct HeartbeatPlugin {
    std::string name;
    std::string state;
    std::string reason = {};  // why it is in that state; the member is left out when empty
};

// The agent's health report: one JSON message with every member always present.
class HeartBeatBase : public ISerializeable {
public:
    HeartBeatBase();
    ~HeartBeatBase() override;

    void serialize(std::vector<nlohmann::json>& out) override;
    // Finds out what the platform can tell (operating system, host name).
    virtual void detectSystem();
    virtual void setOs(const std::string& os) = 0;
    virtual void setHostname(const std::string& hostname) = 0;

    // Appends an error text, cut to 255 characters.
    void addError(const std::string& text);
    // Before a send: the texts the logger collected since the last heartbeat,
    // then the driver's current errors; the state is error when there is any.
    void takeErrors(const std::set<std::string>& loggedMessages, const std::vector<std::string>& driverErrors);
    // After a send: each heartbeat reports only what happened since the previous one.
    void clearErrors() { errors_.clear(); }

    void setState(HeartbeatState state) { state_ = state; }
    void setConfigurationName(const std::string& name) { configurationName_ = name; }
    void setHeartbeatIntervalSeconds(std::uint64_t seconds) { heartbeatIntervalSeconds_ = seconds; }
    void setVersion(const std::string& version) { version_ = version; }
    void setPlugins(std::vector<HeartbeatPlugin> plugins) { plugins_ = std::move(plugins); }
    void setDataBuffer(const DataBufferCounters& counters) { dataBuffer_ = counters; }
    void setKafka(const KafkaCounters& counters) { kafka_ = counters; }
    void setScheduler(const Metrics::SchedulerHealth& health) { scheduler_ = health; }
    void setZooKeeper(const ZooKeeperCounters& counters) { zooKeeper_ = counters; }

    HeartbeatState state() const { return state_; }
    const std::string& os() const { return os_; }
    const std::string& hostname() const { return hostname_; }
    const std::vector<std::string>& errors() const { return errors_; }
    std::uint64_t heartbeatIntervalSeconds() const { return heartbeatIntervalSeconds_; }

    // UTC clock in microseconds since the epoch; replaceable in tests.
    std::function<std::int64_t()> clock;

protected:
    HeartbeatState state_ = HeartbeatState::Normal;
    std::string os_ = "Unknown";
    std::string hostname_;
    std::int64_t startTime_;
    std::vector<std::string> errors_;
    std::string configurationName_;
    std::uint64_t heartbeatIntervalSeconds_ = 30;
    std::string version_ = "Unknown";
    std::vector<HeartbeatPlugin> plugins_;
    DataBufferCounters dataBuffer_;
    KafkaCounters kafka_;
    Metrics::SchedulerHealth scheduler_;
    ZooKeeperCounters zooKeeper_;
};

// "2024-05-01 10:04:00 UTC": whole seconds.
std::string heartbeatTimeText(std::int64_t microsecondsSinceEpoch);

}  // namespace Common
