#pragma once

#include <optional>
#include <string>

namespace Common {

// The value of an environment variable, or nothing when it is not set. A
// variable set to the empty text counts as set. Every value returned is
// logged at debug level.
std::optional<std::string> environmentVariable(const std::string& name);

}  // namespace Common
