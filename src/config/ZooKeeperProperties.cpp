/*
 * Works out the ZooKeeper connection string and root znode in layers: the file or its default
 * first, then the default path, then the environment, which wins. load() has to run before the two
 * getters, since both values start empty and a getter throws on an empty value.
 */
#include "config/ZooKeeperProperties.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <stdexcept>

#include "config/Environment.hpp"
#include "config/PropertyFile.hpp"
#include "platform/System.hpp"

namespace Common {

ZooKeeperProperties::ZooKeeperProperties(const std::string& configDirectory)
    : path_(configDirectory + "/zookeeper.properties") {}

void ZooKeeperProperties::load() {
    if (auto text = readSettingsFile(path_)) {
        for (const auto& [key, value] : parseProperties(*text)) {
            if (boost::iequals(key, "ZooKeeperConnectionString")) {
                connectionString_ = value;
            } else if (boost::iequals(key, "ZNodePath")) {
                znodePath_ = value;
            }
        }
    } else {
        connectionString_ = "localhost:2181";
        int error = 0;
        // Only the connection string is written, so with a new file the path comes from the
        // default below.
        if (!writeSettingsText(path_, "ZooKeeperConnectionString=" + connectionString_ + "\n", error)) {
            throw std::runtime_error("Unable to write settings to the zookeeper file. Error: " +
                                     Platform::systemErrorText(error));
        }
    }
    // A file that still names "/orbel_master" yields "/orbel_master_v2" in memory, while the file
    // stays as it is. ZEM_ZNODE_PATH is read afterwards and is not replaced.
    if (znodePath_.empty() || znodePath_ == legacyZNodePath) {
        znodePath_ = defaultZNodePath;
    }
    if (auto value = environmentVariable("ZEM_ZOOKEEPER_CONNECT")) {
        connectionString_ = *value;
    }
    if (auto value = environmentVariable("ZEM_ZNODE_PATH")) {
        znodePath_ = *value;
    }
}

std::string ZooKeeperProperties::connectionString() const {
    if (connectionString_.empty()) {
        throw std::runtime_error("The zookeeper connection information is missing.");
    }
    return connectionString_;
}

std::string ZooKeeperProperties::znodePath() const {
    if (znodePath_.empty()) {
        throw std::runtime_error("The zookeeper node path information is missing.");
    }
    return znodePath_;
}

}  // namespace Common
