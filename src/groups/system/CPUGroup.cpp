/*
 * Turns processor time counters into records of milliseconds per collection interval. Each
 * collect() clears the old records and takes a sample; the first one that succeeds only primes the
 * collector, so records start with the call after it. processorMetrics() then derives busy and
 * idle time for one instance, and collectByProcessor() uses it for each processor before collect()
 * does so for the total. A later check that fails is logged and leaves out the records that depend
 * on it.
 */
#include "groups/system/CPUGroup.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"

namespace System::Groups {

using Common::Logging::log;
using Common::Logging::logWide;
using Common::Logging::SeverityLevels;
using Common::Metrics::Metric;

namespace {

const std::wstring objectName = L"Processor Information";
const std::string objectText = "Processor Information";
const std::wstring userTime = L"% User Time";
const std::wstring privilegedTime = L"% Privileged Time";
const std::wstring interruptTime = L"% Interrupt Time";
const std::wstring total = L"_Total";

// Looks for the text anywhere in the name, so that a subtotal such as "0,_Total" counts as a total
// too and is not taken for a processor.
bool isTotal(const std::wstring& name) {
    return name.find(total) != std::wstring::npos;
}

// The map is keyed by UTF-8 text, hence the conversion. A counter that is missing reads as 0 and
// cannot be told from one that measured 0.
double valueOf(const std::map<std::string, double>& values, const std::wstring& counter) {
    const auto it = values.find(Common::toUtf8(counter));
    return it == values.end() ? 0.0 : it->second;
}

}  // namespace

CPUGroup::CPUGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                   PDH::CollectorTimings timings)
    : MetricGroup(interval, std::move(name), std::move(topic), byResource), pdh_(timings) {
    // A runtime_error is logged and goes no further, so the group gets built all the same. As long
    // as pdh_.collect() then returns false, collect() stays in its priming branch and makes no
    // records.
    try {
        pdh_.initialize(objectName, {userTime, privilegedTime, interruptTime});
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Error) << error.what();
    }
}

void CPUGroup::collect() {
    records_.clear();
    const std::int64_t now = Common::Metrics::utcNowMicroseconds();
    // In microseconds, unlike the millisecond figures of the metrics. The first call has nothing
    // to compare with and gives 0; llabs keeps the value from going negative when the clock was
    // set back.
    sampleInterval_ = lastSampleTime_ ? std::llabs(now - *lastSampleTime_) : 0;
    lastSampleTime_ = now;

    // A sample that fails leaves the flag set, so the next call primes again.
    if (priming_) {
        // Interval values need two samples.
        if (pdh_.collect()) {
            priming_ = false;
        }
        return;
    }
    if (!pdh_.collect()) {
        log(SeverityLevels::Error) << "Failed to collect the '" << objectText << "' counter group";
        return;
    }
    if (pdh_.isSingleton()) {
        log(SeverityLevels::Error) << "Expected the '" << objectText
                                   << "' counter group to not be a singleton instance.";
        return;
    }
    const double delta = pdh_.intervalMs(userTime, total);
    // Written as a negated comparison so that NaN is refused along with zero and negative values;
    // processorMetrics() divides by this figure.
    if (!(delta > 0)) {
        log(SeverityLevels::Error) << objectText << " counter group returned a bad delta value: " << delta;
        return;
    }
    // These records stay even if the metrics of the total turn out unusable below.
    if (byResource_) {
        collectByProcessor();
    }
    auto metrics = processorMetrics(total, delta);
    if (!metrics) {
        return;
    }
    Common::Metrics::MetricRecord record;
    record.name = "CPU_Summary";
    record.interval = sampleInterval_;
    record.metrics = std::move(*metrics);
    record.properties = {{"new_data", newDataText()}};
    records_.push_back(std::move(record));
}

void CPUGroup::collectByProcessor() {
    const std::vector<std::wstring> names = pdh_.instances();
    // Once built, the index is kept, so a processor has the same number in each collection until
    // an unknown instance name turns up.
    if (resourceIndex_.empty()) {
        buildResourceIndex(names);
    }
    for (const auto& name : names) {
        if (isTotal(name)) {
            continue;
        }
        const auto index = resourceIndex_.find(name);
        if (index == resourceIndex_.end()) {
            // A processor appeared: it is published from the next collection on.
            buildResourceIndex(names);
            continue;
        }
        // Each processor over its own interval: on Windows the same as the
        // total's, on Linux the time the kernel accounted to that processor,
        // so that its parts add up to it. None yet when it just came online.
        const double delta = pdh_.intervalMs(userTime, name);
        // Also true for NaN, so processorMetrics() gets a positive interval from here as well.
        if (!(delta > 0)) {
            logWide(SeverityLevels::Info) << objectName << L" - no interval for resource " << name
                                          << L" in this collection; its record is left out";
            continue;
        }
        auto metrics = processorMetrics(name, delta);
        if (!metrics) {
            continue;
        }
        const std::string resource = "cpu" + index->second;
        Common::Metrics::MetricRecord record;
        record.name = "CPU_By_Processor";
        record.interval = sampleInterval_;
        record.metrics = std::move(*metrics);
        record.properties.push_back({"Resource", resource});
        noteResource(resource);
        record.properties.push_back({"new_data", newDataText()});
        records_.push_back(std::move(record));
    }
}

std::optional<std::vector<Metric>> CPUGroup::processorMetrics(const std::wstring& instance,
                                                              double delta) const {
    const auto values = pdh_.values(instance, true);
    const double privileged = valueOf(values, privilegedTime);
    const double user = valueOf(values, userTime);
    const double interrupt = valueOf(values, interruptTime);
    const double busy = user + privileged;
    // Idle is not read from a counter but is what remains of the interval. With 1000 ms, user 300,
    // privileged 200 and interrupt 50, busy is 500 and idle 450.
    double idle = delta - interrupt - busy;
    // The parts can add up to the interval exactly; rounding may then leave a trace below zero.
    if (idle < 0 && idle > -1e-6 * delta) {
        idle = 0;
    }
    if (privileged < 0 || user < 0 || interrupt < 0 || idle < 0) {
        logWide(SeverityLevels::Error)
            << objectName << L" counter group returned negative times for " << instance << L": user " << user
            << L", privileged " << privileged << L", interrupt " << interrupt << L", interval " << delta;
        return std::nullopt;
    }
    if (PDH::traceEnabled()) {
        const auto percent = [delta](double value) { return value / delta * 100; };
        logWide(SeverityLevels::Fine) << L"System: " << privileged << L" (" << percent(privileged) << L"%)";
        logWide(SeverityLevels::Fine) << L"User: " << user << L" (" << percent(user) << L"%)";
        logWide(SeverityLevels::Fine) << L"Busy: " << busy << L" (" << percent(busy) << L"%)";
        logWide(SeverityLevels::Fine) << L"Idle: " << idle << L" (" << percent(idle) << L"%)";
        logWide(SeverityLevels::Fine) << L"Interrupt: " << interrupt << L" (" << percent(interrupt) << L"%)";
        // The figure in brackets is the sum of the parts, to be compared with the interval itself.
        logWide(SeverityLevels::Fine) << L"Delta: " << delta << L" (" << idle + busy + interrupt << L")";
    }
    // Busy already contains User and System, so the parts that make up Delta are Busy, Idle and
    // Interrupt: 500 + 450 + 50 = 1000 in the example above.
    return std::vector<Metric>{{"Busy", busy}, {"User", user},           {"System", privileged},
                               {"Idle", idle}, {"Interrupt", interrupt}, {"Delta", delta}};
}

// Text order is not numeric order: "0,0", "0,1", "0,10", "0,2" get 0, 1, 2, 3, so "0,2" is
// published as cpu3. Totals use up no number. The index is rebuilt from nothing, so names that are
// gone lose their entry.
void CPUGroup::buildResourceIndex(const std::vector<std::wstring>& names) {
    std::vector<std::wstring> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    resourceIndex_.clear();
    int next = 0;
    for (const auto& name : sorted) {
        logWide(SeverityLevels::Debug) << objectName << L" - resources in order: " << name;
        if (isTotal(name)) {
            continue;
        }
        const std::string index = std::to_string(next++);
        resourceIndex_[name] = index;
        logWide(SeverityLevels::Debug)
            << objectName << L" - Index for resource " << name << L" is " << Common::fromUtf8(index);
    }
}

}  // namespace System::Groups
