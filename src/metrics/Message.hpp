#pragma once
// Text forms shared by the metric message, the message sender and the metric dump.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "metrics/MetricValue.hpp"

namespace Common::Metrics {

// The message as sent: compact, members sorted by key, non-ASCII written as
// UTF-8. Throws nlohmann::json::type_error when a text is not valid UTF-8.
std::string messageText(const nlohmann::json& object);

// "2024-05-01 10:04:00.123 UTC": UTC, milliseconds cut (not rounded). Times
// before the epoch count backwards from it (-1 is 1969-12-31 23:59:59.999);
// years outside 0000..9999 are written with as many digits as they need.
std::string timestampText(std::int64_t microsecondsSinceEpoch);

// The value as written in a metric-dump row: doubles with 17 significant
// digits in the general format, integers in decimal, text unchanged.
std::string csvValueText(const MetricValue& value);

// The value as a JSON number of the alternative's kind. Throws
// std::runtime_error "Metrics should not be strings." for text.
nlohmann::json jsonValue(const MetricValue& value);

}  // namespace Common::Metrics
