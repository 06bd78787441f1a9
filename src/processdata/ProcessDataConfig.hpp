#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

#include "logging/SeverityLevels.hpp"
#include "processdata/NamedWorkload.hpp"
#include "processdata/ReductionSettings.hpp"
#include "processdata/SortType.hpp"
#include "processdata/WorkloadMode.hpp"

namespace Common::ProcessData {

// The settings of the process data group, read from the "Process_Data" entry
// of the configuration document. One per driver; every document with such an
// entry updates it.
class ProcessDataConfig {
public:
    SortType sortType = SortType::None;
    std::uint64_t maxResults = 0;
    bool fullCmd = false;
    bool reductionCpu = false;
    bool reductionRss = false;
    double reductionCpuValue = 0;  // seconds
    double reductionRssValue = 0;  // MB
    WorkloadMode workloads = WorkloadMode::None;
    std::vector<NamedWorkload> namedWorkloads;

    bool operator==(const ProcessDataConfig&) const = default;

    // Updates the settings from a "Process_Data" entry. "Config" and
    // "NamedWorkloads" are always reset; the other keys, when absent, keep their
    // values. Throws std::runtime_error on an invalid value and the JSON
    // library's error on a wrong type; the settings are then left as they were.
    void parse(const nlohmann::json& entry);

    // Writes every setting, one record per line.
    void log(Logging::SeverityLevels level) const;

    // What the reductions are built from.
    Metrics::Reduction::ReductionSettings reductionSettings() const;
};

}  // namespace Common::ProcessData
