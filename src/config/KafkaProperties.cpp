/*
 * Builds the producer settings from kafka.properties, when it can be read, plus the defaults for
 * keys it doesn't name. A file with just compression.codec=gzip keeps gzip and gains
 * log.connection.close=false.
 */
#include "config/KafkaProperties.hpp"

#include <algorithm>

namespace Common {

const PropertyList& defaultKafkaSettings() {
    static const PropertyList defaults = {{"log.connection.close", "false"}, {"compression.codec", "snappy"}};
    return defaults;
}

void appendMissingKafkaDefaults(PropertyList& settings) {
    const std::size_t given = settings.size();
    for (const auto& pair : defaultKafkaSettings()) {
        // Recomputed on each pass because push_back may reallocate and invalidate iterators. The
        // range covers the entries given by the caller, not the defaults appended here.
        const auto end = settings.begin() + static_cast<std::ptrdiff_t>(given);
        if (std::none_of(settings.begin(), end, [&](const Property& p) { return p.first == pair.first; })) {
            settings.push_back(pair);
        }
    }
}

KafkaProperties::KafkaProperties(const std::string& configDirectory)
    : path_(configDirectory + "/kafka.properties") {}

void KafkaProperties::load() {
    settings_.clear();
    if (auto text = readSettingsFile(path_)) {
        settings_ = parseProperties(*text);
    }
    appendMissingKafkaDefaults(settings_);
}

}  // namespace Common
