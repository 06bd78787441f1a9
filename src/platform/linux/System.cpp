/*
 * Answers questions about the Linux host and process through libc calls, /proc/meminfo and one
 * environment variable, and replaces files atomically. The functions share no state and need no
 * call order. Those with an error parameter set it to an errno value only on failure, so callers
 * test the returned optional or bool first.
 */
#include "platform/System.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/linux/HostFiles.hpp"
#include "platform/linux/PerfReaders.hpp"

namespace Platform {

std::optional<std::string> hostName(int& error) {
    // The zeroed array is one byte longer than the size passed on, so even a truncated name stays
    // terminated.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        error = errno;
        return std::nullopt;
    }
    // Some hosts are configured with their fully qualified name.
    return withoutDomain(buffer);
}

std::string withoutDomain(const std::string& name) {
    // Without a dot, find gives npos and the whole name is kept; "web1.lan" becomes "web1".
    return name.substr(0, name.find('.'));
}

std::optional<std::string> programDataFolder() {
    // Lets the service mode run in a container or a test without touching /var/lib.
    if (const char* overridden = std::getenv("ORBEL_PROGRAM_DATA");
        overridden != nullptr && *overridden != '\0') {
        std::string folder(overridden);
        // "/srv/data//" becomes "/srv/data", while "/" survives because the last character is
        // never removed.
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        return folder;
    }
    return std::string("/var/lib");
}

const char* platformName() {
    return "Linux";
}

void releaseFreeMemory() {
    ::malloc_trim(0);
}

// Blocks of 256 KiB or more that no free chunk can serve get their own mapping, which free hands
// straight back to the kernel.
void limitRetainedMemory() {
    // A fixed threshold turns off glibc's dynamic one, which after the first
    // large free rises to 32 MiB and lets every collection thread's arena keep
    // tens of MiB of freed buffers (a plugin's output, a large file).
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

bool isFileSystemName(const std::string& name) {
    return !name.empty() && name.front() == '/';
}

std::optional<DiskSpace> diskSpace(const std::string& fileSystem, int& error) {
    struct statvfs info {};
    if (!isFileSystemName(fileSystem)) {
        error = EINVAL;
        return std::nullopt;
    }
    if (::statvfs(fileSystem.c_str(), &info) != 0) {
        error = errno;
        return std::nullopt;
    }
    // f_bfree also counts the blocks reserved for root, so the free figure can exceed what
    // ordinary users may fill.
    const auto space = LinuxPerf::spaceFromStatvfs(info.f_blocks, info.f_bfree, info.f_frsize);
    return DiskSpace{space.totalBytes, space.freeBytes};
}

const char* diskSpaceCallName() {
    return "statvfs";
}

std::string systemErrorText(int errorNumber) {
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = ::strerror_r(errorNumber, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string("Unknown error ") + std::to_string(errorNumber);
}

// Readers of path see either the old content or the complete new one, because the rename happens
// only after everything is written, synced and closed.
bool writeOwnerOnlyFile(const std::string& path, const std::string& content, int& error) {
    const std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = errno;
        return false;
    }
    // The mode given to open applies only to a newly created file, so fchmod also tightens a
    // leftover temporary one, before any content goes in.
    bool ok = ::fchmod(fd, 0600) == 0 && LinuxManagement::writeAll(fd, content) && ::fsync(fd) == 0;
    // Saved here because close and unlink may overwrite errno.
    int savedError = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedError = errno;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        savedError = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        error = savedError;
    }
    return ok;
}

std::uint32_t pageSize() {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 && size <= INT32_MAX ? static_cast<std::uint32_t>(size) : 4096;
}

std::uint32_t processorCount() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Zero tells the caller that the count is unknown.
    return count > 0 && count <= INT32_MAX ? static_cast<std::uint32_t>(count) : 0;
}

std::optional<MemoryStatus> memoryStatus(int& error, const std::string& root) {
    std::string text;
    if (const int failed = LinuxPerf::readInto(LinuxPerf::below(root, "/proc/meminfo"), text); failed != 0) {
        error = failed;
        return std::nullopt;
    }
    const auto info = LinuxPerf::parseMeminfo(text);
    const auto total = LinuxPerf::kilobytesToBytes(info.memTotal);
    // Kernels before 3.14 do not estimate the available memory.
    auto available = LinuxPerf::kilobytesToBytes(info.memAvailable);
    if (!info.memAvailable) {
        available = LinuxPerf::sumOfKilobytes({info.memFree, info.buffers, info.cached});
    }
    const auto swapTotal = LinuxPerf::kilobytesToBytes(info.swapTotal);
    const auto swapFree = LinuxPerf::kilobytesToBytes(info.swapFree);
    // Zero swap passes, but a missing value or a free amount above its total is refused.
    if (!total || !available || !swapTotal || !swapFree || *available > *total || *swapFree > *swapTotal) {
        error = EINVAL;
        return std::nullopt;
    }
    // The last two figures add swap: 8 GiB of memory with 3 available and 2 GiB of swap with 1
    // free give 10 and 4.
    return MemoryStatus{*total, *available, *total + *swapTotal, *available + *swapFree};
}

}  // namespace Platform
