#pragma once
// Operating-system services needed by configuration, identity and logging.
// One implementation per operating system, chosen by the build.

#include <optional>
#include <string>

namespace Platform {

// The machine's host name without any domain part; empty optional on failure,
// with the system error number in `error`.
std::optional<std::string> hostName(int& error);
// The first label of a name, as the host name is reported ("web01.example.com" → "web01").
std::string withoutDomain(const std::string& name);

// The machine-wide folder for program data (no trailing slash); empty optional
// when the platform cannot tell.
std::optional<std::string> programDataFolder();

// Name of the platform as it appears in messages ("Linux").
const char* platformName();

// The system's own text for an error number.
std::string systemErrorText(int errorNumber);

// Replaces `path` with `content` so that readers see either the old or the new
// file, never a partial one. The file is readable and writable by its owner
// only. Returns false with the error number in `error` on failure; the old file
// is then untouched.
bool writeOwnerOnlyFile(const std::string& path, const std::string& content, int& error);

}  // namespace Platform
