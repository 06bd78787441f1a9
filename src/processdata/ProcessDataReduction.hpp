#pragma once

#include <vector>

#include "processdata/Reduction.hpp"

namespace Common::Metrics::Reduction {

// Folds the processes at or below the CPU and memory limits into the first of them.
class ProcessDataReduction : public Reduction {
public:
    ProcessDataReduction(bool byCpu, bool byRss, double cpuLimitSec, double rssLimitMb);

    // In place: the process list itself is reduced, and only the small processes move.
    void reduce(std::vector<MetricRecord>& records) override;
    std::vector<MetricRecord> reduced(const std::vector<MetricRecord>& records) override;

    bool byCpu() const { return byCpu_; }
    bool byRss() const { return byRss_; }
    double cpuLimitSec() const { return cpuLimitSec_; }
    double rssLimitMb() const { return rssLimitMb_; }

private:
    // Where the last record held each field; records of one group share the layout.
    struct Hints {
        std::size_t pid = 0;
        std::size_t user = 0;
        std::size_t system = 0;
        std::size_t rss = 0;
    };

    bool isSmall(const MetricRecord& record, Hints& hints) const;

    bool byCpu_;
    bool byRss_;
    double cpuLimitSec_;
    double rssLimitMb_;
};

}  // namespace Common::Metrics::Reduction
