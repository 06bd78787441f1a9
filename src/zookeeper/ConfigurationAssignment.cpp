// The configuration-assignment side of Client: which znodes are read, what
// their content means and what counts as a change.

#include "json/BoundedJson.hpp"
#include "logging/LogStream.hpp"
#include "zookeeper/ZooKeeperClient.hpp"

namespace Common::ZooKeeper {

using Logging::log;
using Logging::SeverityLevels;
using nlohmann::json;

namespace {

// An empty object when the text is not JSON (or nests too deeply); `error` then says why.
json parseZnodeText(const std::string& text, std::string* error = nullptr) {
    // Two outcomes look like {} and are told apart by error alone: a real empty object leaves it
    // untouched, a failed parse fills it.
    try {
        return Json::parse(text);
    } catch (const json::parse_error& failure) {
        log(SeverityLevels::Error) << "Error parsing JSON. JSON: " << text;
        if (error != nullptr) {
            *error = failure.what();
        }
        return json::object();
    }
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

}  // namespace

bool Client::isUnassignedPath(const std::string& path) const {
    return path == rootPath + "/configs" + "/unassigned";
}

void Client::clearConfiguration() {
    // clear() keeps the kind: an object becomes {}, null stays null.
    configurationDocument.clear();
    // Emptied along with the document: if the same configuration is assigned again,
    // storeConfigurationText() must see its text as new, or the document would stay empty.
    configurationText.clear();
    configurationError.clear();
}

void Client::refuseConfiguration(const std::string& error) {
    // Clearing would apply the heartbeat-only configuration and wipe the schedule without a word.
    configurationError = error;
    configurationChanged = true;
}

// Compares znode text, not parsed content, so a change of whitespace alone counts as a change.
// Returns whether the text differed, even when it did not parse. Takes no lock; the caller holds
// mutex.
bool Client::storeConfigurationText(const std::string& text, const char* handlerName, const std::string& path) {
    if (text == configurationText) {
        log(SeverityLevels::Debug) << handlerName << ": Configuration did not change";
        if (!configurationError.empty()) {
            // The driver was told the configuration is unusable; tell it that it is usable again.
            configurationError.clear();
            configurationChanged = true;
        }
        return false;
    }
    log(SeverityLevels::Debug) << handlerName << ": Configuration did change";
    // Stored even when it does not parse, so that only a new text is read again.
    configurationText = text;
    std::string parseError;
    json document = parseZnodeText(text, &parseError);
    if (!parseError.empty()) {
        refuseConfiguration("The configuration znode " + path + " does not hold a valid JSON document: " +
                            parseError);
        return true;
    }
    // Replaced only after a successful parse, so a refused text leaves the previous document in
    // place.
    configurationDocument = std::move(document);
    configurationError.clear();
    configurationChanged = true;
    return true;
}

// Looks in "properties" for an entry whose "name" is "kafkaConnection" and takes its "value". A
// false return means that no connection string is held; true can also mean that an older one was
// kept after a failed read or invalid content.
bool Client::loadKafkaNode() {
    std::lock_guard lock(mutex);
    const std::string path = rootPath + "/kafka";
    const ZnodeReadResult read =
        readZnode(session, path, 1, static_cast<int>(settings_.readBudget.count()), dataCall_);
    if (read.resultCode != ZOK) {
        // A transient failure says nothing about the node's content, so a string already held
        // survives it. Without one there is nothing to keep, and the failure is reported like a
        // lasting one.
        const bool keep = !kafkaConnectionString.empty() && isTransientResult(read.resultCode);
        if (keep) {
            log(SeverityLevels::Warning)
                << "Unable to read the kafka node at " << path << ". Result=" << resultText(read.resultCode)
                << ". Keeping the current Kafka connection string.";
            return true;
        }
        log(SeverityLevels::Error) << "Unable to read the kafka node at " << path
                                   << ". Result=" << resultText(read.resultCode);
        if (read.resultCode == ZNONODE) {
            watchForCreation(path);
        }
        kafkaConnectionString.clear();
        kafkaConnectionChanged = true;
        return false;
    }
    // Text that is not JSON arrives here as {}, lacks "properties" and so takes the invalid()
    // path.
    const json document = parseZnodeText(read.data);
    auto invalid = [&] {
        log(SeverityLevels::Error) << "The kafka node " << path
                                   << " has invalid or missing json data. Json: " << Json::dump(document);
        // Garbage in the node must not cut the agent off from a Kafka it can reach.
        if (!kafkaConnectionString.empty()) {
            log(SeverityLevels::Warning) << "Keeping the last good Kafka connection string: "
                                         << kafkaConnectionString;
            return true;
        }
        kafkaConnectionChanged = true;
        return false;
    };
    if (!document.is_object() || !document.contains("properties")) {
        return invalid();
    }
    // A "name" or "value" that is not a string makes the node invalid, like a
    // missing member, instead of raising the JSON type error to the caller.
    try {
        for (const auto& element : document["properties"]) {
            // Entries that are not objects or have no "name" are skipped; get() throws type_error
            // for a name such as 5, which the catch below turns into invalid().
            if (!element.is_object() || !element.contains("name") ||
                element["name"].get<std::string>() != "kafkaConnection") {
                continue;
            }
            if (!element.contains("value")) {
                return invalid();
            }
            const std::string value = element["value"].get<std::string>();
            if (value != kafkaConnectionString) {
                log(SeverityLevels::Info) << "Found kafka connection string: " << value;
                kafkaConnectionString = value;
                kafkaConnectionChanged = true;
                return true;
            }
        }
    } catch (const json::type_error&) {
        return invalid();
    }
    // Reached when no entry changed the string: either the value equals the one held, or
    // "kafkaConnection" is not listed and an earlier string, if there is one, remains in use.
    return !kafkaConnectionString.empty();
}

std::string Client::collectorNodePath() const {
    return rootPath + "/collectors/" + guid;
}

bool Client::checkCollectorNode() {
    std::lock_guard lock(mutex);
    const std::string nodePath = collectorNodePath();
    const ZnodeReadResult read =
        readZnode(session, nodePath, 1, static_cast<int>(settings_.readBudget.count()), dataCall_);
    if (read.resultCode == ZNONODE) {
        collectorNodeUnwatched_ = false;
        // A read that finds no node leaves no watch; its creation is followed through an existence watch.
        watchForCreation(nodePath);
        log(SeverityLevels::Debug) << "The collector node " << nodePath
                                   << " did not exist, a watch is now set. Result="
                                   << resultText(read.resultCode);
        // Configuration and change flag stay untouched here, whereas applyCollectorNode() clears
        // the configuration and raises the flag for the same result. The return value is true only
        // when no configuration text is held.
        return configurationText.empty();
    }
    if (read.resultCode == ZOK) {
        log(SeverityLevels::Debug) << "The collector node " << nodePath << " exists.";
    }
    return applyCollectorNode(read);
}

// Acts on a fresh read, so several changes in a row end in the newest content. A missing node goes
// to applyCollectorNode() too, which treats it as a lost assignment.
bool Client::HandleCollectorNodeChange() {
    std::lock_guard lock(mutex);
    const ZnodeReadResult read =
        readZnode(session, collectorNodePath(), 1, static_cast<int>(settings_.readBudget.count()), dataCall_);
    return applyCollectorNode(read);
}

// Turns one read of the collector node into a configuration state: keep, clear, refuse or load.
// The node holds only the path of the configuration, whose content takes a second read. Takes no
// lock, since checkCollectorNode() and HandleCollectorNodeChange() already hold mutex. False is
// returned only for a transient failure with no configuration text to fall back on; every other
// outcome, a refusal included, returns true.
bool Client::applyCollectorNode(const ZnodeReadResult& read) {
    const std::string& nodePath = read.path;
    const int budget = static_cast<int>(settings_.readBudget.count());
    // After a transient failure no watch is left on the node: the next connected session checks it again.
    collectorNodeUnwatched_ = isTransientResult(read.resultCode);
    const bool hasCurrentConfig = !configurationText.empty();
    if (read.resultCode != ZOK) {
        const bool transient = isTransientResult(read.resultCode);
        if (transient && hasCurrentConfig) {
            log(SeverityLevels::Warning)
                << "Transient ZooKeeper failure reading collector node at " << nodePath
                << ". Keeping the current configuration assignment. Result=" << resultText(read.resultCode);
            return true;
        }
        log(transient ? SeverityLevels::Warning : SeverityLevels::Error)
            << "Unable to read the collector node at " << nodePath
            << ". Result=" << resultText(read.resultCode) << ", completed=" << boolText(read.completed)
            << ", currentConfigPath=" << currentConfigPath
            << ", hasCurrentConfig=" << boolText(hasCurrentConfig) << ", sessionState="
            << (session != nullptr ? stateName(zoo_state(session)) : "NO_ZOOKEEPER_HANDLE")
            << ", readTimeoutMs=" << budget;
        if (transient) {
            return false;
        }
        // A lasting failure, unlike invalid content below, drops the configuration: the cleared
        // state is published as a change without an error.
        configurationChanged = true;
        clearConfiguration();
        if (read.resultCode == ZNONODE) {
            // Deleted between an event and this read: the deletion's event may never come.
            watchForCreation(nodePath);
        }
        return true;
    }

    const json document = parseZnodeText(read.data);
    std::string newPath;
    // A failed parse gives {}, so unreadable text and a missing member share one refusal. The JSON
    // printed there is then {}; the raw text is in the message of parseZnodeText().
    bool valid = document.is_object() && document.contains("configuration");
    // A "configuration" that is not a string counts as missing rather than
    // raising the JSON type error to the caller.
    if (valid) {
        try {
            newPath = document["configuration"].get<std::string>();
        } catch (const json::type_error&) {
            valid = false;
        }
    }
    if (!valid) {
        const std::string error =
            "The collector node " + nodePath + " has invalid or missing json data. Json: " + Json::dump(document);
        log(SeverityLevels::Error) << error;
        refuseConfiguration(error);
        return true;
    }

    const bool pathChanged = newPath != currentConfigPath;
    if (pathChanged) {
        log(SeverityLevels::Debug) << "HandleCollectorNodeChange config assignment change:"
                                   << currentConfigPath << " -> " << newPath;
        // Recorded before the znode is read, so HandleConfigNodeChange() and
        // getConfigurationName() follow the new assignment even when that read fails.
        currentConfigPath = newPath;
    }
    if (isUnassignedPath(newPath)) {
        configurationChanged = true;
        clearConfiguration();
        log(SeverityLevels::Info) << "Collector configuration is not assigned.";
        return true;
    }
    if (pathChanged) {
        log(SeverityLevels::Info) << "Using configuration: " << newPath;
    }

    // Read even when the path is unchanged: the text may be new, or an earlier refusal has to be
    // lifted. For example, when a collector node held garbage and now names the same path again,
    // storeConfigurationText() clears the error although the text is equal.
    const ZnodeReadResult config = readZnode(session, newPath, 1, budget, dataCall_);
    if (config.resultCode == ZNONODE) {
        const std::string error = "The configuration znode " + newPath + " does not exist.";
        log(SeverityLevels::Error) << error;
        refuseConfiguration(error);
        // The path stays assigned, so the watch lets a znode created later be noticed.
        watchForCreation(newPath);
        return true;
    }
    if (config.resultCode != ZOK) {
        const bool transient = isTransientResult(config.resultCode);
        if (transient && !configurationText.empty()) {
            log(SeverityLevels::Warning)
                << "Transient ZooKeeper failure reading configuration znode " << newPath
                << ". Keeping the current configuration. Result=" << resultText(config.resultCode);
            return true;
        }
        const std::string error =
            "Unable to load required configuration znode " + newPath + ". Result=" + resultText(config.resultCode);
        log(transient ? SeverityLevels::Warning : SeverityLevels::Error) << error;
        if (transient) {
            return false;
        }
        refuseConfiguration(error);
        return true;
    }
    storeConfigurationText(config.data, "HandleCollectorNodeChange", newPath);
    return true;
}

// Rereads the assigned configuration without looking at the collector node. A failed read, even of
// a deleted znode, leaves document, text, error and change flag as they are, while
// applyCollectorNode() refuses when the znode is missing.
bool Client::HandleConfigNodeChange() {
    std::lock_guard lock(mutex);
    const ZnodeReadResult read =
        readZnode(session, currentConfigPath, 1, static_cast<int>(settings_.readBudget.count()), dataCall_);
    if (read.resultCode != ZOK) {
        if (isTransientResult(read.resultCode) && !configurationText.empty()) {
            log(SeverityLevels::Warning) << "Unable to refresh configuration znode " << currentConfigPath
                                         << " after transient ZooKeeper read failure. Keeping the current "
                                            "configuration. Result="
                                         << resultText(read.resultCode);
        } else {
            log(SeverityLevels::Error)
                << "Unable to refresh configuration znode " << currentConfigPath
                << ". Keeping the current configuration. Result=" << resultText(read.resultCode);
            if (read.resultCode == ZNONODE) {
                watchForCreation(currentConfigPath);
            }
        }
        return true;
    }
    storeConfigurationText(read.data, "HandleConfigNodeChange", currentConfigPath);
    return true;
}

// Asking does not reset the flag; getConfiguration() does, so the answer stays true until the
// document is fetched.
bool Client::hasConfigurationChanged() {
    std::lock_guard lock(mutex);
    processQueuedEvents();
    return configurationChanged;
}

nlohmann::json Client::getConfiguration() {
    std::string ignored;
    return getConfiguration(ignored);
}

nlohmann::json Client::getConfiguration(std::string& error) {
    std::lock_guard lock(mutex);
    processQueuedEvents();
    // Events are processed first, so a change they bring is part of the document returned;
    // clearing the flag before them could report that change a second time. A non-empty error
    // means that the document is the one held before the refusal.
    configurationChanged = false;
    error = configurationError;
    return configurationDocument;
}

bool Client::hasKafkaConnectionChanged() {
    std::lock_guard lock(mutex);
    processQueuedEvents();
    return kafkaConnectionChanged;
}

std::string Client::getKafkaConnectionString() {
    std::lock_guard lock(mutex);
    processQueuedEvents();
    // Cleared under the same lock as the copy is made, so a change cannot slip in between and go
    // unreported.
    kafkaConnectionChanged = false;
    return kafkaConnectionString;
}

std::string Client::getConfigurationName() {
    std::lock_guard lock(mutex);
    processQueuedEvents();
    // Takes what follows the last slash: "/agent/configs/web" gives "web", a path without a slash
    // is returned whole and an empty path gives an empty name.
    const std::size_t slash = currentConfigPath.rfind('/');
    return slash == std::string::npos ? currentConfigPath : currentConfigPath.substr(slash + 1);
}

}  // namespace Common::ZooKeeper
