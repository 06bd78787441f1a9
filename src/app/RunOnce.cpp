/*
 * Collects the groups of one configuration document a single time and prints the messages as
 * lines. The text and the agent's GUID are obtained first, then the document is parsed and read by
 * the driver, which builds the groups with the help of a plugin catalog scanned on the spot.
 * Entries without a group are reported, and the rest go through a baseline pass, a short wait and
 * a second pass before they are published. Messages and reports use separate streams, so the
 * messages can be piped on. A failing group lowers the exit code but does not stop the others.
 */
#include "app/RunOnce.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/CheckConfig.hpp"
#include "config/GuidProperties.hpp"
#include "driver/DriverTools.hpp"
#include "driver/PluginCatalogAdapter.hpp"
#include "groups/plugin/PluginGroup.hpp"
#include "json/BoundedJson.hpp"
#include "kafka/KafkaClient.hpp"
#include "plugin/PluginManager.hpp"

namespace Common {

using nlohmann::json;

namespace {

// The plugins of a configuration directory, scanned once on this thread: the
// catalog the agent's monitor would hold after its first pass, making the
// agent's plugin groups.
class ScannedPlugins : public PluginCatalogAdapter {
public:
    // The manager is a member and so is constructed after the base class; it can be handed over
    // only here, and by then the scan is done. A disabled manager is not scanned, and isRunning()
    // then answers false.
    explicit ScannedPlugins(const std::string& configDirectory)
        : PluginCatalogAdapter(configDirectory), manager_(configDirectory) {
        if (manager_.isEnabled()) {
            manager_.scanOnce();
        }
        setManager(&manager_);
    }
    bool isRunning() const override { return manager_.isEnabled(); }

private:
    Plugin::PluginManager manager_;
};

// Writes each message as its own line instead of queueing it for Kafka.
class LinePublisher : public Metrics::MetricPublisher {
public:
    LinePublisher(std::string guid, std::ostream& out) : guid_(std::move(guid)), out_(out) {}
    void publish(const std::string&, ISerializeable& object, std::int64_t timestamp) override {
        // Serialized whole before any line goes out, as the agent queues a group whole or not at all.
        const std::vector<std::string> payloads = Kafka::messagePayloads(object, guid_, timestamp);
        for (const auto& payload : payloads) {
            out_ << payload << '\n';
        }
        out_.flush();
        // Set only after the lines are written; when serialization throws it still holds the
        // previous group's count, so it is read only after a successful publish.
        lastCount_ = payloads.size();
    }
    std::size_t lastCount() const { return lastCount_; }

private:
    std::string guid_;
    std::ostream& out_;
    std::size_t lastCount_ = 0;
};

// The agent's GUID without creating guid.properties: a new one, kept nowhere,
// when the file holds none yet.
std::string agentGuid(const std::string& configDirectory, std::ostream& err) {
    GuidProperties properties(configDirectory.empty() ? std::string(".") : configDirectory);
    if (parseGuidType() == GuidType::File) {
        // With the error code overload a failed existence check counts as a missing file instead
        // of throwing, so the run gets a random GUID. Other GUID types skip this block and reach
        // loadGuid() even without a directory.
        std::error_code code;
        if (configDirectory.empty() || !std::filesystem::exists(properties.path(), code)) {
            err << "GUID: a new one for this run ("
                << (configDirectory.empty() ? std::string("no -c") : properties.path() + " does not exist")
                << "; nothing is written)\n";
            return randomGuid();
        }
    }
    properties.loadGuid();
    return properties.guid();
}

// One collection as the scheduler runs it, stamped from `dispatchTime`.
void publishCollection(Metrics::MetricGroup& group, LinePublisher& publisher, std::int64_t dispatchTime) {
    const std::int64_t interval = group.interval();
    if (interval <= 0) {
        throw std::invalid_argument("Metric group collection interval must be greater than zero.");
    }
    group.prepare();
    // The stamp lies one interval before the grid point: with an interval of 60000000 and a grid
    // point of 1200000000 it is 1140000000.
    publisher.publish(group.topic(), group, Metrics::gridPoint(dispatchTime, interval) - interval);
}

// Why a plugin group's run failed; empty when it did not.
std::string pluginFailure(Metrics::MetricGroup& group) {
    auto* plugin = dynamic_cast<Groups::PluginGroup*>(&group);
    if (plugin == nullptr || !plugin->instance()) {
        return {};
    }
    const auto [state, reason] = plugin->instance()->status();
    if (state != Plugin::State::ERROR) {
        return {};
    }
    // Empty means success to the caller, so an error state without a reason needs a text of its
    // own.
    return reason.empty() ? std::string("the plugin run failed") : reason;
}

// Carries one group through the passes. An empty failure means the group is still in play; once it
// is set, later passes leave the group alone and the final loop reports it.
struct Collection {
    std::shared_ptr<Metrics::MetricGroup> group;
    std::int64_t dispatchTime = 0;
    std::string failure;
};

// Collects every group as its second collection in the agent: the first one
// gives the counters their baseline, and publishes nothing or only the
// figures that need none. Plugins, which have no baseline, run once.
bool collectAll(const std::vector<std::shared_ptr<Metrics::MetricGroup>>& groups, LinePublisher& publisher,
                std::ostream& err) {
    std::vector<Collection> collections;
    for (const auto& group : groups) {
        if (auto* plugin = dynamic_cast<Groups::PluginGroup*>(group.get())) {
            // Set before the first collect(), so that no run of the plugin stores its identifiers
            // in a file.
            plugin->processor().identifiers().setWritesFile(false);
        }
        collections.push_back({group, 0, {}});
    }
    const auto collect = [](Collection& collection) {
        // Taken before the collection, and taken anew in the second pass, so the published stamp
        // belongs to the second run and not to the baseline.
        collection.dispatchTime = Metrics::utcNowMicroseconds();
        try {
            collection.group->collect();
            collection.failure = pluginFailure(*collection.group);
        } catch (const std::exception& error) {
            collection.failure = error.what();
        }
    };
    const auto isPlugin = [](const Collection& collection) {
        return dynamic_cast<Groups::PluginGroup*>(collection.group.get()) != nullptr;
    };
    bool baseline = false;
    for (auto& collection : collections) {
        if (!isPlugin(collection)) {
            collect(collection);
            baseline = true;
        }
    }
    // The pause gives counters an interval to be measured over; a document with plugin groups only
    // needs no pause.
    if (baseline) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (auto& collection : collections) {
        // A group whose baseline failed is not tried again, and its first failure is the one
        // reported.
        if (collection.failure.empty()) {
            collect(collection);
        }
    }
    bool allPublished = true;
    for (auto& collection : collections) {
        Metrics::MetricGroup& group = *collection.group;
        const std::string name = oneLine(group.name());
        if (collection.failure.empty() && !group.hasData()) {
            collection.failure = "the group has no data to publish";
        }
        if (collection.failure.empty()) {
            try {
                publishCollection(group, publisher, collection.dispatchTime);
                err << "topic " << oneLine(group.topic()) << ": " << publisher.lastCount()
                    << " message(s) of group " << name << "\n";
                continue;
            } catch (const std::exception& error) {
                collection.failure = error.what();
            }
        }
        err << "Group " << name << " failed: " << oneLine(collection.failure) << "\n";
        allPublished = false;
    }
    return allPublished;
}

// Enabled entries the factory built no group for; reported on `err`.
bool reportUnbuilt(DriverTools& driver, const DocumentReading& reading,
                   const std::vector<std::shared_ptr<Metrics::MetricGroup>>& groups, std::ostream& err) {
    bool allBuilt = true;
    for (const auto& read : reading.entries) {
        if (!read.error.empty()) {
            err << "Entry not collected: " << oneLine(read.error) << "\n";
            allBuilt = false;
        }
    }
    const bool checkIntervals = GroupFactory::intervalValidationEnabled();
    for (const auto& entry : driver.scheduledEntries(reading)) {
        // The built groups carry no reasons, so the factory is asked for its decision on each
        // scheduled entry.
        const EntryDecision decision = driver.groupFactory().decide(entry, checkIntervals);
        for (const auto& error : decision.errors) {
            err << "Group " << oneLine(entry.groupName) << ": " << oneLine(error) << "\n";
        }
        // Disabled without errors is passed over silently; Disabled with errors counts as a
        // failure, like an unsupported or unknown group.
        if (decision.fate == EntryFate::Unsupported || decision.fate == EntryFate::Unknown ||
            (decision.fate == EntryFate::Disabled && !decision.errors.empty())) {
            err << "Group " << oneLine(entry.groupName) << " not collected: " << oneLine(decision.text)
                << "\n";
            allBuilt = false;
        } else if (decision.fate != EntryFate::Disabled &&
                   std::none_of(groups.begin(), groups.end(),
                                [&](const auto& group) { return group->name() == entry.groupName; })) {
            // The decision let the entry through, yet no built group bears its name, so there is
            // no recorded reason to print.
            err << "Group " << oneLine(entry.groupName) << " not collected: it could not be created\n";
            allBuilt = false;
        }
    }
    return allBuilt;
}

}  // namespace

int runOnce(const std::string& path, const std::string& configDirectory, std::istream& input,
            std::ostream& out, std::ostream& err) {
    // A document or GUID that cannot be obtained gives 2; a document refused from the parse on
    // gives 1.
    const std::optional<std::string> text = readConfigurationText(path, input, err);
    if (!text) {
        return onceUnreadable;
    }
    std::string guid;
    try {
        guid = agentGuid(configDirectory, err);
    } catch (const std::exception& error) {
        err << "Unable to establish the agent's GUID: " << oneLine(error.what()) << "\n";
        return onceUnreadable;
    }

    DriverTools driver(nullptr);
    std::unique_ptr<ScannedPlugins> plugins;
    if (!configDirectory.empty()) {
        // The constructor finishes its scan before the driver sees the catalog. The driver gets a
        // bare pointer, so `plugins` must live as long as groups are built and collected.
        plugins = std::make_unique<ScannedPlugins>(configDirectory);
        driver.setPluginCatalog(plugins.get());
    }

    json document;
    try {
        document = Json::parse(*text);
    } catch (const json::parse_error& error) {
        err << "Refused: The configuration document " << shownDocumentPath(path)
            << " does not hold a valid JSON document: " << error.what() << "\n";
        return onceFailed;
    }

    // The driver reports whatever escapes its rules as the document's failure.
    try {
        const DocumentReading reading = driver.readDocument(document);
        if (reading.heartbeatOnly) {
            err << "Empty document: heartbeats only, no metric groups\n";
            return onceCollected;
        }
        // Either error refuses the whole document before any group is built; when both are set,
        // only the first is shown.
        const std::string refusal = !reading.error.empty() ? reading.error : reading.lateError;
        if (!refusal.empty()) {
            err << "Refused: " << oneLine(refusal) << "\n";
            return onceFailed;
        }
        const auto groups = driver.buildGroups(reading);
        bool success = reportUnbuilt(driver, reading, groups, err);
        LinePublisher publisher(guid, out);
        // collectAll stands left of && so that it runs even when some entries were not built; the
        // other order would skip the collection in that case.
        success = collectAll(groups, publisher, err) && success;
        return success ? onceCollected : onceFailed;
    } catch (const std::exception& error) {
        err << "Refused: " << oneLine(error.what()) << "\n";
        return onceFailed;
    }
}

}  // namespace Common
