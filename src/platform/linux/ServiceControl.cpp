/*
 * Gives the program what it needs to install and run itself as a systemd service. It finds the
 * unit folder and the running executable, writes a definition without replacing one that exists,
 * runs a command and waits for it, looks up an account and sends state messages to the service
 * manager. The functions keep no state between calls; the environment decides the unit folder and
 * the notification address. Those with an `error` parameter set it only on failure, so the return
 * value has to be checked first.
 */
#include "platform/ServiceControl.hpp"
#include "platform/linux/HostFiles.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace Platform {

namespace {

const char* const systemUnitFolder = "/etc/systemd/system";

std::optional<std::string> unitFolderOverride() {
    const char* value = std::getenv("ORBEL_SYSTEMD_UNIT_DIR");
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// Examples: "/etc/x" gives "/etc", "/x" gives "/", and "x" without a slash gives ".".
std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string serviceDefinitionFolder() {
    return unitFolderOverride().value_or(systemUnitFolder);
}

// Tells whether the override is absent, not which path is in use: an override naming the system
// folder itself still gives false. An empty variable counts as absent.
bool isSystemServiceDefinitionFolder() {
    return !unitFolderOverride().has_value();
}

bool serviceManagerRunning() {
    // systemd's own test (sd_booted): this folder exists only while systemd is the init system.
    struct stat info {};
    return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> executablePath(int& error) {
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length < 0) {
        error = errno;
        return std::nullopt;
    }
    // readlink() cuts silently and adds no terminator, so a completely filled buffer is taken as a
    // cut path. The length, not a NUL, bounds the string.
    if (static_cast<std::size_t>(length) >= sizeof buffer) {
        error = ENAMETOOLONG;
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

// Fills a temporary file in the target's own folder, because a hard link cannot cross file
// systems, and then links it to the final name. Readers therefore never see a half-written file.
// An existing `path` is left alone and reported as EEXIST.
bool createFileOnce(const std::string& path, const std::string& content, unsigned mode, int& error) {
    const std::string folder = parentOf(path);
    std::string temporary = folder + "/.orbel-new-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    // fchmod() sets the exact mode, free of the umask, before the final name exists. The fsync()
    // comes before the link so that a crash cannot leave the name on unwritten content.
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && LinuxManagement::writeAll(fd, content) && ::fsync(fd) == 0;
    int savedError = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedError = errno;
    }
    // A hard link, unlike rename, refuses to replace an existing name.
    if (ok && ::link(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        savedError = errno;
    }
    ::unlink(temporary.c_str());
    if (!ok) {
        error = savedError;
        return false;
    }
    // Syncing the folder makes the new name itself durable. This is best effort: the file already
    // exists, so a failure here does not change the result.
    if (const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Returns the exit code, or -1 with `error` set; an `error` of 0 then means a signal ended the
// program. `argv` must hold at least the program name, which is looked up in PATH.
int runAndWait(const std::vector<std::string>& argv, int& error) {
    std::vector<std::string> arguments = argv;
    std::vector<char*> pointers;
    for (auto& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error = spawned;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        error = 0;
        return -1;
    }
    return WEXITSTATUS(status);
}

bool accountExists(const std::string& name) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // ERANGE means the buffer was too small: it doubles from 16 KiB up to 1 MiB. A failed lookup
    // leaves `found` null and so reads as a missing account.
    while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1U << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    return found != nullptr;
}

bool notifyServiceManager(const std::string& state) {
    const char* address = std::getenv("NOTIFY_SOCKET");
    if (address == nullptr || (address[0] != '/' && address[0] != '@') || address[1] == '\0') {
        return false;
    }
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(address);
    if (length >= sizeof target.sun_path) {
        return false;
    }
    std::memcpy(target.sun_path, address, length);
    // The size counts the bytes in use: "@abc" gives the offset plus 4, while the path "/run/x"
    // gives the offset plus 6 and one more for its terminator.
    socklen_t targetSize = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (address[0] == '@') {
        // An abstract address: leading NUL, no terminator.
        target.sun_path[0] = '\0';
    } else {
        ++targetSize;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ssize_t sent = -1;
    do {
        sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&target), targetSize);
    } while (sent < 0 && errno == EINTR);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace Platform
