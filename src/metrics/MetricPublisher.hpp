#pragma once

#include <cstdint>
#include <string>

#include "metrics/ISerializeable.hpp"

namespace Common::Metrics {

// Where collected groups go: the Kafka client queues them as messages.
class MetricPublisher {
public:
    virtual ~MetricPublisher() = default;
    // Sends every object of `object` to `topic`, stamped with `timestamp`
    // (microseconds since the epoch, UTC). Throws when the topic is unknown.
    virtual void publish(const std::string& topic, ISerializeable& object, std::int64_t timestamp) = 0;
};

}  // namespace Common::Metrics
