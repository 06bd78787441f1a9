#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metrics/MetricGroup.hpp"
#include "pdh/PDHGroupCollector.hpp"
#include "platform/System.hpp"

namespace System::Groups {

// Physical memory, file cache, paging traffic and page-file use, in bytes, in
// one "Memory" record per collection.
class MemoryGroup : public Common::Metrics::MetricGroup {
public:
    MemoryGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                PDH::CollectorTimings timings = {});

    void collect() override;
    bool hasData() const override { return true; }

    // Where the memory status comes from; replaceable in tests.
    std::function<std::optional<Platform::MemoryStatus>(int& error)> readMemoryStatus = [](int& error) {
        return Platform::memoryStatus(error);
    };

private:
    void collectCounters();
    void collectMemoryStatus();

    std::optional<std::int64_t> lastSampleTime_;
    std::int64_t sampleInterval_ = 0;
    std::vector<Common::Metrics::Metric> pendingMetrics_;
    PDH::PDHGroupCollector pdh_;
    bool priming_ = true;
    std::uint32_t pageSize_ = 0;
    double availableBytes_ = -1.0;
};

}  // namespace System::Groups
