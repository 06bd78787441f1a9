#pragma once

#include <vector>

#include "metrics/MetricRecord.hpp"
#include "processdata/RecordMerge.hpp"

namespace Common::Metrics::Reduction {

// Folds a list of process records together in place. A failure throws
// std::runtime_error and leaves the list as it was when the failure occurred.
class Reduction {
public:
    explicit Reduction(ReplacementPairs replacementPairs = {});
    virtual ~Reduction();

    virtual void reduce(std::vector<MetricRecord>& records);
    // The reduced list, leaving `records` untouched; a failure throws as reduce does.
    // The workload copy is reduced this way, without copying the process list first.
    virtual std::vector<MetricRecord> reduced(const std::vector<MetricRecord>& records) = 0;

    const ReplacementPairs& replacementPairs() const { return replacementPairs_; }

protected:
    void merge(MetricRecord& target, const MetricRecord& source) const {
        RecordMerge::merge(target, source, replacementPairs_);
    }

    ReplacementPairs replacementPairs_;
};

}  // namespace Common::Metrics::Reduction
