#pragma once
// One query holding the counters of a counter group's objects: set-up, the
// process-wide serialized collection with retries, the query reset and the
// object-list refresh.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pdh/PerfObject.hpp"

namespace System::PDH {

// Attempts and pauses; the shipped program uses the defaults.
struct CollectorTimings {
    std::uint32_t maxAttempts = 3;
    std::uint32_t retryDelayMs = 1000;
};

class CPerfCollector {
public:
    CPerfCollector(std::vector<std::shared_ptr<CPerfObject>> objects, std::wstring name,
                   CollectorTimings timings = {});
    virtual ~CPerfCollector();
    CPerfCollector(const CPerfCollector&) = delete;
    CPerfCollector& operator=(const CPerfCollector&) = delete;

    virtual void stampTime();
    virtual bool refreshObjectList();

    bool setupQuery();
    bool collectData();

    const std::vector<std::shared_ptr<CPerfObject>>& objects() const { return objects_; }
    QueryHandle query() const { return query_; }
    Status lastStatus() const { return lastStatus_; }
    std::int64_t lastCollectionTime() const { return lastCollectionTime_; }

    // Serializes every collection of every query in the process.
    static std::mutex& collectQueryLock();

private:
    std::wstring displayName() const;
    Status serializedCollectQueryData();
    bool collectQuery();
    bool updateInstances();
    bool collectObjects();
    bool resetQuery();
    void pause() const;

    std::vector<std::shared_ptr<CPerfObject>> objects_;
    std::wstring name_;
    std::shared_ptr<Platform::Perf::PerformanceData> source_;  // the one its query lives in
    QueryHandle query_ = 0;
    std::int64_t lastCollectionTime_ = 0;
    std::uint32_t maxAttempts_;
    std::uint32_t retryDelayMs_;
    Status lastStatus_ = 0;
};

}  // namespace System::PDH
