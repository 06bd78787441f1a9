#include "platform/WakeEvent.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

namespace Platform {

namespace {

// Consumes every pending notify; true when there was one.
bool drain(int descriptor) {
    std::uint64_t count = 0;
    for (;;) {
        const ssize_t got = ::read(descriptor, &count, sizeof count);
        if (got == static_cast<ssize_t>(sizeof count)) {
            return true;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return false;  // EAGAIN: nothing pending
    }
}

}  // namespace

// An eventfd rather than a condition variable: writing to it is the one way a
// signal handler may wake a sleeping thread.
WakeEvent::WakeEvent() : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (descriptor_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

WakeEvent::~WakeEvent() { ::close(descriptor_); }

void WakeEvent::notify() noexcept {
    const int saved = errno;  // a signal handler must leave errno as it found it
    const std::uint64_t one = 1;
    // Only a counter at its maximum refuses the write, and that wakes the waiter anyway.
    while (::write(descriptor_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    errno = saved;
}

bool WakeEvent::waitFor(std::chrono::nanoseconds timeout) {
    if (drain(descriptor_)) {
        return true;
    }
    if (timeout <= std::chrono::nanoseconds::zero()) {
        return false;
    }
    // Keeps the deadline clear of overflow; a caller that meant longer just waits again.
    timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            return false;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(seconds.count());
        wait.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
        pollfd watched{descriptor_, POLLIN, 0};
        const int ready = ::ppoll(&watched, 1, &wait, nullptr);
        if (ready > 0 && drain(descriptor_)) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "ppoll");
        }
    }
}

}  // namespace Platform
