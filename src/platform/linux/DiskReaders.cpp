/*
 * Lists the disks under a host's /sys/block and tells their models, their places in the device
 * tree and the drivers behind them. readDiskDrives collects the names, orders them with
 * naturalLess and fills in one entry per real disk. An entry's devicePath, relative to
 * /sys/devices, is the key that readDiskController takes and checks against a fresh listing before
 * it reads driver links. No state is kept between calls, so a disk may be gone by the second one.
 */
#include <algorithm>
#include <filesystem>

#include "platform/linux/HostFiles.hpp"
#include "platform/linux/ManagementReaders.hpp"

namespace Platform::LinuxManagement {

namespace {

// Takes a plain char of any value, where std::isdigit is undefined for negative ones, and does not
// depend on the locale.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

// Splits at slashes and drops empty pieces, so "/a//b/" gives "a" and "b". The pieces are views
// into `path`, whose text must outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> result;
    while (!path.empty()) {
        const auto slash = path.find('/');
        if (slash != 0) {
            result.push_back(path.substr(0, slash));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return result;
}

// "<domain>:<bus>:<slot>.<function>" in lower-case hex; VMD domains have more
// than four digits.
bool isPciFunction(std::string_view name) {
    const auto colon = name.find(':');
    // The host bridge's directory "pci0000:00" is turned down here, as 'p' is no hex digit;
    // "0000:00:1f.2" goes on with "00:1f.2".
    if (colon == std::string_view::npos || colon < 4 ||
        !std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(colon), isHex)) {
        return false;
    }
    const auto rest = name.substr(colon + 1);
    return rest.size() == 7 && isHex(rest[0]) && isHex(rest[1]) && rest[2] == ':' && isHex(rest[3]) &&
           isHex(rest[4]) && rest[5] == '.' && rest[6] >= '0' && rest[6] <= '7';
}

// The last component of a symlink's target, without following it: drivers are
// named by their directory under /sys/bus, which need not be readable.
std::optional<std::string> linkName(const std::string& path) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(path, error);
    // A device without a driver has no such link, so a failed read is an ordinary empty answer.
    if (error || target.filename().empty()) {
        return std::nullopt;
    }
    return target.filename().string();
}

// The model of a disk without model text, from the bus of its device (the
// name of the subsystem link): a disk right on the virtio or xen bus is the
// paravirtual block device. The virtio vendor file cannot tell: it holds the
// transport's subsystem vendor, 0x1af4 under QEMU but others on some clouds.
std::optional<std::string> busDiskModel(std::string_view bus) {
    if (bus == "virtio") {
        return "Virtio Block Device";
    }
    if (bus == "xen") {
        return "Xen Virtual Block Device";
    }
    return std::nullopt;
}

// The target of a link relative to `base`, or "" when it leads elsewhere.
std::string resolvedBelow(const std::string& base, const std::string& link) {
    std::error_code error;
    const auto target = std::filesystem::canonical(link, error);
    if (error) {
        return {};
    }
    // The base is made canonical too: a symlink within the root's own path would otherwise make
    // every target seem to lie elsewhere.
    const auto canonicalBase = std::filesystem::canonical(base, error);
    if (error) {
        return {};
    }
    const auto relative = target.lexically_relative(canonicalBase);
    // A leading ".." means the target is outside the base, and "." that it is the base itself.
    if (relative.empty() || *relative.begin() == ".." || relative == ".") {
        return {};
    }
    return relative.generic_string();
}

}  // namespace

// Orders digit runs by value and other characters by byte, so "sd2" comes before "sd10". Runs are
// compared as text, so their length cannot overflow a number.
bool naturalLess(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            auto runEnd = [](std::string_view text, std::size_t at) {
                while (at < text.size() && isDigit(text[at])) {
                    ++at;
                }
                return at;
            };
            const auto aEnd = runEnd(a, i);
            const auto bEnd = runEnd(b, j);
            auto aRun = a.substr(i, aEnd - i);
            auto bRun = b.substr(j, bEnd - j);
            // A run of zeros only has no first nonzero digit; the min turns npos into the run's
            // size, which leaves an empty text for the value 0.
            const auto aDigits = aRun.substr(std::min(aRun.find_first_not_of('0'), aRun.size()));
            const auto bDigits = bRun.substr(std::min(bRun.find_first_not_of('0'), bRun.size()));
            // Without leading zeros, the longer run is the larger number; at equal length, text
            // order is number order.
            if (aDigits.size() != bDigits.size()) {
                return aDigits.size() < bDigits.size();
            }
            if (aDigits != bDigits) {
                return aDigits < bDigits;
            }
            // Equal values with different zeros still need an order, or "a1" and "a01" would count
            // as the same name; the shorter run goes first.
            if (aRun.size() != bRun.size()) {
                return aRun.size() < bRun.size();
            }
            i = aEnd;
            j = bEnd;
            continue;
        }
        if (a[i] != b[j]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    // At least one name is used up here, so a prefix sorts first. Equal names give false, as
    // std::sort requires.
    return a.size() - i < b.size() - j;
}

// Without model text the answer is empty even when a vendor is known, which lets readDiskDrives
// fall back to the bus. The vendor "ATA" is left out because it names the interface, not a maker.
std::optional<std::string> diskModel(const std::optional<std::string>& vendor,
                                     const std::optional<std::string>& model) {
    const std::string_view modelText = model ? trim(*model) : std::string_view();
    if (modelText.empty()) {
        return std::nullopt;
    }
    const std::string_view vendorText = vendor ? trim(*vendor) : std::string_view();
    if (vendorText.empty() || vendorText == "ATA") {
        return std::string(modelText);
    }
    return std::string(vendorText) + " " + std::string(modelText);
}

std::optional<std::string> pciFunctionOf(std::string_view devicePath) {
    const auto parts = components(devicePath);
    // Searched from the end, so that the disk's own controller is found and not a bridge above it:
    // "pci0000:00/0000:00:1c.0/0000:02:00.0/nvme/nvme0" is cut after "0000:02:00.0".
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (isPciFunction(*it)) {
            std::string prefix;
            // The base of a reverse iterator is one past its element, so the prefix includes the
            // function that matched.
            for (auto part = parts.begin(); part != it.base(); ++part) {
                prefix += (prefix.empty() ? "" : "/") + std::string(*part);
            }
            return prefix;
        }
    }
    return std::nullopt;
}

bool isAtaAttached(std::string_view devicePath) {
    const auto parts = components(devicePath);
    return std::any_of(parts.begin(), parts.end(), [](std::string_view part) {
        // The size check keeps a bare "ata" out, since all_of is true for an empty range. "ata1"
        // matches.
        return part.size() > 3 && part.substr(0, 3) == "ata" &&
               std::all_of(part.begin() + 3, part.end(), isDigit);
    });
}

std::vector<DiskDrive> readDiskDrives(const std::string& root) {
    const std::string block = below(root, "/sys/block");
    std::vector<std::string> names;
    std::error_code error;
    // An error ends the listing without throwing; the names read so far are kept.
    for (std::filesystem::directory_iterator it(block, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end(), naturalLess);

    std::vector<DiskDrive> disks;
    for (const auto& name : names) {
        const std::string device = block + "/" + name + "/device";
        // Virtual block devices (loop, ram, zram, dm, md) have no device behind them.
        if (!std::filesystem::exists(device, error)) {
            continue;
        }
        DiskDrive disk;
        disk.name = name;
        // Stays empty when the link cannot be resolved below /sys/devices; the disk is listed all
        // the same.
        disk.devicePath = resolvedBelow(below(root, "/sys/devices"), device);
        disk.model = diskModel(readFile(device + "/vendor"), readFile(device + "/model"));
        if (!disk.model) {
            if (const auto bus = linkName(device + "/subsystem")) {
                disk.model = busDiskModel(*bus);
            }
        }
        disks.push_back(std::move(disk));
    }
    return disks;
}

std::optional<DiskController> readDiskController(const std::string& root, std::string_view devicePath) {
    // Only known disks are looked up, so an id cannot lead anywhere else in the tree.
    const auto disks = readDiskDrives(root);
    // An empty path is refused first, because it would match a disk whose own path could not be
    // resolved.
    if (devicePath.empty() || std::none_of(disks.begin(), disks.end(), [&](const DiskDrive& disk) {
            return disk.devicePath == devicePath;
        })) {
        return std::nullopt;
    }
    const std::string devices = below(root, "/sys/devices/");
    DiskController controller;
    // Without a PCI function in the path, the controller's driver stays empty and the other fields
    // are still filled in.
    if (const auto function = pciFunctionOf(devicePath)) {
        controller.controllerDriver = linkName(devices + *function + "/driver");
    }
    controller.ataAttached = isAtaAttached(devicePath);
    controller.deviceDriver = linkName(devices + std::string(devicePath) + "/driver");
    return controller;
}

}  // namespace Platform::LinuxManagement
