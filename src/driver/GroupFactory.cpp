/*
 * Turns parsed entries into metric groups in two steps: decide() settles an entry's interval and
 * fate without logging or building, and buildGroups() logs the outcome and acts on it. Built-in
 * kinds come from a table of rows filled in the constructor; a name without a row is checked
 * against the unsupported list and then against the plugin catalog, if one is set. Both steps read
 * the table and the catalog pointer without a lock, so setRow() and setPluginCatalog() must not
 * run at the same time as buildGroups().
 */
#include "driver/GroupFactory.hpp"

#include <algorithm>
#include <array>

#include "config/Environment.hpp"
#include "groups/system/CPUGroup.hpp"
#include "groups/system/DiskInventoryGroup.hpp"
#include "groups/system/DiskSpaceGroup.hpp"
#include "groups/system/IOGroup.hpp"
#include "groups/system/KernelQueueGroup.hpp"
#include "groups/system/MemoryGroup.hpp"
#include "groups/system/NetworkGroup.hpp"
#include "groups/system/SystemPropertyGroup.hpp"
#include "groups/system/processdata/ProcessDataGroup.hpp"
#include "logging/LogStream.hpp"
#include "platform/System.hpp"

namespace Common {

using Logging::SeverityLevels;

const char* collectionTypeName(CollectionType type) {
    switch (type) {
        case CollectionType::Unknown:
            return "unknown";
        case CollectionType::Containers:
            return "containers";
        case CollectionType::Pods:
            return "pods";
        case CollectionType::ContainersPods:
            return "containers_pods";
    }
    // Reached only by a value outside the enumerators, such as a cast of 7. With no default label
    // above, compilers can warn when a new enumerator has no case.
    return "unknown";
}

// The match is exact and case-sensitive. decide() asks only after the row table, so a row set
// under one of these names takes precedence over this list.
bool isUnsupportedGroup(const std::string& name) {
    static const std::array<const char*, 5> names = {"Docker_CPU", "Docker_Disk_IO", "Docker_Memory",
                                                     "Docker_Network_IO", "File_System_Inventory"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// A row for a group built from (interval, name, topic, byResource).
template <typename Group>
GroupRow row(bool passesByResource, bool hasTwin) {
    // The two flags are stored beside the function, not applied in it: buildGroups() masks
    // byResource and decides on the twin before it calls create.
    return GroupRow{[](const GroupConfiguration& entry, std::int64_t interval, bool byResource, const GroupContext&) {
                        return std::make_shared<Group>(interval, entry.groupName, entry.topic, byResource);
                    },
                    passesByResource, hasTwin};
}

}  // namespace

GroupFactory::GroupFactory() {
    using namespace System::Groups;
    // The flags are independent of each other: Memory may have a twin but ignores byResource,
    // while Disk_Space takes byResource and has no twin.
    setRow("CPU", row<CPUGroup>(true, true));
    setRow("Kernel_Queue", row<KernelQueueGroup>(false, true));
    setRow("Disk_IO", row<IOGroup>(true, true));
    setRow("Memory", row<MemoryGroup>(false, true));
    setRow("Disk_Space", row<DiskSpaceGroup>(true, false));
    setRow("System_Properties", row<SystemPropertyGroup>(false, false));
    setRow("Disk_Inventory", row<DiskInventoryGroup>(false, false));
    setRow("Network_IO", row<NetworkGroup>(true, true));
    // The group keeps its own copy: the driver's settings change with the next document.
    setRow("Process_Data",
           GroupRow{[](const GroupConfiguration& entry, std::int64_t interval, bool byResource,
                       const GroupContext& context) {
                        // With a null processDataConfig the group gets default settings instead of
                        // failing.
                        return std::make_shared<ProcessDataGroup>(
                            interval, entry.groupName, entry.topic, byResource,
                            context.processDataConfig ? *context.processDataConfig
                                                      : ProcessData::ProcessDataConfig{});
                    },
                    false, false});
}

// A second call with the same name replaces the earlier row, including one from the constructor.
void GroupFactory::setRow(const std::string& name, GroupRow row) { rows_[name] = std::move(row); }

// This default builds the whole name list on each call. A catalog with a direct lookup can
// override it, but the answer has to agree with makeGroup().
bool PluginCatalog::knows(const std::string& name) const {
    const std::vector<std::string> names = pluginList();
    return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// Accepts 1, 5, 15 and 60 minutes in milliseconds, and 0, which stands for a disabled group.
// Anything else, such as 30000, is refused.
bool validInterval(std::uint32_t intervalMs) {
    switch (intervalMs) {
        case 0:
        case 60000:
        case 300000:
        case 900000:
        case 3600000:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool GroupFactory::intervalValidationEnabled() {
    return !environmentVariable("NO_INTERVAL_VALIDATION").has_value();
}

// The checks build on each other. With checks on, System_Properties at 45000 is first refused and
// set to 0, then raised to 60000, so it ends as Built with two error lines. With checks off, 45000
// is kept as it is, and 0 disables even System_Properties.
EntryDecision GroupFactory::decide(const GroupConfiguration& entry, bool checkIntervals) const {
    EntryDecision decision;
    decision.intervalMs = entry.collectionIntervalMs;
    if (checkIntervals && !validInterval(decision.intervalMs)) {
        decision.errors.push_back(std::to_string(decision.intervalMs) + " milliseconds is not valid for group " +
                                  entry.groupName + ", This group will not be collected.");
        decision.intervalMs = 0;
    }
    // Has to follow the validity check, because it also catches the zero which that check has just
    // put in place.
    if (checkIntervals && entry.groupName == "System_Properties" && decision.intervalMs == 0) {
        decision.errors.push_back("System Properties group cannot be disabled. Setting to 1 minute");
        decision.intervalMs = 60000;
    }
    // Zero is tested before the name, so a disabled entry is reported as disabled even when its
    // name is unknown, and the catalog is not asked about it.
    if (decision.intervalMs == 0) {
        decision.fate = EntryFate::Disabled;
        decision.text = entry.groupName + " metric group collection is disabled.";
    } else if (rows_.count(entry.groupName) != 0) {
        decision.fate = EntryFate::Built;
    } else if (isUnsupportedGroup(entry.groupName)) {
        decision.fate = EntryFate::Unsupported;
        decision.text =
            "Metric group " + entry.groupName + " is not supported on " + Platform::platformName() + ".";
    } else if (plugins_ != nullptr && plugins_->knows(entry.groupName)) {
        // Plugins come last: one that shares its name with a table row or an unsupported group is
        // never chosen.
        decision.fate = EntryFate::Plugin;
    } else {
        decision.fate = EntryFate::Unknown;
        decision.text = unknownGroupText(entry.groupName);
    }
    return decision;
}

std::string GroupFactory::unknownGroupText(const std::string& name) {
    return "Metric group " + name + " is unknown and will be ignored.";
}

std::vector<std::shared_ptr<Metrics::MetricGroup>> GroupFactory::buildGroups(std::vector<GroupConfiguration> entries,
                                                                             std::uint32_t hiResIntervalMs,
                                                                             const GroupContext& context) const {
    // Read once per call, so all entries of one configuration follow the same rule.
    const bool checkIntervals = intervalValidationEnabled();
    std::vector<std::shared_ptr<Metrics::MetricGroup>> groups;
    for (auto& entry : entries) {
        const EntryDecision decision = decide(entry, checkIntervals);
        for (const auto& error : decision.errors) {
            Logging::log(SeverityLevels::Error) << error;
        }
        // The row and the catalog receive the whole entry, so it must carry the validated interval
        // too. The entries were passed by value, and the caller's copy is not touched.
        entry.collectionIntervalMs = decision.intervalMs;
        // Widened before the multiplication: with checks off, 5000000 ms gives 5000000000
        // microseconds, which would wrap in 32 bits.
        const std::int64_t interval = static_cast<std::int64_t>(entry.collectionIntervalMs) * 1000;
        switch (decision.fate) {
            case EntryFate::Disabled:
                Logging::log(SeverityLevels::Info) << decision.text;
                break;
            case EntryFate::Built: {
                const GroupRow& row = rows_.at(entry.groupName);
                // A row that does not pass byResource turns the entry's true into false here.
                const bool byResource = row.passesByResource && entry.byResource;
                // A group that cannot be set up costs only its own entry.
                try {
                    auto group = row.create(entry, interval, byResource, context);
                    std::shared_ptr<Metrics::MetricGroup> twin;
                    // The twin repeats the name, topic and byResource and differs only in its
                    // interval, which comes from hiResIntervalMs and is not run through
                    // validInterval(). A zero there means no twin.
                    if (row.hasTwin && entry.hiRes && hiResIntervalMs != 0) {
                        twin = row.create(entry, static_cast<std::int64_t>(hiResIntervalMs) * 1000, byResource,
                                          context);
                    }
                    // Added only once the twin exists as well: if creating the twin throws, the
                    // main group is dropped with it.
                    groups.push_back(std::move(group));
                    if (twin) {
                        groups.push_back(std::move(twin));
                    }
                } catch (const std::exception& error) {
                    Logging::log(SeverityLevels::Error)
                        << "Unable to create metric group " << entry.groupName << ". Error: " << error.what();
                }
                break;
            }
            case EntryFate::Unsupported:
            case EntryFate::Unknown:
                Logging::log(SeverityLevels::Debug) << decision.text;
                break;
            // decide() returns this fate only with a catalog set, so plugins_ is not null here.
            case EntryFate::Plugin:
                // The catalog may have lost the plugin since decide() asked.
                if (auto plugin = plugins_->makeGroup(entry, interval)) {
                    groups.push_back(std::move(plugin));
                } else {
                    Logging::log(SeverityLevels::Debug) << unknownGroupText(entry.groupName);
                }
                break;
        }
    }
    return groups;
}

}  // namespace Common
