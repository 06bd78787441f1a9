#pragma once

#include <librdkafka/rdkafkacpp.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "logging/HourlyThrottle.hpp"

namespace Common::Kafka {

// What one statistics document says about the connection.
struct StatisticsReading {
    bool up = false;                // some broker is in state "UP"
    std::uint64_t messageCount = 0;  // "msg_cnt": messages in the producer's queues
};

// Reads librdkafka's statistics; throws on a member of the wrong type.
StatisticsReading parseStatistics(const nlohmann::json& statistics);

// librdkafka's events, served on the thread that polls: derives the
// connection state from statistics and error events and logs the rest.
class KafkaEvent : public RdKafka::EventCb {
public:
    ~KafkaEvent() override = default;
    void event_cb(RdKafka::Event& event) override;

    // Applies one statistics text; bad statistics leave the state alone.
    void onStatistics(const std::string& text);
    // Applies an error event code.
    void onError(RdKafka::ErrorCode error);

    bool connected() const { return connected_.load(); }
    std::uint64_t brokerMessageCount() const { return brokerMessageCount_.load(); }
    std::int64_t stateChangedAt() const { return stateChangedAt_.load(); }

    // Clock for state changes, in seconds since the epoch; replaceable in tests.
    std::function<std::int64_t()> clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    // UTC hour used by the statistics warning throttle; replaceable in tests.
    std::function<int()> hourOfDay = [] { return Logging::currentUtcHour(); };
    // Called on the polling thread when the connection state flips; set it
    // before the producer exists.
    std::function<void()> onConnectionChange;

private:
    void setConnected(bool up);

    std::atomic<bool> connected_{false};
    // When the last statistics that saw a broker up were applied; -1 never.
    std::atomic<std::int64_t> lastUpStatisticsAt_{-1};
    // An "all brokers down" event waits for the next statistics to confirm it.
    std::atomic<bool> downPending_{false};
    std::atomic<std::uint64_t> brokerMessageCount_{0};
    std::atomic<std::int64_t> stateChangedAt_{0};
    Logging::HourlyThrottle statsWarning_;
};

// Delivery reports, served on the thread that polls.
class KafkaDeliveryReport : public RdKafka::DeliveryReportCb {
public:
    ~KafkaDeliveryReport() override = default;
    void dr_cb(RdKafka::Message& message) override;

    // Outcomes of queued records (id, new status) not yet taken by the
    // sender. Kept here rather than applied at once because the queue's lock
    // ranks before the producer's, which is held while this runs.
    std::vector<std::pair<std::uint64_t, int>> recordOutcomes;

    // Read and reset by the sender's status line, on the polling thread.
    std::uint64_t deliveredCount = 0;
    std::uint64_t failedCount = 0;
};

}  // namespace Common::Kafka
