#pragma once
// The group factory's view of the plugin manager: which plugins exist and a
// metric group linked to each.

#include <memory>
#include <string>
#include <vector>

#include "driver/GroupFactory.hpp"
#include "plugin/PluginManager.hpp"

namespace Common {

class PluginCatalogAdapter : public PluginCatalog {
public:
    // `configurationDirectory` ends with a slash; the groups find the
    // identifier cache and its schema below it.
    explicit PluginCatalogAdapter(std::string configurationDirectory);

    // The manager is replaced when the driver restarts the monitor; null
    // makes the catalog empty.
    void setManager(const Plugin::PluginManager* manager) { manager_ = manager; }

    bool isRunning() const override;
    std::vector<std::string> pluginList() const override;
    std::shared_ptr<Metrics::MetricGroup> makeGroup(const GroupConfiguration& entry,
                                                    std::int64_t intervalMicroseconds) const override;
    bool knows(const std::string& name) const override;

private:
    std::string configurationDirectory_;
    const Plugin::PluginManager* manager_ = nullptr;
};

}  // namespace Common
