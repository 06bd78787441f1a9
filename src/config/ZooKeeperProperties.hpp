#pragma once

#include <string>

namespace Common {

inline constexpr const char* defaultZNodePath = "/orbel_master_v2";
inline constexpr const char* legacyZNodePath = "/orbel_master";

// zookeeper.properties: where ZooKeeper is and the root znode of the agent tree.
class ZooKeeperProperties {
public:
    explicit ZooKeeperProperties(const std::string& configDirectory);

    // Reads the file (creating it with the default connection string when it
    // is missing), then applies ZEM_ZOOKEEPER_CONNECT and ZEM_ZNODE_PATH.
    void load();

    // Both throw std::runtime_error when the value is empty.
    std::string connectionString() const;
    std::string znodePath() const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string connectionString_;
    std::string znodePath_;
};

}  // namespace Common
