#pragma once

#include <cstdint>
#include <string>

namespace Common::Logging {

enum class SeverityLevels : std::uint8_t { Fine = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Fatal = 5 };

// Name of a level as it appears in log records ("Info").
const char* severityName(SeverityLevels level);

// Level for one of "fine", "debug", "info", "warning", "error", "fatal" in any
// case; throws std::runtime_error otherwise.
SeverityLevels parseLevel(const std::string& text);

}  // namespace Common::Logging
