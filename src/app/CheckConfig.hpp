#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace Common {

// ZooKeeper's client refuses a znode above this size (its jute.maxbuffer), so
// a larger document never reaches the agent.
constexpr std::size_t maxConfigurationDocumentBytes = 1048576;

// Exit codes of --check-config.
constexpr int checkApplied = 0;
constexpr int checkRefused = 1;
constexpr int checkUnreadable = 2;

// The text of the document at `path` ("-" reads `input`); nullopt, with the
// reason on `err`, when it cannot be read or is larger than a znode holds.
std::optional<std::string> readConfigurationText(const std::string& path, std::istream& input, std::ostream& err);
// "standard input" for "-", else the path.
std::string shownDocumentPath(const std::string& path);
// Names and reasons come from the document: a control character in one must
// not start a report line of its own.
std::string oneLine(const std::string& text);

// Reads a configuration document from `path` ("-" reads `input`) and reports
// on `out`, in order, what the agent would do with it: the heartbeat, buffer
// and streaming settings, then one line per group entry. Plugin entries are
// checked against the plugin definitions of `configDirectory` when it is not
// empty. Needs neither ZooKeeper nor Kafka and writes no file.
int runCheckConfig(const std::string& path, const std::string& configDirectory, std::istream& input,
                   std::ostream& out, std::ostream& err);

}  // namespace Common
