/*
 * Converts an older JSON configuration into the property files for GUID, ZooKeeper and Kafka, then
 * renames the old file. The migration function drives one object through a fixed order: reading
 * fills the document, later steps amend it or collect settings from it, and the results are then
 * picked out as texts. An existing guid.properties stops the conversion at the start, so that file
 * is both a result and the marker of a finished run. Apart from a newly made GUID, amendments are
 * not written back to the old file.
 */
#include "config/LegacyConfiguration.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>

#include "config/Environment.hpp"
#include "config/GuidProperties.hpp"
#include "config/KafkaProperties.hpp"
#include "config/PropertyFile.hpp"
#include "config/ZooKeeperProperties.hpp"
#include "json/BoundedJson.hpp"
#include "logging/LogStream.hpp"
#include "platform/System.hpp"

namespace Common {

using Logging::SeverityLevels;
using nlohmann::json;

namespace {

// A value guid.properties can carry: text, not blank, on one line.
bool usableGuid(const json& value) {
    if (!value.is_string()) {
        return false;
    }
    const std::string& text = value.get_ref<const std::string&>();
    // A line break would cut the GUID line of the property file short, and a blank text would be
    // trimmed to nothing when loaded.
    return text.find_first_not_of(" \t\v\f") != std::string::npos && text.find_first_of("\r\n") == std::string::npos;
}

// The older single-file configuration.
class LegacyConfiguration {
public:
    explicit LegacyConfiguration(std::string path) : path_(std::move(path)) {}

    void read() {
        auto text = readSettingsFile(path_);
        if (!text) {
            throw std::runtime_error("Unable to open file: " + path_);
        }
        document_ = Json::parse(*text);
    }

    void ensureGuid() {
        auto found = document_.find("GUID");
        if (found != document_.end()) {
            // An identity that guid.properties cannot carry would be refused at every start; a
            // new one is made instead, as on a fresh installation. Any other text is kept: the
            // collector is registered under it.
            if (usableGuid(*found)) {
                return;
            }
            Logging::log(SeverityLevels::Warning)
                << "The GUID " << Json::dump(*found) << " in " << path_
                << " is not valid; a new GUID is created for this collector.";
        }
        document_["GUID"] = randomGuid();
        int error = 0;
        // Saved to the old file at once, so if a later step fails, the next attempt finds this
        // GUID there and does not create another.
        if (!writeSettingsText(path_, Json::dump(document_, 3), error)) {
            throw std::runtime_error("Unable to write guid to config file. Error: " +
                                     Platform::systemErrorText(error));
        }
    }

    void normalizeZNodePath() {
        // A missing path and the older default both become the current default, while a custom
        // path stays. The key therefore exists by the time it is looked up.
        if (!document_.contains("ZNodePath") || document_["ZNodePath"] == legacyZNodePath) {
            document_["ZNodePath"] = defaultZNodePath;
        }
    }

    void collectKafkaOptions() {
        if (document_.contains("Kafka") && document_["Kafka"].contains("Options")) {
            for (const auto& option : document_["Kafka"]["Options"]) {
                // Entries lacking either key are skipped. A key or value that is not a string
                // makes get throw, which ends the migration before any property file is written.
                if (option.contains("key") && option.contains("value")) {
                    kafkaSettings_.emplace_back(option["key"].get<std::string>(),
                                                option["value"].get<std::string>());
                }
            }
        }
        appendMissingKafkaDefaults(kafkaSettings_);
    }

    void applyEnvironment() {
        if (auto value = environmentVariable("ZEM_ZOOKEEPER_CONNECT")) {
            document_["ZooKeeperConnectionString"] = *value;
        }
        if (auto value = environmentVariable("ZEM_ZNODE_PATH")) {
            document_["ZNodePath"] = *value;
        }
    }

    std::string member(const std::string& name) const {
        // Checked first so that the message names the missing key. A value that exists but is not
        // a string still fails, with the JSON library's own exception.
        if (!document_.contains(name)) {
            throw std::runtime_error("The key " + name + " does not exist in the configuration file.");
        }
        return document_.at(name).get<std::string>();
    }

    const PropertyList& kafkaSettings() const { return kafkaSettings_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    json document_;
    PropertyList kafkaSettings_;
};

}  // namespace

void migrateLegacyConfiguration(const std::string& configDirectory, const std::string& logDirectory) {
    namespace fs = std::filesystem;
    Logging::log(SeverityLevels::Debug) << "Conversion with config directory: " << configDirectory
                                        << " and log directory: " << logDirectory;
    const std::string guidPath = configDirectory + "/guid.properties";
    if (fs::exists(guidPath)) {
        return;
    }
    std::string oldPath = configDirectory + "/collector.conf";
    if (!fs::exists(oldPath)) {
        // rpm leaves a modified configuration file under this suffix when its package is removed
        // or replaced, so the settings can still be picked up after that.
        oldPath = configDirectory + "/collector.conf.rpmsave";
        if (!fs::exists(oldPath)) {
            return;
        }
    }
    Logging::log(SeverityLevels::Info) << "Migrating information from " << oldPath << " to new property files";

    LegacyConfiguration legacy(oldPath);
    legacy.read();
    // The GUID step runs before the others because it may write the whole document back, and the
    // changed path and environment values are not meant to be in it yet. The environment comes
    // last so that it overrides both the file and the default path.
    legacy.ensureGuid();
    legacy.normalizeZNodePath();
    legacy.collectKafkaOptions();
    legacy.applyEnvironment();

    // Everything that can fail on the content is checked before the first file is written.
    const PropertyList guidLines = {{"GUID", legacy.member("GUID")}};
    PropertyList zooKeeperLines = {{"ZooKeeperConnectionString", legacy.member("ZooKeeperConnectionString")}};
    const std::string znodePath = legacy.member("ZNodePath");
    // Just a custom path is written; the older and the current default are both left out, even
    // when one came from the environment.
    if (znodePath != legacyZNodePath && znodePath != defaultZNodePath) {
        zooKeeperLines.emplace_back("ZNodePath", znodePath);
    }
    PropertyList kafkaLines;
    const PropertyList& defaults = defaultKafkaSettings();
    for (const auto& pair : legacy.kafkaSettings()) {
        // Compares key and value together: compression.codec with snappy is dropped, since loading
        // kafka.properties adds it again, while compression.codec with gzip is written.
        if (std::find(defaults.begin(), defaults.end(), pair) == defaults.end()) {
            kafkaLines.push_back(pair);
        }
    }

    writeSettings(configDirectory + "/zookeeper.properties", zooKeeperLines);
    writeSettings(configDirectory + "/kafka.properties", kafkaLines);
    // guid.properties marks the migration as done, so it comes last.
    writeSettings(guidPath, guidLines);

    const std::string newPath = configDirectory + "/collector-2.3.conf";
    Logging::log(SeverityLevels::Info) << "Renaming " << oldPath << " to " << newPath;
    // If the rename throws, the property files are already complete, and the next start returns
    // early because guid.properties exists.
    fs::rename(oldPath, newPath);
}

}  // namespace Common
