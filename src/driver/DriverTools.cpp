/*
 * Turns the configuration document held in ZooKeeper into the collector's working state: the Kafka
 * connection, topics, intervals and the list of metric groups to schedule. Control runs from
 * reconfigure() through getConfiguration(), which obtains the broker string and the document, to
 * applyConfiguration(), which has readDocument() interpret it without changing the driver and then
 * adopts the reading step by step. buildGroups() on a reading uses the same interpretation to make
 * groups without applying it. The methods share the adopted broker string and the topic names; a
 * set heartbeat topic beside an empty metric topic means heartbeats only. setZooKeeper() must come
 * before getConfiguration().
 */
#include "driver/DriverTools.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <cmath>
#include <thread>
#include <stdexcept>

#include "json/BoundedJson.hpp"
#include "kafka/KafkaClient.hpp"
#include "zookeeper/ZooKeeperClient.hpp"
#include "logging/LogStream.hpp"

namespace Common {

using Logging::SeverityLevels;
using nlohmann::json;

namespace {

// Being 64-bit, it keeps interval products out of 32-bit arithmetic: the default 300 s is already
// 300000000000 ns.
constexpr std::int64_t nanosecondsPerSecond = 1000000000;

// Null, {} and [] count as empty and lead to heartbeat-only collection. Any other value, even an
// empty string or 0, is read as a real document and has to name its topics.
bool isEmptyDocument(const json& document) {
    return document.is_null() || ((document.is_object() || document.is_array()) && document.empty());
}

// Flags are JSON strings compared without regard to case: "TRUE" is true, any other text is false.
// A JSON boolean makes get() throw, which rejects the whole group entry.
bool flagValue(const json& value) { return boost::iequals(value.get<std::string>(), "true"); }

// Zero is accepted because it means Hi-Res is off; parseGroupConfiguration() then clears the HiRes
// flag of each entry it reads.
bool validHiResInterval(std::uint32_t intervalMs) {
    switch (intervalMs) {
        case 0:
        case 1000:
        case 2000:
        case 5000:
        case 15000:
        case 30000:
            return true;
        default:
            return false;
    }
}

}  // namespace

DriverTools::DriverTools(std::shared_ptr<Kafka::KafkaClient> kafka) : kafka_(std::move(kafka)) {}

// Defined here because the header only forward-declares ZooKeeper::Client, and destroying the
// unique_ptr needs the complete type.
DriverTools::~DriverTools() = default;

// Destroys the client held before, so a raw pointer obtained earlier from zooKeeper() must no
// longer be used.
void DriverTools::setZooKeeper(std::unique_ptr<ZooKeeper::Client> client) { zooKeeper_ = std::move(client); }

// False means either shutdown or an expired limit; the caller has to tell them apart. Shutdown is
// tested first and wins even when the predicate already holds. The predicate is tested before the
// deadline, so it gets one chance even with a limit of zero.
bool DriverTools::waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (shutdownFlag_.load()) {
            return false;
        }
        if (predicate()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Sets the reaction time to a shutdown request or a changed predicate; the limit can be
        // overrun by about one such step.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Each pass of the loop starts by checking the session: a connected one leads to the broker string
// and then the document, a missing one to a connection attempt and a pause. A shutdown returns
// null with no error text, so callers must check the flag before treating null as an empty
// document.
json DriverTools::getConfiguration() {
    configurationError_.clear();
    while (!shutdownFlag_.load()) {
        if (zooKeeper_->isConnected()) {
            std::string brokers = zooKeeper_->getKafkaConnectionString();
            Logging::log(SeverityLevels::Debug) << "Validating kafka configuration";
            bool lost = false;
            // Once a string was adopted it stays in use until ZooKeeper offers another.
            while (brokers.empty() && kafkaConnectionString_.empty()) {
                // Once supervising, the caller gets the error immediately instead of being held in
                // the wait below.
                if (supervising_) {
                    configurationError_ = "no Kafka connection string is available";
                    return json();
                }
                Logging::log(SeverityLevels::Debug) << "Sleeping until valid kafka connection string is pushed down.";
                // The lost session is part of the condition because a disconnected client has to
                // be reconnected by the outer loop before waiting makes sense again. With a limit
                // of a year, false here in practice means shutdown.
                if (!waitUntil([this] { return !zooKeeper_->isConnected() || zooKeeper_->hasKafkaConnectionChanged(); },
                               std::chrono::hours(24 * 365))) {
                    return json();
                }
                if (!zooKeeper_->isConnected()) {
                    lost = true;
                    break;
                }
                // A change notice does not guarantee a usable string, so the inner loop tests the
                // new value again and goes back to waiting if it is empty.
                brokers = zooKeeper_->getKafkaConnectionString();
            }
            if (lost) {
                continue;
            }
            if (brokers.empty()) {
                brokers = kafkaConnectionString_;
            }
            Logging::log(SeverityLevels::Debug) << "Valid kafka configuration found in zookeeper.";
            // Adopted before the document is read, so that reconfigure() can still connect to
            // Kafka for heartbeats when the document turns out to be unusable.
            kafkaConnectionString_ = brokers;
            std::string error;
            json document = zooKeeper_->getConfiguration(error);
            // The document is returned even when ZooKeeper reports an error; reconfigure() looks
            // at this text first and then ignores the document.
            configurationError_ = error;
            return document;
        }
        if (supervising_) {
            // The loop reconnects on its own task; a second connect here would fight it.
            configurationError_ = "the ZooKeeper session is not connected";
            return json();
        }
        // A failed connection attempt is logged and not passed on, so the loop goes on trying
        // until it succeeds or the collector stops.
        try {
            Logging::log(SeverityLevels::Debug) << "Initialize zookeeper.";
            zooKeeper_->connect();
            Logging::log(SeverityLevels::Debug) << "Zookeeper initialization successful";
        } catch (const std::exception& error) {
            Logging::log(SeverityLevels::Error) << "Error processing ZooKeeperClient configuration. Error: "
                                                << error.what();
        }
        if (shutdownFlag_.load()) {
            break;
        }
        if (!zooKeeper_->isConnected()) {
            // The predicate never holds, which makes this a plain pause that a shutdown can cut
            // short.
            waitUntil([] { return false; }, zooKeeperRetryWait_);
        }
    }
    return json();
}

ConfigurationResult DriverTools::reconfigure() {
    try {
        json document = getConfiguration();
        // Has to come before the error check and the apply step: a null document returned because
        // of shutdown would otherwise pass for an empty one and switch the driver to the default
        // topics.
        if (shutdownFlag_.load()) {
            return failure("the collector is stopping", false);
        }
        if (!configurationError_.empty()) {
            // An empty heartbeat topic shows that no configuration has taken effect yet. After
            // useDefaultTopics() succeeds the topic is set, so later failures skip this block and
            // leave the working topics alone. The result is still a failure, even when the
            // heartbeats could be set up.
            if (heartbeatTopic_.empty() && !kafkaConnectionString_.empty()) {
                // Nothing was ever applied: heartbeats on the default topic carry the error.
                try {
                    connectKafka();
                    useDefaultTopics();
                } catch (const std::exception& error) {
                    Logging::log(SeverityLevels::Error)
                        << "Unable to configure heartbeat-only collection: " << error.what();
                }
            }
            return failure(configurationError_, false);
        }
        return applyConfiguration(document);
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

// Reconnects with the adopted broker string and creates the topics in use again, without reading
// the document. Exceptions become a false return with the reason kept in kafkaRecoveryError_,
// which is cleared only once the connection and the topics are back.
bool DriverTools::recoverKafka() {
    if (kafkaConnectionString_.empty()) {
        kafkaRecoveryError_ = "no Kafka connection string is available";
        Logging::log(SeverityLevels::Debug) << "Kafka recovery skipped because " << kafkaRecoveryError_ << ".";
        return false;
    }
    try {
        Logging::log(SeverityLevels::Info) << "Attempting to recover the Kafka connection.";
        connectKafka();
        // Both names set: both topics are created again. Heartbeat name alone, the state
        // useDefaultTopics() leaves: just that topic, keeping its name and interval. No heartbeat
        // name: fall back to the defaults, which also clears the metric topic.
        if (!metricTopic_.empty()) {
            if (!heartbeatTopic_.empty()) {
                createTopics(heartbeatTopic_, metricTopic_);
            } else {
                useDefaultTopics();
            }
        } else if (!heartbeatTopic_.empty()) {
            kafka_->createTopic(heartbeatTopic_);
        } else {
            useDefaultTopics();
        }
        Logging::log(SeverityLevels::Info) << "Kafka recovery completed.";
        kafkaRecoveryError_.clear();
        return true;
    } catch (const std::exception& error) {
        kafkaRecoveryError_ = error.what();
        Logging::log(SeverityLevels::Error) << "Kafka recovery failed: " << error.what();
        return false;
    }
}

// Uses the broker string adopted earlier, so that must be set first. Exceptions from the client
// pass through to the callers, which turn them into a failure result or a recovery error.
void DriverTools::connectKafka() {
    Logging::log(SeverityLevels::Debug) << "Connecting to the kafka stream.";
    kafka_->connect(kafkaConnectionString_);
    Logging::log(SeverityLevels::Debug) << "Kafka setup complete.";
}

void DriverTools::useDefaultTopics() {
    // Created before the members change, so an exception here leaves the previous topics and
    // interval in force.
    kafka_->createTopic(defaultHeartbeatTopic);
    heartbeatTopic_ = defaultHeartbeatTopic;
    // The empty name marks heartbeat-only operation, which recoverKafka() relies on to choose the
    // topics it creates again.
    metricTopic_.clear();
    heartbeatIntervalNs_ = static_cast<std::int64_t>(defaultHeartbeatSeconds) * nanosecondsPerSecond;
}

void DriverTools::setLogLevel(const std::string& text) {
    try {
        // Parsed before either logger is touched, so a text that fails to parse changes neither
        // and the two stay at the same level.
        const SeverityLevels level = Logging::parseLevel(text);
        Logging::getLog().setLevel(level);
        Logging::getLogWide().setLevel(level);
    } catch (const std::exception& error) {
        Logging::log(SeverityLevels::Error) << "Unable to set log level. Error: " << error.what();
    }
}

// Leaves the members alone: applyConfiguration() adopts the names only after both calls have
// succeeded.
void DriverTools::createTopics(const std::string& heartbeatTopic, const std::string& metricTopic) {
    kafka_->createTopic(metricTopic);
    kafka_->createTopic(heartbeatTopic);
}

// Also stores the result, so lastResult() agrees with what the caller gets back. With logged set
// to false the text is only returned, not written to the log here.
ConfigurationResult DriverTools::failure(const std::string& text, bool logged) {
    if (logged) {
        Logging::log(SeverityLevels::Error) << text;
    }
    lastResult_ = ConfigurationResult{false, {}, text};
    return lastResult_;
}

// Works in the order read, connect, create topics, adopt, so a document refused while being read,
// or a Kafka failure, leaves the previous topics and intervals in place. Unreadable group entries
// do not fail the document; they are logged and left out of the schedule.
ConfigurationResult DriverTools::applyConfiguration(const json& document) {
    lastResult_ = ConfigurationResult{};
    if (kafkaConnectionString_.empty()) {
        return failure("no Kafka connection string is available", false);
    }
    // Needs no parsing: the driver goes to the default topic and interval, and the result succeeds
    // with an empty list of entries. The Hi-Res, buffer and streaming settings keep their current
    // values.
    if (isEmptyDocument(document)) {
        try {
            connectKafka();
            useDefaultTopics();
        } catch (const std::exception& error) {
            return failure(std::string("Unable to configure heartbeat-only collection: ") + error.what());
        }
        lastResult_ = ConfigurationResult{true, {}, ""};
        return lastResult_;
    }
    Logging::log(SeverityLevels::Debug) << "Parsing new configuration: " << Json::dump(document);

    DocumentReading reading = readDocument(document);
    // Done before the error check, so a document refused for another reason can still change the
    // level. A level given on the command line takes precedence over the document.
    if (reading.logLevel && !Logging::getLog().levelFromCommandLine()) {
        setLogLevel(*reading.logLevel);
    }
    if (!reading.error.empty()) {
        return failure(reading.error);
    }

    try {
        connectKafka();
    } catch (const std::exception& error) {
        return failure(std::string("Unable to connect to the kafka stream: ") + error.what());
    }
    try {
        createTopics(reading.heartbeatTopic, reading.metricTopic);
    } catch (const std::exception& error) {
        return failure(std::string("Unable to register topics in kafka: ") + error.what());
    }

    // From here on the new values are in force, because the broker connection and both topics have
    // been confirmed by calls that did not throw.
    heartbeatTopic_ = reading.heartbeatTopic;
    metricTopic_ = reading.metricTopic;
    heartbeatIntervalNs_ = reading.heartbeatIntervalNs;
    hiResIntervalMs_ = reading.hiResIntervalMs;
    // Kept here as well as handed to the client. An absent block leaves both as they were.
    if (reading.dataBuffer) {
        dataBufferSettings_ = *reading.dataBuffer;
        kafka_->setDataBuffer(*reading.dataBuffer);
    }
    if (reading.streaming) {
        // The stored copy is also what readDocument() passes to the parser when the next document
        // has a streaming block.
        streamingSettings_ = *reading.streaming;
        kafka_->setDataStreaming(*reading.streaming);
    }

    // Reached when MetricGroups is missing: the result is a failure, yet the topics, intervals and
    // settings adopted above stay.
    if (!reading.lateError.empty()) {
        return failure(reading.lateError);
    }
    for (const auto& read : reading.entries) {
        if (!read.error.empty()) {
            Logging::log(SeverityLevels::Error) << read.error;
        }
    }
    ConfigurationResult result{true, scheduledEntries(reading), ""};
    // Set only when a Process_Data entry was parsed successfully; otherwise the current settings
    // remain.
    if (reading.processDataSeen) {
        processDataConfig_ = std::move(reading.processData);
        processDataConfig_.log(SeverityLevels::Debug);
    }
    if (reading.pluginIntervalMs != 0) {
        Logging::log(SeverityLevels::Debug) << "Plugin metrics collection is activated. Collection Interval is "
                                            << reading.pluginIntervalMs << "ms.";
    }
    lastResult_ = result;
    return result;
}

// Stops at the first fatal problem and returns what was read so far, with the reason in error.
// Being const, it puts everything into the reading, so a document can be examined without applying
// it.
DocumentReading DriverTools::readDocument(const json& document) const {
    DocumentReading reading;
    if (isEmptyDocument(document)) {
        reading.heartbeatOnly = true;
        return reading;
    }

    // On a document that is not an object, find() gives end() and contains() gives false, so a
    // non-empty array or a plain value ends in the missing-topic error below.
    if (auto level = document.find("LogLevel"); level != document.end()) {
        try {
            reading.logLevel = level->get<std::string>();
        } catch (const std::exception& error) {
            reading.error = std::string("Unable to set log level: ") + error.what();
            return reading;
        }
    }

    try {
        if (!document.contains("MetricTopic") || !document.contains("HeartbeatTopic")) {
            throw std::runtime_error("Metric or Heartbeat topic information is missing from the configuration");
        }
        reading.metricTopic = document.at("MetricTopic").get<std::string>();
        reading.heartbeatTopic = document.at("HeartbeatTopic").get<std::string>();
    } catch (const std::exception& error) {
        reading.error = std::string("Unable to parse topic configuration: ") + error.what();
        return reading;
    }

    try {
        if (auto heartbeat = document.find("HeartbeatIntervalSeconds"); heartbeat != document.end()) {
            const std::uint32_t seconds = Json::toUnsigned32(*heartbeat);
            if (seconds == 0) {
                // Zero would send a heartbeat on every 10 ms pass.
                throw std::out_of_range("HeartbeatIntervalSeconds must be at least 1 second");
            }
            // The cast has to precede the multiplication. Even the largest 32-bit value fits:
            // 4294967295 s becomes about 4.29e18 ns, below the signed 64-bit limit of about
            // 9.22e18.
            reading.heartbeatIntervalNs = static_cast<std::int64_t>(seconds) * nanosecondsPerSecond;
        } else {
            Logging::log(SeverityLevels::Info) << "Using default heartbeat interval (ms): " << defaultHeartbeatSeconds * 1000;
            reading.heartbeatIntervalNs = static_cast<std::int64_t>(defaultHeartbeatSeconds) * nanosecondsPerSecond;
            reading.defaultHeartbeatInterval = true;
        }
        if (auto hiRes = document.find("HiResIntervalMS"); hiRes != document.end()) {
            bool valid = true;
            // A bad number costs only the Hi-Res setting: 3000, for example, is logged and
            // replaced by 0. Exceptions of other types are not caught here; they reach the outer
            // handler and refuse the whole document.
            try {
                reading.hiResIntervalMs = Json::toUnsigned32(*hiRes);
                valid = validHiResInterval(reading.hiResIntervalMs);
            } catch (const std::out_of_range&) {
                valid = false;  // too large for any allowed value
            }
            if (!valid) {
                Logging::log(SeverityLevels::Error) << "Invalid Hi-Res interval: " << Json::dump(*hiRes)
                                                    << " Using default Hi-Res interval (ms): " << 0;
                reading.hiResIntervalMs = 0;
            }
        } else {
            Logging::log(SeverityLevels::Info) << "Using default Hi-Res interval (ms): " << 0;
        }
    } catch (const std::exception& error) {
        reading.error = std::string("Unable to parse global intervals from the configuration: ") + error.what();
        return reading;
    }

    if (document.contains("DataBuffer")) {
        try {
            reading.dataBuffer = Kafka::parseDataBufferBlock(document);
        } catch (const std::exception& error) {
            reading.error =
                std::string("Unable to parse data buffer settings from the configuration: ") + error.what();
            return reading;
        }
    }
    if (document.contains("DataStreaming")) {
        try {
            reading.streaming = Kafka::parseDataStreamingBlock(document, streamingSettings_);
        } catch (const std::exception& error) {
            reading.error =
                std::string("Unable to parse data streaming settings from the configuration: ") + error.what();
            return reading;
        }
    }

    auto metricGroups = document.find("MetricGroups");
    // A missing key is a late error, while an empty list is valid and gives a schedule without
    // entries.
    if (metricGroups == document.end()) {
        reading.lateError = "No metric groups were found in the configuration";
        return reading;
    }
    // A working copy, so that Process_Data entries build on the current settings and on each other
    // without touching the driver.
    reading.processData = processDataConfig_;
    for (const auto& element : *metricGroups) {
        GroupEntryReading read{element, {}, {}};
        try {
            // Takes the topic and Hi-Res interval of this reading, since the driver's members
            // still hold the values of the configuration in force.
            read.entry = parseGroupConfiguration(element, reading.metricTopic, reading.hiResIntervalMs);
            if (read.entry.groupName == "Plugin") {
                // With several "Plugin" entries the last one decides. An interval of 0 is the same
                // as having no such entry.
                reading.pluginIntervalMs = read.entry.collectionIntervalMs;
            } else if (read.entry.groupName == "Process_Data") {
                // A failing entry throws before the settings change, so the earlier ones stay.
                reading.processData.parse(element);
                reading.processDataSeen = true;
            }
        } catch (const std::exception& error) {
            // The entry may already be filled in when Process_Data parsing throws, so users of the
            // list must go by this text, as scheduledEntries() does.
            read.error =
                std::string("An error occurred parsing configuration from zookeeper. Some metric groups may not be "
                            "collected: ") +
                error.what();
        }
        reading.entries.push_back(std::move(read));
    }
    return reading;
}

// Reads an entry against the topic and Hi-Res interval currently in force, not those of a document
// still being read.
GroupConfiguration DriverTools::parseGroupConfiguration(const json& entry) const {
    return parseGroupConfiguration(entry, metricTopic_, hiResIntervalMs_);
}

// GroupName and CollectionIntervalMS are required, the other tags optional; an absent one leaves
// the field as the GroupConfiguration constructor set it. A wrong JSON type throws like a missing
// tag, and readDocument() then records the error for this entry alone.
GroupConfiguration DriverTools::parseGroupConfiguration(const json& entry, const std::string& topic,
                                                        std::uint32_t hiResIntervalMs) const {
    if (!entry.is_object() || !entry.contains("GroupName")) {
        throw std::runtime_error("Unable to find json tag GroupName. The Json is not valid.");
    }
    const std::string name = entry.at("GroupName").get<std::string>();
    Logging::log(SeverityLevels::Debug) << "Found GroupName: " << name;
    if (!entry.contains("CollectionIntervalMS")) {
        throw std::runtime_error(
            "Unable to find json tag CollectionIntervalMS. The Json is not valid for metric group: " + name);
    }
    const std::uint32_t interval = Json::toUnsigned32(entry.at("CollectionIntervalMS"));
    Logging::log(SeverityLevels::Debug) << "Found CollectionIntervalMS for group " << name << ": " << interval;

    GroupConfiguration result(name, topic, interval);
    if (auto config = entry.find("Config"); config != entry.end()) {
        result.config = config->get<std::string>();
        Logging::log(SeverityLevels::Debug) << "Found optional configuration for group " << name << ": " << result.config;
    }
    if (auto byResource = entry.find("byResource"); byResource != entry.end()) {
        result.byResource = flagValue(*byResource);
        Logging::log(SeverityLevels::Debug)
            << "Resource collection state for group " << name << ": " << (result.byResource ? 1 : 0);
    }
    if (auto hiRes = entry.find("HiRes"); hiRes != entry.end()) {
        // The flag is converted first, so a value of the wrong type is rejected even while Hi-Res
        // is off.
        result.hiRes = flagValue(*hiRes) && hiResIntervalMs != 0;
        Logging::log(SeverityLevels::Debug) << "Hi-Res collection state for group " << name << ": "
                                            << (result.hiRes ? 1 : 0);
    }
    if (auto type = entry.find("CollectionType"); type != entry.end()) {
        const std::string text = type->get<std::string>();
        // rfind() with position 0 can match only at the start, which makes this a prefix test.
        // Groups without the prefix get Unknown whatever the text says; with it, an unsupported
        // text falls back to Containers.
        if (name.rfind("Docker_", 0) != 0) {
            result.collectionType = CollectionType::Unknown;
        } else if (text == "unknown") {
            result.collectionType = CollectionType::Unknown;
        } else if (text == "containers") {
            result.collectionType = CollectionType::Containers;
        } else if (text == "pods") {
            result.collectionType = CollectionType::Pods;
        } else if (text == "containers_pods") {
            result.collectionType = CollectionType::ContainersPods;
        } else {
            Logging::log(SeverityLevels::Error) << "Unsupported collection type: " << text << ". Setting to default.";
            result.collectionType = CollectionType::Containers;
        }
        Logging::log(SeverityLevels::Debug)
            << "CollectionType for group " << name << ": " << collectionTypeName(result.collectionType);
    }
    if (auto byPartition = entry.find("byPartition"); byPartition != entry.end()) {
        result.byPartition = flagValue(*byPartition);
        Logging::log(SeverityLevels::Debug)
            << "Partition collection state for group " << name << ": " << (result.byPartition ? 1 : 0);
    }
    if (auto reduceBy = entry.find("ReduceBy"); reduceBy != entry.end()) {
        const std::string metric = reduceBy->get<std::string>();
        // "None" in any letter case turns reduction off, and a threshold is then neither required
        // nor looked at.
        if (!boost::iequals(metric, "None")) {
            auto threshold = entry.find("ReduceByThreshold");
            if (threshold == entry.end()) {
                throw std::runtime_error(
                    "Unable to find json tag ReduceByThreshold when ReduceBy tag is set. The Json is not valid for "
                    "metric group: " +
                    name);
            }
            const double value = threshold->get<double>();
            // Written as a negation so that NaN, for which every comparison is false, is refused
            // along with negative numbers; isfinite() excludes infinity. Zero is allowed.
            if (!(value >= 0) || !std::isfinite(value)) {
                throw std::runtime_error("ReduceByThreshold value is not valid. The Json is not valid for metric group: " +
                                         name);
            }
            result.reduceBy = metric;
            result.reduceByThreshold = value;
            Logging::log(SeverityLevels::Debug) << "Reduce by state for group " << name << ": metric: " << metric
                                                << " threshold: " << value;
        }
    }
    return result;
}

// The catalog is asked on each call, so the result follows the plugins known at that moment.
// Without a catalog, or while it is not running, the list is empty and no error is raised.
std::vector<GroupConfiguration> DriverTools::pluginGroupEntries(const std::string& topic,
                                                                std::uint32_t intervalMs) const {
    std::vector<GroupConfiguration> entries;
    const PluginCatalog* plugins = factory_.pluginCatalog();
    if (plugins == nullptr || !plugins->isRunning()) {
        return entries;
    }
    for (const auto& name : plugins->pluginList()) {
        GroupConfiguration entry(name, topic, intervalMs);
        // Tells an entry that comes from the general "Plugin" entry from one the document names
        // itself.
        entry.fromPluginCatchAll = true;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The "Plugin" entry is replaced by what it stands for. For a document listing A, an unreadable
// entry, Plugin at 5000 ms and B, with known plugins P and Q, the result is A, B, P, Q, the last
// two at 5000 ms.
std::vector<GroupConfiguration> DriverTools::scheduledEntries(const DocumentReading& reading) const {
    std::vector<GroupConfiguration> entries;
    for (const auto& read : reading.entries) {
        if (read.error.empty() && read.entry.groupName != "Plugin") {
            entries.push_back(read.entry);
        }
    }
    if (reading.pluginIntervalMs != 0) {
        for (auto& entry : pluginGroupEntries(reading.metricTopic, reading.pluginIntervalMs)) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::vector<std::shared_ptr<Metrics::MetricGroup>> DriverTools::buildGroups(const DocumentReading& reading) const {
    // readDocument() starts the process data settings from the current ones.
    GroupContext context;
    // Points into the reading, which therefore has to stay alive at least until the factory call
    // returns.
    context.processDataConfig = &reading.processData;
    return factory_.buildGroups(scheduledEntries(reading), reading.hiResIntervalMs, context);
}

// Counterpart for entries already applied: it uses the driver's own process data and Hi-Res
// settings, so the entries should come from the configuration in force.
std::vector<std::shared_ptr<Metrics::MetricGroup>> DriverTools::buildGroups(
    const std::vector<GroupConfiguration>& entries) const {
    GroupContext context;
    context.processDataConfig = &processDataConfig_;
    return factory_.buildGroups(entries, hiResIntervalMs_, context);
}

}  // namespace Common
