#pragma once
// Names threads as `top -H`, `ps -L` and /proc/PID/task/*/comm show them, so
// that an operator (and the cost benchmark) can tell the agent's threads apart.

#include <string>

namespace Platform {

// Names the calling thread; longer names are cut to the 15 bytes the system keeps.
void nameThisThread(const std::string& name) noexcept;
// The calling thread's name.
std::string thisThreadName();

// Names the calling thread for its lifetime and gives it its old name back:
// threads a library starts meanwhile take the name over.
class ScopedThreadName {
public:
    explicit ScopedThreadName(const std::string& name) : previous_(thisThreadName()) { nameThisThread(name); }
    ~ScopedThreadName() { nameThisThread(previous_); }
    ScopedThreadName(const ScopedThreadName&) = delete;
    ScopedThreadName& operator=(const ScopedThreadName&) = delete;

private:
    std::string previous_;
};

}  // namespace Platform
