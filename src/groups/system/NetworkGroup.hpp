#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metrics/MetricGroup.hpp"
#include "pdh/PDHGroupCollector.hpp"

namespace System::Groups {

// Network traffic of the interval: one record per interface by resource, then
// a summary over all of them.
class NetworkGroup : public Common::Metrics::MetricGroup {
public:
    NetworkGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                 PDH::CollectorTimings timings = {});

    void collect() override;
    bool hasData() const override { return !records_.empty(); }

private:
    std::optional<std::int64_t> lastSampleTime_;
    std::int64_t sampleInterval_ = 0;
    PDH::PDHGroupCollector pdh_;
    bool priming_ = true;
};

}  // namespace System::Groups
