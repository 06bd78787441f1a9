/*
 * Sorts records into named workloads and merges those of each workload into one record. The
 * constructor resolves the field name of each condition to an index, so that a reduce looks up
 * three properties per record and tests the conditions against them without comparing field names
 * again. Each record gets a workload name, which is cached by process ID if wanted, and is then
 * stored or merged under that name.
 */
#include "processdata/NamedReduction.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "logging/LogStream.hpp"

namespace Common::Metrics::Reduction {

using Logging::SeverityLevels;

namespace {

// Condition fields and the record property each one reads.
constexpr std::array<const char*, 3> conditionFields{"Command", "User", "Full_Command"};
// Parallel to conditionFields, so both must keep the same order: the condition field "User" has
// index 1 and reads "Login".
constexpr std::array<const char*, 3> fieldProperties{"Command", "Login", "Full_Command"};

// The address of this string, not its text, marks a record as unmatched while reducing.
const std::string otherName = "<Other>";

}  // namespace

NamedReduction::NamedReduction(std::vector<ProcessData::NamedWorkload> workloads, bool cacheNames,
                               ReplacementPairs replacementPairs)
    : Reduction(std::move(replacementPairs)), workloads_(std::move(workloads)), cacheNames_(cacheNames) {
    // Settled once, because it decides for every merge whether the source record needs a
    // "Workload" property of its own.
    for (const auto& pair : replacementPairs_) {
        replacesWorkload_ = replacesWorkload_ || pair.first == "Workload";
    }
    for (const auto& workload : workloads_) {
        std::vector<Condition> resolved;
        for (const auto& [field, contains] : workload.conditions) {
            std::size_t index = 0;
            while (index < conditionFields.size() && field != conditionFields[index]) {
                ++index;
            }
            if (index == conditionFields.size()) {
                throw std::runtime_error("Unsupported reduction field: " + field);
            }
            resolved.push_back(Condition{index, contains});
        }
        // Pushed even when a workload has no conditions, so that conditions_[w] keeps belonging to
        // workloads_[w].
        conditions_.push_back(std::move(resolved));
    }
}

std::string NamedReduction::workloadFor(const std::string& pid) const {
    auto found = workloadByPid_.find(pid);
    // An unknown ID gives an empty string, and so does every ID when caching is off.
    return found == workloadByPid_.end() ? std::string() : found->second;
}

std::vector<MetricRecord> NamedReduction::reduced(const std::vector<MetricRecord>& records) {
    if (workloads_.empty()) {
        throw std::runtime_error("Cannot reduce data. Reduction properties are not specified.");
    }
    const bool debug = Logging::getLog().level() <= SeverityLevels::Debug;
    // Process IDs of the previous call must not linger, as those processes may be gone.
    workloadByPid_.clear();
    std::map<std::string, MetricRecord> stored;
    for (const MetricRecord& record : records) {
        std::array<const Property*, fieldProperties.size()> values{};
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = RecordMerge::findProperty(record, fieldProperties[i]);
        }
        const std::string* name = &otherName;
        // The first match in configured order wins: a record that fits workloads 0 and 1 goes to
        // 0, because name then no longer points at otherName.
        for (std::size_t w = 0; w < workloads_.size() && name == &otherName; ++w) {
            for (const Condition& condition : conditions_[w]) {
                const Property* value = values[condition.field];
                if (value == nullptr) {
                    if (debug) {
                        Logging::log(SeverityLevels::Debug)
                            << "Reduction contains value cannot be evaluated.  Property '"
                            << fieldProperties[condition.field] << "' is not available";
                    }
                    // Only this condition is passed over; a later one on another property can
                    // still match.
                    continue;
                }
                // Searching for an empty text succeeds at position 0 in any value, so without this
                // test an empty condition would claim every record that has the property.
                if (!condition.contains.empty() &&
                    value->value.find(condition.contains) != std::string::npos) {
                    name = &workloads_[w].name;
                    break;
                }
            }
        }
        if (debug) {
            auto text = [](const Property* p) {
                return p == nullptr ? std::string_view() : std::string_view(p->value);
            };
            Logging::log(SeverityLevels::Debug) << *name << " for c: " << text(values[0])
                                                << " l: " << text(values[1]) << " f: " << text(values[2]);
        }
        if (cacheNames_) {
            if (const Property* pid = RecordMerge::findProperty(record, "PID")) {
                // If a process ID occurs twice, the name of the later record stays.
                workloadByPid_[pid->value] = *name;
                if (debug) {
                    Logging::log(SeverityLevels::Debug)
                        << "Caching workload name " << *name << " for process ID " << pid->value;
                }
            }
        }
        auto found = stored.find(*name);
        if (found == stored.end()) {
            MetricRecord copy = record;
            copy.properties.push_back(Property{"Workload", *name});
            stored.emplace(*name, std::move(copy));
        } else {
            if (replacesWorkload_) {
                // The input is const, so the property goes on a copy; the other branch spares that
                // copy.
                MetricRecord source = record;
                source.properties.push_back(Property{"Workload", *name});
                merge(found->second, source);
            } else {
                // Without a "Workload" pair the source's own "Workload" property changes nothing.
                merge(found->second, record);
            }
        }
    }
    std::vector<MetricRecord> result;
    result.reserve(stored.size());
    for (auto& entry : stored) {
        result.push_back(std::move(entry.second));
    }
    return result;
}

}  // namespace Common::Metrics::Reduction
