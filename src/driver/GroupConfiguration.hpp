#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Common {

// How a container group collects; only names starting with "Docker_" use it.
enum class CollectionType : std::uint8_t { Unknown = 0, Containers = 1, Pods = 2, ContainersPods = 3 };

const char* collectionTypeName(CollectionType type);

// One parsed entry of the configuration document's "MetricGroups".
struct GroupConfiguration {
    std::string groupName;
    std::string topic;
    std::uint32_t collectionIntervalMs = 0;
    std::string config;
    bool byResource = false;
    bool byPartition = false;
    bool fromPluginCatchAll = false;
    bool hiRes = false;
    CollectionType collectionType = CollectionType::Unknown;
    std::string reduceBy = "None";
    double reduceByThreshold = 0;

    GroupConfiguration() = default;
    GroupConfiguration(std::string name, std::string topicName, std::uint32_t intervalMs)
        : groupName(std::move(name)), topic(std::move(topicName)), collectionIntervalMs(intervalMs) {}
};

// The outcome of applying a configuration document.
struct ConfigurationResult {
    bool success = false;
    std::vector<GroupConfiguration> groups;
    std::string error;
};

}  // namespace Common
