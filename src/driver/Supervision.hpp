#pragma once
// Timing decisions of the supervision loop, kept apart from the loop so that
// they can be checked against a made-up clock.

#include <chrono>
#include <cstdint>
#include <optional>

namespace Common {

using SupervisionClock = std::chrono::steady_clock;

// The spacing of repeated lines and recovery attempts: the heartbeat
// interval, or `unconfigured` while no configuration has set one (it is 0 then).
std::chrono::nanoseconds repeatSpacing(std::int64_t heartbeatIntervalNs, std::chrono::nanoseconds unconfigured);

// At most one event per spacing; the first is allowed at once.
class RepeatThrottle {
public:
    bool allow(SupervisionClock::time_point now, std::chrono::nanoseconds spacing);
    // The first moment allow() would say yes; nullopt when it would at once.
    std::optional<SupervisionClock::time_point> nextAllowed(std::chrono::nanoseconds spacing) const;

private:
    std::optional<SupervisionClock::time_point> last_;
};

// When to rebuild a Kafka producer that has been down longer than the threshold.
class KafkaRecoveryTimer {
public:
    explicit KafkaRecoveryTimer(std::chrono::nanoseconds threshold) : threshold_(threshold) {}

    // Called on every pass. The outage is timed whatever ZooKeeper does; a
    // recovery is due only while ZooKeeper is connected, after the threshold,
    // and at most once per spacing. A due recovery counts as attempted.
    bool due(SupervisionClock::time_point now, bool kafkaConnected, bool zooKeeperConnected,
             std::chrono::nanoseconds spacing);
    // A recovery worked: the outage is over.
    void recovered() { downSince_.reset(); }
    // While an outage is timed, the first moment a recovery could be due if
    // nothing else changed; nullopt otherwise.
    std::optional<SupervisionClock::time_point> nextCheck(std::chrono::nanoseconds spacing) const;

private:
    std::chrono::nanoseconds threshold_;
    std::optional<SupervisionClock::time_point> downSince_;
    std::optional<SupervisionClock::time_point> lastAttempt_;
};

}  // namespace Common
