#pragma once
// Documents and configuration folders shared by the tests of the program's modes.

#include <filesystem>
#include <string>

#include "TestSupport.hpp"

namespace AppTesting {

// A valid document whose "MetricGroups" are `groups`.
inline std::string withGroups(const std::string& groups) {
    return R"({"MetricTopic": "metrics", "HeartbeatTopic": "beats", "HeartbeatIntervalSeconds": 60, "MetricGroups": [)" +
           groups + "]}";
}

// The plugin schemas and an empty definitions folder below `config`, as installed.
inline void addPluginFolders(const Testing::TempDir& config) {
    namespace fs = std::filesystem;
    fs::create_directories(config.file("plugin/schema"));
    fs::create_directories(config.file("plugin/definitions.d"));
    for (const char* name : {"definitionSchema.json", "identifierSchema.json", "userMessageSchema.json"}) {
        fs::copy_file(std::string(ORBEL_PLUGIN_DIR) + "/schema/" + name, config.file("plugin/schema/") + name);
    }
}

}  // namespace AppTesting
