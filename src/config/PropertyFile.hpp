#pragma once
// The property-file syntax: one "key=value" per line; runs of "=" count as one
// separator, empty fields are dropped, and only lines with exactly two fields
// are properties. No comments, quoting or trimming.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Common {

using Property = std::pair<std::string, std::string>;
using PropertyList = std::vector<Property>;

enum class LineEnds { LineFeed, LineFeedOrCarriageReturn };

PropertyList parseProperties(const std::string& text, LineEnds lineEnds = LineEnds::LineFeed);

// Whole content of a settings file; nothing when the file does not exist.
// Throws std::runtime_error when it exists but cannot be read, so that a file
// we cannot read is never mistaken for a missing one and overwritten.
std::optional<std::string> readSettingsFile(const std::string& path);

// Writes one "key=value" line per property, readable by the owner only; writes
// nothing at all for an empty list. Throws std::runtime_error
// "Unable to write settings to <path>. Error: <reason>".
void writeSettings(const std::string& path, const PropertyList& lines);

// Writes a whole settings file, readable by the owner only; returns false with
// the error number on failure, leaving any previous file untouched.
bool writeSettingsText(const std::string& path, const std::string& text, int& error);

// The value as it may appear in a log: "*****" for keys that name secrets.
std::string maskedValue(const std::string& key, const std::string& value);

}  // namespace Common
