/*
 * Turns two consecutive snapshots of the process and processor counters into per-process figures
 * for the interval between them. A collection first works out the host's CPU time, then samples
 * the processes and joins them with the preceding samples by unique identifier, so samples_ is
 * both the result and the baseline of the next round. An empty samples_ means there is no
 * baseline: that round fills it and publishes nothing. After a round with a baseline, buildRecords
 * makes the records, and prepare must run afterwards to move the process records into records_.
 */
#include "groups/system/processdata/ProcessDataGroup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"
#include "platform/System.hpp"
#include "wmi/Providers.hpp"

namespace System::Groups {

using Common::Logging::getLog;
using Common::Logging::log;
using Common::Logging::logWide;
using Common::Logging::SeverityLevels;
using Common::Metrics::MetricRecord;
using Common::Metrics::Reduction::ModeReductions;
using Common::ProcessData::ProcessDataConfig;

namespace {

// These texts are lookup keys, so they must match the counter names exactly. The two CPU time
// names serve both the process and the processor object.
const std::wstring ioRead = L"IO Read Bytes/sec";
const std::wstring ioWrite = L"IO Write Bytes/sec";
const std::wstring ioOperations = L"IO Data Operations/sec";
const std::wstring elapsedTime = L"Elapsed Time";
const std::wstring privilegedTime = L"% Privileged Time";
const std::wstring userTime = L"% User Time";
const std::wstring workingSet = L"Working Set";
const std::wstring workingSetPrivate = L"Working Set - Private";
const std::wstring pageFileBytes = L"Page File Bytes";
const std::wstring idProcess = L"ID Process";
const std::wstring creatingProcessId = L"Creating Process ID";
const std::wstring threadCount = L"Thread Count";

// Positions in processCounters().
enum CounterPosition {
    // The order must stay the same as in the vector of processCounters(), because fillSample uses
    // these values as indexes into the values of an instance.
    IoRead,
    IoWrite,
    IoOperations,
    ElapsedTime,
    PrivilegedTime,
    UserTime,
    WorkingSet,
    WorkingSetPrivate,
    PageFileBytes,
    IdProcess,
    CreatingProcessId,
    ThreadCount
};

// The same list registers the counters in the constructor and requests the values in
// sampleProcesses, which keeps the positions of both in step. A new counter needs an entry here
// and one at the same place in CounterPosition.
const std::vector<std::wstring>& processCounters() {
    static const std::vector<std::wstring> counters{ioRead,     ioWrite,           ioOperations,  elapsedTime,
                                                    privilegedTime, userTime,      workingSet,    workingSetPrivate,
                                                    pageFileBytes,  idProcess,     creatingProcessId, threadCount};
    return counters;
}

const std::wstring processorObjectName = L"Processor Information";
// Searched for as a part of the name, so "0,_Total" is left out of the processor count just like
// "_Total".
const std::wstring total = L"_Total";

// Truncates toward zero; what cannot be a count (negative, not a number) is 0.
std::uint64_t toCount(double value) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also ends
    // here.
    if (!(value > 0)) {
        return 0;
    }
    // The literal rounds to 2^64 as a double, one more than the largest 64-bit count. Converting
    // such a value would be undefined, so it is capped first; below it, 3.9 becomes 3.
    if (value >= 18446744073709551615.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

// Runs once the interval figures are settled, so each line can show the interval value beside its
// running total.
void logSample(const ProcessSample& s) {
    log(SeverityLevels::Fine) << "Unique Identifier: " << s.uniqueId;
    log(SeverityLevels::Fine) << "   Command: " << s.command;
    log(SeverityLevels::Fine) << "   Full Command: " << s.fullCommand;
    log(SeverityLevels::Fine) << "   Start Time (ms): " << s.startTimeMs;
    log(SeverityLevels::Fine) << "   Elapsed: " << s.elapsedSec << " Elapsed Total: " << s.elapsedTotalSec;
    log(SeverityLevels::Fine) << "   Login: " << s.login << " PID: " << s.pid << " PPID: " << s.ppid;
    log(SeverityLevels::Fine) << "   PIO: " << s.pio << " PIO Total: " << s.pioTotal;
    log(SeverityLevels::Fine) << "   RSS: " << s.rss << " Shared Memory: " << s.sharedMemory << " Memory: " << s.memory;
    log(SeverityLevels::Fine) << "   Reads: " << s.reads << " Reads Total: " << s.readsTotal;
    log(SeverityLevels::Fine) << "   Writes: " << s.writes << " Writes Total: " << s.writesTotal;
    log(SeverityLevels::Fine) << "   Threads: " << s.threads;
    log(SeverityLevels::Fine) << "   System: " << s.systemMs << " System Total: " << s.systemTotalMs;
    log(SeverityLevels::Fine) << "   User: " << s.userMs << " User Total: " << s.userTotalMs;
}

}  // namespace

// Members are initialized in the order of their declaration, and reductions_ reads config_, so
// config_ has to stay declared before it. A runtime error while setting up the counters or the
// name cache is logged and not passed on, so the caller still gets a group object.
ProcessDataGroup::ProcessDataGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                                   ProcessDataConfig config, ProcessDataSources sources)
    : MetricGroup(interval, std::move(name), std::move(topic), byResource),
      processObject_(sources.timings),
      userNames_(std::move(sources.userLookup)),
      config_(std::move(config)),
      reductions_(ModeReductions::forSettings(config_.reductionSettings())),
      processorObject_(sources.timings),
      openManagement_(std::move(sources.openManagement)),
      treeRootNames_(sources.treeRootNames ? std::move(*sources.treeRootNames) : Platform::processTreeRootNames()) {
    if (!openManagement_) {
        openManagement_ = [] { return WMI::openWmiConnection(); };
    }
    try {
        processObject_.initializeProcess(processCounters());
        processorObject_.initialize(processorObjectName, {userTime, privilegedTime});
        userNames_.start();
        log(SeverityLevels::Debug) << "Started process user names caching. ";
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Error) << "Initialization failed. Error: " << error.what();
        userNames_.stop();
    }
}

// The cache may have been stopped already by the constructor's error path, so stop() has to accept
// a second call.
ProcessDataGroup::~ProcessDataGroup() { userNames_.stop(); }

// The cast is unchecked. It relies on the base comparison, evaluated first, having turned down a
// group of another type.
bool ProcessDataGroup::sameSetupAs(const Common::Metrics::MetricGroup& other) const {
    return MetricGroup::sameSetupAs(other) && config_ == static_cast<const ProcessDataGroup&>(other).config_;
}

void ProcessDataGroup::collect() {
    // Nothing of an earlier collection may be published again when this one builds no records.
    records_.clear();
    processRecords_.clear();
    const std::int64_t now = Common::Metrics::utcNowMicroseconds();
    // The interval is measured, not the configured one: samples at 1,000,000 and 61,500,000
    // microseconds give 60,500,000. Without an earlier collection it is 0.
    measuredIntervalUs_ = lastSampleTime_ ? now - *lastSampleTime_ : 0;
    lastSampleTime_ = now;
    // Has to be read before sampleProcesses replaces samples_, since both steps below and the
    // final check depend on whether a baseline existed at the start.
    const bool first = samples_.empty();
    serverCpuFigures(first);
    sampleProcesses(first);
    // A failed sample leaves no samples: no process count of 0 is published, and
    // the next collection takes a new baseline.
    if (!first && !samples_.empty()) {
        buildRecords(now);
    }
}

// Sets the CPU time the host had available and the time it spent busy, summed over the processors.
// buildRecords compares the busy time with the sum over the processes, and prepare attaches the
// available time to the records as "Delta".
void ProcessDataGroup::serverCpuFigures(bool first) {
    if (!processorObject_.collect()) {
        log(SeverityLevels::Error) << "Failed to collect the 'Processor Information' counter group";
        // With zero busy time completedTime finds nothing left over, so stale figures cannot
        // produce a "<Completed>" record.
        cpuDelta_ = cpuBusy_ = cpuUser_ = cpuSystem_ = 0;
        return;
    }
    // A single snapshot has no interval to measure; the collect() above has still taken the
    // baseline for the next round.
    if (first) {
        return;
    }
    const double delta = processorObject_.intervalMs(userTime, total);
    const auto names = processorObject_.instances();
    // The set of processor names is kept between collections and rebuilt as a whole as soon as one
    // unknown name appears. The totals are left out because they would count the same time twice.
    for (const auto& name : names) {
        if (name.find(total) == std::wstring::npos && processorNames_.count(name) == 0) {
            processorNames_.clear();
            for (const auto& each : names) {
                if (each.find(total) == std::wstring::npos) {
                    processorNames_.insert(each);
                }
            }
            break;
        }
    }
    // Wall time times processors: 60,000 ms on 8 processors gives 480,000 ms of available CPU
    // time.
    cpuDelta_ = delta * static_cast<double>(processorNames_.size());
    log(SeverityLevels::Debug) << "CalculateServerCPUInfo: CPUDelta: " << cpuDelta_ << " = Delta: " << delta
                               << " * CPUs: " << processorNames_.size();
    cpuUser_ = 0;
    cpuSystem_ = 0;
    // The value maps are keyed by UTF-8 text, so the wide names are converted once, ahead of the
    // loop.
    const std::string userKey = Common::toUtf8(userTime);
    const std::string systemKey = Common::toUtf8(privilegedTime);
    for (const auto& name : processorNames_) {
        const auto values = processorObject_.values(name, true);
        if (auto user = values.find(userKey); user != values.end()) {
            cpuUser_ += user->second;
        }
        if (auto system = values.find(systemKey); system != values.end()) {
            cpuSystem_ += system->second;
        }
    }
    cpuBusy_ = cpuUser_ + cpuSystem_;
    log(SeverityLevels::Debug) << "CalculateServerCPUInfo: CPUBusy: " << cpuBusy_ << " CPUUser: " << cpuUser_
                               << " CPUSystem: " << cpuSystem_;
}

// Fills in identity and running totals from one instance. The interval figures, login, full
// command and start time text are left to sampleProcesses, which knows the earlier sample.
void ProcessDataGroup::fillSample(const PDH::PDHGroupCollector::InstanceValues& instance, ProcessSample& s) const {
    // Positions follow processCounters(); a counter the instance lacks counts 0.
    const auto get = [&instance](std::size_t position) {
        const double value = instance.values[position];
        return std::isnan(value) ? 0.0 : value;
    };
    // Checked up front to spare the formatting of twelve counters per process when nobody reads
    // them.
    if (getLog().level() <= SeverityLevels::Fine) {
        logWide(SeverityLevels::Fine) << L"Process: " << instance.name;
        for (std::size_t i = 0; i < processCounters().size(); ++i) {
            logWide(SeverityLevels::Fine) << L"   " << processCounters()[i] << L": " << std::fixed << get(i);
        }
        log(SeverityLevels::Fine) << "   BTIME: " << instance.startTimeMs;
    }
    s.pid = std::to_string(toCount(get(IdProcess)));
    s.ppid = std::to_string(toCount(get(CreatingProcessId)));
    s.startTimeMs = instance.startTimeMs;
    // The start time tells apart two processes that get the same PID one after the other, so a
    // reused PID does not inherit the totals of the process before it.
    s.uniqueId = s.pid + std::to_string(s.startTimeMs);
    // The process's own name: a name such as "worker#1" is the process's, not a repeat's.
    s.command = Common::toUtf8(std::wstring(instance.hostName()));
    s.elapsedTotalSec = toCount(get(ElapsedTime)) / 1000;
    // The time within the interval cannot exceed the interval: with 60 seconds configured, a
    // process that is 3,600 seconds old reports 60 and one that is 25 seconds old reports 25.
    s.elapsedSec = std::min<std::uint64_t>(s.elapsedTotalSec, static_cast<std::uint64_t>(interval_ / 1'000'000));
    const double rss = get(WorkingSet);
    s.rss = toCount(rss);
    s.memory = toCount(rss + get(PageFileBytes));
    // The subtraction is done on doubles, so a private part larger than the working set gives a
    // negative number, which toCount turns into 0. Unsigned subtraction would wrap to a huge
    // value.
    s.sharedMemory = toCount(rss - get(WorkingSetPrivate));
    s.threads = toCount(get(ThreadCount));
    s.userTotalMs = get(UserTime);
    s.systemTotalMs = get(PrivilegedTime);
    s.pioTotal = toCount(get(IoOperations));
    s.readsTotal = toCount(get(IoRead));
    s.writesTotal = toCount(get(IoWrite));
}

// Replaces samples_ with the current processes and derives their interval figures from the
// previous ones. The previous samples are moved out first, as the new list is built in the same
// member.
void ProcessDataGroup::sampleProcesses(bool first) {
    std::vector<ProcessSample> previous;
    if (!first) {
        previous = std::move(samples_);
    }
    samples_.clear();
    // Returning with samples_ empty is the signal collect() checks for: no records now, and a new
    // baseline next time.
    if (!processObject_.collect()) {
        return;
    }
    // The first sample of a unique identifier is the one followed.
    std::unordered_map<std::string_view, const ProcessSample*> byId;
    // Keys and pointers refer into previous, which must therefore stay unchanged for as long as
    // the map is used.
    byId.reserve(previous.size());
    for (const auto& sample : previous) {
        byId.emplace(sample.uniqueId, &sample);
    }
    const bool fine = getLog().level() <= SeverityLevels::Fine;
    // Shared by the new processes of this collection and opened by fetchFullCommand on first need,
    // so a round without new processes makes no connection here.
    std::optional<WMI::WmiConnection> connection;
    bool connectionFailed = false;
    const auto instances = processObject_.allCumulativeValues(processCounters());
    samples_.reserve(instances.size());
    for (const auto& instance : instances) {
        // Totals and an idle process are no process; a process may still call itself "_Total" or "Idle".
        if (instance.kind != Platform::Perf::InstanceKind::Entity) {
            continue;
        }
        ProcessSample s;
        fillSample(instance, s);
        if (!userNames_.isAlive()) {
            log(SeverityLevels::Warning) << "User name cache is not alive. Going to start it";
            try {
                userNames_.start();
            } catch (const std::runtime_error& error) {
                log(SeverityLevels::Error) << "User name cache starting failed. Error: " << error.what();
            }
        } else {
            s.login = userNames_.userName(s.uniqueId, s.pid);
        }

        const auto match = byId.find(s.uniqueId);
        if (match != byId.end()) {
            const ProcessSample& before = *match->second;
            // The result has the type of the current value, which covers both the CPU times and
            // the unsigned counts. A total going from 1,200 to 1,500 gives 300; one falling from
            // 1,200 to 100 gives 0 instead of wrapping around.
            const auto delta = [&](auto current, auto earlier, const char* label) -> decltype(current) {
                if (current < earlier) {
                    log(SeverityLevels::Warning) << "Possible overflow detected in " << label
                                                 << " for process: " << s.command << "(" << s.pid << ")";
                    return 0;
                }
                return current - earlier;
            };
            s.systemMs = delta(s.systemTotalMs, before.systemTotalMs, "Kernel CPU Total");
            s.userMs = delta(s.userTotalMs, before.userTotalMs, "User CPU Total");
            s.pio = delta(s.pioTotal, before.pioTotal, "Physical IO Count Total");
            s.reads = delta(s.readsTotal, before.readsTotal, "Disk Data Read Total");
            s.writes = delta(s.writesTotal, before.writesTotal, "Disk Data Write Total");
            // Neither text changes for the same identifier, so they are copied and the management
            // service is not asked again.
            s.fullCommand = before.fullCommand;
            s.startTimeText = before.startTimeText;
        } else {
            // Without an earlier sample the whole total counts as this interval's use. On a
            // baseline round this holds for every process, lifetime totals included, which is
            // harmless because collect() builds no records then.
            s.systemMs = s.systemTotalMs;
            s.userMs = s.userTotalMs;
            s.pio = s.pioTotal;
            s.reads = s.readsTotal;
            s.writes = s.writesTotal;
            s.startTimeText = utcText(static_cast<std::int64_t>(s.startTimeMs / 1000));
            if (config_.fullCmd) {
                fetchFullCommand(s, connection, connectionFailed);
            }
            if (s.userMs < 0 || s.systemMs < 0) {
                log(SeverityLevels::Error) << "A negative CPU time value was found for a new process";
            }
        }
        if (fine) {
            logSample(s);
        }
        samples_.push_back(std::move(s));
    }
}

// Both reference arguments belong to the caller's loop and carry the connection, or the fact that
// it failed, from one new process to the next. The command line is optional: every failure here
// leaves it empty and the sample is still kept.
void ProcessDataGroup::fetchFullCommand(ProcessSample& sample, std::optional<WMI::WmiConnection>& connection,
                                        bool& connectionFailed) {
    if (connectionFailed) {
        return;
    }
    if (!connection) {
        try {
            connection = openManagement_();
        } catch (const std::exception& error) {
            log(SeverityLevels::Debug) << "Unable to make valid WMI connection for full command retrieval. Error: "
                                       << error.what();
            connectionFailed = true;
            return;
        }
        if (!connection->isAvailable()) {
            // Once per collection: every other new process would fail the same way.
            log(SeverityLevels::Error) << "Unable to make valid WMI connection.";
            connectionFailed = true;
            return;
        }
    }
    const std::uint64_t pid = std::stoull(sample.pid);
    // The query takes a 32-bit process ID, and a narrowing cast would ask about a different
    // process.
    if (pid > std::numeric_limits<std::uint32_t>::max()) {
        return;
    }
    try {
        WMI::Providers::Win32_FullCommandName query(*connection, static_cast<std::uint32_t>(pid));
        query.run();
        sample.fullCommand = Common::toUtf8(query.commandLine());
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Debug) << "Data retrieval for 'Win32_FullCommandName' failed for processID: "
                                   << sample.pid << ". Error: " << error.what();
    }
}

}  // namespace System::Groups
