#pragma once
// A fake host installed as the process's performance data for one test.

#include <memory>

#include "FakePerformanceData.hpp"
#include "pdh/PerfCollector.hpp"

namespace Testing {

class FakeHost {
public:
    FakeHost() : fake(std::make_shared<FakePerformanceData>()) { System::PDH::setPerformanceData(fake); }
    ~FakeHost() { System::PDH::setPerformanceData(nullptr); }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    FakePerformanceData* operator->() const { return fake.get(); }

    std::shared_ptr<FakePerformanceData> fake;
};

// Short pauses so retry sequences run in milliseconds.
inline constexpr System::PDH::CollectorTimings fastTimings{3, 5};

}  // namespace Testing
