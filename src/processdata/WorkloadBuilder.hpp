#pragma once

#include <set>
#include <string>
#include <vector>

#include "metrics/MetricRecord.hpp"

namespace Common::Metrics::Reduction {

// Turns reduced process records into "Workload" records with a "Resource" identifier.
class WorkloadBuilder {
public:
    explicit WorkloadBuilder(std::vector<std::string> idProperties, std::string groupName = "Workload");

    // Throws std::runtime_error; identifiers become known only when the whole
    // build succeeds. A record whose identifier holds "<Multi>" or is empty
    // makes no workload (one warning per build tells how many were left out);
    // the other records still make theirs.
    std::vector<MetricRecord> build(const std::vector<MetricRecord>& records);

    const std::string& groupName() const { return groupName_; }
    const std::vector<std::string>& idProperties() const { return idProperties_; }
    const std::vector<std::string>& removedProperties() const { return removedProperties_; }
    const std::vector<std::string>& removedMetrics() const { return removedMetrics_; }
    const std::set<std::string>& knownIds() const { return knownIds_; }

private:
    // The values of idProperties joined with "-", and whether that names a
    // workload; throws when the record lacks one of them.
    struct Identifier {
        std::string text;
        bool usable;
    };
    Identifier identifier(const MetricRecord& record) const;

    std::string groupName_;
    std::vector<std::string> idProperties_;
    std::vector<std::string> removedProperties_;
    std::vector<std::string> removedMetrics_;
    std::set<std::string> knownIds_;
};

}  // namespace Common::Metrics::Reduction
