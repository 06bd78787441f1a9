#pragma once

#include <string>

#include "config/PropertyFile.hpp"

namespace Common {

// Producer settings that every agent gets unless kafka.properties names the key.
const PropertyList& defaultKafkaSettings();

// Appends each default whose key does not occur in the list.
void appendMissingKafkaDefaults(PropertyList& settings);

// kafka.properties: extra producer settings, passed on as written.
class KafkaProperties {
public:
    explicit KafkaProperties(const std::string& configDirectory);

    // Reads the file when it exists (it is never created), then appends the defaults.
    void load();

    const PropertyList& settings() const { return settings_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    PropertyList settings_;
};

}  // namespace Common
