#pragma once
// What the machine's firmware tables say about the hardware it runs on; the
// source of hypervisor facts on processors without CPUID and of the cloud
// vendor that decides whether metadata services may be asked.

#include <string>

namespace Platform {

// Each field is empty when the system does not publish it; values are
// trimmed of surrounding white space and at most 256 bytes long.
struct FirmwareIdentity {
    std::string hypervisorType;   // "xen", "kvm", ... as the kernel names it
    std::string systemVendor;     // "Amazon EC2", "Microsoft Corporation", "Google", ...
    std::string productName;      // "Virtual Machine", "Google Compute Engine", ...
    std::string biosVendor;       // "Amazon EC2", "Google", "SeaBIOS", ...
    std::string chassisAssetTag;  // Azure marks its machines here
};

// The identity of the host whose files are below `root` ("/" normally; a
// fixture tree in tests). Never fails: unreadable entries stay empty.
FirmwareIdentity firmwareIdentity(const std::string& root = "/");

}  // namespace Platform
