#pragma once

#include <string>

namespace Common {

// The process-wide configuration directory, always ending with "/" or "\".
// When unset, the platform default is computed, stored and returned; throws
// std::runtime_error when the platform cannot name its program-data folder.
std::string configurationDirectory();

// Stores the directory, appending "/" to a non-empty text that lacks a
// separator at its end. An empty text makes the next read compute the default.
void setConfigurationDirectory(const std::string& directory);

// Checks a configuration directory given by the user and returns it in generic
// form: a regular file stands for the directory that holds it. Throws
// std::runtime_error with the user-facing reason.
std::string validateConfigurationDirectory(const std::string& path);

// The host name (ZEM_HOSTNAME when set, even when empty), or "Unknown" when
// the system cannot tell.
std::string hostName();

}  // namespace Common
