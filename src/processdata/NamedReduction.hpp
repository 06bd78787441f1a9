#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "processdata/NamedWorkload.hpp"
#include "processdata/Reduction.hpp"

namespace Common::Metrics::Reduction {

// One record per named workload (and "<Other>" for records that match none),
// in ascending order of the names.
class NamedReduction : public Reduction {
public:
    // Throws "Unsupported reduction field: " + field for a condition field it cannot read.
    NamedReduction(std::vector<ProcessData::NamedWorkload> workloads, bool cacheNames,
                   ReplacementPairs replacementPairs);

    std::vector<MetricRecord> reduced(const std::vector<MetricRecord>& records) override;

    // The workload name cached for a process ID by the latest reduce, or "".
    std::string workloadFor(const std::string& pid) const;

    const std::vector<ProcessData::NamedWorkload>& workloads() const { return workloads_; }
    bool cacheNames() const { return cacheNames_; }
    const std::map<std::string, std::string>& workloadByPid() const { return workloadByPid_; }

private:
    struct Condition {
        std::size_t field;  // index into the record fields read per record
        std::string contains;
    };

    std::vector<ProcessData::NamedWorkload> workloads_;
    std::vector<std::vector<Condition>> conditions_;  // per workload, fields resolved once
    bool cacheNames_;
    bool replacesWorkload_ = false;
    std::map<std::string, std::string> workloadByPid_;
};

}  // namespace Common::Metrics::Reduction
