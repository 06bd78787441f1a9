#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace Common {

// Exit codes of --once: every group collected; a group failed or the
// document is refused; the document or the configuration directory cannot be read.
constexpr int onceCollected = 0;
constexpr int onceFailed = 1;
constexpr int onceUnreadable = 2;

// Reads a configuration document from `path` ("-" reads `input`), builds its
// groups as the agent would (plugins from `configDirectory`, when not empty)
// and collects each once. Every message goes to `out` as the one line the
// agent would publish; topics, counts and failures go to `err`. Needs neither
// ZooKeeper nor Kafka and writes no file.
int runOnce(const std::string& path, const std::string& configDirectory, std::istream& input,
            std::ostream& out, std::ostream& err);

}  // namespace Common
