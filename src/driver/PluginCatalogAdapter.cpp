/*
 * Answers the group factory's questions about plugins from a plugin manager: without one, nothing
 * runs, no names are listed and no group is made. The manager is held by plain pointer and not
 * owned, so it must stay alive until setManager() replaces it.
 */
#include "driver/PluginCatalogAdapter.hpp"

#include <utility>

#include "groups/plugin/PluginGroup.hpp"

namespace Common {

PluginCatalogAdapter::PluginCatalogAdapter(std::string configurationDirectory)
    : configurationDirectory_(std::move(configurationDirectory)) {}

bool PluginCatalogAdapter::isRunning() const {
    return manager_ != nullptr && manager_->isRunning();
}

std::vector<std::string> PluginCatalogAdapter::pluginList() const {
    std::vector<std::string> names;
    if (manager_ == nullptr) {
        return names;
    }
    for (const auto& [name, instance] : manager_->pluginList()) {
        names.push_back(name);
    }
    return names;
}

std::shared_ptr<Metrics::MetricGroup> PluginCatalogAdapter::makeGroup(const GroupConfiguration& entry,
                                                                      std::int64_t intervalMicroseconds) const {
    if (manager_ == nullptr) {
        return nullptr;
    }
    auto instance = manager_->find(entry.groupName);
    if (!instance) {
        return nullptr;
    }
    auto group = std::make_shared<Groups::PluginGroup>(intervalMicroseconds, entry.groupName, entry.topic,
                                                       entry.byResource, configurationDirectory_);
    // Linked before it is returned, since PluginGroup::collect() gathers nothing without an
    // instance.
    group->linkInstance(std::move(instance));
    return group;
}

// Uses the same find() as makeGroup(), so both agree on a name without building the list.
bool PluginCatalogAdapter::knows(const std::string& name) const {
    return manager_ != nullptr && manager_->find(name) != nullptr;
}

}  // namespace Common
