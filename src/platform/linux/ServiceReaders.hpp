#pragma once
// Running services from the service manager's control groups: systemd puts
// every process of a "*.service" unit in the unit's cgroup, so one walk of
// the hierarchy per query maps all processes to their services. No child
// process and no bus connection, and no file read per process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::LinuxManagement {

// Limits of one walk; a host beyond them is answered in part.
constexpr unsigned kMaximumCgroupDepth = 32;
constexpr std::size_t kMaximumCgroupDirectories = 20000;

// The Description= of the [Unit] section of a unit file's text: the last
// assignment wins, an empty one resets it. nullopt when none is left.
std::optional<std::string> unitDescription(std::string_view unitFile);

// Expands the specifiers a service's description uses: %i the instance of a
// template unit ("tty1" of "getty@tty1.service"), %I the same unescaped as
// systemd does ("\x2d" a byte, "-" a "/"), %% a percent sign. Others stay.
std::string expandSpecifiers(std::string_view text, std::string_view unit);

// The process ids of the text of a cgroup.procs file; lines that are not a
// number in 1..INT32_MAX are skipped.
std::vector<std::int32_t> parseCgroupProcs(std::string_view text);

struct RunningService {
    std::string unit;         // "cron.service"
    std::string displayName;  // its description, else the unit name
    std::int32_t pid = 0;
};

// One entry per process in a service's control group below `root`, in walk
// order (directories sorted by name); empty when no service manager
// hierarchy is mounted.
std::vector<RunningService> readRunningServices(const std::string& root);

}  // namespace Platform::LinuxManagement
