#pragma once

#include <memory>
#include <optional>

#include "processdata/IdentifierReduction.hpp"
#include "processdata/NamedReduction.hpp"
#include "processdata/ProcessDataReduction.hpp"
#include "processdata/ReductionSettings.hpp"
#include "processdata/TopNCut.hpp"
#include "processdata/TreeReduction.hpp"
#include "processdata/WorkloadBuilder.hpp"

namespace Common::Metrics::Reduction {

// The reductions, cut and builder of one workload mode, as the process data group holds them.
class ModeReductions {
public:
    // The reductions of this mode. A named-workload set-up that fails is logged at error
    // level and the mode falls back to "None".
    static ModeReductions forSettings(const ReductionSettings& settings);

    // The mode in force after a fallback.
    ProcessData::WorkloadMode mode = ProcessData::WorkloadMode::None;
    // At most one of the three is set: the reduction of the workload copy.
    std::unique_ptr<IdentifierReduction> identifier;
    std::unique_ptr<TreeReduction> tree;
    std::unique_ptr<NamedReduction> named;
    // Only when "ReductionCpu" or "ReductionRss" is on.
    std::optional<ProcessDataReduction> processData;
    // Only when the sort type is "cpu" or "mem".
    std::optional<TopNCut> topN;
    WorkloadBuilder builder{{}};

    // The reduction of the workload copy, or null for "None".
    Reduction* workloadReduction() const;
};

}  // namespace Common::Metrics::Reduction
