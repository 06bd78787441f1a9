#pragma once
// The processor's CPUID answers, and where they come from on machines that
// have no such instruction.

#include <array>
#include <cstdint>
#include <functional>

#include "platform/Firmware.hpp"

namespace System::Groups::Virtualization {

// Registers indexed 0 eax, 1 ebx, 2 ecx, 3 edx.
struct CpuidResult {
    std::array<std::uint32_t, 4> registers{};

    // Throws std::runtime_error "Invalid register specified" for an index
    // outside 0 to 3.
    std::uint32_t registerValue(int index) const;
    // False for a bit outside 0 to 31.
    bool testBit(int index, unsigned bit) const;
};

// Answers CPUID for EAX = leaf, ECX = subleaf; does not log.
using CpuidSource = std::function<CpuidResult(std::uint32_t leaf, std::uint32_t subleaf)>;

// The instruction itself on x86; elsewhere the firmware answers of the host.
CpuidSource hostCpuidSource();

// The hypervisor leaves (1, 0x40000000, 0x40000003) as a hypervisor would
// answer them, derived from the firmware identity: the hypervisor bit and
// vendor text of the product the firmware names. Every other leaf is zero.
CpuidSource firmwareCpuidSource(const Platform::FirmwareIdentity& firmware);

// Asks `source` and logs the input and the four registers at debug level.
CpuidResult cpuid(const CpuidSource& source, std::uint32_t leaf, std::uint32_t subleaf);
// cpuid(hostCpuidSource(), leaf, subleaf).
CpuidResult cpuid(std::uint32_t leaf, std::uint32_t subleaf);

}  // namespace System::Groups::Virtualization
