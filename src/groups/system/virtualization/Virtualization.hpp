#pragma once
// What kind of machine the agent runs on, and the instance facts of the three
// public clouds from their metadata services.

#include <cstdint>
#include <string>
#include <vector>

namespace System::Groups::Virtualization {

enum class VirtualizationKind : std::uint8_t {
    Unknown = 0,
    Physical = 1,
    VMwareGuest = 2,
    HyperVHost = 3,
    HyperVGuest = 4,
    KVMGuest = 5,
    XenGuest = 6,
    AwsEc2Instance = 7,
    PowerKVMGuest = 8,
    PowerVMLpar = 9,
    AzureVirtualMachine = 10,
    GoogleVirtualMachine = 11,
};

// "Unknown", "Physical", "VMware_Guest", ...; "Unknown" for any other value.
std::string virtualizationText(VirtualizationKind kind);

// Probes the hypervisor and the clouds; never Unknown.
VirtualizationKind detectVirtualization();

// GET over HTTP/1.0 of url ("host/path", no scheme); true with the body in
// `out` on status 200, false (out untouched) otherwise.
bool httpGet(const std::string& url, const std::vector<std::string>& extraHeaders, bool metadataHeader,
             std::string& out);

// Cloud probes: values are empty when not found.
bool ec2Available();
std::string ec2InstanceType();
std::string ec2InstanceId();
std::string ec2AvailabilityZone();
bool azureAvailable();
std::string azureVmSize();
std::string azureVmId();
std::string azureLocation();
bool gceAvailable();
std::string gceMachineType();
std::string gceInstanceId();
std::string gceZone();

}  // namespace System::Groups::Virtualization

#include <functional>

#include "groups/system/virtualization/Cpuid.hpp"

namespace System::Groups::Virtualization {

// What detectVirtualization() asks; tests substitute fakes.
struct DetectionSources {
    CpuidSource cpuid;
    std::function<bool()> ec2Available;
    std::function<bool()> azureAvailable;
    std::function<bool()> gceAvailable;
};
// detectVirtualization() over the given sources (a distinct name keeps
// &detectVirtualization unambiguous for callers that store it).
VirtualizationKind detectVirtualizationWith(const DetectionSources& sources);

}  // namespace System::Groups::Virtualization
