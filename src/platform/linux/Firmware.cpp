#include "platform/Firmware.hpp"

#include <cstddef>
#include <fstream>

namespace Platform {
namespace {

constexpr std::size_t maxValueBytes = 256;

// Firmware strings are short; anything longer is cut rather than trusted.
std::string readValue(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string value(maxValueBytes, '\0');
    in.read(value.data(), static_cast<std::streamsize>(value.size()));
    value.resize(static_cast<std::size_t>(in.gcount()));
    const auto first = value.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = value.find_last_not_of(" \t\r\n");
    value = value.substr(first, last - first + 1);
    // A NUL would cut the text short wherever it is passed on as a C string.
    return value.substr(0, value.find('\0'));
}

}  // namespace

FirmwareIdentity firmwareIdentity(const std::string& root) {
    std::string base = root.empty() ? std::string("/") : root;
    if (base.back() != '/') {
        base += '/';
    }
    const std::string dmi = base + "sys/class/dmi/id/";
    FirmwareIdentity identity;
    identity.hypervisorType = readValue(base + "sys/hypervisor/type");
    identity.systemVendor = readValue(dmi + "sys_vendor");
    identity.productName = readValue(dmi + "product_name");
    identity.biosVendor = readValue(dmi + "bios_vendor");
    identity.chassisAssetTag = readValue(dmi + "chassis_asset_tag");
    return identity;
}

}  // namespace Platform
