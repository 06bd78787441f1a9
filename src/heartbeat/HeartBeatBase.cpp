/*
 * Collects status values and error texts between sends and turns them into one JSON message. The
 * setters overwrite their members, while addError and takeErrors append to errors_, and serialize
 * reads everything without changing it. A sending cycle therefore calls takeErrors, serialize and
 * then clearErrors; without the last step the old texts go out again.
 */
#include "heartbeat/HeartBeatBase.hpp"

#include "json/BoundedJson.hpp"
#include "metrics/Message.hpp"
#include "metrics/MetricGroup.hpp"

namespace Common {

namespace {

constexpr std::size_t maxErrorLength = 255;

}  // namespace

const char* heartbeatStateText(HeartbeatState state) {
    switch (state) {
        case HeartbeatState::Normal:
            return "normal";
        case HeartbeatState::Stopped:
            return "stopped";
        case HeartbeatState::Error:
            return "error";
    }
    // Reached just for a value outside the enumeration, such as one made by a cast.
    return "error";
}

std::string heartbeatTimeText(std::int64_t microsecondsSinceEpoch) {
    // The message timestamp without its fraction: "YYYY-MM-DD HH:MM:SS".
    const std::string withMilliseconds = Metrics::timestampText(microsecondsSinceEpoch);
    // The eight characters dropped are the fraction and whatever follows it, so this relies on
    // timestampText ending in a tail of that fixed length.
    return withMilliseconds.substr(0, withMilliseconds.size() - 8) + " UTC";
}

// The start time is read directly, not through clock, so replacing clock later changes the
// timestamp member but not start_time.
HeartBeatBase::HeartBeatBase() : clock(&Metrics::utcNowMicroseconds), startTime_(Metrics::utcNowMicroseconds()) {}

HeartBeatBase::~HeartBeatBase() = default;

void HeartBeatBase::detectSystem() {}

// In a longer text, a two-byte character at offsets 254 and 255 would be split by the limit, so
// 254 bytes are kept.
void HeartBeatBase::addError(const std::string& text) {
    // Cut on a character boundary: half a character would be replaced in the message.
    errors_.push_back(Json::utf8Prefix(text, maxErrorLength));
}

void HeartBeatBase::takeErrors(const std::set<std::string>& loggedMessages,
                               const std::vector<std::string>& driverErrors) {
    for (const auto& text : loggedMessages) {
        addError(text);
    }
    for (const auto& text : driverErrors) {
        addError(text);
    }
    // Judged by the arguments alone: texts already put in errors_ by addError don't count, and a
    // state given earlier to setState is overwritten.
    state_ = loggedMessages.empty() && driverErrors.empty() ? HeartbeatState::Normal : HeartbeatState::Error;
}

void HeartBeatBase::serialize(std::vector<nlohmann::json>& out) {
    // Made an array explicitly, since a default json value is null and an empty plugin list must
    // still be sent as [].
    nlohmann::json plugins = nlohmann::json::array();
    for (const auto& plugin : plugins_) {
        nlohmann::json entry = {{"name", plugin.name}, {"state", plugin.state}};
        if (!plugin.reason.empty()) {
            entry["reason"] = plugin.reason;
        }
        plugins.push_back(std::move(entry));
    }
    nlohmann::json message = {
        {"config", configurationName_},
        {"data_buffer_disk_file_count", dataBuffer_.diskFileCount},
        {"data_buffer_dropped_messages", dataBuffer_.droppedMessages},
        {"data_buffer_memory_queue_bytes", dataBuffer_.memoryQueueBytes},
        {"data_buffer_memory_queue_messages", dataBuffer_.memoryQueueMessages},
        {"data_buffer_quarantined_files", dataBuffer_.quarantinedFiles},
        {"errors", errors_},
        {"heartbeat_interval", heartbeatIntervalSeconds_},
        {"hostname", hostname_},
        {"kafka_connected", kafka_.connected},
        {"kafka_internal_queue_messages", kafka_.internalQueueMessages},
        {"kafka_last_reconnect_error", kafka_.lastReconnectError},
        {"kafka_last_state_change_epoch_seconds", kafka_.lastStateChangeEpochSeconds},
        {"kafka_reconnect_attempts", kafka_.reconnectAttempts},
        {"kafka_reconnect_failures", kafka_.reconnectFailures},
        {"os", os_},
        {"plugins", plugins},
        {"scheduler_active_tasks", scheduler_.activeTasks},
        {"scheduler_last_error", scheduler_.lastError},
        {"scheduler_restart_count", scheduler_.restartCount},
        {"scheduler_stuck_tasks", scheduler_.stuckTasks},
        {"start_time", heartbeatTimeText(startTime_)},
        {"state", heartbeatStateText(state_)},
        {"timestamp", heartbeatTimeText(clock())},
        {"version", version_},
        {"zookeeper_connected", zooKeeper_.connected},
        {"zookeeper_last_reconnect_error", zooKeeper_.lastReconnectError},
        {"zookeeper_reconnect_attempts", zooKeeper_.reconnectAttempts},
        {"zookeeper_reconnect_failures", zooKeeper_.reconnectFailures},
    };
    out.push_back(std::move(message));
}

}  // namespace Common
