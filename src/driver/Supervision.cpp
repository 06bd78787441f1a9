#include "driver/Supervision.hpp"

namespace Common {

std::chrono::nanoseconds repeatSpacing(std::int64_t heartbeatIntervalNs, std::chrono::nanoseconds unconfigured) {
    return heartbeatIntervalNs > 0 ? std::chrono::nanoseconds(heartbeatIntervalNs) : unconfigured;
}

bool RepeatThrottle::allow(SupervisionClock::time_point now, std::chrono::nanoseconds spacing) {
    if (last_ && now - *last_ <= spacing) {
        return false;
    }
    last_ = now;
    return true;
}

bool KafkaRecoveryTimer::due(SupervisionClock::time_point now, bool kafkaConnected, bool zooKeeperConnected,
                             std::chrono::nanoseconds spacing) {
    // A Kafka that came back while ZooKeeper was away must not count as down since before.
    if (kafkaConnected) {
        downSince_.reset();
        return false;
    }
    if (!downSince_) {
        downSince_ = now;
    }
    if (!zooKeeperConnected || now - *downSince_ <= threshold_ || (lastAttempt_ && now - *lastAttempt_ <= spacing)) {
        return false;
    }
    lastAttempt_ = now;
    return true;
}

}  // namespace Common
