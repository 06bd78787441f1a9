#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/Metric.hpp"
#include "metrics/Property.hpp"

namespace Common::Metrics {

// The result of one collection for one message.
struct MetricRecord {
    std::string name;           // the message's "groupName"
    std::int64_t interval = 0;  // microseconds since the group's previous sample; 0 for the first
    double weight = 0;          // used only by process data and its reductions
    std::vector<Metric> metrics;
    std::vector<Property> properties;

    bool operator==(const MetricRecord&) const = default;
};

}  // namespace Common::Metrics
