#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "metrics/ISerializeable.hpp"
#include "metrics/MetricRecord.hpp"

namespace Common::Metrics {

// `text` as one CSV field: surrounded by double quotes, inner quotes doubled,
// when it holds a comma, a double quote, a CR or a LF; unchanged otherwise.
std::string csvField(const std::string& text);

// The real UTC clock, in microseconds since the Unix epoch.
std::int64_t utcNowMicroseconds();
// Microseconds since the last midnight UTC (also for times before the epoch).
std::int64_t timeOfDay(std::int64_t t);
// The latest point at or before `t` of the grid of multiples of `interval`
// counted from midnight UTC. `interval` must be positive.
std::int64_t gridPoint(std::int64_t t, std::int64_t interval);

// Base of every kind of collected data. A group is built from one entry of
// the configuration document, held by shared pointer and never copied. Its
// collection task is the only one touching it at a time, so nothing but
// lastCollection needs to be safe for concurrent use.
//
// Times are microseconds since the Unix epoch (UTC); durations are microseconds.
class MetricGroup : public ISerializeable {
public:
    MetricGroup(std::int64_t interval, std::string name, std::string topic, bool byResource);
    ~MetricGroup() override;
    MetricGroup(const MetricGroup&) = delete;
    MetricGroup& operator=(const MetricGroup&) = delete;

    // Appends one message object per record, in record order. Throws
    // std::runtime_error for a text metric; `out` is then left as it was.
    void serialize(std::vector<nlohmann::json>& out) override;
    // Takes a new sample and rebuilds the records.
    virtual void collect() = 0;
    // Whether the current records are to be published.
    virtual bool hasData() const = 0;
    // Last step before the records are published or dumped.
    virtual void prepare();
    // Ends a collection in progress that the scheduler gave up on (a hang or a
    // stop that timed out). Called from another thread than the collection's;
    // groups that wait on something outside the agent end that wait here.
    virtual void cancel() {}
    // Whether `other` was built from the same settings, so that this group can
    // take its place in a new schedule and keep its state.
    virtual bool sameSetupAs(const MetricGroup& other) const;

    // "true" or "false", for the "new_data" property of the next records.
    std::string newDataText() const;
    // A resource name seen for the first time raises newData.
    void noteResource(const std::string& resource);
    // The hourly part of the new-data rule for a collection at `t`: true for
    // the first call and whenever the UTC hour of day differs from the one of
    // the last time it returned true. The caller stores the result in newData.
    bool refreshNewData(std::int64_t t);
    // Metric-dump rows of the current records, one line per metric and per
    // property. `prefix` is written as given (it may be several fields); the
    // other fields go through csvField.
    std::string csvRows(const std::string& prefix) const;

    // Whether a collection is due at `now`. The first test places the group on
    // its grid and is due only on a grid point or with collectImmediately.
    // Called by the scheduler thread only.
    bool isDue(std::int64_t now);
    bool isDue() { return isDue(utcNowMicroseconds()); }
    // Microseconds from `now` until isDue would first return true if the
    // clock ran steadily on: 0 when it is due (or not yet placed on its grid),
    // the largest value for a group that is never due.
    std::int64_t timeUntilDue(std::int64_t now) const;
    // Warns that the previous collection is still running, at most once per
    // UTC hour of day of `now`. Called by the scheduler thread only.
    void warnOverrun(std::int64_t now);
    void warnOverrun() { warnOverrun(utcNowMicroseconds()); }

    const std::string& name() const { return name_; }
    const std::string& topic() const { return topic_; }
    std::int64_t interval() const { return interval_; }
    bool byResource() const { return byResource_; }
    const std::vector<MetricRecord>& records() const { return records_; }

    // Grid time of the last scheduled collection; safe to use from any thread.
    std::optional<std::int64_t> lastCollection() const;
    void setLastCollection(std::optional<std::int64_t> t);

    std::optional<std::int64_t> newDataReference() const { return newDataReference_; }
    const std::vector<std::string>& knownResources() const { return knownResources_; }
    bool newData() const { return newData_; }
    void setNewData(bool newData) { newData_ = newData; }
    bool collectImmediately() const { return collectImmediately_; }
    void setCollectImmediately(bool immediately) { collectImmediately_ = immediately; }
    // UTC hour of the last overrun warning; noOverrunHour when there was none.
    int lastOverrunHour() const { return lastOverrunHour_; }
    void setLastOverrunHour(int hour) { lastOverrunHour_ = hour; }

    static constexpr int noOverrunHour = 25;

protected:
    // Stands for "never collected" in lastCollection_, which must stay one
    // lock-free word; no real collection time comes near it.
    static constexpr std::int64_t unsetTime = std::numeric_limits<std::int64_t>::min();
    static_assert(std::atomic<std::int64_t>::is_always_lock_free);

    std::string name_;
    std::string topic_;
    std::int64_t interval_;
    bool byResource_;
    // Each group clears this at the start of its collection.
    std::vector<MetricRecord> records_;
    std::atomic<std::int64_t> lastCollection_{unsetTime};
    std::optional<std::int64_t> newDataReference_;
    std::vector<std::string> knownResources_;
    bool newData_ = true;
    bool collectImmediately_ = false;
    int lastOverrunHour_ = noOverrunHour;
};

}  // namespace Common::Metrics
