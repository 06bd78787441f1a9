#pragma once

#include <string>
#include <vector>

#include "processdata/Reduction.hpp"

namespace Common::Metrics::Reduction {

// One record per distinct combination of the key properties, in ascending key order.
class IdentifierReduction : public Reduction {
public:
    IdentifierReduction(std::vector<std::string> keyProperties, ReplacementPairs replacementPairs);

    std::vector<MetricRecord> reduced(const std::vector<MetricRecord>& records) override;

    const std::vector<std::string>& keyProperties() const { return keyProperties_; }

private:
    std::vector<std::string> keyProperties_;
};

}  // namespace Common::Metrics::Reduction
