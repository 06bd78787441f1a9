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
    // Whether makeGroup() would make a group for the name.
    virtual bool knows(const std::string& name) const;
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

// What the factory does with one entry.
enum class EntryFate { Disabled, Built, Unsupported, Plugin, Unknown };

struct EntryDecision {
    EntryFate fate = EntryFate::Unknown;
    // The interval after validation.
    std::uint32_t intervalMs = 0;
    // Validation lines, logged at error level.
    std::vector<std::string> errors;
    // The line of the fate: info for Disabled, debug for Unsupported and Unknown; empty otherwise.
    std::string text;
};

class GroupFactory {
public:
    // The factory with every group kind this build knows.
    GroupFactory();

    void setRow(const std::string& name, GroupRow row);
    void setPluginCatalog(const PluginCatalog* catalog) { plugins_ = catalog; }
    const PluginCatalog* pluginCatalog() const { return plugins_; }

    // False when NO_INTERVAL_VALIDATION is set (to anything).
    static bool intervalValidationEnabled();
    // Validates the entry's interval and chooses its fate; logs nothing.
    // Plugin names are asked of the catalog.
    EntryDecision decide(const GroupConfiguration& entry, bool checkIntervals) const;

    // Validates the intervals of the entries (unless NO_INTERVAL_VALIDATION is
    // set) and builds their groups in order, a twin right after its main group.
    std::vector<std::shared_ptr<Metrics::MetricGroup>> buildGroups(std::vector<GroupConfiguration> entries,
                                                                   std::uint32_t hiResIntervalMs,
                                                                   const GroupContext& context) const;

private:
    static std::string unknownGroupText(const std::string& name);

    std::map<std::string, GroupRow> rows_;
    const PluginCatalog* plugins_ = nullptr;
};

// Names of groups this platform does not collect.
bool isUnsupportedGroup(const std::string& name);

}  // namespace Common
