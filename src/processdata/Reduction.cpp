#include "processdata/Reduction.hpp"

#include <utility>

namespace Common::Metrics::Reduction {

Reduction::Reduction(ReplacementPairs replacementPairs) : replacementPairs_(std::move(replacementPairs)) {}

Reduction::~Reduction() = default;

}  // namespace Common::Metrics::Reduction
