#pragma once
// Operating-system services needed by configuration, identity, logging and
// the system metric groups.
// One implementation per operating system, chosen by the build.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// The machine's host name without any domain part; empty optional on failure,
// with the system error number in `error`.
std::optional<std::string> hostName(int& error);
// The first label of a name, as the host name is reported ("web01.example.com" → "web01").
std::string withoutDomain(const std::string& name);

// The machine-wide folder for program data (no trailing slash); empty optional
// when the platform cannot tell.
std::optional<std::string> programDataFolder();

// Name of the platform as it appears in messages ("Linux").
const char* platformName();

// The system's own text for an error number.
std::string systemErrorText(int errorNumber);

// Replaces `path` with `content` so that readers see either the old or the new
// file, never a partial one. The file is readable and writable by its owner
// only. Returns false with the error number in `error` on failure; the old file
// is then untouched.
bool writeOwnerOnlyFile(const std::string& path, const std::string& content, int& error);

// Hands the memory the allocator holds free back to the system. Worth its
// cost after a burst of large allocations made on short-lived threads, whose
// allocator arenas would otherwise keep it.
void releaseFreeMemory();
// Makes the allocator give large freed blocks back to the system at once;
// called once at start-up, before any thread exists.
void limitRetainedMemory();

// Bytes per memory page.
std::uint32_t pageSize();
// Logical processors currently online; 0 when the system cannot tell.
std::uint32_t processorCount();

// Physical memory and the commit limit in bytes, as the memory groups read them:
// the commit limit is physical memory plus the page file (swap) space, and the
// available commit is available physical memory plus the free page file space.
struct MemoryStatus {
    std::uint64_t totalPhysical = 0;
    std::uint64_t availablePhysical = 0;
    std::uint64_t commitLimit = 0;
    std::uint64_t availableCommit = 0;
};
// The memory status of the host whose files are below `root` ("/" normally;
// a fixture tree in tests). Empty optional on failure, with the system error
// number in `error`.
std::optional<MemoryStatus> memoryStatus(int& error, const std::string& root = "/");

// Size and free space of a local file system as its users see them; used
// space is totalBytes - freeBytes.
struct DiskSpace {
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
};

// Whether a "LogicalDisk" instance name is a file system that diskSpace can
// measure: a drive ("C:") on Windows, a mount point ("/home") on Linux.
bool isFileSystemName(const std::string& name);

// The file system named by isFileSystemName; empty optional with the system
// error number in `error` on failure (not mounted, no access).
std::optional<DiskSpace> diskSpace(const std::string& fileSystem, int& error);

// The system call behind diskSpace, as messages name it ("statvfs").
const char* diskSpaceCallName();

// The account name of the effective user of a process on the host whose
// files are below `root`; the decimal user id when the user database has no
// entry for it. Empty optional when the process has ended or cannot be
// inspected. Reads the process once, so callers keep the answer for the
// process's lifetime.
std::optional<std::string> processUserName(std::int32_t pid, const std::string& root = "/");

// The names of the processes that start services and sessions: a process
// tree is cut below them.
const std::vector<std::string>& processTreeRootNames();

}  // namespace Platform
