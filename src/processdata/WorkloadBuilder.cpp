#include "processdata/WorkloadBuilder.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "logging/LogStream.hpp"
#include "processdata/RecordMerge.hpp"

namespace Common::Metrics::Reduction {

using Logging::SeverityLevels;

WorkloadBuilder::WorkloadBuilder(std::vector<std::string> idProperties, std::string groupName)
    : groupName_(std::move(groupName)),
      idProperties_(std::move(idProperties)),
      removedProperties_{"Start_Time", "Command", "Full_Command", "Login", "PID", "PPID", "Workload"},
      removedMetrics_{"Elapsed_Total", "User_Total",  "System_Total",
                      "PIO_Total",     "Reads_Total", "Writes_Total"} {}

std::string WorkloadBuilder::identifier(const MetricRecord& record) const {
    std::string id;
    for (std::size_t i = 0; i < idProperties_.size(); ++i) {
        const Property* property = RecordMerge::findProperty(record, idProperties_[i]);
        if (property == nullptr) {
            throw std::runtime_error("Workload name field was not found");
        }
        if (property->value == "<Multi>") {
            throw std::runtime_error("Multi field cannot be used in workload identifiers");
        }
        if (i > 0) {
            id += '-';
        }
        id += property->value;
    }
    if (id.empty()) {
        throw std::runtime_error("Unable to build unique workload identifier");
    }
    return id;
}

std::vector<MetricRecord> WorkloadBuilder::build(const std::vector<MetricRecord>& records) {
    if (groupName_.empty()) {
        throw std::runtime_error("Group name for workload was not specified");
    }
    const bool debug = Logging::getLog().level() <= SeverityLevels::Debug;
    auto removed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::set<std::string> newIds;
    std::vector<MetricRecord> workloads;
    workloads.reserve(records.size());
    for (const MetricRecord& record : records) {
        MetricRecord copy = record;
        copy.name = groupName_;
        std::string id = identifier(copy);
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
        newData->value = isNew ? "true" : "false";
        copy.properties.push_back(Property{"Resource", std::move(id)});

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
    knownIds_.merge(newIds);
    return workloads;
}

}  // namespace Common::Metrics::Reduction
