#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace Common::Metrics {

// One measured value. The alternative index is part of the message format:
// every conversion (JSON, CSV) dispatches on it, so the order must not change.
// Text values are allowed in records but cannot be published.
using MetricValue =
    std::variant<std::string, double, std::uint32_t, std::int32_t, std::uint64_t, std::int64_t>;

}  // namespace Common::Metrics
