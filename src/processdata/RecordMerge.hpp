#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/MetricRecord.hpp"

namespace Common::Metrics::Reduction {

// (property key, replacement text) pairs applied when merged records disagree.
using ReplacementPairs = std::vector<std::pair<std::string, std::string>>;

// The merge rule shared by every reduction. Every check runs before the first
// change, so a merge that throws leaves the target untouched.
class RecordMerge {
public:
    // Where each source metric goes in the target, found once for the check and the sum.
    class MetricMatch;

    // Adds source into target: weight, metrics, "new_data", replacement pairs.
    static void merge(MetricRecord& target, const MetricRecord& source, const ReplacementPairs& pairs);

    // Adds the metrics of source into target, or throws the merge's metric failure
    // and leaves target untouched.
    static void addMetrics(MetricRecord& target, const MetricRecord& source);

    // `hint` is the expected position: records of one group list their names in the same order.
    static const Metric* findMetric(const MetricRecord& record, std::string_view name, std::size_t hint = 0);
    static const Property* findProperty(const MetricRecord& record, std::string_view key,
                                        std::size_t hint = 0);
    static Property* findProperty(MetricRecord& record, std::string_view key, std::size_t hint = 0);
};

}  // namespace Common::Metrics::Reduction
