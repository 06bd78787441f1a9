/*
 * Uses PDH only to enumerate logical disks; the sizes themselves come from the diskSpace function.
 * After the constructor registers the counters, collect() takes a sample, keeps the instances that
 * are file system names, measures each one and adds it to running totals. Records for single file
 * systems precede the summary built from those totals. Intervals come from keyInterval(), which
 * remembers a timestamp per key across collections.
 */
#include "groups/system/DiskSpaceGroup.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"

namespace System::Groups {

using Common::Logging::log;
using Common::Logging::SeverityLevels;
using Common::Metrics::MetricRecord;

namespace {

const std::wstring objectName = L"LogicalDisk";

}  // namespace

DiskSpaceGroup::DiskSpaceGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                               PDH::CollectorTimings timings)
    : MetricGroup(interval, std::move(name), std::move(topic), byResource), pdh_(timings) {
    try {
        pdh_.initialize(objectName, {L"% Free Space", L"Free Megabytes"});
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Error) << "Disk space collector initialization has failed: " << error.what();
    }
}

std::int64_t DiskSpaceGroup::keyInterval(const std::string& key) {
    const std::int64_t now = Common::Metrics::utcNowMicroseconds();
    // try_emplace stores the time only for a new key, so an existing entry still holds its old
    // time for the subtraction below.
    const auto [it, first] = lastSampleTimes_.try_emplace(key, now);
    if (first) {
        return 0;
    }
    // The absolute value keeps the interval non-negative when the clock is set back: 5000000
    // followed by 3000000 gives 2000000.
    const std::int64_t interval = std::llabs(now - it->second);
    it->second = now;
    return interval;
}

void DiskSpaceGroup::collect() {
    records_.clear();
    if (priming_) {
        // The first successful call samples twice, here to prime and below to report. If priming
        // fails, priming_ stays set and the next call tries again.
        if (!pdh_.collect()) {
            return;
        }
        priming_ = false;
    }
    if (!pdh_.collect()) {
        log(SeverityLevels::Error) << "Failed to collect the '" << Common::toUtf8(objectName)
                                   << "' counter group";
        return;
    }
    // Taken only after a good sample, so the interval following a failed collection spans the gap.
    const std::int64_t summaryInterval = keyInterval("properties");
    int count = 0;
    double free = 0;
    double used = 0;
    for (const auto& instance : pdh_.instances()) {
        const std::string key = Common::toUtf8(instance);
        if (!Platform::isFileSystemName(key)) {
            continue;
        }
        // Runs before the measurement, so a failed attempt also moves this file system's
        // timestamp.
        const std::int64_t resourceInterval = keyInterval(key);
        int error = 0;
        std::optional<Platform::DiskSpace> space;
        try {
            space = diskSpace(key, error);
        } catch (const std::exception&) {
            // An exception counts as a failed measurement: this file system is left out of records
            // and totals, and the loop goes on.
            space.reset();
        }
        if (!space) {
            log(SeverityLevels::Error) << "Unable to collect disk space for '" << key << "'. "
                                       << Platform::diskSpaceCallName() << " error: " << error;
            continue;
        }
        // A garbled answer must not make used space negative.
        const double total = static_cast<double>(space->totalBytes);
        // With total 100 and free 120, available becomes 100 and used 0 instead of -20.
        const double available = static_cast<double>(std::min(space->freeBytes, space->totalBytes));
        ++count;
        free += available;
        used += total - available;
        if (byResource_) {
            MetricRecord record;
            record.name = "Disk_Space_By_File_System";
            record.interval = resourceInterval;
            record.weight = 0;
            record.metrics = {{"Total", total}, {"Available", available}, {"Used", total - available}};
            record.properties = {{"Resource", key}};
            noteResource(key);
            record.properties.push_back({"new_data", newDataText()});
            records_.push_back(std::move(record));
        }
    }
    // If nothing could be measured there is no summary, rather than one full of zeros.
    if (count > 0) {
        MetricRecord record;
        record.name = "Disk_Space_Summary";
        record.interval = summaryInterval;
        record.weight = 0;
        record.metrics = {{"Total", used + free}, {"Available", free}, {"Used", used}};
        record.properties = {{"new_data", newDataText()}};
        records_.push_back(std::move(record));
    }
}

}  // namespace System::Groups
