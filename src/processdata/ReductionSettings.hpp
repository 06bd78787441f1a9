#pragma once

#include <cstdint>
#include <vector>

#include "processdata/NamedWorkload.hpp"
#include "processdata/SortType.hpp"
#include "processdata/WorkloadMode.hpp"

namespace Common::Metrics::Reduction {

// The process data settings the reductions are built from.
struct ReductionSettings {
    ProcessData::SortType sortType = ProcessData::SortType::None;
    std::uint64_t maxResults = 0;
    bool reductionCpu = false;
    bool reductionRss = false;
    double reductionCpuValue = 0;  // seconds
    double reductionRssValue = 0;  // MB
    ProcessData::WorkloadMode workloads = ProcessData::WorkloadMode::None;
    std::vector<ProcessData::NamedWorkload> namedWorkloads;
};

}  // namespace Common::Metrics::Reduction
