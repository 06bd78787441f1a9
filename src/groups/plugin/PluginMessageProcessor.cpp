/*
 * Completes the JSON messages of one plugin collection in two phases. The first reads every
 * message into a Reading, which throws on bad input, and fetches the GUIDs of all identifiers in
 * one call. The second edits the messages in place, with readings, guids and dropped as parallel
 * arrays under the message index. Extra messages gather in a vector of their own and are appended
 * last, so that those indexes hold. The metric name sets and seen summaries kept in the processor
 * decide each "new_data" flag.
 */
#include "groups/plugin/PluginMessageProcessor.hpp"

#include <map>
#include <optional>

#include "json/BoundedJson.hpp"
#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"

namespace Common::Groups {

using nlohmann::json;

namespace {

// member() returns a reference, so the null it falls back on has to outlive the call.
const json nullValue;

// A missing member reads as null, so that it fails like one of the wrong type.
const json& member(const json& message, const char* name) {
    // On a value that is not an object find() gives end(), so a null message reads as one without
    // members.
    const auto it = message.find(name);
    return it == message.end() ? nullValue : *it;
}

// Only an absent member gives nullopt. One that is present but null or of another type makes get()
// throw, so "identifier": null is an error and not the same as no identifier.
std::optional<std::string> optionalString(const json& message, const char* name) {
    const auto it = message.find(name);
    if (it == message.end()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Throws what the library throws for push_back onto a value of this type.
void requireAppendable(const json& value) {
    // Null passes because push_back turns a null into an array.
    if (!value.is_null() && !value.is_array()) {
        // The probe is an empty value of the same type, so the error comes up without the message
        // being touched.
        json probe(value.type());
        probe.push_back(json());
    }
}

// Both inner lists are pairs that start with a string, which makes the library build an object and
// not an array of arrays.
json property(const std::string& name, const std::string& value) {
    return json{{"property_name", name}, {"property_value", value}};
}

const char* flagText(bool flag) {
    return flag ? "true" : "false";
}

json summaryMessage(const std::string& name, const std::string& guid, std::int64_t intervalMs, bool first) {
    json summary = json::object();
    summary["metrics"] = json::array();
    summary["groupName"] = name;
    summary["expected_interval"] = intervalMs;
    summary["interval"] = intervalMs;
    // An empty GUID stands for a message without identifier; the summary then gets no "guid"
    // member.
    if (!guid.empty()) {
        summary["guid"] = guid;
    }
    summary["properties"] = json::array({property("new_data", flagText(first))});
    return summary;
}

// What processing needs from one message, read before anything is changed.
struct Reading {
    std::optional<std::string> identifier;
    std::optional<std::string> resource;
    std::string groupName;
    std::set<std::string> metricNames;
};

// Leaves the message unchanged. "groupName" is required, "identifier" and "resource" may be
// absent, and "metrics" may be absent or null, which gives an empty name set.
Reading read(const json& message) {
    // Fails the way setting "interval" on such a value would.
    if (!message.is_object() && !message.is_null()) {
        json probe(message.type());
        probe["interval"] = 0;
    }
    Reading reading;
    reading.identifier = optionalString(message, "identifier");
    reading.resource = optionalString(message, "resource");
    requireAppendable(member(message, "properties"));
    // A null message got past the type check above and fails here, as its group name reads as
    // null.
    reading.groupName = member(message, "groupName").get<std::string>();
    const json& metrics = member(message, "metrics");
    if (!metrics.is_null()) {
        if (!metrics.is_array()) {
            // For the library's own "type must be array" error.
            (void)metrics.get<json::array_t>();
        }
        for (const auto& metric : metrics) {
            // A metric that is not an object goes through at(), which throws the library's type
            // error; an object without the name reads as null, on which get() throws.
            const json& name = metric.is_object() ? member(metric, "metricName") : metric.at("metricName");
            reading.metricNames.insert(name.get<std::string>());
        }
    }
    return reading;
}

// Identifiers in log lines are cut to this many bytes.
constexpr std::size_t loggedIdentifierBytes = 64;

const char* shortReason(Plugin::IdentifierRegistry::Refusal refusal) {
    using Refusal = Plugin::IdentifierRegistry::Refusal;
    switch (refusal) {
        case Refusal::Empty:
            return "empty";
        case Refusal::TooLong:
            return "too long";
        case Refusal::InvalidUtf8:
            return "not UTF-8";
        case Refusal::CacheFull:
            break;
    }
    return "no room in the cache";
}

// One line for a whole collection, however many messages were dropped.
void logDropped(const Plugin::IdentifierRegistry& registry,
                const Plugin::IdentifierRegistry::Assignment& assignment, std::size_t droppedMessages) {
    // Sorted by the enum's values, so the reasons keep one order from log line to log line.
    std::map<Plugin::IdentifierRegistry::Refusal, std::size_t> counts;
    for (const auto& refused : assignment.refused) {
        ++counts[refused.second];
    }
    std::string reasons;
    for (const auto& [refusal, count] : counts) {
        reasons += (reasons.empty() ? "" : ", ") + std::to_string(count) + " " + shortReason(refusal);
    }
    // front() needs at least one refusal; process() calls this only after an identifier came back
    // without a GUID.
    const auto& [first, refusal] = assignment.refused.front();
    // An identifier of 100 bytes is shown cut and followed by "...", while the size in the line
    // stays the full 100.
    const std::string shown = Json::utf8Prefix(first, loggedIdentifierBytes);
    Logging::log(Logging::SeverityLevels::Error)
        << "Dropped " << droppedMessages << " plugin message(s) whose identifier got no GUID; "
        << assignment.refused.size() << " identifier(s) refused (" << reasons << "); the first: '"
        << loggableText(shown) << (shown.size() < first.size() ? "..." : "") << "' (" << first.size()
        << " bytes), because " << registry.refusalText(refusal) << ".";
}

}  // namespace

PluginMessageProcessor::PluginMessageProcessor(std::int64_t intervalUs, std::string identifierCachePath,
                                               std::string identifierSchemaPath,
                                               Plugin::IdentifierRegistry::Clock clock)
    : intervalUs_(intervalUs),
      identifiers_(std::move(identifierCachePath), std::move(identifierSchemaPath), std::move(clock)) {}

// A new key starts with an empty set, which would equal the names of a message without metrics;
// `inserted` makes that first message count as new all the same. The latest set replaces the old
// one, so {a}, {a}, {a, b}, {a} gives true, false, true, true.
bool PluginMessageProcessor::newData(const MessageKey& key, std::set<std::string> names) {
    const auto [it, inserted] = metricNameSets_.try_emplace(key);
    const bool changed = inserted || it->second != names;
    it->second = std::move(names);
    return changed;
}

void PluginMessageProcessor::process(std::vector<json>& messages) {
    // Every check that can fail runs before any message or state changes, so a
    // failed collection publishes nothing and the next one sees the same state.
    std::vector<Reading> readings;
    readings.reserve(messages.size());
    for (const auto& message : messages) {
        readings.push_back(read(message));
    }
    // All identifiers of the collection are registered in one step: at most
    // one read and one write of the cache file, however many are new.
    std::vector<std::string> identifiers;
    for (const auto& reading : readings) {
        if (reading.identifier) {
            identifiers.push_back(*reading.identifier);
        }
    }
    const auto assignment = identifiers_.guidsFor(identifiers);
    std::vector<std::string> guids(messages.size());
    std::vector<bool> dropped(messages.size(), false);
    std::size_t droppedCount = 0;
    // `i` counts messages and `next` counts identifiers: with identifiers in messages 0 and 2
    // only, message 2 takes assignment.guids[1]. This relies on one GUID, possibly empty, per
    // identifier passed in, in the same order and with repeats included.
    for (std::size_t i = 0, next = 0; i < messages.size(); ++i) {
        if (readings[i].identifier) {
            guids[i] = assignment.guids[next++];
            // Without a GUID the message would pass as one about this host.
            if (guids[i].empty()) {
                dropped[i] = true;
                ++droppedCount;
            }
        }
    }
    if (droppedCount > 0) {
        logDropped(identifiers_, assignment, droppedCount);
    }

    const std::int64_t interval = intervalMs();
    std::vector<json> extras;
    std::set<SummaryKey> summariesThisCollection;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Skipping here also keeps a dropped message out of the metric name sets and the seen
        // summaries.
        if (dropped[i]) {
            continue;
        }
        json& message = messages[i];
        Reading& reading = readings[i];
        const std::string& guid = guids[i];
        // A part the message lacks stays an empty string in the key.
        MessageKey key;

        message["expected_interval"] = interval;
        message["interval"] = interval;
        if (reading.identifier) {
            std::get<0>(key) = *reading.identifier;
            message["guid"] = guid;
            message.erase("identifier");
            if (identifiers_.needsPropertiesMessage(*reading.identifier)) {
                extras.push_back(Plugin::IdentifierRegistry::propertiesMessage(*reading.identifier, guid,
                                                                               "Plugin", interval));
            }
        }
        if (reading.resource) {
            std::get<1>(key) = *reading.resource;
            // Without "properties" the member is created as null and becomes an array on
            // push_back; read() has ruled out other types.
            message["properties"].push_back(property("Resource", *reading.resource));
            message.erase("resource");
            message["groupName"] = reading.groupName + "_By_Resource";
            // Built before the suffix is added to reading.groupName below, since the summary
            // belongs to the plain group name.
            SummaryKey summaryKey{reading.groupName, guid};
            // The local set allows one summary per group and GUID in a collection; knownSummaries_
            // spans collections and makes only the first one new. Two resources of group "Disk"
            // under one GUID give two "Disk_By_Resource" messages and one "Disk_Summary".
            if (summariesThisCollection.insert(summaryKey).second) {
                const bool first = knownSummaries_.insert(summaryKey).second;
                extras.push_back(summaryMessage(reading.groupName + "_Summary", guid, interval, first));
            }
            reading.groupName += "_By_Resource";
        }
        std::get<2>(key) = std::move(reading.groupName);
        const bool fresh = newData(key, std::move(reading.metricNames));
        message["properties"].push_back(property("new_data", flagText(fresh)));
    }
    if (droppedCount > 0) {
        // Closes the gaps in order, after the loop above no longer needs the original indexes: of
        // a, x, b with x dropped, b moves to slot 1 and the resize to 2 cuts the rest. The test on
        // `kept` avoids moving a message onto itself.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (!dropped[i]) {
                if (kept != i) {
                    messages[kept] = std::move(messages[i]);
                }
                ++kept;
            }
        }
        messages.resize(kept);
    }
    messages.reserve(messages.size() + extras.size());
    for (auto& extra : extras) {
        messages.push_back(std::move(extra));
    }
}

}  // namespace Common::Groups
