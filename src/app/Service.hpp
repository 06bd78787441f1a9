#pragma once
// Running as a service of the host's service manager (a systemd unit on
// Linux): installing the unit and the service run itself.

#include <cstddef>
#include <string>

namespace Common::Service {

inline constexpr const char* serviceName = "orbel-collector";
// The system account the unit runs the service as.
inline constexpr const char* serviceAccount = "orbel-collector";
// Longest ExecStart command line the installation writes.
inline constexpr std::size_t maxCommandLineLength = 4096;

// The unit file that runs `executablePath` with --runAsService. Throws
// std::invalid_argument saying why the path cannot be written into a unit.
std::string unitFileText(const std::string& executablePath);

// The hidden "install" mode: writes the unit for the running executable and,
// when the service manager reads the unit folder, has it loaded and enabled.
// Reports through the log only.
void installService();
// The same for a given executable and unit folder; `loadIntoServiceManager`
// makes the service's system account when missing and runs systemctl afterwards.
void installService(const std::string& executablePath, const std::string& unitFolder,
                    bool loadIntoServiceManager);

// The hidden "runAsService" mode: runs the collector with the service's fixed
// arguments, reports its states to the service manager, and stays up after
// the collector returned until SIGTERM or SIGINT. Returns the exit status.
int runService();

}  // namespace Common::Service
