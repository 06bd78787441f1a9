/*
 * Decides when repeated events and Kafka recovery attempts may happen, using times the caller
 * passes in. Each class remembers past moments, and its query method gives the first moment at
 * which its check could pass.
 */
#include "driver/Supervision.hpp"

#include <algorithm>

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

std::optional<SupervisionClock::time_point> RepeatThrottle::nextAllowed(std::chrono::nanoseconds spacing) const {
    if (!last_) {
        return std::nullopt;
    }
    // The extra nanosecond matches the strict comparison in allow(): after an event at 100 with
    // spacing 50, 150 is refused and 151 allowed.
    return *last_ + spacing + std::chrono::nanoseconds(1);
}

std::optional<SupervisionClock::time_point> KafkaRecoveryTimer::nextCheck(std::chrono::nanoseconds spacing) const {
    if (!downSince_) {
        return std::nullopt;
    }
    SupervisionClock::time_point next = *downSince_ + threshold_ + std::chrono::nanoseconds(1);
    if (lastAttempt_) {
        // Both limits must have passed, so the later one counts.
        next = std::max(next, *lastAttempt_ + spacing + std::chrono::nanoseconds(1));
    }
    return next;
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
    // lastAttempt_ outlives an outage, so a Kafka that returns and drops again still waits out the
    // spacing.
    if (!zooKeeperConnected || now - *downSince_ <= threshold_ || (lastAttempt_ && now - *lastAttempt_ <= spacing)) {
        return false;
    }
    lastAttempt_ = now;
    return true;
}

}  // namespace Common
