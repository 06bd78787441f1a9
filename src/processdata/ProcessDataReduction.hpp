#pragma once

#include <vector>

#include "processdata/Reduction.hpp"

namespace Common::Metrics::Reduction {

// Folds the processes at or below the CPU and memory limits into the first of them.
class ProcessDataReduction : public Reduction {
public:
    ProcessDataReduction(bool byCpu, bool byRss, double cpuLimitSec, double rssLimitMb);

    void reduce(std::vector<MetricRecord>& records) override;

    bool byCpu() const { return byCpu_; }
    bool byRss() const { return byRss_; }
    double cpuLimitSec() const { return cpuLimitSec_; }
    double rssLimitMb() const { return rssLimitMb_; }

private:
    bool isSmall(const MetricRecord& record) const;

    bool byCpu_;
    bool byRss_;
    double cpuLimitSec_;
    double rssLimitMb_;
};

}  // namespace Common::Metrics::Reduction
