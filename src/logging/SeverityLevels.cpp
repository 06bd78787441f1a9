/*
 * Translates severity levels to their record names and back, with both directions searching one
 * table.
 */
#include "logging/SeverityLevels.hpp"

#include <algorithm>
#include <cctype>
#include <locale>
#include <stdexcept>

namespace Common::Logging {

namespace {

struct LevelName {
    SeverityLevels level;
    const char* recordName;
    const char* acceptedText;
};

// A level without a row here prints as "Unknown" and cannot be parsed. The accepted text must be
// lower case, because parseLevel lowers its input before comparing.
constexpr LevelName levelNames[] = {
    {SeverityLevels::Fine, "Fine", "fine"},          {SeverityLevels::Debug, "Debug", "debug"},
    {SeverityLevels::Info, "Info", "info"},          {SeverityLevels::Warning, "Warning", "warning"},
    {SeverityLevels::Error, "Error", "error"},       {SeverityLevels::Fatal, "Fatal", "fatal"},
};

}  // namespace

const char* severityName(SeverityLevels level) {
    for (const auto& entry : levelNames) {
        if (entry.level == level) {
            return entry.recordName;
        }
    }
    return "Unknown";
}

SeverityLevels parseLevel(const std::string& text) {
    // Lowering a copy lets "WARNING" match "warning" while the error message keeps the caller's
    // spelling. Nothing is trimmed, so " info" throws.
    std::string lower = text;
    const std::locale locale;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [&locale](char c) { return std::tolower(c, locale); });
    for (const auto& entry : levelNames) {
        if (lower == entry.acceptedText) {
            return entry.level;
        }
    }
    throw std::runtime_error(text + " is not a valid severity level");
}

}  // namespace Common::Logging
