#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace Common::Kafka {

// The "DataBuffer" block of the configuration document.
struct DataBufferSettings {
    bool enabled = false;
    std::uint64_t maxSizeMb = 100;
};

// Reads the "DataBuffer" block of a configuration document. "max_size_mb" may
// be any JSON number: a fraction is cut off, a value beyond the unsigned 64-bit
// range becomes its maximum, and a value still negative is refused (wrapping it
// around would lift the limit). Throws std::runtime_error.
DataBufferSettings parseDataBufferBlock(const nlohmann::json& document);

}  // namespace Common::Kafka
