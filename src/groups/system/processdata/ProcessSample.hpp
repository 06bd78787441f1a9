#pragma once

#include <cstdint>
#include <string>

namespace System::Groups {

// One process in one collection. Totals are cumulative since the process
// started; the others are the amounts of the last interval.
struct ProcessSample {
    std::uint64_t startTimeMs = 0;  // since 1970-01-01 UTC
    std::string command;            // instance name without a "#n" suffix
    std::string fullCommand;        // empty when not retrieved
    std::string uniqueId;           // PID followed by startTimeMs
    std::uint64_t elapsedSec = 0;   // elapsedTotalSec, at most the interval
    std::uint64_t elapsedTotalSec = 0;
    std::string login = "N/A";
    std::string pid;
    std::string ppid;
    std::uint64_t pio = 0;
    std::uint64_t pioTotal = 0;
    std::uint64_t rss = 0;
    std::uint64_t sharedMemory = 0;
    std::uint64_t memory = 0;
    std::uint64_t reads = 0;
    std::uint64_t readsTotal = 0;
    std::uint64_t writes = 0;
    std::uint64_t writesTotal = 0;
    std::uint64_t threads = 0;
    double systemMs = 0;
    double systemTotalMs = 0;
    double userMs = 0;
    double userTotalMs = 0;
    // startTimeMs as published, formatted once per process.
    std::string startTimeText;
};

}  // namespace System::Groups
