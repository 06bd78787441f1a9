/*
 * Turns the configuration document into the on/off flag and the size limit of the disk buffer. The
 * first missing, mistyped or negative value ends the reading with an exception, so the caller gets
 * complete settings or none.
 */
#include "kafka/DataBufferSettings.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "logging/LogStream.hpp"

namespace Common::Kafka {

using Logging::SeverityLevels;

namespace {

// The reference points into the given document, which must outlive it. find returns end() for a
// value that is no object, so a block of the wrong type is reported as a missing keyword.
const nlohmann::json& member(const nlohmann::json& object, const std::string& key) {
    auto found = object.find(key);
    if (found == object.end()) {
        throw std::runtime_error("Data buffer configuration keyword '" + key +
                                 "' is not present in the configuration");
    }
    return *found;
}

std::uint64_t sizeInMegabytes(const nlohmann::json& value) {
    if (!value.is_number()) {
        throw std::runtime_error(std::string("type must be number, but is ") + value.type_name());
    }
    // Tested before the signed case, because is_number_integer is true for unsigned numbers as
    // well and values above the signed 64-bit range would not fit there.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // Wrapping a negative size around to an enormous one would silently
        // lift the limit; the document is refused instead.
        if (number < 0) {
            throw std::runtime_error("Data buffer 'max_size_mb' must not be negative");
        }
        return static_cast<std::uint64_t>(number);
    }
    // Cut off before the sign is checked: 1.9 becomes 1, and -0.5 becomes -0.0, which passes as 0,
    // while -1.5 becomes -1 and is refused.
    const double number = std::trunc(value.get<double>());
    if (!(number >= 0.0)) {  // also NaN
        throw std::runtime_error("Data buffer 'max_size_mb' must not be negative");
    }
    // 2^64 is exactly representable; anything from there up saturates.
    if (number >= 18446744073709551616.0) {
        // Converting a double outside the target's range is undefined behaviour, so the limit is
        // returned without a cast.
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(number);
}

}  // namespace

DataBufferSettings parseDataBufferBlock(const nlohmann::json& document) {
    const nlohmann::json& block = member(document, "DataBuffer");
    DataBufferSettings settings;

    const nlohmann::json& enabled = member(block, "enabled");
    if (!enabled.is_boolean()) {
        throw std::runtime_error(std::string("type must be boolean, but is ") + enabled.type_name());
    }
    settings.enabled = enabled.get<bool>();
    settings.maxSizeMb = sizeInMegabytes(member(block, "max_size_mb"));

    Logging::log(SeverityLevels::Debug) << "Data buffering state: " << (settings.enabled ? "true" : "false");
    Logging::log(SeverityLevels::Debug) << "Data buffer max size (mb): " << settings.maxSizeMb;
    return settings;
}

}  // namespace Common::Kafka
