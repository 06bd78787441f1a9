#pragma once
// Lets a thread sleep until a deadline or until another thread, or a signal
// handler, has something for it. Wake-ups are counted, not lost: a notify
// that comes before the wait ends the next wait at once.

#include <chrono>

namespace Platform {

class WakeEvent {
public:
    // With `wakeOnClockStep`, a step of the system's real-time clock (set by
    // hand or by time synchronisation) counts as a notify, for waits whose
    // deadlines are wall-clock times. Throws std::system_error when the
    // system has no descriptor left.
    explicit WakeEvent(bool wakeOnClockStep = false);
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Async-signal-safe and never blocks.
    void notify() noexcept;
    // Sleeps for at most `timeout` (nothing when it is zero or negative).
    // Returns true when a notify ended the wait, or had come before it; every
    // pending notify is consumed.
    bool waitFor(std::chrono::nanoseconds timeout);

private:
    // Arms the step watch; false when it just fired (or cannot be armed).
    bool armClockWatch();

    int descriptor_;
    int clockWatch_ = -1;
};

}  // namespace Platform
