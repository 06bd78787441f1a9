#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metrics/MetricGroup.hpp"
#include "pdh/PDHGroupCollector.hpp"

namespace System::Groups {

// The processor run queue: threads ready to run and waiting for a processor,
// in total and per processor, in one "Kernel_Queue" record per collection.
class KernelQueueGroup : public Common::Metrics::MetricGroup {
public:
    KernelQueueGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                     PDH::CollectorTimings timings = {});

    void collect() override;
    bool hasData() const override { return true; }

private:
    std::optional<std::int64_t> lastSampleTime_;
    PDH::PDHGroupCollector pdh_;
    std::uint32_t processorCount_ = 0;
};

}  // namespace System::Groups
