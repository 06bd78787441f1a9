/*
 * Collects a list of metric groups on the calling thread and writes their rows to a file. writeTo
 * finishes dumpText before it opens the file, so a collection that throws leaves an existing dump
 * untouched. Unless raw is set, collectRows samples twice with a wait between, and only the
 * records left by the second sample become text.
 */
#include "metrics/MetricDumpBase.hpp"

#include <fstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace Common::Metrics {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds longestSleep{86'400'000};

// Groups without data skip prepare, but collectRows still asks them for rows.
void collectAll(const std::vector<std::shared_ptr<MetricGroup>>& groups) {
    for (const auto& group : groups) {
        group->collect();
        if (group->hasData()) {
            group->prepare();
        }
    }
}

void waitUntil(Clock::time_point deadline) {
    // The clock is read again after each sleep, so a capped or shortened sleep just leads to
    // another round.
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        std::this_thread::sleep_for(dumpSleepChunk(deadline - now));
    }
}

}  // namespace

Clock::time_point dumpDeadline(Clock::time_point start, std::int64_t intervalMs) {
    static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
    constexpr std::int64_t nsPerMs = 1'000'000;
    const auto maximum = Clock::time_point::max();
    // Dividing the room left avoids a product that could overflow: with 5,999,999 ns left, 5 ms
    // still fits and 6 ms returns the maximum.
    if (intervalMs > (maximum - start).count() / nsPerMs) {
        return maximum;
    }
    return start + std::chrono::nanoseconds(intervalMs * nsPerMs);
}

std::chrono::milliseconds dumpSleepChunk(std::chrono::nanoseconds remaining) {
    if (remaining <= std::chrono::nanoseconds::zero()) {
        return std::chrono::milliseconds::zero();
    }
    // Rounding down would turn a remainder under a millisecond into a sleep of zero and make
    // waitUntil spin.
    const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(remaining);
    return rounded < longestSleep ? rounded : longestSleep;
}

MetricDumpBase::MetricDumpBase(bool raw, std::uint32_t intervalSeconds)
    : raw_(raw ? 1 : 0), intervalSeconds_(intervalSeconds) {}

MetricDumpBase::~MetricDumpBase() = default;

void MetricDumpBase::writeTo(const std::string& path) {
    writeDumpFile(path, dumpText());
}

std::string MetricDumpBase::dumpText() {
    // The system text is one field of the row, so it is quoted like the others when it needs to be.
    const std::string prefix = csvField(osVersionText());
    // Widened before multiplying, since a 32-bit product would wrap from 4,294,968 seconds on.
    return collectRows(dumpGroups(), prefix, raw(), static_cast<std::int64_t>(intervalSeconds_) * 1000);
}

std::string MetricDumpBase::collectRows(const std::vector<std::shared_ptr<MetricGroup>>& groups,
                                        const std::string& prefix, bool raw, std::int64_t intervalMs) {
    if (!raw) {
        if (intervalMs < 1) {
            throw std::invalid_argument("Metric dump interval must be greater than zero.");
        }
        collectAll(groups);
        waitUntil(dumpDeadline(Clock::now(), intervalMs));
    }
    collectAll(groups);
    std::string text;
    for (const auto& group : groups) {
        text += group->csvRows(prefix);
        text += "\n\n";
    }
    return text;
}

void MetricDumpBase::writeDumpFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        throw std::runtime_error("Unable to open metric dump file for writing: " + path);
    }
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    // Tested after close because buffered data may reach the file only then, and a failure there
    // would otherwise go unnoticed.
    if (file.fail()) {
        throw std::runtime_error("Unable to write metric dump file: " + path);
    }
}

}  // namespace Common::Metrics
