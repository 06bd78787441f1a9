#pragma once

#include <cstdint>
#include <string>

#include "metrics/MetricGroup.hpp"
#include "pdh/PDHGroupCollector.hpp"

namespace System::Groups {

// Physical-disk traffic of the interval: a summary over all disks and, by
// resource, one record per disk with its busy-time figures.
class IOGroup : public Common::Metrics::MetricGroup {
public:
    IOGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
            PDH::CollectorTimings timings = {});

    void collect() override;
    bool hasData() const override { return true; }

private:
    PDH::PDHGroupCollector pdh_;
    bool priming_ = true;
};

}  // namespace System::Groups
