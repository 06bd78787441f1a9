#pragma once
// Turns group configurations into metric groups. Each kind of group adds its
// row to the table; names without a row are reported and skipped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/GroupConfiguration.hpp"
#include "metrics/MetricGroup.hpp"
#include "processdata/ProcessDataConfig.hpp"

namespace Common {

// What the factory needs to know about the plugins.
class PluginCatalog {
public:
    virtual ~PluginCatalog() = default;
    virtual bool isRunning() const = 0;
    // Names of the known plugins, in the catalog's order.
    virtual std::vector<std::string> pluginList() const = 0;
    // A plugin group for `entry`, or null when the catalog does not know the name.
    virtual std::shared_ptr<Metrics::MetricGroup> makeGroup(const GroupConfiguration& entry,
                                                            std::int64_t intervalMicroseconds) const = 0;
};

// Everything a group constructor may take from the driver besides its entry.
struct GroupContext {
    const ProcessData::ProcessDataConfig* processDataConfig = nullptr;  // the driver's, as last configured
};

struct GroupRow {
    // Builds one group: the entry, its interval in microseconds and the byResource flag to use.
    std::function<std::shared_ptr<Metrics::MetricGroup>(const GroupConfiguration& entry,
                                                        std::int64_t intervalMicroseconds, bool byResource,
                                                        const GroupContext& context)>
        create;
    bool passesByResource = false;  // false: the group always gets byResource false
    bool hasTwin = false;           // may run a high-resolution twin
};

class GroupFactory {
public:
    // The factory with every group kind this build knows.
    GroupFactory();

    void setRow(const std::string& name, GroupRow row);
    void setPluginCatalog(const PluginCatalog* catalog) { plugins_ = catalog; }
    const PluginCatalog* pluginCatalog() const { return plugins_; }

    // Validates the intervals of the entries (unless NO_INTERVAL_VALIDATION is
    // set) and builds their groups in order, a twin right after its main group.
    std::vector<std::shared_ptr<Metrics::MetricGroup>> buildGroups(std::vector<GroupConfiguration> entries,
                                                                   std::uint32_t hiResIntervalMs,
                                                                   const GroupContext& context) const;

private:
    std::map<std::string, GroupRow> rows_;
    const PluginCatalog* plugins_ = nullptr;
};

// Names of groups this platform does not collect.
bool isUnsupportedGroup(const std::string& name);

}  // namespace Common
