#include "platform/WakeEvent.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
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
WakeEvent::WakeEvent(bool wakeOnClockStep) : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (descriptor_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    if (wakeOnClockStep) {
        clockWatch_ = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
        if (clockWatch_ < 0) {
            const int error = errno;
            ::close(descriptor_);
            throw std::system_error(error, std::generic_category(), "timerfd_create");
        }
        armClockWatch();
    }
}

WakeEvent::~WakeEvent() {
    ::close(descriptor_);
    if (clockWatch_ >= 0) {
        ::close(clockWatch_);
    }
}

// A timer that never expires but is cancelled, and so becomes readable with
// ECANCELED, whenever the real-time clock is set.
bool WakeEvent::armClockWatch() {
    itimerspec never{};
    never.it_value.tv_sec = 9'000'000'000;  // the year 2255, within what the kernel keeps exactly
    if (::timerfd_settime(clockWatch_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) != 0) {
        return false;
    }
    std::uint64_t expirations = 0;
    // Reading a cancelled timer reports ECANCELED once and clears it.
    if (::read(clockWatch_, &expirations, sizeof expirations) < 0 && errno == ECANCELED) {
        return false;
    }
    return true;
}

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
        pollfd watched[2] = {{descriptor_, POLLIN, 0}, {clockWatch_, POLLIN, 0}};
        const int ready = ::ppoll(watched, clockWatch_ >= 0 ? 2 : 1, &wait, nullptr);
        if (ready > 0 && drain(descriptor_)) {
            return true;
        }
        if (ready > 0 && clockWatch_ >= 0 && (watched[1].revents & POLLIN) != 0) {
            // Re-armed before returning, so that a second step is not missed.
            for (int attempt = 0; attempt < 3 && !armClockWatch(); ++attempt) {
            }
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "ppoll");
        }
    }
}

}  // namespace Platform
