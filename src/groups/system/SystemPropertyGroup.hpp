#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "groups/system/virtualization/Virtualization.hpp"
#include "metrics/MetricGroup.hpp"
#include "platform/System.hpp"
#include "wmi/Wmi.hpp"

namespace System::Groups {

// Where the virtualization kind and the cloud facts come from. The defaults
// read the processor and ask the metadata services over the network.
struct SystemPropertySources {
    std::function<Virtualization::VirtualizationKind()> detectVirtualization = [] {
        return Virtualization::detectVirtualization();
    };
    std::function<bool()> ec2Available = Virtualization::ec2Available;
    std::function<std::string()> ec2InstanceType = Virtualization::ec2InstanceType;
    std::function<std::string()> ec2InstanceId = Virtualization::ec2InstanceId;
    std::function<std::string()> ec2AvailabilityZone = Virtualization::ec2AvailabilityZone;
    std::function<bool()> azureAvailable = Virtualization::azureAvailable;
    std::function<std::string()> azureVmSize = Virtualization::azureVmSize;
    std::function<std::string()> azureVmId = Virtualization::azureVmId;
    std::function<std::string()> azureLocation = Virtualization::azureLocation;
    std::function<bool()> gceAvailable = Virtualization::gceAvailable;
    std::function<std::string()> gceMachineType = Virtualization::gceMachineType;
    std::function<std::string()> gceInstanceId = Virtualization::gceInstanceId;
    std::function<std::string()> gceZone = Virtualization::gceZone;
};

// One "System_Properties" record per collection: processor, operating system,
// domain, host name, virtualization, memory and cloud instance facts.
class SystemPropertyGroup : public Common::Metrics::MetricGroup {
public:
    SystemPropertyGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                        SystemPropertySources sources = {});
    ~SystemPropertyGroup() override;

    void collect() override;
    bool hasData() const override { return true; }

    // How a collection reaches the management service; replaceable in tests.
    std::function<WMI::WmiConnection()> openConnection = [] { return WMI::openWmiConnection(); };
    // Where the total physical memory comes from; replaceable in tests.
    std::function<std::optional<Platform::MemoryStatus>(int& error)> readMemoryStatus = [](int& error) {
        return Platform::memoryStatus(error);
    };

private:
    void addProcessor();
    void addOperatingSystem();
    void addDomain();
    void addMemory();
    void addCloud();
    void add(std::string key, std::string value);

    std::optional<std::int64_t> lastSampleTime_;
    std::int64_t measuredInterval_ = 0;
    std::vector<Common::Metrics::Property> properties_;
    std::vector<Common::Metrics::Metric> metrics_;
    SystemPropertySources sources_;
};

}  // namespace System::Groups
