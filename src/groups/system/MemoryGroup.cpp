/*
 * Builds one record from two sources: PDH counters for free memory, cache and paging, and the
 * system memory status for used memory and the page file. collect() must run collectCounters()
 * before collectMemoryStatus(), which subtracts the availableBytes_ left by the first step. Both
 * append to pendingMetrics_, so when one source fails the record still carries what the other
 * delivered.
 */
#include "groups/system/MemoryGroup.hpp"

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <stdexcept>

#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"

namespace System::Groups {

using Common::Logging::log;
using Common::Logging::logWide;
using Common::Logging::SeverityLevels;

namespace {

const std::wstring availableCounter = L"Available Bytes";
const std::wstring cacheCounter = L"Cache Bytes";
const std::wstring pagesInCounter = L"Pages Input/sec";
const std::wstring pagesOutCounter = L"Pages Output/sec";

}  // namespace

MemoryGroup::MemoryGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                         PDH::CollectorTimings timings)
    : MetricGroup(interval, std::move(name), std::move(topic), byResource), pdh_(timings) {
    try {
        pdh_.initialize(L"Memory", {availableCounter, cacheCounter, pagesInCounter, pagesOutCounter});
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Error) << "Initialization failed. " << error.what();
    }
    // Outside the try block, so the page size is read even when the counters could not be
    // registered. It converts page counts to bytes.
    pageSize_ = Platform::pageSize();
    log(SeverityLevels::Debug) << "Page size is: " << pageSize_;
}

void MemoryGroup::collect() {
    records_.clear();
    pendingMetrics_.clear();
    const std::int64_t now = Common::Metrics::utcNowMicroseconds();
    // The timestamp moves before either source is read, so the interval runs between calls,
    // whether or not they succeed.
    sampleInterval_ = lastSampleTime_ ? std::llabs(now - *lastSampleTime_) : 0;
    lastSampleTime_ = now;

    collectCounters();
    log(SeverityLevels::Debug)
        << "Skipping 'Paging File' PDH collection and using GlobalMemoryStatusEx() fallback.";
    collectMemoryStatus();

    if (!pendingMetrics_.empty()) {
        Common::Metrics::MetricRecord record;
        record.name = "Memory";
        record.interval = sampleInterval_;
        record.metrics = std::move(pendingMetrics_);
        record.properties = {{"new_data", newDataText()}};
        records_.push_back(std::move(record));
        // A moved-from vector has unspecified contents; clearing it makes it empty for certain.
        pendingMetrics_.clear();
    }
}

void MemoryGroup::collectCounters() {
    if (!pdh_.collect()) {
        // -1 marks the value as unknown. Without the reset, Real_Used would be computed from an
        // earlier collection's free memory. priming_ is left as it was.
        availableBytes_ = -1.0;
        log(SeverityLevels::Error) << "Failed to collect the '"
                                   << "Memory"
                                   << "' counter group";
        return;
    }
    // The values are read and traced before it is known whether they exist; the hasValue() checks
    // below decide which become metrics.
    const double available = pdh_.value(availableCounter, true);
    const double cache = pdh_.value(cacheCounter, true);
    const double pagesIn = pdh_.value(pagesInCounter, true);
    const double pagesOut = pdh_.value(pagesOutCounter, true);
    if (PDH::traceEnabled()) {
        logWide(SeverityLevels::Fine) << availableCounter << L": " << std::fixed << available;
        logWide(SeverityLevels::Fine) << cacheCounter << L": " << std::fixed << cache;
        logWide(SeverityLevels::Fine) << pagesInCounter << L": " << std::fixed << pagesIn;
        logWide(SeverityLevels::Fine) << pagesOutCounter << L": " << std::fixed << pagesOut;
        logWide(SeverityLevels::Fine)
            << pagesInCounter << L": " << std::fixed << pagesIn * pageSize_ << L" (bytes)";
        logWide(SeverityLevels::Fine)
            << pagesOutCounter << L": " << std::fixed << pagesOut * pageSize_ << L" (bytes)";
    }
    // A counter whose source failed within a good collection has no value, not a zero.
    const auto missing = [this](const std::wstring& counter) {
        if (pdh_.hasValue(counter)) {
            return false;
        }
        logWide(SeverityLevels::Warning)
            << L"Memory counter " << counter << L" has no value in this collection; its metric is left out";
        return true;
    };
    availableBytes_ = -1.0;
    if (!missing(availableCounter)) {
        availableBytes_ = available;
        pendingMetrics_.push_back({"Real_Free", availableBytes_});
    }
    if (!missing(cacheCounter)) {
        pendingMetrics_.push_back({"Cache", cache});
    }
    // Paging is reported as a pair, so a missing value in either direction leaves out both
    // metrics.
    const bool paging = !missing(pagesInCounter) && !missing(pagesOutCounter);
    // A collection lacking a paging value starts priming again. With values in collections 1, 3
    // and 4 but not in 2, only the fourth reports paging.
    if (!priming_ && paging) {
        if (pagesIn < 0 || pagesOut < 0) {
            log(SeverityLevels::Error) << "Memory paging counters went backwards (pages in " << pagesIn
                                       << ", pages out " << pagesOut << "); the paging metrics are left out";
        } else {
            // 10 pages of 4096 bytes are reported as 40960.
            pendingMetrics_.push_back({"Pages_In", pagesIn * pageSize_});
            pendingMetrics_.push_back({"Pages_Out", pagesOut * pageSize_});
        }
    }
    // The paging counts need two samples with values.
    priming_ = !paging;
}

void MemoryGroup::collectMemoryStatus() {
    int error = 0;
    const auto status = readMemoryStatus(error);
    // On failure the metrics from collectCounters() stay pending and are still reported.
    if (!status) {
        log(SeverityLevels::Error) << "GlobalMemoryStatusEx() failed: " << Platform::systemErrorText(error);
        return;
    }
    const auto totalPhysical = static_cast<double>(status->totalPhysical);
    log(SeverityLevels::Debug) << "Total physical memory: " << status->totalPhysical;
    log(SeverityLevels::Debug) << "Total paged memory: " << status->commitLimit;
    // Rejects the -1 mark and a zero reading, and also a free figure above the total, which would
    // make used memory negative.
    if (availableBytes_ > 0 && availableBytes_ <= totalPhysical) {
        pendingMetrics_.push_back({"Real_Used", totalPhysical - availableBytes_});
    }
    // The page file is estimated as the commit limit beyond physical memory: a limit of 24 GiB
    // with 16 GiB of memory gives 8 GiB. The values are unsigned, so the comparison prevents the
    // difference from wrapping to a huge number.
    const std::uint64_t pageFileSize =
        status->commitLimit > status->totalPhysical ? status->commitLimit - status->totalPhysical : 0;
    log(SeverityLevels::Debug) << "Actual page file size: " << pageFileSize;
    const std::uint64_t spareCommit = status->availableCommit > status->availablePhysical
                                          ? status->availableCommit - status->availablePhysical
                                          : 0;
    // Capping free space at the file size keeps the subtraction below from wrapping. With 14 GiB
    // of available commit and 9 GiB of available memory, 5 of the 8 GiB are free and 3 used.
    const std::uint64_t pageFileFree = std::min(pageFileSize, spareCommit);
    log(SeverityLevels::Debug) << "Derived page file usage from GlobalMemoryStatusEx() fallback.";
    const std::uint64_t pageFileUsed = pageFileSize - pageFileFree;
    log(SeverityLevels::Debug) << "Derived page file free: " << pageFileFree;
    log(SeverityLevels::Debug) << "Derived page file usage: " << pageFileUsed;
    pendingMetrics_.push_back({"Swap_Free", static_cast<double>(pageFileFree)});
    pendingMetrics_.push_back({"Swap_Used", static_cast<double>(pageFileUsed)});
}

}  // namespace System::Groups
