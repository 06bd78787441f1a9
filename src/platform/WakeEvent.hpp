#pragma once
// Lets a thread sleep until a deadline or until another thread, or a signal
// handler, has something for it. Wake-ups are counted, not lost: a notify
// that comes before the wait ends the next wait at once.

#include <chrono>

namespace Platform {

class WakeEvent {
public:
    // Throws std::system_error when the system has no descriptor left.
    WakeEvent();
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
    int descriptor_;
};

}  // namespace Platform
