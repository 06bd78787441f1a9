#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/MetricRecord.hpp"
#include "processdata/RecordMerge.hpp"

namespace Common::Metrics::Reduction {

// Keeps the records of largest weight and folds the rest into one "<Other>" record.
class TopNCut {
public:
    TopNCut(std::uint64_t maxResults, bool foldRest, std::vector<std::string> otherKeys,
            ReplacementPairs replacementPairs);

    // Throws the merge's metric failures; the list is then unchanged.
    void apply(std::vector<MetricRecord>& records) const;

    std::uint64_t maxResults() const { return maxResults_; }
    bool foldRest() const { return foldRest_; }
    const std::vector<std::string>& otherKeys() const { return otherKeys_; }
    const ReplacementPairs& replacementPairs() const { return replacementPairs_; }

private:
    std::uint64_t maxResults_;
    bool foldRest_;
    std::vector<std::string> otherKeys_;
    ReplacementPairs replacementPairs_;
};

}  // namespace Common::Metrics::Reduction
