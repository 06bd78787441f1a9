#pragma once
// The pieces of the Linux management backend: a parser for the WQL shapes the
// collectors send, pure parsers over the text of host files, and readers that
// take the root directory of the host (a fixture tree in tests). Services are
// in ServiceReaders.hpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Management.hpp"

namespace Platform::LinuxManagement {

// WQL compares names and string values without regard to (ASCII) case.
bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b);

// Text conversions; malformed input becomes U+FFFD.
std::wstring wideFromUtf8(std::string_view text);
std::string utf8FromWide(std::wstring_view text);

struct WqlCondition {
    std::wstring property;
    std::wstring value;
};

struct WqlQuery {
    std::wstring className;
    std::vector<std::wstring> properties;  // empty for "*"
    std::optional<WqlCondition> where;
};

// "SELECT * | a,b FROM Class [WHERE Prop='value']", keywords in any case;
// nullopt for anything else.
std::optional<WqlQuery> parseWql(std::wstring_view text);

struct WqlAssociators {
    std::wstring sourceClass;
    std::wstring sourceProperty;
    std::wstring sourceValue;
    std::wstring resultClass;
};

// "ASSOCIATORS OF {Class.Prop='value'} WHERE ResultClass=Class", keywords in
// any case; nullopt for anything else.
std::optional<WqlAssociators> parseWqlAssociators(std::wstring_view text);

// Object paths double every backslash of a quoted key; this undoes it.
std::wstring undoubleBackslashes(std::wstring_view text);

// PRETTY_NAME of an os-release text, else NAME, else "Linux".
std::string osReleaseCaption(std::string_view osRelease);

// "64-bit" or "32-bit" for a uname machine name.
std::string architectureOf(std::string_view machine);

struct CpuinfoPackage {
    std::string name;
    std::string description;
    std::int32_t cpuinfoMhz = 0;  // "cpu MHz" of the first processor, rounded
    std::vector<int> processors;  // "processor" numbers, in file order
    std::int32_t cores = 0;
};

// One entry per physical package, in order of first appearance.
std::vector<CpuinfoPackage> parseCpuinfo(std::string_view text);

// The rated clock in MHz from a model name ending in "@ 2.40GHz" or
// "@ 800MHz"; nullopt for any other name.
std::optional<std::int32_t> ratedSpeedMhz(std::string_view modelName);

// The DNS domain from the text of /etc/hostname and /etc/resolv.conf.
std::string domainOf(std::string_view hostnameFile, std::string_view resolvConf);

// The longest command line a Windows process can have, in bytes here.
constexpr std::size_t kMaximumCommandLine = 32767;

// The command line from the content of /proc/<pid>/cmdline, cut to
// kMaximumCommandLine bytes at a character boundary; nullopt when empty.
std::optional<std::string> commandLineOf(std::string_view cmdline);

struct OperatingSystemInfo {
    std::string caption;
    std::string version;
    std::string architecture;
};

struct ProcessorInfo {
    std::string name;
    std::string description;
    std::int32_t maxClockSpeed = 0;
    std::int32_t cores = 0;
    std::int32_t logicalProcessors = 0;
};

OperatingSystemInfo readOperatingSystem(const std::string& root);
std::vector<ProcessorInfo> readProcessors(const std::string& root);
std::string readDomain(const std::string& root);

struct ProcessCommandLine {
    std::int32_t pid = 0;
    std::optional<std::string> commandLine;  // nullopt for a process without one
};

// nullopt when `pid` is not a running process's decimal id.
std::optional<ProcessCommandLine> readCommandLine(const std::string& root, std::string_view pid);

// The effective user id from the text of /proc/<pid>/status: the second
// field of its "Uid:" line. nullopt when that is missing or not a user id.
std::optional<std::uint32_t> effectiveUidOf(std::string_view status);

// ---- Disks ----

// Compares digit runs by value, so that nvme0n2 sorts before nvme0n10.
bool naturalLess(std::string_view a, std::string_view b);

// The model text of a disk from the contents of its device's vendor and model
// files. SATA disks report the vendor "ATA" and put the real vendor as the
// first word of the model, as do devices without a vendor file (NVMe); other
// SCSI vendors are prefixed. nullopt when there is no model text.
std::optional<std::string> diskModel(const std::optional<std::string>& vendor,
                                     const std::optional<std::string>& model);

// The path up to the deepest PCI function ("0000:00:1f.2") of a device path
// below /sys/devices; nullopt when the device hangs on none.
std::optional<std::string> pciFunctionOf(std::string_view devicePath);

// Whether an "ata<N>" port lies on a device path.
bool isAtaAttached(std::string_view devicePath);

struct DiskDrive {
    std::string name;                  // the block device name, e.g. "sda"
    std::string devicePath;            // below /sys/devices; empty when it leads elsewhere
    std::optional<std::string> model;  // else named by the bus: virtio and xen disks have no model file
};

// The entries of /sys/block backed by a device (no loop, ram, dm, md), in
// natural order of their names; empty when /sys/block cannot be listed.
std::vector<DiskDrive> readDiskDrives(const std::string& root);

struct DiskController {
    std::optional<std::string> controllerDriver;  // the driver of the nearest PCI function
    bool ataAttached = false;
    std::optional<std::string> deviceDriver;  // the driver of the disk's own device
};

// nullopt unless `devicePath` is the device path of one of the disks.
std::optional<DiskController> readDiskController(const std::string& root, std::string_view devicePath);

// A source reading below `root`.
std::shared_ptr<ManagementSource> makeManagementSource(const std::string& root);

}  // namespace Platform::LinuxManagement
