#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "metrics/MetricGroup.hpp"
#include "pdh/PDHGroupCollector.hpp"
#include "platform/System.hpp"

namespace System::Groups {

// Size, free and used space of the local file systems: one record per file
// system by resource, then a summary over all of them.
class DiskSpaceGroup : public Common::Metrics::MetricGroup {
public:
    DiskSpaceGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                   PDH::CollectorTimings timings = {});

    void collect() override;
    bool hasData() const override { return true; }

    // How a file system is measured; replaceable in tests.
    std::function<std::optional<Platform::DiskSpace>(const std::string& fileSystem, int& error)> diskSpace =
        Platform::diskSpace;

private:
    // Microseconds since `key` was last measured; 0 the first time.
    std::int64_t keyInterval(const std::string& key);

    std::map<std::string, std::int64_t> lastSampleTimes_;
    PDH::PDHGroupCollector pdh_;
    bool priming_ = true;
};

}  // namespace System::Groups
