#include "platform/System.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace Platform {

std::optional<std::string> hostName(int& error) {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        error = errno;
        return std::nullopt;
    }
    // Some hosts are configured with their fully qualified name.
    return withoutDomain(buffer);
}

std::string withoutDomain(const std::string& name) {
    return name.substr(0, name.find('.'));
}

std::optional<std::string> programDataFolder() { return std::string("/var/lib"); }

const char* platformName() { return "Linux"; }

std::string systemErrorText(int errorNumber) {
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = ::strerror_r(errorNumber, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string("Unknown error ") + std::to_string(errorNumber);
}

namespace {

bool writeAll(int fd, const std::string& content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool writeOwnerOnlyFile(const std::string& path, const std::string& content, int& error) {
    const std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = errno;
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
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

}  // namespace Platform
