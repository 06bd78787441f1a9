#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metrics/MetricGroup.hpp"
#include "pdh/PDHGroupCollector.hpp"

namespace System::Groups {

// Milliseconds of each collection interval the processors spent busy, in user
// mode, in privileged mode, idle and in interrupts, with the interval itself:
// one "CPU_Summary" record and, by resource, one "CPU_By_Processor" per
// logical processor before it.
class CPUGroup : public Common::Metrics::MetricGroup {
public:
    CPUGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
             PDH::CollectorTimings timings = {});

    void collect() override;
    bool hasData() const override { return true; }

private:
    // The metrics of one instance over `delta` milliseconds; nullopt (logged)
    // when a figure would be negative.
    std::optional<std::vector<Common::Metrics::Metric>> processorMetrics(const std::wstring& instance,
                                                                         double delta) const;
    // Numbers the processors by the text order of their instance names.
    void buildResourceIndex(const std::vector<std::wstring>& names);
    void collectByProcessor();

    std::optional<std::int64_t> lastSampleTime_;
    std::int64_t sampleInterval_ = 0;
    PDH::PDHGroupCollector pdh_;
    bool priming_ = true;
    std::map<std::wstring, std::string> resourceIndex_;
};

}  // namespace System::Groups
