/*
 * Samples one PDH counter and reports it as a total and as a share per processor. The constructor
 * reads the processor count after registering the counter, so the count stays 0 when registration
 * throws, and collect() treats 0 as not ready. Each collection leaves one record or none.
 */
#include "groups/system/KernelQueueGroup.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "logging/LogStream.hpp"
#include "platform/System.hpp"

namespace System::Groups {

using Common::Logging::log;
using Common::Logging::SeverityLevels;

namespace {

const std::wstring queueCounter = L"Processor Queue Length";

}  // namespace

KernelQueueGroup::KernelQueueGroup(std::int64_t interval, std::string name, std::string topic,
                                   bool byResource, PDH::CollectorTimings timings)
    : MetricGroup(interval, std::move(name), std::move(topic), byResource), pdh_(timings) {
    try {
        pdh_.initialize(L"System", {queueCounter});
        processorCount_ = Platform::processorCount();
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Error) << "Kernel Queue collectors initialization has failed: " << error.what();
    }
}

void KernelQueueGroup::collect() {
    records_.clear();
    try {
        // A zero processor count stops here, before it could become the divisor below.
        if (!pdh_.collect() || processorCount_ == 0) {
            log(SeverityLevels::Error) << "Kernel Queue statistics collection has failed.";
            return;
        }
        const std::int64_t now = Common::Metrics::utcNowMicroseconds();
        const std::int64_t interval = lastSampleTime_ ? std::llabs(now - *lastSampleTime_) : 0;
        // Stored before the queue length is checked, so a bad reading still moves the timestamp,
        // while a failed sample does not.
        lastSampleTime_ = now;

        const double queue = pdh_.value(queueCounter, true);
        // The negated comparison also rejects NaN, for which queue >= 0 is false; the second test
        // catches infinity.
        if (!(queue >= 0) || !std::isfinite(queue)) {
            log(SeverityLevels::Error)
                << "Kernel Queue statistics collection returned a bad queue length: " << queue;
            return;
        }
        Common::Metrics::MetricRecord record;
        record.name = "Kernel_Queue";
        record.interval = interval;
        // A queue of 6 on 4 processors gives Run_Queue 6 and CPU_Queue 1.5.
        record.metrics = {{"Run_Queue", queue}, {"CPU_Queue", queue / processorCount_}};
        record.properties = {{"new_data", newDataText()}};
        records_.push_back(std::move(record));
    } catch (const std::exception& error) {
        records_.clear();
        log(SeverityLevels::Error) << "Unable to collect Kernel Queue data. Error: " << error.what();
    }
}

}  // namespace System::Groups
