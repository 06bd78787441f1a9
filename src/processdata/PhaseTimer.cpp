/*
 * Logs at debug level how long each phase of an operation took.
 */
#include "processdata/PhaseTimer.hpp"

#include "logging/LogStream.hpp"

namespace Common::Metrics::Reduction {

void PhaseTimer::lap(std::string_view label) {
    const auto now = std::chrono::steady_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
    // Moved on even when nothing is logged, so that a lap never covers two phases.
    last_ = now;
    if (Logging::getLog().level() > Logging::SeverityLevels::Debug) {
        return;
    }
    if (micros < 1000) {
        Logging::log(Logging::SeverityLevels::Debug) << label << ": " << micros << " microseconds";
    } else {
        // Integer division drops the rest: 1999 microseconds are logged as 1 milliseconds.
        Logging::log(Logging::SeverityLevels::Debug) << label << ": " << micros / 1000 << " milliseconds";
    }
}

}  // namespace Common::Metrics::Reduction
