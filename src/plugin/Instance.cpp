#include "plugin/Instance.hpp"

#include <utility>

namespace Common::Plugin {

const char* stateText(State state) {
    switch (state) {
        case State::DEFINED:
            return "DEFINED";
        case State::RUNNING:
            return "RUNNING";
        case State::ERROR:
            return "ERROR";
        default:
            return "UNKNOWN";
    }
}

Instance::Instance(std::string name, std::string pluginLocation, nlohmann::json definition,
                   std::string definitionPath, std::string userMessageSchemaPath)
    : name_(std::move(name)),
      pluginLocation_(std::move(pluginLocation)),
      definition_(std::move(definition)),
      definitionPath_(std::move(definitionPath)),
      userMessageSchemaPath_(std::move(userMessageSchemaPath)) {}

std::string Instance::name() const {
    std::lock_guard lock(descriptionMutex_);
    return name_;
}

std::string Instance::location() const {
    std::lock_guard lock(descriptionMutex_);
    return pluginLocation_;
}

nlohmann::json Instance::definition() const {
    std::lock_guard lock(descriptionMutex_);
    return definition_;
}

void Instance::setDescription(const nlohmann::json& definition) {
    std::lock_guard lock(descriptionMutex_);
    definition_ = definition;
    if (!definition.is_object()) {
        return;
    }
    if (const auto it = definition.find("name"); it != definition.end() && it->is_string()) {
        name_ = it->get<std::string>();
    }
    if (const auto it = definition.find("pluginLocation"); it != definition.end() && it->is_string()) {
        pluginLocation_ = it->get<std::string>();
    }
}

}  // namespace Common::Plugin
