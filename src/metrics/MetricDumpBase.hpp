#pragma once
// The offline metric dump: samples a fixed list of groups on the calling
// thread and writes their records as CSV rows, with no scheduler, ZooKeeper
// or Kafka involved. Platforms supply the groups and the system text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/MetricGroup.hpp"

namespace Common::Metrics {

class MetricDumpBase {
public:
    MetricDumpBase(bool raw, std::uint32_t intervalSeconds);
    virtual ~MetricDumpBase();

    virtual std::vector<std::shared_ptr<MetricGroup>> dumpGroups() = 0;
    // Names the system and its version; the first field of every row.
    virtual std::string osVersionText() = 0;

    // dumpText() written to `path`; throws on any failure.
    void writeTo(const std::string& path);
    std::string dumpText();

    // Unless `raw`: a priming collection of every group, then a wait of
    // `intervalMs` (at least 1, else std::invalid_argument). Then the sampling
    // collection and every group's rows followed by two line feeds.
    static std::string collectRows(const std::vector<std::shared_ptr<MetricGroup>>& groups,
                                   const std::string& prefix, bool raw, std::int64_t intervalMs);
    // Creates or truncates `path`; std::runtime_error when it cannot be opened or written.
    static void writeDumpFile(const std::string& path, const std::string& text);

    bool raw() const { return raw_ != 0; }
    std::uint32_t intervalSeconds() const { return intervalSeconds_; }

private:
    std::uint32_t raw_;  // a 32-bit flag, as the dump's layout has it
    std::uint32_t intervalSeconds_;
};

// The monotonic reading `intervalMs` after `start`, the clock's maximum where that would overflow.
std::chrono::steady_clock::time_point dumpDeadline(std::chrono::steady_clock::time_point start,
                                                   std::int64_t intervalMs);
// One sleep of the wait: `remaining` rounded up to whole milliseconds, at most a day.
std::chrono::milliseconds dumpSleepChunk(std::chrono::nanoseconds remaining);

}  // namespace Common::Metrics
