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
    return "unknown";
}

bool isUnsupportedGroup(const std::string& name) {
    static const std::array<const char*, 5> names = {"Docker_CPU", "Docker_Disk_IO", "Docker_Memory",
                                                     "Docker_Network_IO", "File_System_Inventory"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// A row for a group built from (interval, name, topic, byResource).
template <typename Group>
GroupRow row(bool passesByResource, bool hasTwin) {
    return GroupRow{[](const GroupConfiguration& entry, std::int64_t interval, bool byResource, const GroupContext&) {
                        return std::make_shared<Group>(interval, entry.groupName, entry.topic, byResource);
                    },
                    passesByResource, hasTwin};
}

}  // namespace

GroupFactory::GroupFactory() {
    using namespace System::Groups;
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
                        return std::make_shared<ProcessDataGroup>(
                            interval, entry.groupName, entry.topic, byResource,
                            context.processDataConfig ? *context.processDataConfig
                                                      : ProcessData::ProcessDataConfig{});
                    },
                    false, false});
}

void GroupFactory::setRow(const std::string& name, GroupRow row) { rows_[name] = std::move(row); }

namespace {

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

void validate(GroupConfiguration& entry, bool checkIntervals) {
    if (checkIntervals && !validInterval(entry.collectionIntervalMs)) {
        Logging::log(SeverityLevels::Error) << entry.collectionIntervalMs << " milliseconds is not valid for group "
                                            << entry.groupName << ", This group will not be collected.";
        entry.collectionIntervalMs = 0;
    }
    if (checkIntervals && entry.groupName == "System_Properties" && entry.collectionIntervalMs == 0) {
        Logging::log(SeverityLevels::Error) << "System Properties group cannot be disabled. Setting to 1 minute";
        entry.collectionIntervalMs = 60000;
    }
}

}  // namespace

std::vector<std::shared_ptr<Metrics::MetricGroup>> GroupFactory::buildGroups(std::vector<GroupConfiguration> entries,
                                                                             std::uint32_t hiResIntervalMs,
                                                                             const GroupContext& context) const {
    const bool checkIntervals = !environmentVariable("NO_INTERVAL_VALIDATION").has_value();
    std::vector<std::shared_ptr<Metrics::MetricGroup>> groups;
    for (auto& entry : entries) {
        validate(entry, checkIntervals);
        if (entry.collectionIntervalMs == 0) {
            Logging::log(SeverityLevels::Info) << entry.groupName << " metric group collection is disabled.";
            continue;
        }
        const std::int64_t interval = static_cast<std::int64_t>(entry.collectionIntervalMs) * 1000;
        if (auto row = rows_.find(entry.groupName); row != rows_.end()) {
            const bool byResource = row->second.passesByResource && entry.byResource;
            // A group that cannot be set up costs only its own entry.
            try {
                auto group = row->second.create(entry, interval, byResource, context);
                std::shared_ptr<Metrics::MetricGroup> twin;
                if (row->second.hasTwin && entry.hiRes && hiResIntervalMs != 0) {
                    twin = row->second.create(entry, static_cast<std::int64_t>(hiResIntervalMs) * 1000, byResource,
                                              context);
                }
                groups.push_back(std::move(group));
                if (twin) {
                    groups.push_back(std::move(twin));
                }
            } catch (const std::exception& error) {
                Logging::log(SeverityLevels::Error)
                    << "Unable to create metric group " << entry.groupName << ". Error: " << error.what();
            }
        } else if (isUnsupportedGroup(entry.groupName)) {
            Logging::log(SeverityLevels::Debug)
                << "Metric group " << entry.groupName << " is not supported on " << Platform::platformName() << ".";
        } else if (auto plugin = plugins_ ? plugins_->makeGroup(entry, interval) : nullptr) {
            groups.push_back(std::move(plugin));
        } else {
            Logging::log(SeverityLevels::Debug)
                << "Metric group " << entry.groupName << " is unknown and will be ignored.";
        }
    }
    return groups;
}

}  // namespace Common
