/*
 * Checks a configuration document and prints what would become of it, ending in an exit code.
 * runCheckConfig reads the text under a size limit, sets up a driver and, when a configuration
 * directory is given, attaches a catalog of its plugin definitions. The parsed document then goes
 * to report, which lets the driver read it, prints the settings and asks the group factory for a
 * decision on the entries. Refusing the whole document changes the exit code; refusing a single
 * entry only shows on its line.
 */
#include "app/CheckConfig.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "driver/DriverTools.hpp"
#include "json/BoundedJson.hpp"
#include "logging/SeverityLevels.hpp"
#include "plugin/PluginManager.hpp"

namespace Common {

using nlohmann::json;

namespace {

// Reads at most `limit` + 1 bytes; nullopt when the stream fails before its end.
std::optional<std::string> readBounded(std::istream& stream, std::size_t limit) {
    // The extra byte lets the caller tell a full text from an oversized one: with a limit of 10, a
    // 10-byte stream yields 10 bytes and a longer one yields 11.
    std::string text(limit + 1, '\0');
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A stream shorter than the buffer sets both eofbit and failbit, which is the normal case
    // here. Only a failure without end of file, or badbit, counts as an error.
    if (stream.bad() || (stream.fail() && !stream.eof())) {
        return std::nullopt;
    }
    // Drops the zero padding beyond what was read, so an empty stream gives an empty text and not
    // nullopt.
    text.resize(static_cast<std::size_t>(stream.gcount()));
    return text;
}

// The plugin definitions of a configuration directory, scanned once on this
// thread: the catalog the agent's monitor would hold after its first pass.
class DefinitionCatalog : public PluginCatalog {
public:
    // The scan finishes inside the constructor, so the lookups below need no waiting. A manager
    // that is not enabled is not scanned.
    explicit DefinitionCatalog(const std::string& configDirectory) : manager_(configDirectory) {
        if (manager_.isEnabled()) {
            manager_.scanOnce();
        }
    }
    // No thread stands behind this: "running" means that the manager is enabled.
    bool isRunning() const override { return manager_.isEnabled(); }
    std::vector<std::string> pluginList() const override {
        std::vector<std::string> names;
        for (const auto& [name, instance] : manager_.pluginList()) {
            names.push_back(name);
        }
        return names;
    }
    std::shared_ptr<Metrics::MetricGroup> makeGroup(const GroupConfiguration&, std::int64_t) const override {
        // This catalog only answers questions about names and supplies no group to collect with.
        return nullptr;
    }
    bool knows(const std::string& name) const override { return manager_.find(name) != nullptr; }
    const Plugin::PluginManager& manager() const { return manager_; }

private:
    Plugin::PluginManager manager_;
};

const char* yesNo(bool value) {
    return value ? "true" : "false";
}

// A member of a refused entry as written, for its report line.
std::string writtenMember(const json& element, const char* name, const char* absent) {
    if (!element.is_object()) {
        return absent;
    }
    const auto member = element.find(name);
    if (member == element.end()) {
        return absent;
    }
    // Strings appear without their quotes and other values as JSON, so "CPU" prints as CPU and
    // 1000 as 1000. A member that is present but null prints as null, not as the absent text.
    return member->is_string() ? member->get<std::string>() : Json::dump(*member);
}

std::string streamingText(const Kafka::StreamingSettings& streaming) {
    std::string text = streaming.kindText;
    // The hours are shown only for the scheduled kind.
    if (streaming.kind == Kafka::StreamingKind::Scheduled) {
        text += ", sending from hour " + std::to_string(streaming.startHour) + " until hour " +
                std::to_string(streaming.endHour);
    }
    return text;
}

void printEntry(std::ostream& out, const std::string& name, const std::string& interval,
                const std::string& topic, const std::string& byResource, const std::string& verdict) {
    // These values can come straight from the document, so each passes through oneLine; a line
    // break in a group name would otherwise split the entry's report line.
    out << "Group " << oneLine(name) << ": interval " << oneLine(interval) << ", topic " << oneLine(topic)
        << ", by resource " << oneLine(byResource) << ": " << oneLine(verdict) << "\n";
}

// Errors weigh differently by fate: a disabled entry with errors is refused and shows the first
// one, while a built entry with errors is still accepted and shows the last one.
std::string verdictOf(const EntryDecision& decision, bool pluginsChecked) {
    switch (decision.fate) {
        case EntryFate::Disabled:
            if (!decision.errors.empty()) {
                return "refused: " + decision.errors.front();
            }
            return "accepted (" + decision.text + ")";
        case EntryFate::Built:
            if (!decision.errors.empty()) {
                return "accepted (" + decision.errors.back() + ")";
            }
            return "accepted";
        case EntryFate::Plugin:
            return "accepted (plugin)";
        case EntryFate::Unsupported:
            return "refused: " + decision.text;
        case EntryFate::Unknown:
            // Without a catalog an unknown name might still belong to a plugin, so the refusal is
            // qualified.
            if (!pluginsChecked) {
                return "refused: " + decision.text +
                       " (unless a plugin definition names it: not checked without -c)";
            }
            return "refused: " + decision.text;
    }
    // Reached only if the fate is none of the enumerators above, since each case returns.
    return "refused";
}

// Reports the document's settings and entries; the exit code.
int report(DriverTools& driver, const json& document, bool checkIntervals, bool pluginsChecked,
           std::ostream& out) {
    // The order of the output follows how far the reading got. An error stops the report after the
    // log level, a late error stops it after the settings, and the entries are printed only when
    // neither is set.
    const DocumentReading reading = driver.readDocument(document);
    if (reading.heartbeatOnly) {
        out << "Empty document: heartbeats only, on topic \"" << DriverTools::defaultHeartbeatTopic
            << "\" every " << DriverTools::defaultHeartbeatSeconds << " s; no metric groups\n";
        out << "Applied\n";
        return checkApplied;
    }
    if (reading.logLevel) {
        out << "Log level: " << *reading.logLevel;
        // Parsed only to see whether it throws. A bad level is noted on its line and does not
        // refuse the document.
        try {
            Logging::parseLevel(*reading.logLevel);
        } catch (const std::exception& error) {
            out << " (kept as it is: " << error.what() << ")";
        }
        out << "\n";
    }
    if (!reading.error.empty()) {
        out << "Refused: " << oneLine(reading.error) << "\n";
        return checkRefused;
    }
    // Integer division drops fractions of a second: 1500000000 ns prints as 1 s.
    out << "Heartbeat interval: " << reading.heartbeatIntervalNs / 1000000000 << " s"
        << (reading.defaultHeartbeatInterval ? " (default)" : "") << "\n";
    out << "Heartbeat topic: " << oneLine(reading.heartbeatTopic) << "\n";
    out << "Metric topic: " << oneLine(reading.metricTopic) << "\n";
    out << "Hi-Res interval: " << reading.hiResIntervalMs << " ms\n";
    if (reading.dataBuffer) {
        out << "Data buffer: enabled " << yesNo(reading.dataBuffer->enabled) << ", max size "
            << reading.dataBuffer->maxSizeMb << " MB\n";
    } else {
        out << "Data buffer: not in the document (the current settings stay)\n";
    }
    if (reading.streaming) {
        out << "Data streaming: " << streamingText(*reading.streaming) << "\n";
    } else {
        out << "Data streaming: not in the document (the current settings stay)\n";
    }
    if (!reading.lateError.empty()) {
        out << "Refused: " << oneLine(reading.lateError) << "\n";
        return checkRefused;
    }

    for (const auto& read : reading.entries) {
        // The members are taken from the raw element, because a refused entry is reported as it
        // was written. The loop goes on, so one bad entry does not hide the verdicts on the
        // others.
        if (!read.error.empty()) {
            printEntry(out, writtenMember(read.element, "GroupName", "(none)"),
                       writtenMember(read.element, "CollectionIntervalMS", "(none)"), reading.metricTopic,
                       writtenMember(read.element, "byResource", "false"), "refused: " + read.error);
            continue;
        }
        const GroupConfiguration& entry = read.entry;
        const std::string interval = std::to_string(entry.collectionIntervalMs) + " ms";
        // This entry stands for the plugins as a whole, so it skips the factory's decision. An
        // interval of 0 means that plugin collection is off.
        if (entry.groupName == "Plugin") {
            std::string verdict;
            if (entry.collectionIntervalMs == 0) {
                verdict = "accepted (plugin collection is off)";
            } else if (!pluginsChecked) {
                verdict =
                    "accepted (every plugin at this interval; plugin definitions not checked without -c)";
            } else {
                verdict = "accepted (every plugin at this interval)";
            }
            printEntry(out, entry.groupName, interval, entry.topic, yesNo(entry.byResource), verdict);
            continue;
        }
        const EntryDecision decision = driver.groupFactory().decide(entry, checkIntervals);
        printEntry(out, entry.groupName, interval, entry.topic, yesNo(entry.byResource),
                   verdictOf(decision, pluginsChecked));
    }
    // The general plugin entry is expanded here, after the listed entries. Each resulting entry
    // gets its own decision, and the suffix tells it from one written in the document.
    if (reading.pluginIntervalMs != 0) {
        for (const auto& entry : driver.pluginGroupEntries(reading.metricTopic, reading.pluginIntervalMs)) {
            const EntryDecision decision = driver.groupFactory().decide(entry, checkIntervals);
            printEntry(out, entry.groupName + " (from Plugin)",
                       std::to_string(entry.collectionIntervalMs) + " ms", entry.topic,
                       yesNo(entry.byResource), verdictOf(decision, pluginsChecked));
        }
    }
    // Reached even when single entries were refused, so the exit code speaks for the document and
    // not for each entry.
    out << "Applied\n";
    return checkApplied;
}

}  // namespace

// Makes control characters visible so that the text stays on one line: byte 0x1b becomes \x1b, its
// high half giving 1 and its low half b. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text
// readable.
std::string oneLine(const std::string& text) {
    static const char* const hex = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed; without the cast a byte such as 0xc3 could be negative, pass
        // the test below 0x20 and index the digit table out of range.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0xf];
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string shownDocumentPath(const std::string& path) {
    return path == "-" ? "standard input" : path;
}

// Either returns the text or writes one message to err and returns nullopt. An empty document is a
// successful read here and is left to the JSON parser.
std::optional<std::string> readConfigurationText(const std::string& path, std::istream& input, std::ostream& err) {
    std::optional<std::string> text;
    if (path == "-") {
        // If the path cannot be examined, is_directory returns false with the code set, and the
        // open below then decides. A folder or a file that does not open leaves the text unset.
        text = readBounded(input, maxConfigurationDocumentBytes);
    } else if (std::error_code code; !std::filesystem::is_directory(path, code)) {
        // A folder opens, and reads as an empty file.
        std::ifstream file(path, std::ios::binary);
        if (file) {
            text = readBounded(file, maxConfigurationDocumentBytes);
        }
    }
    const std::string shownPath = shownDocumentPath(path);
    if (!text) {
        err << "Unable to read the configuration document " << shownPath << ".\n";
        return std::nullopt;
    }
    // True only when readBounded got its extra byte; a document of exactly the limit is accepted.
    if (text->size() > maxConfigurationDocumentBytes) {
        err << "The configuration document " << shownPath << " is larger than "
            << maxConfigurationDocumentBytes << " bytes, the most a ZooKeeper node holds.\n";
        return std::nullopt;
    }
    return text;
}

// An unreadable document returns before anything is written to out. Later refusals go to out, not
// to err.
int runCheckConfig(const std::string& path, const std::string& configDirectory, std::istream& input,
                   std::ostream& out, std::ostream& err) {
    const std::optional<std::string> text = readConfigurationText(path, input, err);
    if (!text) {
        return checkUnreadable;
    }
    const std::string shownPath = shownDocumentPath(path);

    out << "Configuration document: " << shownPath << "\n";
    const bool checkIntervals = GroupFactory::intervalValidationEnabled();
    out << "Interval validation: "
        << (checkIntervals ? "on" : "off (NO_INTERVAL_VALIDATION is set: any interval is accepted)") << "\n";

    DriverTools driver(nullptr);
    std::unique_ptr<DefinitionCatalog> catalog;
    if (!configDirectory.empty()) {
        catalog = std::make_unique<DefinitionCatalog>(configDirectory);
        // The driver receives a plain pointer, so the catalog has to stay alive in this scope
        // until report has returned.
        driver.setPluginCatalog(catalog.get());
        if (catalog->isRunning()) {
            out << "Plugin definitions: " << catalog->pluginList().size() << " in "
                << catalog->manager().monitorLocation() << "\n";
        } else {
            out << "Plugin definitions: none (the definition schema or the definitions folder under "
                << configDirectory << " is unusable, so the agent would run no plugin)\n";
        }
    } else {
        out << "Plugin definitions: not checked (no -c): plugin entries are not checked against "
               "definitions\n";
    }

    json document;
    try {
        document = Json::parse(*text);
    } catch (const json::parse_error& error) {
        out << "Refused: The configuration document " << shownPath
            << " does not hold a valid JSON document: " << error.what() << "\n";
        return checkRefused;
    }

    // The driver reports whatever escapes its rules as the document's failure.
    try {
        // The catalog's existence, not its state, decides whether plugins count as checked. With a
        // directory whose definitions are unusable, an unknown name is therefore refused without
        // the "not checked" remark.
        return report(driver, document, checkIntervals, catalog != nullptr, out);
    } catch (const std::exception& error) {
        out << "Refused: " << oneLine(error.what()) << "\n";
        return checkRefused;
    }
}

}  // namespace Common
