#pragma once

#include <chrono>
#include <string_view>

namespace Common::Metrics::Reduction {

// Debug timing lines of a multi-phase operation, each measured from the previous one.
class PhaseTimer {
public:
    PhaseTimer() : last_(std::chrono::steady_clock::now()) {}

    // Logs label + ": " + elapsed + " milliseconds" (or " microseconds" under one millisecond).
    void lap(std::string_view label);

private:
    std::chrono::steady_clock::time_point last_;
};

}  // namespace Common::Metrics::Reduction
