/*
 * Answers CPUID queries through a replaceable function, so that detection code can read the real
 * instruction and firmware-derived values in the same way. On x86 the host source executes the
 * instruction; elsewhere it is built from the firmware identity and answers only the hypervisor
 * bit and the vendor text. The two cpuid functions put debug logging around whichever source is
 * used.
 */
#include "groups/system/virtualization/Cpuid.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define ORBEL_HAS_CPUID 1
#endif

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "logging/LogStream.hpp"

namespace System::Groups::Virtualization {
namespace {

// Eight digits and the terminator fill the nine bytes exactly; leading zeros are kept, so 1
// becomes "00000001".
std::string hex8(std::uint32_t value) {
    char text[9] = {};
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// Packs 12 vendor characters into ebx, ecx, edx, lowest byte first.
CpuidResult vendorLeaf(const char* vendor) {
    CpuidResult result;
    char bytes[12] = {};
    // Copies at most 12 characters and leaves the rest zero: "KVMKVMKVM" puts 'M' and three zero
    // bytes into edx.
    std::memcpy(bytes, vendor, std::min<std::size_t>(std::strlen(vendor), sizeof bytes));
    std::memcpy(&result.registers[1], bytes, 4);
    std::memcpy(&result.registers[2], bytes + 4, 4);
    std::memcpy(&result.registers[3], bytes + 8, 4);
    return result;
}

// The vendor text the firmware's product stands for; nullptr when the
// firmware names no hypervisor.
const char* firmwareVendor(const Platform::FirmwareIdentity& firmware) {
    const auto& vendor = firmware.systemVendor;
    const auto& product = firmware.productName;
    // Xen is tested before the vendors below, so a machine with vendor "Amazon EC2" and hypervisor
    // type "xen" is reported as Xen, not KVM.
    if (firmware.hypervisorType == "xen" || vendor == "Xen") {
        return "XenVMMXenVMM";
    }
    if (vendor == "VMware, Inc.") {
        return "VMwareVMware";
    }
    if (vendor == "Microsoft Corporation" && product == "Virtual Machine") {
        return "Microsoft Hv";
    }
    // EC2 Nitro and Compute Engine run on KVM.
    if (vendor == "QEMU" || product.find("KVM") != std::string::npos || vendor == "Amazon EC2" ||
        vendor == "Google" || firmware.hypervisorType == "kvm") {
        return "KVMKVMKVM";
    }
    // A type that matched no product above still gives a non-null result, so the source sets the
    // hypervisor bit for it.
    if (!firmware.hypervisorType.empty()) {
        return "";
    }
    return nullptr;
}

}  // namespace

std::uint32_t CpuidResult::registerValue(int index) const {
    if (index < 0 || index > 3) {
        throw std::runtime_error("Invalid register specified");
    }
    return registers[static_cast<std::size_t>(index)];
}

bool CpuidResult::testBit(int index, unsigned bit) const {
    const auto value = registerValue(index);
    // The range test must come before the shift, because shifting a 32-bit value by 32 or more is
    // undefined.
    return bit < 32 && ((value >> bit) & 1U) != 0;
}

CpuidSource firmwareCpuidSource(const Platform::FirmwareIdentity& firmware) {
    const char* vendor = firmwareVendor(firmware);
    // Capturing the bare pointer is enough: it is null or points to a string literal, so the
    // source may outlive `firmware`.
    return [vendor](std::uint32_t leaf, std::uint32_t) {
        CpuidResult result;
        if (vendor == nullptr) {
            return result;
        }
        if (leaf == 1) {
            result.registers[2] = 1U << 31;
        } else if (leaf == 0x40000000) {
            result = vendorLeaf(vendor);
        }
        // Leaf 0x40000003 stays zero: the firmware cannot tell a Hyper-V host.
        return result;
    };
}

CpuidSource hostCpuidSource() {
#ifdef ORBEL_HAS_CPUID
    return [](std::uint32_t leaf, std::uint32_t subleaf) {
        CpuidResult result;
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        // The macro does not compare the leaf with the highest one supported, so callers should
        // ask for 0x40000000 and above only after seeing the hypervisor bit.
        __cpuid_count(leaf, subleaf, eax, ebx, ecx, edx);
        result.registers = {eax, ebx, ecx, edx};
        return result;
    };
#else
    return firmwareCpuidSource(Platform::firmwareIdentity());
#endif
}

CpuidResult cpuid(const CpuidSource& source, std::uint32_t leaf, std::uint32_t subleaf) {
    using Common::Logging::SeverityLevels;
    Common::Logging::log(SeverityLevels::Debug)
        << "CPUID input: EAX: 0x" << hex8(leaf) << " ECX: 0x" << hex8(subleaf);
    const CpuidResult result = source(leaf, subleaf);
    Common::Logging::log(SeverityLevels::Debug)
        << "CPUID values: EAX: 0x" << hex8(result.registers[0]) << " EBX: 0x" << hex8(result.registers[1])
        << " ECX: 0x" << hex8(result.registers[2]) << " EDX: 0x" << hex8(result.registers[3]);
    return result;
}

CpuidResult cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    return cpuid(hostCpuidSource(), leaf, subleaf);
}

}  // namespace System::Groups::Virtualization
