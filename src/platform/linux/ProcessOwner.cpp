// The owner of a process and the names where process trees are cut.

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/System.hpp"
#include "platform/linux/HostFiles.hpp"
#include "platform/linux/ManagementReaders.hpp"

namespace Platform {

namespace LinuxManagement {

std::optional<std::uint32_t> effectiveUidOf(std::string_view status) {
    for (auto line : lines(status)) {
        if (line.substr(0, 4) != "Uid:") {
            continue;
        }
        const auto fields = words(line.substr(4));
        if (fields.size() < 2) {
            return std::nullopt;
        }
        // (uid_t)-1 means "no user" to every system call.
        auto uid = parseInteger<std::uint32_t>(fields[1]);
        if (!uid || *uid == static_cast<std::uint32_t>(-1)) {
            return std::nullopt;
        }
        return uid;
    }
    return std::nullopt;
}

}  // namespace LinuxManagement

namespace {

// The account name of a user id; nullopt when the user database has none.
std::optional<std::string> accountName(uid_t uid) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 && suggested <= 65536 ? static_cast<std::size_t>(suggested) : 1024;
    // Directory services can return large entries, but not this large.
    constexpr std::size_t kMaximumBuffer = 1024 * 1024;
    std::vector<char> buffer;
    while (true) {
        buffer.resize(size);
        passwd entry{};
        passwd* result = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && size < kMaximumBuffer) {
            size *= 2;
            continue;
        }
        if (error != 0 || result == nullptr || result->pw_name == nullptr || *result->pw_name == '\0') {
            return std::nullopt;
        }
        return std::string(result->pw_name);
    }
}

}  // namespace

std::optional<std::string> processUserName(std::int32_t pid, const std::string& root) {
    if (pid <= 0) {
        return std::nullopt;
    }
    // The status file, not the owner of /proc/<pid>: that is root for every
    // process that is not dumpable (setuid programs, many daemons).
    constexpr std::size_t kMaximumStatus = 64 * 1024;  // "Uid:" comes before the long lines
    LinuxManagement::BoundedText status;
    if (LinuxManagement::readBounded(LinuxManagement::below(root, "/proc/" + std::to_string(pid) + "/status"),
                                     kMaximumStatus, status) != 0) {
        return std::nullopt;
    }
    const auto uid = LinuxManagement::effectiveUidOf(status.text);
    if (!uid) {
        return std::nullopt;
    }
    if (auto name = accountName(static_cast<uid_t>(*uid))) {
        return name;
    }
    return std::to_string(*uid);
}

const std::vector<std::string>& processTreeRootNames() {
    // systemd is the system manager and every user's manager, init stands in
    // for it on hosts without systemd, and kthreadd is the parent of all
    // kernel threads: below them a tree is a service, a session or the kernel.
    static const std::vector<std::string> names{"systemd", "init", "kthreadd"};
    return names;
}

}  // namespace Platform
