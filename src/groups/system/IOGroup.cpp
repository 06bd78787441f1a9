/*
 * Turns physical disk counters into throughput and operation figures, plus wait and service times
 * for single disks. The first successful collect() only primes the counters; later calls take one
 * sample and walk its instances. The `_Total` instance becomes the summary, while the others yield
 * records only when byResource_ is set. The interval measured for `_Total` is shared by all
 * records of a collection.
 */
#include "groups/system/IOGroup.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"

namespace System::Groups {

using Common::Logging::log;
using Common::Logging::SeverityLevels;
using Common::Metrics::Metric;
using Common::Metrics::MetricRecord;

namespace {

const std::wstring objectName = L"PhysicalDisk";
const std::wstring idleCounter = L"% Idle Time";

// A missing counter counts as 0; so does a figure no disk can produce.
double valueOf(const std::map<std::string, double>& values, const std::string& counter) {
    const auto it = values.find(counter);
    // The finite test is needed beside the sign test because NaN < 0 is false and would let NaN
    // through.
    return it == values.end() || !std::isfinite(it->second) || it->second < 0 ? 0.0 : it->second;
}

// "0 C:" and "0 sda" both name disk 0.
std::string resourceOf(const std::wstring& instance) {
    std::istringstream words(Common::toUtf8(instance));
    std::string first;
    // Extraction stops at the first blank, so "1 D: E:" gives "1"; a blank name gives an empty
    // string.
    words >> first;
    return first;
}

void trace(const std::vector<Metric>& metrics) {
    for (const auto& metric : metrics) {
        auto line = log(SeverityLevels::Fine);
        // The metrics passed in must hold doubles, as those built by collect() do; std::get throws
        // for any other type.
        line << std::fixed << metric.name << ": " << std::get<double>(metric.value);
        if (metric.name == "Data_Reads" || metric.name == "Data_Writes") {
            line << " (bytes)";
        }
    }
}

}  // namespace

IOGroup::IOGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                 PDH::CollectorTimings timings)
    : MetricGroup(interval, std::move(name), std::move(topic), byResource), pdh_(timings) {
    try {
        pdh_.initialize(objectName, {L"Disk Read Bytes/sec", L"Disk Write Bytes/sec", L"Disk Reads/sec",
                                     L"Disk Writes/sec", idleCounter, L"Avg. Disk Queue Length",
                                     L"Avg. Disk sec/Transfer"});
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Error) << "Initialization failed. " << error.what();
    }
}

void IOGroup::collect() {
    records_.clear();
    if (priming_) {
        // A failed priming sample leaves priming_ set, so the next call primes again. Either way
        // this call ends without records.
        if (pdh_.collect()) {
            priming_ = false;
        }
        return;
    }
    if (!pdh_.collect()) {
        log(SeverityLevels::Error) << "Failed to collect the '" << Common::toUtf8(objectName)
                                   << "' counter group";
        return;
    }
    // With 0.0 as the first argument, std::max also turns NaN into 0.0, because the comparison
    // with NaN is false.
    const double t = std::max(0.0, pdh_.intervalMs(idleCounter, L"_Total"));
    // Milliseconds are cut to whole ones before scaling to microseconds: 1000.7 becomes 1000000.
    // The fraction stays in t for the busy-time arithmetic below.
    const std::int64_t interval = static_cast<std::int64_t>(t) * 1000;
    const bool fine = Common::Logging::getLog().level() <= SeverityLevels::Fine;

    for (const auto& instance : pdh_.instances()) {
        // Records keep the order of instances(), so the summary sits wherever `_Total` comes and
        // is absent if that instance is.
        const bool summary = boost::algorithm::iequals(instance, L"_Total");
        if (!summary && !byResource_) {
            continue;
        }
        const auto v = pdh_.values(instance, true);
        const double reads = valueOf(v, "Disk Reads/sec");
        const double writes = valueOf(v, "Disk Writes/sec");
        MetricRecord record;
        record.interval = interval;
        record.weight = 0;
        record.metrics = {{"Data_Reads", valueOf(v, "Disk Read Bytes/sec")},
                          {"Data_Writes", valueOf(v, "Disk Write Bytes/sec")},
                          {"IO_Reads", reads},
                          {"IO_Writes", writes}};
        if (summary) {
            record.name = "Disk_IO_Summary";
            record.properties = {{"new_data", newDataText()}};
        } else {
            const auto f = pdh_.values(instance, false);
            const double total = reads + writes;
            // Operations times seconds per transfer, in milliseconds: 30 reads and 20 writes at
            // 0.004 s give a wait of 200.
            const double wait = std::max(0.0, total * valueOf(f, "Avg. Disk sec/Transfer") * 1000);
            // Busy time is what idle time leaves of the interval: t = 1000 with 900 idle gives
            // 100. Service is the smaller of wait and busy, here 100, so overlapping requests
            // cannot push it above the time the disk was busy.
            const double busy = std::max(0.0, t - valueOf(v, "% Idle Time"));
            const double weighted = std::max(0.0, t * valueOf(f, "Avg. Disk Queue Length"));
            record.name = "Disk_IO_By_Disk";
            record.metrics.insert(record.metrics.end(), {{"IO_Total", total},
                                                         {"Service", std::min(wait, busy)},
                                                         {"Wait", wait},
                                                         {"Weighted", weighted}});
            record.properties = {{"Resource", resourceOf(instance)}, {"new_data", newDataText()}};
        }
        if (fine) {
            log(SeverityLevels::Fine) << "Disk Resource: " << Common::toUtf8(instance);
            trace(record.metrics);
        }
        records_.push_back(std::move(record));
    }
}

}  // namespace System::Groups
