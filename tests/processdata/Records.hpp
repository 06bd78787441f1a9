/*
 * Builds MetricRecord values from short literal lists and reads single fields back by name, so
 * that a test can state its input and its expected output in a few words. Lookups take the first
 * match and give "(missing)" where a name is absent, so a lost field shows up as a plain mismatch
 * in a comparison.
 */
#pragma once
// Small builders for process records and a capture of the debug log.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "logging/Log.hpp"
#include "metrics/MetricRecord.hpp"

namespace Testing {

using Common::Metrics::Metric;
using Common::Metrics::MetricRecord;
using Common::Metrics::MetricValue;
using Common::Metrics::Property;

inline MetricRecord record(std::initializer_list<std::pair<const char*, MetricValue>> metrics,
                           std::initializer_list<std::pair<const char*, const char*>> properties,
                           double weight = 0) {
    MetricRecord result{"Process_Data", 60'000'000, weight, {}, {}};
    for (const auto& [name, value] : metrics) {
        result.metrics.push_back(Metric{name, value});
    }
    for (const auto& [key, value] : properties) {
        result.properties.push_back(Property{key, value});
    }
    return result;
}

// A process record with a CPU metric "User" (double) and "Count".
inline MetricRecord process(const char* pid, const char* ppid, const char* command, const char* login,
                            double user, const char* newData = "false") {
    // `user` is also the weight, so the heaviest record is the one with the largest "User". Tests
    // erase properties by index, so the order here matters: "PID" is at 2 and "PPID" at 3.
    return record(
        {{"User", user}, {"Count", std::uint64_t{1}}},
        {{"Command", command}, {"Login", login}, {"PID", pid}, {"PPID", ppid}, {"new_data", newData}}, user);
}

inline std::string property(const MetricRecord& record, const std::string& key) {
    for (const auto& p : record.properties) {
        if (p.key == key) {
            return p.value;
        }
    }
    return "(missing)";
}

inline MetricValue metric(const MetricRecord& record, const std::string& name) {
    for (const auto& m : record.metrics) {
        if (m.name == name) {
            return m.value;
        }
    }
    // The marker is the string alternative, so std::get<double> on an absent metric throws instead
    // of yielding a number.
    return MetricValue{std::string("(missing)")};
}

inline std::vector<std::string> values(const std::vector<MetricRecord>& records, const std::string& key) {
    std::vector<std::string> result;
    for (const auto& r : records) {
        result.push_back(property(r, key));
    }
    return result;
}

using DebugLog = LogCapture;  // at debug level

}  // namespace Testing
