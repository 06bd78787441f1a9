/*
 * Gives metric groups their common behaviour: turning records into JSON messages or CSV rows,
 * tracking whether data is new, and timing collections. Derived classes fill records_, which
 * serialize and csvRows then read without changing. For timing, isDue puts a group on its grid at
 * the first test and afterwards only compares the time with lastCollection_. It does not move that
 * time on, so setLastCollection has to be called for a due group, or isDue keeps returning true.
 */
#include "metrics/MetricGroup.hpp"

#include <algorithm>
#include <chrono>
#include <typeinfo>
#include <utility>

#include "logging/LogStream.hpp"
#include "metrics/Message.hpp"

namespace Common::Metrics {

namespace {

constexpr std::int64_t microsecondsPerHour = 3'600'000'000;
constexpr std::int64_t microsecondsPerDay = 24 * microsecondsPerHour;

std::int64_t hourOfDay(std::int64_t t) {
    return timeOfDay(t) / microsecondsPerHour;
}

// Unsigned, so that no pair of times overflows.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    // The lowest and highest times are 2^64 - 1 apart, which fits here but would overflow a signed
    // subtraction.
    return a >= b ? ua - ub : ub - ua;
}

nlohmann::json metricsArray(const std::vector<Metric>& metrics) {
    nlohmann::json array = nlohmann::json::array();
    // Works on the array's underlying vector, which can reserve its space up front.
    auto& entries = array.get_ref<nlohmann::json::array_t&>();
    entries.reserve(metrics.size());
    for (const auto& metric : metrics) {
        nlohmann::json entry = nlohmann::json::object();
        entry["metricName"] = metric.name;
        // Throws for a text metric; the exception passes through recordObject to serialize, which
        // undoes the group's earlier messages.
        entry["value"] = jsonValue(metric.value);
        entries.push_back(std::move(entry));
    }
    return array;
}

nlohmann::json propertiesArray(const std::vector<Property>& properties) {
    nlohmann::json array = nlohmann::json::array();
    auto& entries = array.get_ref<nlohmann::json::array_t&>();
    entries.reserve(properties.size());
    for (const auto& property : properties) {
        try {
            nlohmann::json entry = nlohmann::json::object();
            entry["property_name"] = property.key;
            entry["property_value"] = property.value;
            entries.push_back(std::move(entry));
        } catch (...) {
            // Logged here because the failing property is known only at this level; rethrowing
            // lets serialize roll back.
            Logging::log(Logging::SeverityLevels::Error)
                << "Failed to serialize property name: " << property.key << " value: " << property.value;
            throw;
        }
    }
    return array;
}

nlohmann::json recordObject(const MetricRecord& record, std::int64_t expectedInterval) {
    nlohmann::json object = nlohmann::json::object();
    object["groupName"] = record.name;
    // Microseconds become whole milliseconds, cut rather than rounded. This is the record's own
    // interval, while the next field holds the one configured for the group.
    object["interval"] = record.interval / 1000;
    object["expected_interval"] = expectedInterval / 1000;
    object["metrics"] = metricsArray(record.metrics);
    object["properties"] = propertiesArray(record.properties);
    return object;
}

void appendRow(std::string& rows, const std::string& prefix, const std::string& recordName, const char* kind,
               const std::string& name, const std::string& value) {
    // The prefix and the kind go in unescaped, so a caller must quote the prefix beforehand, as
    // dumpText does.
    rows += prefix;
    rows += ',';
    rows += csvField(recordName);
    rows += ',';
    rows += kind;
    rows += ',';
    rows += csvField(name);
    rows += ',';
    rows += csvField(value);
    rows += '\n';
}

}  // namespace

std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') {
            // Doubles an inner quote: a"b comes out as "a""b".
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::int64_t utcNowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Floor, not truncation, so that times before the epoch get their real time of day.
std::int64_t timeOfDay(std::int64_t t) {
    // The remainder keeps the sign of t, so -1 needs a day added and becomes 86,399,999,999, the
    // last microsecond of the day before.
    std::int64_t result = t % microsecondsPerDay;
    if (result < 0) {
        result += microsecondsPerDay;
    }
    return result;
}

std::int64_t gridPoint(std::int64_t t, std::int64_t interval) {
    // At 10:04:37 with a five-minute interval, 4:37 is taken off and 10:00:00 remains. The grid
    // starts afresh at midnight, so an interval that does not divide the day has a shorter last
    // step: seven hours gives 0, 7, 14 and 21, then 0 again.
    return t - timeOfDay(t) % interval;
}

MetricGroup::MetricGroup(std::int64_t interval, std::string name, std::string topic, bool byResource)
    : name_(std::move(name)), topic_(std::move(topic)), interval_(interval), byResource_(byResource) {}

MetricGroup::~MetricGroup() = default;

bool MetricGroup::sameSetupAs(const MetricGroup& other) const {
    // Comparing the dynamic types keeps groups of different classes apart even when their settings
    // agree. Settings that a derived class adds are not compared here.
    return typeid(*this) == typeid(other) && name_ == other.name_ && topic_ == other.topic_ &&
           interval_ == other.interval_ && byResource_ == other.byResource_;
}

void MetricGroup::prepare() {}

void MetricGroup::serialize(std::vector<nlohmann::json>& out) {
    // A group is published whole or not at all.
    const std::size_t before = out.size();
    try {
        out.reserve(before + records_.size());
        for (const auto& record : records_) {
            out.push_back(recordObject(record, interval_));
        }
    } catch (...) {
        // Removes just what this call appended; messages that other groups put in before stay.
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
        throw;
    }
}

std::string MetricGroup::newDataText() const {
    return newData_ ? "true" : "false";
}

void MetricGroup::noteResource(const std::string& resource) {
    if (std::find(knownResources_.begin(), knownResources_.end(), resource) == knownResources_.end()) {
        knownResources_.push_back(resource);
        // Only ever raised here; a known resource leaves the flag as it is, and lowering it is up
        // to setNewData.
        newData_ = true;
    }
}

bool MetricGroup::refreshNewData(std::int64_t t) {
    // Compares the hour of day, not the elapsed time. After a true at 10:59, a call at 11:00 is
    // true again and one at 11:30 is not; a next call on the following day at 11:15 is also false.
    if (!newDataReference_ || hourOfDay(*newDataReference_) != hourOfDay(t)) {
        newDataReference_ = t;
        return true;
    }
    return false;
}

std::string MetricGroup::csvRows(const std::string& prefix) const {
    std::string rows;
    for (const auto& record : records_) {
        // A record's metrics come before its properties, and a group without records gives an
        // empty string.
        for (const auto& metric : record.metrics) {
            appendRow(rows, prefix, record.name, "METRIC", metric.name, csvValueText(metric.value));
        }
        for (const auto& property : record.properties) {
            appendRow(rows, prefix, record.name, "PROPERTY", property.key, property.value);
        }
    }
    return rows;
}

bool MetricGroup::isDue(std::int64_t now) {
    if (interval_ <= 0) {
        return false;
    }
    const std::int64_t last = lastCollection_.load();
    if (last == unsetTime) {
        // With a one-minute interval and a first test at 10:04:30, 10:04:00 is stored and the
        // result is false unless collectImmediately_ is set. The group is then due once 10:05:00
        // has passed.
        const std::int64_t grid = gridPoint(now, interval_);
        lastCollection_.store(grid);
        return grid == now || collectImmediately_;
    }
    // Strictly greater: a poll exactly on the next grid point is not due yet.
    return distance(now, last) > static_cast<std::uint64_t>(interval_);
}

std::int64_t MetricGroup::timeUntilDue(std::int64_t now) const {
    if (interval_ <= 0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    const std::int64_t last = lastCollection_.load();
    // Has to stay the same test as in isDue, or a caller would sleep past a due time or wake for
    // nothing.
    if (last == unsetTime || distance(now, last) > static_cast<std::uint64_t>(interval_)) {
        return 0;
    }
    // Due one microsecond past the next grid point; behind a clock that went
    // back this overstates the wait, which the caller's longest sleep bounds.
    const std::uint64_t due = static_cast<std::uint64_t>(interval_) + 1;
    if (now <= last) {
        // Added as unsigned and capped before the cast, so that a long wait cannot turn negative.
        // When now equals last the result is the interval plus one.
        return static_cast<std::int64_t>(std::min<std::uint64_t>(
            distance(last, now) + due, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    }
    // At least 1, since the distance is at most the interval by now. With a one-minute interval
    // and 45 seconds gone, 15,000,001 microseconds remain.
    return static_cast<std::int64_t>(due - distance(now, last));
}

void MetricGroup::warnOverrun(std::int64_t now) {
    const int hour = static_cast<int>(hourOfDay(now));
    // The starting value, noOverrunHour, lies outside 0..23, so the first overrun is always
    // reported.
    if (hour == lastOverrunHour_) {
        return;
    }
    Logging::log(Logging::SeverityLevels::Warning)
        << "Metric Group " << name_ << " was not finished when it's next scheduled interval occurred.";
    lastOverrunHour_ = hour;
}

std::optional<std::int64_t> MetricGroup::lastCollection() const {
    const std::int64_t value = lastCollection_.load();
    if (value == unsetTime) {
        return std::nullopt;
    }
    return value;
}

void MetricGroup::setLastCollection(std::optional<std::int64_t> t) {
    // An empty value stores unsetTime, after which the next isDue places the group on its grid
    // anew.
    lastCollection_.store(t.value_or(unsetTime));
}

}  // namespace Common::Metrics
