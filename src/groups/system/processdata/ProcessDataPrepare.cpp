// The records of a collection and the prepare step: workloads, reductions,
// the top-N cut, service names and the CPU capacity of the interval.
#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "groups/system/processdata/ProcessDataGroup.hpp"
#include "logging/LogStream.hpp"
#include "processdata/PhaseTimer.hpp"
#include "wmi/Providers.hpp"

namespace System::Groups {

using Common::Logging::log;
using Common::Logging::SeverityLevels;
using Common::Metrics::Metric;
using Common::Metrics::MetricRecord;
using Common::Metrics::Property;
using Common::Metrics::Reduction::PhaseTimer;
using Common::ProcessData::SortType;
using Common::ProcessData::WorkloadMode;

std::string utcText(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // The conversion fails when the year does not fit into an int; the text of the epoch then
    // stands in, so the property always has a date.
    if (::gmtime_r(&t, &parts) == nullptr) {
        return "1970-01-01 00:00:00 UTC";
    }
    char text[64];
    // The returned length excludes the terminating null, and the longest possible year still fits
    // the buffer. Zero seconds give "1970-01-01 00:00:00 UTC".
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return std::string(text, length);
}

namespace {

// Floor division, so that a time before the epoch still truncates to the second before it.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
    // Integer division rounds toward zero, so a negative value with a remainder needs one less:
    // -1,500,000 by 1,000,000 gives -1 and becomes -2. The divisor is expected to be positive.
    const std::int64_t q = value / divisor;
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

}  // namespace

// The two parts of the result always add up to the busy time minus the time of the processes. The
// split is first taken per kind and then corrected, because process and processor counters are
// read at different moments and need not agree.
std::optional<CompletedTime> completedTime(double cpuBusy, double cpuUser, double cpuSystem, double processUser,
                                           double processSystem) {
    if (!(cpuBusy > processUser + processSystem)) {
        return std::nullopt;
    }
    CompletedTime rest;
    // Each kind is held at 0 when the processes report more of it than the host does. With busy
    // 100 as 60 user and 40 system, and processes at 50 and 30, 10 of each remain.
    rest.system = processSystem < cpuSystem ? cpuSystem - processSystem : 0;
    rest.user = processUser < cpuUser ? cpuUser - processUser : 0;
    const double restBusy = cpuBusy - (processUser + processSystem);
    // Time that neither kind explains goes to user: with busy 110 and otherwise the same numbers,
    // 30 remain against 20, so user becomes 20.
    if (restBusy > rest.user + rest.system) {
        rest.user += restBusy - (rest.user + rest.system);
    } else if (restBusy < rest.user + rest.system) {
        // Holding one kind at 0 made the sum too large, so the larger kind takes the whole
        // remainder. With host 60 and 40 and processes at 70 and 20, the parts are 0 and 20 but
        // only 10 remain, which gives user 0 and system 10.
        if (rest.system > rest.user) {
            rest.user = 0;
            rest.system = restBusy;
        } else {
            rest.user = restBusy;
            rest.system = 0;
        }
    }
    return rest;
}

// Maps one sample to a record without touching the group. The property keys matter to later steps:
// prepare and addServiceNames find the record's process by its "PID" property.
MetricRecord ProcessDataGroup::processRecord(const ProcessSample& s, const std::string& newData) const {
    MetricRecord record;
    record.name = name_;
    record.interval = measuredIntervalUs_;
    // The weight follows the configured sort order, CPU time of the interval or resident memory.
    // With another sort type it keeps its default.
    if (config_.sortType == SortType::Cpu) {
        record.weight = s.userMs + s.systemMs;
    } else if (config_.sortType == SortType::Mem) {
        record.weight = static_cast<double>(s.rss);
    }
    record.metrics = {{"Memory", s.memory},
                      {"Elapsed", s.elapsedSec},
                      {"Elapsed_Total", s.elapsedTotalSec},
                      {"RSS", s.rss},
                      {"Shared_Memory", s.sharedMemory},
                      {"Threads", s.threads},
                      {"User", s.userMs},
                      {"User_Total", s.userTotalMs},
                      {"System", s.systemMs},
                      {"System_Total", s.systemTotalMs},
                      {"PIO", s.pio},
                      {"PIO_Total", s.pioTotal},
                      {"Reads", s.reads},
                      {"Reads_Total", s.readsTotal},
                      {"Writes", s.writes},
                      {"Writes_Total", s.writesTotal},
                      {"Count", std::uint64_t{1}}};
    record.properties.reserve(7);
    record.properties.push_back({"Start_Time", s.startTimeText});
    record.properties.push_back({"Command", s.command});
    if (config_.fullCmd) {
        record.properties.push_back({"Full_Command", s.fullCommand});
    }
    record.properties.push_back({"Login", s.login});
    record.properties.push_back({"PID", s.pid});
    record.properties.push_back({"PPID", s.ppid});
    record.properties.push_back({"new_data", newData});
    return record;
}

// Needs the CPU figures and samples of the same collection. Process records wait in
// processRecords_ for the reductions of prepare, while the process count goes to records_ at once
// and so stays out of them.
void ProcessDataGroup::buildRecords(std::int64_t now) {
    records_.clear();
    processRecords_.clear();
    stopValues_.clear();
    // The extra place is for the "<Completed>" record.
    processRecords_.reserve(samples_.size() + 1);
    double user = 0;
    double system = 0;
    const bool groupsByTree = reductions_.mode == WorkloadMode::Process_Group;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
        const ProcessSample& s = samples_[i];
        // The first process record carries the group's new-data text and the others a plain
        // "false".
        processRecords_.push_back(processRecord(s, i == 0 ? newDataText() : "false"));
        user += s.userMs;
        system += s.systemMs;
        // These PIDs mark where the process tree is cut; prepareWorkloads hands them to the tree
        // before reducing.
        if (groupsByTree && std::find(treeRootNames_.begin(), treeRootNames_.end(), s.command) != treeRootNames_.end()) {
            log(SeverityLevels::Debug) << "Parent process for process group reduction: " << s.command << " (" << s.pid
                                       << ")";
            stopValues_.push_back(s.pid);
        }
    }

    // The sums cover the listed processes, so what the host was busy with beyond them belongs to
    // processes that ended before this sample.
    if (const auto rest = completedTime(cpuBusy_, cpuUser_, cpuSystem_, user, system)) {
        MetricRecord completed;
        completed.name = name_;
        completed.interval = measuredIntervalUs_;
        completed.weight = config_.sortType == SortType::Cpu ? rest->user + rest->system : 0;
        completed.metrics = {{"User", rest->user}, {"System", rest->system}, {"Count", std::uint64_t{1}}};
        // Start of the configured interval in whole seconds: now at 120,500,000 with an interval
        // of 60,000,000 microseconds gives 60, written as "1970-01-01 00:01:00 UTC".
        const std::int64_t start = floorDiv(now - interval_, 1'000'000);
        completed.properties.push_back({"Start_Time", utcText(start)});
        completed.properties.push_back({"Command", "<Completed>"});
        if (config_.fullCmd) {
            completed.properties.push_back({"Full_Command", "<Completed>"});
        }
        completed.properties.push_back({"Login", "<Completed>"});
        // Real PIDs are printed from unsigned counts, so a negative number cannot collide with
        // one.
        completed.properties.push_back({"PID", "-2"});
        completed.properties.push_back({"PPID", "<Multi>"});
        completed.properties.push_back({"new_data", "false"});
        processRecords_.push_back(std::move(completed));
    }

    MetricRecord count;
    count.name = name_;
    count.interval = measuredIntervalUs_;
    // Counts the samples, so the "<Completed>" record is not included.
    count.metrics = {{"Process_Count", static_cast<std::uint64_t>(samples_.size())}};
    count.properties = {{"new_data", newDataText()}};
    records_.push_back(std::move(count));
}

// The order of the steps matters. Workloads are built first because they need the full process
// records, which the reduction and the top-N cut then change in place. Names are added to what is
// left, and the records are moved out last. A runtime error in the reduction or the cut is logged
// and the remaining steps still run.
void ProcessDataGroup::prepare() {
    if (reductions_.mode != WorkloadMode::None) {
        prepareWorkloads();
    }
    PhaseTimer timer;
    if (reductions_.processData) {
        try {
            reductions_.processData->reduce(processRecords_);
        } catch (const std::runtime_error& error) {
            log(SeverityLevels::Error) << "Failed to reduce process data. Reason: " << error.what();
        }
        timer.lap("ProcessDataReduction total time");
    }
    if (config_.sortType != SortType::None && reductions_.topN) {
        try {
            reductions_.topN->apply(processRecords_);
        } catch (const std::runtime_error& error) {
            log(SeverityLevels::Error) << "Failed to cut process data. Reason: " << error.what();
        }
        timer.lap("TopN total time");
    }
    if (reductions_.mode == WorkloadMode::Advanced && reductions_.named) {
        for (auto& record : processRecords_) {
            const auto pid = std::find_if(record.properties.begin(), record.properties.end(),
                                          [](const Property& p) { return p.key == "PID"; });
            if (pid == record.properties.end()) {
                continue;
            }
            // The name is fetched and logged before push_back, which may reallocate the properties
            // and leave the pid iterator dangling.
            std::string workload = reductions_.named->workloadFor(pid->value);
            log(SeverityLevels::Debug) << "Found workload name " << workload << " for process ID " << pid->value;
            record.properties.push_back({"Workload", std::move(workload)});
        }
    }
    log(SeverityLevels::Debug) << "Process_Data count: " << processRecords_.size();
    // Without records there is nothing to name, and the management connection is spared.
    if (!processRecords_.empty()) {
        addServiceNames();
    }
    // Added after the reductions, so the capacity is attached once per final record and not
    // combined with others. A record with 4,800 ms of user time against a Delta of 480,000 used 1%
    // of the host.
    for (auto& record : processRecords_) {
        record.metrics.push_back({"Delta", cpuDelta_});
    }
    records_.insert(records_.end(), std::make_move_iterator(processRecords_.begin()),
                    std::make_move_iterator(processRecords_.end()));
    // The records have been moved from and hold no usable content, so processRecords() is empty
    // once prepare has run.
    processRecords_.clear();
}

// Works on its own list of records and appends the finished workloads to records_, ahead of the
// process records that prepare adds later.
void ProcessDataGroup::prepareWorkloads() {
    PhaseTimer timer;
    std::vector<MetricRecord> workloadView;
    auto* reduction = reductions_.workloadReduction();
    // Has to happen before reduced() is called, so that the tree is cut at this collection's PIDs
    // and not at those of an earlier one.
    if (reductions_.tree) {
        reductions_.tree->setStopValues(stopValues_);
    }
    try {
        // Reduced straight from the process records, which stay as they are.
        workloadView = reduction != nullptr ? reduction->reduced(processRecords_) : processRecords_;
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Error) << "Failed to reduce process data. Reason: " << error.what();
        // If the reduction fails, the workloads are built from the unreduced records.
        workloadView = processRecords_;
    }
    timer.lap("Reduction total time");
    // In Advanced mode the view is not cut here, so the workloads cover processes that the top-N
    // cut in prepare may drop.
    if (config_.sortType != SortType::None && reductions_.mode != WorkloadMode::Advanced && reductions_.topN) {
        try {
            reductions_.topN->apply(workloadView);
        } catch (const std::runtime_error& error) {
            log(SeverityLevels::Error) << "Failed to cut process data. Reason: " << error.what();
        }
        timer.lap("TopN total time");
    }
    try {
        auto workloads = reductions_.builder.build(workloadView);
        log(SeverityLevels::Debug) << "Workload count: " << workloads.size();
        if (!workloads.empty()) {
            for (auto& workload : workloads) {
                workload.metrics.push_back({"Delta", cpuDelta_});
            }
            records_.insert(records_.end(), std::make_move_iterator(workloads.begin()),
                            std::make_move_iterator(workloads.end()));
            // This record has a name and an interval but no metrics of its own. It follows the
            // workloads and is left out when there are none.
            MetricRecord marker;
            marker.name = "Workload";
            marker.interval = measuredIntervalUs_;
            records_.push_back(std::move(marker));
        }
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Error) << "Failed to create workloads for process data. Reason: " << error.what();
    }
    timer.lap("Workload total time");
}

// Runs one query for the services of the host and then looks up the records in its result, instead
// of asking once per process. When the connection or the query fails, the records are published
// without a "Service" property.
void ProcessDataGroup::addServiceNames() {
    PhaseTimer timer;
    WMI::WmiConnection connection;
    try {
        connection = openManagement_();
    } catch (const std::exception& error) {
        log(SeverityLevels::Error) << "Invalid WMI connection for Process Data service name discovery. " << error.what();
        return;
    }
    if (!connection.isAvailable()) {
        log(SeverityLevels::Error) << "Invalid WMI connection for Process Data service name discovery.";
        return;
    }
    log(SeverityLevels::Debug) << "Process_Data service name discovery starting for " << processRecords_.size()
                               << " messages. Reduced data: " << "false";
    WMI::Providers::Win32_Service services(connection);
    try {
        services.run();
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Error) << "Process_Data service name discovery failed. Error: " << error.what();
        return;
    }
    timer.lap("WMI query time");
    log(SeverityLevels::Debug) << "Process_Data service name discovery found " << services.mappingCount()
                               << " service PID mappings.";
    for (auto& record : processRecords_) {
        const auto pid = std::find_if(record.properties.begin(), record.properties.end(),
                                      [](const Property& p) { return p.key == "PID"; });
        if (pid == record.properties.end()) {
            continue;
        }
        std::string names = services.serviceNames(pid->value);
        // Most processes need not be services; for them the property is left out instead of being
        // sent empty.
        if (!names.empty()) {
            record.properties.push_back({"Service", std::move(names)});
        }
    }
    timer.lap("Service name processing time");
}

}  // namespace System::Groups
