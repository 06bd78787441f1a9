#pragma once

#include <stdexcept>
#include <string>

#include "config/PropertyFile.hpp"

namespace Common {

// What the agent knows locally before it talks to ZooKeeper.
struct LocalSettings {
    std::string guid;
    std::string zooKeeperConnectionString;
    std::string znodePath;
    PropertyList kafkaSettings;
};

// A failure while moving an older configuration file into the property files.
class MigrationError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure while reading or creating the property files or the GUID.
class PropertyFileError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Migrates an older configuration, establishes the GUID and reads the
// ZooKeeper and Kafka settings. Throws MigrationError or PropertyFileError
// carrying the underlying reason.
LocalSettings loadPropertyFiles(const std::string& configDirectory, const std::string& logDirectory);

}  // namespace Common
