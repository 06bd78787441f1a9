#pragma once
// Completes the messages of one plugin run for publication: intervals, GUIDs
// for identifiers, resource handling, "new_data", and the summary and
// system-properties messages that go with them. Keeps what must outlive one
// collection (identifier GUIDs, metric names per message key, summaries seen).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "plugin/IdentifierRegistry.hpp"

namespace Common::Groups {

class PluginMessageProcessor {
public:
    // `intervalUs` is the group's configured interval in microseconds.
    PluginMessageProcessor(std::int64_t intervalUs, std::string identifierCachePath,
                           std::string identifierSchemaPath, Plugin::IdentifierRegistry::Clock clock = {});
    PluginMessageProcessor(const PluginMessageProcessor&) = delete;
    PluginMessageProcessor& operator=(const PluginMessageProcessor&) = delete;

    // Completes `messages` in place and appends the extra messages. A message
    // whose "groupName", "identifier", "resource" or "metricName" is not a
    // string, or whose "properties" is not an array, throws the JSON library's
    // type error; `messages` and the new-data state are then left as they were.
    // A failure to write the identifier cache throws as well (the new GUIDs
    // stay assigned). A message whose identifier is refused a GUID (empty,
    // too long, or no room left in the cache) is dropped, the others go on;
    // one error line per collection tells how many and why.
    void process(std::vector<nlohmann::json>& messages);

    // The configured interval in milliseconds, as published.
    std::int64_t intervalMs() const { return intervalUs_ / 1000; }
    Plugin::IdentifierRegistry& identifiers() { return identifiers_; }

private:
    // Identifier, resource and final group name. Kept apart rather than
    // concatenated, so that different combinations never share a key.
    using MessageKey = std::tuple<std::string, std::string, std::string>;
    // Group name before "_By_Resource" and GUID ("" without identifier).
    using SummaryKey = std::pair<std::string, std::string>;

    bool newData(const MessageKey& key, std::set<std::string> names);

    std::int64_t intervalUs_;
    Plugin::IdentifierRegistry identifiers_;
    std::map<MessageKey, std::set<std::string>> metricNameSets_;
    std::set<SummaryKey> knownSummaries_;
};

}  // namespace Common::Groups
