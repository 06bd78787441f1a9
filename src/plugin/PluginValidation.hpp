#pragma once
// The command-line mode that runs a plugin once and reports how many of its
// output lines are valid messages.

#include <ostream>
#include <string>

namespace Common::Plugin {

// Runs `command` (a plugin location) once, checking its lines against the
// schema at `userMessageSchemaPath`, and writes the summary to `out`. True
// when the run succeeded, with at least one valid and no invalid line.
bool validatePluginOutput(const std::string& command, const std::string& userMessageSchemaPath, std::ostream& out);

}  // namespace Common::Plugin
