/*
 * Builds the local settings in two stages: migration of an old configuration, then loading of the
 * property files. Each stage has its own try block that turns a std::exception into the type for
 * that stage, keeping only the message text, so the caller can name the stage that failed.
 */
#include "config/PropertyFiles.hpp"

#include "config/GuidProperties.hpp"
#include "config/KafkaProperties.hpp"
#include "config/LegacyConfiguration.hpp"
#include "config/ZooKeeperProperties.hpp"
#include "logging/LogStream.hpp"

namespace Common {

using Logging::SeverityLevels;

LocalSettings loadPropertyFiles(const std::string& configDirectory, const std::string& logDirectory) {
    try {
        // Has to run before the loads below: it does nothing once guid.properties exists, and a
        // load may create its file, as ZooKeeperProperties::load() does.
        migrateLegacyConfiguration(configDirectory, logDirectory);
    } catch (const std::exception& error) {
        throw MigrationError(error.what());
    }
    try {
        GuidProperties guidProperties(configDirectory);
        ZooKeeperProperties zooKeeperProperties(configDirectory);
        KafkaProperties kafkaProperties(configDirectory);
        guidProperties.loadGuid();
        zooKeeperProperties.load();
        kafkaProperties.load();

        LocalSettings settings;
        settings.guid = guidProperties.guid();
        // The getter throws when the value is empty, which also ends up as a PropertyFileError.
        settings.zooKeeperConnectionString = zooKeeperProperties.connectionString();
        settings.znodePath = zooKeeperProperties.znodePath();
        settings.kafkaSettings = kafkaProperties.settings();

        Logging::log(SeverityLevels::Debug) << "Guid: " << settings.guid;
        Logging::log(SeverityLevels::Debug) << "Zookeeper connection string: " << settings.zooKeeperConnectionString;
        Logging::log(SeverityLevels::Debug) << "Zookeeper ZNode: " << settings.znodePath;
        for (const auto& [key, value] : settings.kafkaSettings) {
            Logging::log(SeverityLevels::Debug)
                << "Kafka option key: " << key << " value: " << maskedValue(key, value);
        }
        return settings;
    } catch (const std::exception& error) {
        throw PropertyFileError(error.what());
    }
}

}  // namespace Common
