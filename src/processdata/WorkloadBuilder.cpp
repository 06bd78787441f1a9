/*
 * Turns reduced process records into workload records: each usable record is copied, renamed to
 * the group name, tagged with a "Resource" property and stripped of two fixed lists of fields.
 * build() asks identifier() for the joined identifier, compares it with those of earlier builds
 * and of this one to set "new_data", and drops records that cannot be identified. The set of known
 * identifiers is the state carried between calls; it grows at the end of a successful build, so a
 * throw leaves it as it was.
 */
#include "processdata/WorkloadBuilder.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"
#include "processdata/RecordMerge.hpp"

namespace Common::Metrics::Reduction {

using Logging::SeverityLevels;

WorkloadBuilder::WorkloadBuilder(std::vector<std::string> idProperties, std::string groupName)
    : groupName_(std::move(groupName)),
      idProperties_(std::move(idProperties)),
      removedProperties_{"Start_Time", "Command", "Full_Command", "Login", "PID", "PPID", "Workload"},
      removedMetrics_{"Elapsed_Total", "User_Total",  "System_Total",
                      "PIO_Total",     "Reads_Total", "Writes_Total"} {}

// Joins the values in the order of idProperties_: "root" and "sshd" give "root-sshd". A missing
// property throws and ends the whole build, while a "<Multi>" value only marks this record
// unusable; the loop still runs on, so the text is complete for the warning.
WorkloadBuilder::Identifier WorkloadBuilder::identifier(const MetricRecord& record) const {
    std::string id;
    bool usable = true;
    for (std::size_t i = 0; i < idProperties_.size(); ++i) {
        const Property* property = RecordMerge::findProperty(record, idProperties_[i]);
        if (property == nullptr) {
            throw std::runtime_error("Workload name field was not found");
        }
        // "<Multi>" is what the reductions write for mixed values, and a
        // process may also call itself that: either way it names nothing.
        usable = usable && property->value != "<Multi>";
        if (i > 0) {
            id += '-';
        }
        id += property->value;
    }
    // With no idProperties_ the loop adds nothing, so every record ends up unusable here.
    usable = usable && !id.empty();
    return {std::move(id), usable};
}

namespace {

constexpr std::size_t shownLeftOut = 3;
constexpr std::size_t shownLength = 64;

// One warning per build, however many records were left out: each process
// can pick such a name, and thousands of them must not flood the log.
void warnLeftOut(std::size_t count, const std::vector<std::string>& shown,
                 const std::vector<std::string>& idProperties) {
    auto line = Logging::log(SeverityLevels::Warning);
    line << "Workloads left out: " << count << " record(s) whose ";
    for (std::size_t i = 0; i < idProperties.size(); ++i) {
        line << (i > 0 ? "-" : "") << idProperties[i];
    }
    line << " cannot identify a workload (\"<Multi>\" or empty), such as";
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const std::string_view text(shown[i]);
        line << (i > 0 ? ", \"" : " \"") << loggableText(text.substr(0, shownLength))
             << (text.size() > shownLength ? "...\"" : "\"");
    }
    // shown stops at shownLeftOut entries, so five records left out give three quoted texts and "
    // and 2 more".
    if (count > shown.size()) {
        line << " and " << (count - shown.size()) << " more";
    }
}

}  // namespace

std::vector<MetricRecord> WorkloadBuilder::build(const std::vector<MetricRecord>& records) {
    if (groupName_.empty()) {
        throw std::runtime_error("Group name for workload was not specified");
    }
    // Read once per build, so the messages for removed properties and metrics cost one test each
    // when debug logging is off.
    const bool debug = Logging::getLog().level() <= SeverityLevels::Debug;
    auto removed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::set<std::string> newIds;
    std::vector<MetricRecord> workloads;
    workloads.reserve(records.size());
    std::size_t leftOut = 0;
    std::vector<std::string> shown;
    for (const MetricRecord& record : records) {
        auto [id, usable] = identifier(record);
        if (!usable) {
            // Only this record: the others still make their workloads.
            if (leftOut++ < shownLeftOut) {
                shown.push_back(std::move(id));
            }
            continue;
        }
        MetricRecord copy = record;
        copy.name = groupName_;
        // Two records with the same identifier in one build both make a workload, but only the
        // first is new: its insert into newIds makes the second "false".
        const bool isNew = knownIds_.count(id) == 0 && newIds.count(id) == 0;
        Property* newData = RecordMerge::findProperty(copy, "new_data");
        if (newData == nullptr) {
            throw std::runtime_error(std::string("new_data") + " metric was not found in a workload message");
        }
        if (isNew) {
            newIds.insert(id);
            if (debug) {
                Logging::log(SeverityLevels::Debug) << "New workload resource found: " << id;
            }
        }
        // Written before the push_back, which may move the properties newData points into.
        newData->value = isNew ? "true" : "false";
        copy.properties.push_back(Property{"Resource", std::move(id)});

        // The identifier was taken from the untouched record, so a property such as "Login" can
        // name the workload and still be removed from the copy.
        std::erase_if(copy.properties, [&](const Property& property) {
            if (!removed(removedProperties_, property.key)) {
                return false;
            }
            if (debug) {
                Logging::log(SeverityLevels::Debug)
                    << "workload processing - removing property: " << property.key;
            }
            return true;
        });
        std::erase_if(copy.metrics, [&](const Metric& metric) {
            if (!removed(removedMetrics_, metric.name)) {
                return false;
            }
            if (debug) {
                Logging::log(SeverityLevels::Debug)
                    << "workload processing - removing metric: " << metric.name;
            }
            return true;
        });
        workloads.push_back(std::move(copy));
    }
    if (leftOut > 0) {
        warnLeftOut(leftOut, shown, idProperties_);
    }
    // Reached only when no record threw; identifiers first met in a failed build count as new
    // again next time.
    knownIds_.merge(newIds);
    return workloads;
}

}  // namespace Common::Metrics::Reduction
