/*
 * Gives plugin tests a throwaway configuration directory and small helpers that build and read the
 * JSON of plugin messages.
 */
#pragma once
// A configuration directory with the installed identifier schema, and readers
// for the properties of a plugin message.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.hpp"

namespace Testing {

class PluginConfigDir {
public:
    // Creating the nested path also makes the plugin directory in which the cache file will be
    // written; the cache itself is left absent. copy_file throws if the schema is missing, so a
    // broken setup stops the test here.
    PluginConfigDir() {
        std::filesystem::create_directories(dir_.file("plugin/schema"));
        std::filesystem::copy_file(ORBEL_PLUGIN_SCHEMA_DIR "/identifierSchema.json", schemaPath());
    }
    std::string path() const { return dir_.path() + "/"; }
    std::string cachePath() const { return dir_.file("plugin/identifiers.json"); }
    std::string schemaPath() const { return dir_.file("plugin/schema/identifierSchema.json"); }

private:
    TempDir dir_;
};

inline nlohmann::json property(const std::string& name, const std::string& value) {
    return {{"property_name", name}, {"property_value", value}};
}

// The value of a property, or "<absent>".
inline std::string propertyValue(const nlohmann::json& message, const std::string& name) {
    // A message without properties is treated as an empty list, and with repeated names the first
    // entry wins.
    for (const auto& entry : message.value("properties", nlohmann::json::array())) {
        if (entry.at("property_name") == name) {
            return entry.at("property_value").get<std::string>();
        }
    }
    return "<absent>";
}

// A missing or non-string groupName throws instead of yielding a blank name.
inline std::vector<std::string> groupNames(const std::vector<nlohmann::json>& messages) {
    std::vector<std::string> names;
    for (const auto& message : messages) {
        names.push_back(message.at("groupName").get<std::string>());
    }
    return names;
}

}  // namespace Testing
