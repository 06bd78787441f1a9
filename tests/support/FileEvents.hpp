#pragma once
// Counts how often a file is read and written, as the file system reports it:
// an open of the file, and a file renamed over it or the file written and
// closed in place. The kernel queues an event before the call that caused it
// returns, so counts taken after a call include everything the call did.

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace Testing {

class FileEvents {
public:
    explicit FileEvents(const std::string& path)
        : name_(std::filesystem::path(path).filename().string()),
          fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, std::filesystem::path(path).parent_path().c_str(),
                                           IN_OPEN | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            const std::string reason = std::strerror(errno);
            if (fd_ >= 0) {
                ::close(fd_);
            }
            throw std::runtime_error("inotify: " + reason);
        }
    }
    ~FileEvents() { ::close(fd_); }
    FileEvents(const FileEvents&) = delete;
    FileEvents& operator=(const FileEvents&) = delete;

    // Since construction.
    std::size_t opens() {
        drain();
        return opens_;
    }
    std::size_t writes() {
        drain();
        return writes_;
    }

private:
    void drain() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    throw std::runtime_error("inotify: events were lost");
                }
                if (event->len > 0 && name_ == event->name) {
                    opens_ += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                    writes_ += (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0 ? 1 : 0;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::string name_;
    int fd_;
    std::size_t opens_ = 0;
    std::size_t writes_ = 0;
};

}  // namespace Testing
