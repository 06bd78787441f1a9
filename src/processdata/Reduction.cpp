/*
 * Holds the replacement pairs for merging and builds the default in-place reduction on the
 * list-returning one.
 */
#include "processdata/Reduction.hpp"

#include <utility>

namespace Common::Metrics::Reduction {

Reduction::Reduction(ReplacementPairs replacementPairs) : replacementPairs_(std::move(replacementPairs)) {}

Reduction::~Reduction() = default;

// The assignment runs only after reduced returns, so its failure leaves the list unchanged.
void Reduction::reduce(std::vector<MetricRecord>& records) {
    records = reduced(records);
}

}  // namespace Common::Metrics::Reduction
