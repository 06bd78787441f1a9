/*
 * Reads host files up to a byte limit and cuts text into lines, words and trimmed pieces. Reads by
 * path go through readBoundedAt, which holds the descriptor from open to close and returns an
 * errno value on failure. The text helpers return views into the caller's buffer, so that buffer
 * must outlive them.
 */
#include "platform/linux/HostFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace Platform::LinuxManagement {

// No separator is added, so the path must start with a slash: "/host/" and "/proc/stat" give
// "/host/proc/stat".
std::string below(const std::string& root, std::string_view path) {
    std::string base = root;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + std::string(path);
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Empty lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const auto end = text.find('\n');
        result.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return result;
}

// A newline does not separate words, so the text should already be a single line.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (true) {
        at = text.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) {
            break;
        }
        const auto end = text.find_first_of(" \t\r", at);
        result.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) {
            break;
        }
        at = end;
    }
    return result;
}

namespace {

// Returns the byte count, or -1 with errno set.
ssize_t readSome(int fd, char* data, std::size_t size) {
    while (true) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

}  // namespace

int readBounded(const std::string& path, std::size_t limit, BoundedText& out, bool regularOnly) {
    return readBoundedAt(AT_FDCWD, path.c_str(), limit, out, regularOnly);
}

int readBoundedAt(int directory, const char* path, std::size_t limit, BoundedText& out, bool regularOnly) {
    // Clears what an earlier read left behind and sets complete back to true.
    out = {};
    const int fd = ::openat(directory, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (regularOnly) {
        struct stat status {};
        // Asking the open descriptor rather than the path ensures that the file checked is the
        // file read.
        if (::fstat(fd, &status) != 0) {
            error = errno;
        } else if (!S_ISREG(status.st_mode)) {
            error = EINVAL;
        }
    }
    std::size_t used = 0;
    while (error == 0 && used < limit) {
        // Grow in steps: proc files say they are empty, so the size cannot guide us.
        const std::size_t step = std::min(limit - used, std::max<std::size_t>(4096, used));
        // With full reads the buffer grows to 4096, 8192, then 16384 bytes, never past the limit.
        out.text.resize(used + step);
        const ssize_t got = readSome(fd, out.text.data() + used, step);
        if (got < 0) {
            // EAGAIN means a non-blocking source has nothing more for now; what was read so far is
            // kept as a success.
            error = errno == EAGAIN ? 0 : errno;
            break;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    if (error == 0 && used == limit) {
        char probe = 0;
        // A full buffer does not show whether the file ended exactly there, so one more byte is
        // tried. A limit of 0 comes straight here.
        out.complete = readSome(fd, &probe, 1) <= 0;
    }
    ::close(fd);
    // Drops the unread tail of the last step, or all the text after an error.
    out.text.resize(error == 0 ? used : 0);
    if (error != 0) {
        out.complete = true;
    }
    return error;
}

std::optional<std::string> readFile(const std::string& path) {
    // /proc/cpuinfo of the largest hosts stays well below this.
    constexpr std::size_t kLimit = 16 * 1024 * 1024;
    BoundedText content;
    // The complete flag is not passed on: a file above the limit comes back as its first 16 MiB.
    if (readBounded(path, kLimit, content) != 0) {
        return std::nullopt;
    }
    return std::move(content.text);
}

bool writeAll(int fd, const std::string& content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take only part of the data, so the next one continues behind it.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace Platform::LinuxManagement
