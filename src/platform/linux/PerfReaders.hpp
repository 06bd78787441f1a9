#pragma once
// The pieces of the Linux performance data backend: pure parsers over the
// text of /proc and /sys files, and readers that take the root directory of
// the host (a fixture tree in tests). Parsers never throw; what they cannot
// read is left out or nullopt.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PerformanceData.hpp"

namespace Platform::LinuxPerf {

// ---- /proc/stat ----

struct CpuTicks {
    int cpu = 0;  // the N of "cpuN"
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

struct ProcStat {
    std::vector<CpuTicks> cpus;  // in file order; lines that do not parse are left out
    std::optional<std::int64_t> procsRunning;
    std::optional<std::uint64_t> contextSwitches;
    std::optional<std::int64_t> bootTime;  // seconds since 1970
};

ProcStat parseProcStat(std::string_view text);

// ---- /proc/meminfo, /proc/vmstat (values as written: kB for meminfo) ----

struct MemInfo {
    std::optional<std::uint64_t> memTotal, memFree, memAvailable, buffers, cached, sReclaimable, committedAs,
        commitLimit, swapTotal, swapFree;
};

// A meminfo figure in bytes; nullopt when missing or too large to be one.
std::optional<std::uint64_t> kilobytesToBytes(std::optional<std::uint64_t> kilobytes);
// The sum of meminfo figures in bytes; nullopt when one of them is.
std::optional<std::uint64_t> sumOfKilobytes(std::initializer_list<std::optional<std::uint64_t>> kilobytes);

MemInfo parseMeminfo(std::string_view text);

struct VmStat {
    std::optional<std::uint64_t> pswpin, pswpout;
};

VmStat parseVmstat(std::string_view text);

// ---- /proc/diskstats ----

struct DiskStats {
    std::string name;
    std::uint64_t readsCompleted = 0, readsMerged = 0, sectorsRead = 0, msReading = 0;
    std::uint64_t writesCompleted = 0, writesMerged = 0, sectorsWritten = 0, msWriting = 0;
    std::uint64_t iosInProgress = 0, ioTicksMs = 0, weightedMs = 0;
};

// Lines with fewer than the eleven classic fields are left out.
std::vector<DiskStats> parseDiskstats(std::string_view text);

// Whole disks: entries of /sys/block with a device link, in natural order
// (the order, and so the index, of the management backend's disk drives).
// Names use "/" where sysfs writes "!", as /proc/diskstats does.
std::vector<std::string> readWholeDisks(const std::string& root);

// ---- /proc/self/mountinfo ----

// Undoes the octal escapes (\040 and the like) of mountinfo fields.
std::string unescapeMountField(std::string_view field);

struct MountedFileSystem {
    std::string source;      // "/dev/vda1"
    std::string mountPoint;  // the first mount point of the source
    std::string type;
};

// The local block-device file systems as df lists them: mounts whose source
// starts with "/dev/" and that no later mount on the same mount point hides,
// one per distinct source (its first visible mount point), in mountinfo order.
std::vector<MountedFileSystem> parseLocalFileSystems(std::string_view mountinfo);

struct SpaceInfo {
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
};

// The size of the file system holding a path; nullopt when it cannot be asked.
using SpaceFunction = std::function<std::optional<SpaceInfo>(const std::string& path)>;

// The size of the file system and all of its free space (f_blocks, f_bfree),
// the blocks reserved for root included: the reserve is free space that some
// writers may not use, as a quota is elsewhere, and the size does not change
// with it. Garbled counts are clamped, never negative.
SpaceInfo spaceFromStatvfs(std::uint64_t blocks, std::uint64_t freeBlocks, std::uint64_t fragmentSize);
// spaceFromStatvfs of statvfs(path).
std::optional<SpaceInfo> statvfsSpace(const std::string& path);

// ---- /proc/net/dev ----

struct NetDevStats {
    std::string name;
    std::uint64_t rxBytes = 0, rxPackets = 0, rxErrors = 0, rxDropped = 0;
    std::uint64_t txBytes = 0, txPackets = 0, txErrors = 0, txDropped = 0;
};

std::vector<NetDevStats> parseNetDev(std::string_view text);

// Mbit/s of /sys/class/net/NAME/speed as bits per second; 0 when unknown.
std::int64_t bandwidthFromSpeed(std::string_view speedFile);

// ---- /proc/PID ----

struct ProcessStat {
    std::int32_t pid = 0;
    std::string name;  // comm
    std::int64_t ppid = 0;
    std::uint64_t utime = 0, stime = 0;  // ticks
    std::int64_t threads = 0;
    std::uint64_t startTime = 0;  // ticks after boot
};

// The name is what lies between the first "(" and the last ")".
std::optional<ProcessStat> parseProcessStat(std::string_view text);

// Bytes. Kernel threads have no memory: zeros.
struct ProcessMemory {
    std::uint64_t vmSize = 0, vmRss = 0, rssAnon = 0, vmSwap = 0;
};

// From the VmSize, VmRSS, RssAnon and VmSwap lines of /proc/PID/status (kB);
// missing lines are zeros, nullopt when one of them holds no sane number.
std::optional<ProcessMemory> parseProcessStatus(std::string_view text);

// From /proc/PID/statm, seven page counts "size resident shared text lib data dt":
// vmSize = size, vmRss = resident, rssAnon = resident - shared (shared is
// RssFile+RssShmem). It has no swap figure: vmSwap is 0. nullopt unless the
// text is exactly seven numbers that stay below 2^53 bytes.
std::optional<ProcessMemory> parseProcessStatm(std::string_view text, std::uint64_t pageSize);

// Bytes and calls of every read and write the process made (files, pipes,
// sockets, devices; cache hits included), so both describe the same calls.
struct ProcessIo {
    std::uint64_t rchar = 0, wchar = 0, syscr = 0, syscw = 0;
};

ProcessIo parseProcessIo(std::string_view text);

// ---- Files ----

// Reads a whole file with open/read into `buffer`; the errno on failure.
int readInto(const std::string& path, std::string& buffer);
// The same relative to an open directory.
int readInto(int directory, const char* path, std::string& buffer);

// A buffer for reading many small files one after another: its storage keeps
// its size between reads, so that the kernel writes into it directly.
class FileBuffer {
public:
    // What the last read gave; empty after a failed one.
    std::string_view text() const { return {storage_.data(), length_}; }

private:
    friend int readInto(int directory, const char* path, FileBuffer& buffer);
    std::string storage_;
    std::size_t length_ = 0;
};
int readInto(int directory, const char* path, FileBuffer& buffer);

// An open directory, closed on destruction; fd() is -1 when it cannot be opened.
class OpenDirectory {
public:
    explicit OpenDirectory(const std::string& path);
    ~OpenDirectory();
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The numeric entries of <root>/proc, ascending; nullopt when it cannot be listed.
std::optional<std::vector<std::int32_t>> listProcessIds(const std::string& root);

// "/" becomes "" so that joined paths stay clean.
std::string below(const std::string& root, std::string_view path);

// ---- Time ----

std::int64_t monotonic100ns();
std::int64_t wallFiletime();

// USER_HZ ticks to 100 ns units.
std::int64_t ticksTo100ns(std::uint64_t ticks, std::int64_t ticksPerSecond);

// The backend over `root`, asking `space` for file system sizes.
std::shared_ptr<Perf::PerformanceData> makePerformanceData(const std::string& root, SpaceFunction space);

}  // namespace Platform::LinuxPerf
