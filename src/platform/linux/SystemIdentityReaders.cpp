#include <cctype>
#include <charconv>
#include <cmath>

#include "platform/linux/ManagementReaders.hpp"

namespace Platform::LinuxManagement {

std::optional<std::int32_t> ratedSpeedMhz(std::string_view modelName) {
    // x86 model names end in the rated clock ("... CPU @ 2.40GHz"); the
    // current "cpu MHz" follows power management instead.
    const auto at = modelName.rfind('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = modelName.substr(at + 1);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())) != 0) {
        rest.remove_prefix(1);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data()) {
        return std::nullopt;
    }
    std::string_view unit = rest.substr(static_cast<std::size_t>(end - rest.data()));
    while (!unit.empty() && std::isspace(static_cast<unsigned char>(unit.back())) != 0) {
        unit.remove_suffix(1);
    }
    double mhz = 0;
    if (unit == "GHz") {
        mhz = value * 1000;
    } else if (unit == "MHz") {
        mhz = value;
    } else {
        return std::nullopt;
    }
    // No processor runs at or above 1 THz.
    if (!(mhz >= 1 && mhz < 1e6)) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(std::lround(mhz));
}

}  // namespace Platform::LinuxManagement
