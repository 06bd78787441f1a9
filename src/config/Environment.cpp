/*
 * Looks up a variable with getenv and returns a copy of its text, so callers don't hold a pointer
 * into the environment.
 */
#include "config/Environment.hpp"

#include <cstdlib>

#include "logging/LogStream.hpp"

namespace Common {

std::optional<std::string> environmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    Logging::log(Logging::SeverityLevels::Debug)
        << "Environment variable '" << name << "' value: " << value;
    return std::string(value);
}

}  // namespace Common
