#pragma once

#include <atomic>
#include <ctime>

namespace Common::Logging {

// UTC hour of day (0-23) of a time.
inline int utcHour(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    return utc.tm_hour;
}

inline int currentUtcHour() { return utcHour(std::time(nullptr)); }

// Lets a repeating message through at most once per UTC hour of day. The
// remembered hour starts at 25, which no clock shows.
class HourlyThrottle {
public:
    // True when the message may be logged now; remembers the hour.
    bool allow(int hour) { return lastHour_.exchange(hour) != hour; }
    bool allowNow() { return allow(currentUtcHour()); }
    int lastHour() const { return lastHour_.load(); }

private:
    std::atomic<int> lastHour_{25};
};

}  // namespace Common::Logging
