#pragma once
// What running as a service of the operating system's service manager needs:
// where service definitions go, the running executable, writing a definition,
// asking the manager to load it, and state reports to the manager.
// One implementation per operating system, chosen by the build.

#include <optional>
#include <string>
#include <vector>

namespace Platform {

// The folder the service manager reads service definitions from:
// ORBEL_SYSTEMD_UNIT_DIR when set and not empty, else the system's folder.
std::string serviceDefinitionFolder();
// Whether serviceDefinitionFolder() is the system's own folder (not overridden).
bool isSystemServiceDefinitionFolder();

// Whether a service manager runs on this host (one that a definition can be
// handed to right away).
bool serviceManagerRunning();

// Absolute path of the running executable; empty optional with the system
// error number in `error` on failure.
std::optional<std::string> executablePath(int& error);

// Creates `path` with `content` and permission bits `mode`, all at once:
// readers never see a partial file, and an existing file is never replaced
// (that fails with EEXIST). Returns false with the error number in `error`.
bool createFileOnce(const std::string& path, const std::string& content, unsigned mode, int& error);

// Runs a program found on the search path with `argv` (argv[0] is its name),
// without a shell, and waits for it. Returns its exit status, or -1 with the
// error number in `error` when it could not be run or was killed by a signal
// (`error` 0 then).
int runAndWait(const std::vector<std::string>& argv, int& error);

// Whether the host knows a user account of this name.
bool accountExists(const std::string& name);

// Sends one state report (newline-separated "KEY=value" lines) to the service
// manager that started this process. False when no manager asked for reports
// or the report could not be delivered.
bool notifyServiceManager(const std::string& state);

}  // namespace Platform
