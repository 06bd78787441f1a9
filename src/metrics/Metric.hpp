/*
 * Pairs a metric's name with its value; equality compares both members.
 */
#pragma once

#include <string>

#include "metrics/MetricValue.hpp"

namespace Common::Metrics {

struct Metric {
    std::string name;
    MetricValue value;

    bool operator==(const Metric&) const = default;
};

}  // namespace Common::Metrics
