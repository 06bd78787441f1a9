#pragma once

#include <string>
#include <vector>

#include "processdata/Reduction.hpp"

namespace Common::Metrics::Reduction {

// Folds every record into the root of its process tree; one record per root,
// in ascending order of the base property.
class TreeReduction : public Reduction {
public:
    TreeReduction(std::string baseProperty, std::string parentProperty,
                  std::vector<std::string> stopValues = {});

    std::vector<MetricRecord> reduced(const std::vector<MetricRecord>& records) override;

    // Parent values that end a chain. Parents missing from the list are appended by reduce.
    const std::vector<std::string>& stopValues() const { return stopValues_; }
    void setStopValues(std::vector<std::string> stopValues) { stopValues_ = std::move(stopValues); }

private:
    std::string baseProperty_;
    std::string parentProperty_;
    std::vector<std::string> stopValues_;
};

}  // namespace Common::Metrics::Reduction
