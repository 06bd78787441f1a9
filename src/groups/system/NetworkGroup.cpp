/*
 * Converts interface counters to whole numbers, reports them per interface when byResource_ is
 * set, and sums them into a closing summary. The first successful sample only primes the counters,
 * so records start with the second. The counter names, metric names and sums are parallel arrays
 * tied together by index, and both loops in collect() rely on that.
 */
#include "groups/system/NetworkGroup.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"

namespace System::Groups {

using Common::Logging::log;
using Common::Logging::SeverityLevels;
using Common::Metrics::Metric;
using Common::Metrics::MetricRecord;

namespace {

const std::wstring objectName = L"Network Interface";

// Counters in the order of the metrics: Data, Packets, Errors, Drops; in, then out.
const char* const counters[] = {
    "Bytes Received/sec", "Packets Received/sec", "Packets Received Errors", "Packets Received Discarded",
    "Bytes Sent/sec",     "Packets Sent/sec",     "Packets Outbound Errors", "Packets Outbound Discarded"};
// Entries must stay in step with counters: index 6 pairs "Packets Outbound Errors" with
// "Errors_Out". A change to one array needs the same change in the other.
const char* const metricNames[] = {"Data_In",  "Packets_In",  "Errors_In",  "Drops_In",
                                   "Data_Out", "Packets_Out", "Errors_Out", "Drops_Out"};

double valueOf(const std::map<std::string, double>& values, const std::string& counter) {
    const auto it = values.find(counter);
    // Negative and non-finite figures pass through here; count() and megabits() deal with them.
    return it == values.end() ? 0.0 : it->second;
}

// Truncates; a missing, negative or out-of-range figure counts as 0.
std::uint64_t count(double value) {
    // The limit is 2^64, the first double too large for the result type. Converting such a value
    // is undefined behaviour, so the comparison must come before the cast and be strict.
    return std::isfinite(value) && value > 0 && value < 18446744073709551616.0
               ? static_cast<std::uint64_t>(value)
               : 0;
}

std::string megabits(double bitsPerSecond) {
    char text[64];
    // 1000000000 bits per second becomes "1000.000000", and a non-finite figure becomes
    // "0.000000".
    std::snprintf(text, sizeof text, "%f", std::isfinite(bitsPerSecond) ? bitsPerSecond / 1'000'000 : 0.0);
    return text;
}

}  // namespace

NetworkGroup::NetworkGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                           PDH::CollectorTimings timings)
    : MetricGroup(interval, std::move(name), std::move(topic), byResource), pdh_(timings) {
    try {
        pdh_.initialize(objectName,
                        {L"Bytes Received/sec", L"Bytes Sent/sec", L"Packets Received/sec",
                         L"Packets Sent/sec", L"Packets Received Discarded", L"Packets Outbound Discarded",
                         L"Packets Received Errors", L"Packets Outbound Errors", L"Current Bandwidth"});
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Error) << "Network collector initialization has failed: " << error.what();
    }
}

void NetworkGroup::collect() {
    records_.clear();
    const std::int64_t now = Common::Metrics::utcNowMicroseconds();
    // Measured between calls, including failed and priming ones, so the first reported interval
    // counts from the call before it.
    sampleInterval_ = lastSampleTime_ ? std::llabs(now - *lastSampleTime_) : 0;
    lastSampleTime_ = now;
    std::uint64_t sums[std::size(counters)] = {};
    if (!pdh_.collect()) {
        log(SeverityLevels::Error) << "Failed to collect the '" << Common::toUtf8(objectName)
                                   << "' counter group";
        return;
    }
    // Checked after the sample succeeded, so a failed collection does not use up the priming
    // round.
    if (priming_) {
        priming_ = false;
        log(SeverityLevels::Debug) << "Skipping first time data collection of group "
                                   << Common::toUtf8(objectName) << ".";
        return;
    }
    for (const auto& instance : pdh_.instances()) {
        const auto v = pdh_.values(instance, true);
        std::vector<Metric> metrics;
        for (std::size_t i = 0; i < std::size(counters); ++i) {
            // Each figure is truncated before it is added, so the summary equals the sum of the
            // interface records: 12.9 and 3.9 give 15, not 16.
            const std::uint64_t value = count(valueOf(v, counters[i]));
            // Saturates rather than wraps.
            sums[i] = value > UINT64_MAX - sums[i] ? UINT64_MAX : sums[i] + value;
            metrics.push_back({metricNames[i], value});
        }
        // The sums are already updated here, so the summary is the same with or without interface
        // records.
        if (!byResource_) {
            continue;
        }
        const std::string resource = Common::toUtf8(instance);
        MetricRecord record;
        record.name = "Network_IO_By_Interface";
        record.interval = sampleInterval_;
        record.weight = 0;
        record.metrics = std::move(metrics);
        record.properties = {{"Resource", resource},
                             {"Ifspeed", megabits(valueOf(v, "Current Bandwidth"))},
                             {"Duplex", "half"}};
        noteResource(resource);
        record.properties.push_back({"new_data", newDataText()});
        records_.push_back(std::move(record));
    }
    // Created even when the sample has no instances; its metrics are then all zero.
    MetricRecord summary;
    summary.name = "Network_IO_Summary";
    summary.interval = sampleInterval_;
    summary.weight = 0;
    for (std::size_t i = 0; i < std::size(counters); ++i) {
        summary.metrics.push_back({metricNames[i], sums[i]});
    }
    summary.properties = {{"new_data", newDataText()}};
    records_.push_back(std::move(summary));
}

}  // namespace System::Groups
