// Performance objects measured from /proc and /sys. Time values are 100 ns
// units and every counter's time base is 10^7. "ts" is CLOCK_MONOTONIC in
// 100 ns taken when the source was read; "now" and "boot" are FILETIMEs (wall
// clock); ticks are USER_HZ ticks converted to 100 ns. docs/performance-counters.md
// holds the same table with more words.
//
// Object (instances)           Counter                     Type                   First value Second value
// ---------------------------  --------------------------  ---------------------  ---------------------------
// ------------ Processor Information        % User Time                 100NSEC_TIMER          user+nice cpu
// total
//  ("0,N" per cpuN line of     % Privileged Time           100NSEC_TIMER          system cpu total
//   /proc/stat, "0,_Total",    % Interrupt Time            100NSEC_TIMER          irq+softirq cpu total
//   "_Total" = sum / cpus)     % Idle Time                 100NSEC_TIMER          idle+iowait+steal cpu total
//                              % Processor Time            100NSEC_TIMER_INV      idle+iowait+steal cpu total
//   cpu total = user+nice+system+idle+iowait+irq+softirq+steal (guest time is inside user and nice)
// Memory (single)              Available Bytes             LARGE_RAWCOUNT         MemAvailable*1024 (else
// MemFree+Buffers+Cached)
//  /proc/meminfo, /proc/vmstat Cache Bytes                 LARGE_RAWCOUNT (Buffers+Cached+SReclaimable)*1024
//                              Pages Input/sec             COUNTER                pswpin ts Pages Output/sec
//                              COUNTER                pswpout                      ts Committed Bytes
//                              LARGE_RAWCOUNT         Committed_AS*1024 Commit Limit LARGE_RAWCOUNT
//                              CommitLimit*1024
// PhysicalDisk                 Disk Read Bytes/sec         BULK_COUNT             sectors read*512 ts
//  ("I name": /sys/block       Disk Write Bytes/sec        BULK_COUNT             sectors written*512 ts
//   entries with a device      Disk Reads/sec              COUNTER                reads completed ts link,
//   natural order;       Disk Writes/sec             COUNTER                writes completed             ts
//   "_Total" = sums; values    Disk Transfers/sec          COUNTER                reads+writes ts of
//   /proc/diskstats)        % Idle Time                 PRECISION_100NS_TIMER  ts - io_ticks ms*10^4 ts
//                              % Disk Time                 PRECISION_100NS_TIMER  io_ticks ms*10^4 ts Avg.
//                              Disk Queue Length      100NS_QUEUELEN         weighted ms*10^4             ts
//                              Avg. Disk sec/Transfer      AVERAGE_TIMER          (ms reading+writing)*10^4
//                              reads+writes Current Disk Queue Length   RAWCOUNT               ios in
//                              progress
//   _Total of the two % counters: first = sum / disks (0 without disks)
// LogicalDisk                  % Free Space                RAW_FRACTION           free MB total MB
//  (first mount point of each  Free Megabytes              RAWCOUNT               free MB
//   /dev/ source in mountinfo; statvfs: f_bfree and f_blocks times f_frsize; "_Total" = sums)
// Network Interface            Bytes Received/sec          BULK_COUNT             rx bytes ts
//  (/proc/net/dev without      Bytes Sent/sec              BULK_COUNT             tx bytes ts
//   loopback, no _Total)       Bytes Total/sec             BULK_COUNT             rx+tx bytes ts
//                              Packets Received/sec        COUNTER                rx packets ts Packets
//                              Sent/sec            COUNTER                tx packets                   ts
//                              Packets Received Discarded  COUNTER                rx drop ts Packets Outbound
//                              Discarded  COUNTER                tx drop                      ts Packets
//                              Received Errors     COUNTER                rx errs                      ts
//                              Packets Outbound Errors     COUNTER                tx errs ts Current
//                              Bandwidth           LARGE_RAWCOUNT         speed Mbit/s * 10^6, else 0
// System (single)              Processor Queue Length      RAWCOUNT               max(0, procs_running - 1)
//                              Processes                   RAWCOUNT               numeric entries of /proc
//                              Context Switches/sec        COUNTER                ctxt ts System Up Time
//                              ELAPSED_TIME           boot                         now
// Process (comm of             % Processor Time            100NSEC_TIMER          utime+stime ts of stat
//  /proc/PID/stat, one per     % User Time                 100NSEC_TIMER          utime ts of stat process in
//  pid order; no    % Privileged Time           100NSEC_TIMER          stime                        ts of
//  stat _Total, no Idle)            Elapsed Time                ELAPSED_TIME           boot + starttime ticks
//  now
//                              ID Process                  RAWCOUNT               pid
//                              Creating Process ID         RAWCOUNT               ppid
//                              Thread Count                RAWCOUNT               num_threads
//                              Working Set                 LARGE_RAWCOUNT         VmRSS bytes (status)
//                              Working Set - Private       LARGE_RAWCOUNT         RssAnon bytes
//                              Page File Bytes             LARGE_RAWCOUNT         VmSwap bytes
//                              Private Bytes               LARGE_RAWCOUNT         RssAnon+VmSwap bytes
//                              Virtual Bytes               LARGE_RAWCOUNT         VmSize bytes
//                              IO Read Bytes/sec           BULK_COUNT             read_bytes (io) ts of io IO
//                              Write Bytes/sec          BULK_COUNT             write_bytes ts of io IO Data
//                              Operations/sec      BULK_COUNT             syscr+syscw                  ts of
//                              io
// Paging File ("_Total")       % Usage, % Usage Peak       RAW_FRACTION           never collected: a query
// holding one returns PDH_NO_DATA
//
// Behaviour the layer above relies on:
// - A counter's sample before its first collection has CStatus
//   PDH_CSTATUS_INVALID_DATA, TimeStamp 0 and values 0.
// - A cumulative counter whose values fall below the previous sample of the
//   same entity (the process by pid and start time; the instance otherwise)
//   gets PDH_CSTATUS_INVALID_DATA once; the next sample compares to the fallen values.
// - "Process" instances "name", "name#1", ... are the first, second, ...
//   process of that name by pid. An unreadable /proc/PID/io is 0 and valid.
// - Enumerating "Process" scans /proc/PID/stat; the first collection of each
//   query within 1 s of that scan takes the CPU times, names and start times
//   from it instead of reading every stat file again (a process started
//   since would have no instance yet). CPU second values are the time the
//   stat file was read, so intervals stay exact either way.
// - Instance names match exactly (case counts), except that process names
//   group regardless of ASCII case, as the "#n" names above are made;
//   object and counter names match regardless of ASCII case.

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

#include "platform/PerformanceData.hpp"
#include "platform/linux/ManagementReaders.hpp"
#include "platform/linux/PerfReaders.hpp"

namespace Platform::LinuxPerf {

using namespace Perf;
using LinuxManagement::equalsIgnoringCase;
using LinuxManagement::utf8FromWide;
using LinuxManagement::wideFromUtf8;

namespace {

constexpr std::int64_t kTimeBase = 10'000'000;
constexpr std::int64_t kMsTo100ns = 10'000;
constexpr std::int64_t kScanReuse = kTimeBase;  // 1 s

enum class Kind { Processor, Memory, PhysicalDisk, LogicalDisk, Network, System, Process, PagingFile, Count };

// Counter indices, in the order of the object tables below.
enum ProcessorCounter { CpuUser, CpuPrivileged, CpuInterrupt, CpuIdle, CpuProcessor };
enum MemoryCounter { MemAvailable, MemCache, MemPagesIn, MemPagesOut, MemCommitted, MemCommitLimit };
enum DiskCounter {
    DiskReadBytes,
    DiskWriteBytes,
    DiskReads,
    DiskWrites,
    DiskTransfers,
    DiskIdle,
    DiskTime,
    DiskQueue,
    DiskSecPerTransfer,
    DiskCurrentQueue
};
enum LogicalCounter { LdFreePercent, LdFreeMegabytes };
enum NetCounter {
    NetRxBytes,
    NetTxBytes,
    NetTotalBytes,
    NetRxPackets,
    NetTxPackets,
    NetRxDiscarded,
    NetTxDiscarded,
    NetRxErrors,
    NetTxErrors,
    NetBandwidth
};
enum SystemCounter { SysQueue, SysProcesses, SysContextSwitches, SysUpTime };
enum ProcessCounter {
    ProcProcessor,
    ProcUser,
    ProcPrivileged,
    ProcElapsed,
    ProcId,
    ProcParent,
    ProcThreads,
    ProcWorkingSet,
    ProcWorkingSetPrivate,
    ProcPageFile,
    ProcPrivate,
    ProcVirtual,
    ProcIoRead,
    ProcIoWrite,
    ProcIoOperations
};

struct CounterDef {
    const wchar_t* name;
    std::uint32_t type;
};

struct ObjectDef {
    const wchar_t* name;
    Kind kind;
    bool multiInstance;
    std::vector<CounterDef> counters;
};

const std::vector<ObjectDef>& objects() {
    static const std::vector<ObjectDef> table{
        {L"Processor Information",
         Kind::Processor,
         true,
         {{L"% User Time", PERF_100NSEC_TIMER},
          {L"% Privileged Time", PERF_100NSEC_TIMER},
          {L"% Interrupt Time", PERF_100NSEC_TIMER},
          {L"% Idle Time", PERF_100NSEC_TIMER},
          {L"% Processor Time", PERF_100NSEC_TIMER_INV}}},
        {L"Memory",
         Kind::Memory,
         false,
         {{L"Available Bytes", PERF_COUNTER_LARGE_RAWCOUNT},
          {L"Cache Bytes", PERF_COUNTER_LARGE_RAWCOUNT},
          {L"Pages Input/sec", PERF_COUNTER_COUNTER},
          {L"Pages Output/sec", PERF_COUNTER_COUNTER},
          {L"Committed Bytes", PERF_COUNTER_LARGE_RAWCOUNT},
          {L"Commit Limit", PERF_COUNTER_LARGE_RAWCOUNT}}},
        {L"PhysicalDisk",
         Kind::PhysicalDisk,
         true,
         {{L"Disk Read Bytes/sec", PERF_COUNTER_BULK_COUNT},
          {L"Disk Write Bytes/sec", PERF_COUNTER_BULK_COUNT},
          {L"Disk Reads/sec", PERF_COUNTER_COUNTER},
          {L"Disk Writes/sec", PERF_COUNTER_COUNTER},
          {L"Disk Transfers/sec", PERF_COUNTER_COUNTER},
          {L"% Idle Time", PERF_PRECISION_100NS_TIMER},
          {L"% Disk Time", PERF_PRECISION_100NS_TIMER},
          {L"Avg. Disk Queue Length", PERF_COUNTER_100NS_QUEUELEN_TYPE},
          {L"Avg. Disk sec/Transfer", PERF_AVERAGE_TIMER},
          {L"Current Disk Queue Length", PERF_COUNTER_RAWCOUNT}}},
        {L"LogicalDisk",
         Kind::LogicalDisk,
         true,
         {{L"% Free Space", PERF_RAW_FRACTION}, {L"Free Megabytes", PERF_COUNTER_RAWCOUNT}}},
        {L"Network Interface",
         Kind::Network,
         true,
         {{L"Bytes Received/sec", PERF_COUNTER_BULK_COUNT},
          {L"Bytes Sent/sec", PERF_COUNTER_BULK_COUNT},
          {L"Bytes Total/sec", PERF_COUNTER_BULK_COUNT},
          {L"Packets Received/sec", PERF_COUNTER_COUNTER},
          {L"Packets Sent/sec", PERF_COUNTER_COUNTER},
          {L"Packets Received Discarded", PERF_COUNTER_COUNTER},
          {L"Packets Outbound Discarded", PERF_COUNTER_COUNTER},
          {L"Packets Received Errors", PERF_COUNTER_COUNTER},
          {L"Packets Outbound Errors", PERF_COUNTER_COUNTER},
          {L"Current Bandwidth", PERF_COUNTER_LARGE_RAWCOUNT}}},
        {L"System",
         Kind::System,
         false,
         {{L"Processor Queue Length", PERF_COUNTER_RAWCOUNT},
          {L"Processes", PERF_COUNTER_RAWCOUNT},
          {L"Context Switches/sec", PERF_COUNTER_COUNTER},
          {L"System Up Time", PERF_ELAPSED_TIME}}},
        {L"Process",
         Kind::Process,
         true,
         {{L"% Processor Time", PERF_100NSEC_TIMER},
          {L"% User Time", PERF_100NSEC_TIMER},
          {L"% Privileged Time", PERF_100NSEC_TIMER},
          {L"Elapsed Time", PERF_ELAPSED_TIME},
          {L"ID Process", PERF_COUNTER_RAWCOUNT},
          {L"Creating Process ID", PERF_COUNTER_RAWCOUNT},
          {L"Thread Count", PERF_COUNTER_RAWCOUNT},
          {L"Working Set", PERF_COUNTER_LARGE_RAWCOUNT},
          {L"Working Set - Private", PERF_COUNTER_LARGE_RAWCOUNT},
          {L"Page File Bytes", PERF_COUNTER_LARGE_RAWCOUNT},
          {L"Private Bytes", PERF_COUNTER_LARGE_RAWCOUNT},
          {L"Virtual Bytes", PERF_COUNTER_LARGE_RAWCOUNT},
          {L"IO Read Bytes/sec", PERF_COUNTER_BULK_COUNT},
          {L"IO Write Bytes/sec", PERF_COUNTER_BULK_COUNT},
          {L"IO Data Operations/sec", PERF_COUNTER_BULK_COUNT}}},
        {L"Paging File",
         Kind::PagingFile,
         true,
         {{L"% Usage", PERF_RAW_FRACTION}, {L"% Usage Peak", PERF_RAW_FRACTION}}},
    };
    return table;
}

const ObjectDef* findObject(std::wstring_view name) {
    for (const auto& object : objects()) {
        if (equalsIgnoringCase(object.name, name)) {
            return &object;
        }
    }
    return nullptr;
}

bool isCumulative(std::uint32_t type) {
    switch (type) {
        case PERF_COUNTER_COUNTER:
        case PERF_COUNTER_BULK_COUNT:
        case PERF_100NSEC_TIMER:
        case PERF_PRECISION_100NS_TIMER:
        case PERF_100NSEC_TIMER_INV:
        case PERF_AVERAGE_TIMER:
        case PERF_COUNTER_100NS_QUEUELEN_TYPE:
            return true;
        default:
            return false;
    }
}

std::int64_t ticksPerSecond() {
    static const std::int64_t hz = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<std::int64_t>(value) : 100;
    }();
    return hz;
}

std::int64_t ticks(std::uint64_t value) {
    return ticksTo100ns(value, ticksPerSecond());
}

std::int64_t asValue(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

// Start times must agree between all queries of the process, and btime moves
// when the clock is adjusted, so it is read once per root.
std::optional<std::int64_t> bootFiletime(const std::string& root) {
    static std::mutex mutex;
    static std::map<std::string, std::int64_t> known;
    std::lock_guard lock(mutex);
    if (auto it = known.find(root); it != known.end()) {
        return it->second;
    }
    std::string text;
    if (readInto(below(root, "/proc/stat"), text) != 0) {
        return std::nullopt;
    }
    const auto btime = parseProcStat(text).bootTime;
    if (!btime || *btime < 0) {
        return std::nullopt;
    }
    const std::int64_t filetime = FILETIME_UNIX_EPOCH + *btime * kTimeBase;
    known.emplace(root, filetime);
    return filetime;
}

// Process names as the layer above sees them after a round trip through wide text.
std::string normalizedName(std::string name) {
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return utf8FromWide(wideFromUtf8(name));
    }
    return name;
}

struct Entity {
    std::int64_t a = 0;
    std::int64_t b = 0;
    bool operator==(const Entity&) const = default;
};

struct CounterState {
    QueryHandle query = 0;
    const ObjectDef* object = nullptr;
    int index = 0;
    std::uint32_t type = 0;
    std::optional<std::wstring> instanceWide;  // as added
    std::string instance;                      // UTF-8, for matching
    bool wildcard = false;
    RawCounter latest{PDH_CSTATUS_INVALID_DATA, 0, 0, 0, 0};
    bool seen = false;
    Entity seenEntity;
    std::int64_t seenFirst = 0;
    std::int64_t seenSecond = 0;
};

struct Value {
    Status status = PDH_CSTATUS_VALID_DATA;
    std::int64_t first = 0;
    std::int64_t second = 0;
    Entity entity;
    // A derived time (clock minus busy time) that jiffy-grained busy time can
    // push back a little: held at its last value instead of flagged.
    bool holdFirst = false;
};

struct QueryState {
    std::vector<std::shared_ptr<CounterState>> counters;
    std::uint64_t usedScan = 0;
};

struct ProcessEntry {
    ProcessStat stat;
    std::int64_t readAt = 0;  // ts of the stat read
};

struct ProcessScan {
    std::uint64_t serial = 0;
    std::int64_t takenAt = 0;
    bool listed = false;
    std::vector<ProcessEntry> processes;  // by pid
};

ProcessScan scanProcesses(const std::string& root) {
    ProcessScan scan;
    scan.takenAt = monotonic100ns();
    const auto pids = listProcessIds(root);
    if (!pids) {
        return scan;
    }
    scan.listed = true;
    scan.processes.reserve(pids->size());
    // Paths relative to an open /proc spare the lookup of the root's components.
    const OpenDirectory proc(below(root, "/proc"));
    std::string path;
    std::string buffer;
    buffer.reserve(4096);
    for (const auto pid : *pids) {
        path = std::to_string(pid);
        path += "/stat";
        // A process that ended since the listing has no instance.
        if (readInto(proc.fd(), path.c_str(), buffer) != 0) {
            continue;
        }
        auto stat = parseProcessStat(buffer);
        if (!stat) {
            continue;
        }
        stat->name = normalizedName(std::move(stat->name));
        scan.processes.push_back({std::move(*stat), monotonic100ns()});
    }
    return scan;
}

using Counters = std::vector<std::shared_ptr<CounterState>>;
using Indices = std::vector<std::size_t>;

// Everything one collection call works with.
struct Collection {
    const std::string& root;
    const SpaceFunction& space;
    const Counters& counters;
    std::vector<Value>& values;
    std::int64_t nowFiletime;
    std::shared_ptr<const ProcessScan> scan;  // reusable enumeration scan, if any

    struct Source {
        bool read = false;
        std::string text;
        std::int64_t at = 0;  // ts right after the read
    };
    std::map<std::string_view, Source> sources;

    // A host file below the root, read at most once per collection (System and
    // Processor Information share /proc/stat); nullptr when it cannot be read.
    const std::string* source(std::string_view path, std::int64_t* at = nullptr) {
        auto [it, added] = sources.try_emplace(path);
        if (added) {
            it->second.read = readInto(below(root, path), it->second.text) == 0;
            it->second.at = monotonic100ns();
        }
        if (at != nullptr) {
            *at = it->second.at;
        }
        return it->second.read ? &it->second.text : nullptr;
    }
};

template <typename Function>
void forEach(Collection& c, const Indices& indices, Function function) {
    for (const auto i : indices) {
        function(*c.counters[i], c.values[i]);
    }
}

void setStatus(Collection& c, const Indices& indices, Status status) {
    forEach(c, indices, [&](const CounterState&, Value& value) { value.status = status; });
}

// ---- Processor Information ----

struct CpuValues {
    std::int64_t user = 0, privileged = 0, interrupt = 0, idle = 0, total = 0;
};

void collectProcessor(Collection& c, const Indices& indices) {
    const std::string* text = c.source("/proc/stat");
    if (text == nullptr) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    const auto stat = parseProcStat(*text);
    if (stat.cpus.empty()) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    std::map<int, CpuValues> cpus;
    CpuValues sum;
    for (const auto& cpu : stat.cpus) {
        CpuValues values;
        values.user = ticks(cpu.user + cpu.nice);
        values.privileged = ticks(cpu.system);
        values.interrupt = ticks(cpu.irq + cpu.softirq);
        values.idle = ticks(cpu.idle + cpu.iowait + cpu.steal);
        values.total = ticks(cpu.user + cpu.nice + cpu.system + cpu.idle + cpu.iowait + cpu.irq +
                             cpu.softirq + cpu.steal);
        if (!cpus.emplace(cpu.cpu, values).second) {
            continue;
        }
        sum.user += values.user;
        sum.privileged += values.privileged;
        sum.interrupt += values.interrupt;
        sum.idle += values.idle;
        sum.total += values.total;
    }
    // Per-processor averages, so the _Total interval is wall time.
    const auto count = static_cast<std::int64_t>(cpus.size());
    const CpuValues total{sum.user / count, sum.privileged / count, sum.interrupt / count, sum.idle / count,
                          sum.total / count};

    forEach(c, indices, [&](const CounterState& counter, Value& value) {
        const CpuValues* cpu = nullptr;
        if (counter.instance == "_Total" || counter.instance == "0,_Total") {
            cpu = &total;
        } else if (counter.instance.size() > 2 && counter.instance.compare(0, 2, "0,") == 0) {
            const auto number = counter.instance.substr(2);
            if (number.find_first_not_of("0123456789") == std::string::npos && number.size() < 9 &&
                (number.size() == 1 || number[0] != '0')) {
                if (auto it = cpus.find(std::stoi(number)); it != cpus.end()) {
                    cpu = &it->second;
                }
            }
        }
        if (cpu == nullptr) {
            value.status = PDH_CSTATUS_NO_INSTANCE;
            return;
        }
        switch (counter.index) {
            case CpuUser:
                value.first = cpu->user;
                break;
            case CpuPrivileged:
                value.first = cpu->privileged;
                break;
            case CpuInterrupt:
                value.first = cpu->interrupt;
                break;
            default:
                value.first = cpu->idle;
                break;
        }
        value.second = cpu->total;
    });
}

// ---- Memory ----

void collectMemory(Collection& c, const Indices& indices) {
    std::optional<MemInfo> meminfo;
    std::optional<VmStat> vmstat;
    bool meminfoRead = false;
    bool vmstatRead = false;
    std::int64_t vmstatAt = 0;
    forEach(c, indices, [&](const CounterState& counter, Value& value) {
        const bool paging = counter.index == MemPagesIn || counter.index == MemPagesOut;
        if (paging && !vmstatRead) {
            vmstatRead = true;
            if (const auto* text = c.source("/proc/vmstat", &vmstatAt)) {
                vmstat = parseVmstat(*text);
            }
        }
        if (!paging && !meminfoRead) {
            meminfoRead = true;
            if (const auto* text = c.source("/proc/meminfo")) {
                meminfo = parseMeminfo(*text);
            }
        }
        std::optional<std::uint64_t> number;
        switch (counter.index) {
            case MemPagesIn:
                number = vmstat ? vmstat->pswpin : std::nullopt;
                break;
            case MemPagesOut:
                number = vmstat ? vmstat->pswpout : std::nullopt;
                break;
            case MemAvailable:
                if (meminfo && meminfo->memAvailable) {
                    number = *meminfo->memAvailable * 1024;
                } else if (meminfo && meminfo->memFree && meminfo->buffers && meminfo->cached) {
                    // Kernels before 3.14 do not estimate it.
                    number = (*meminfo->memFree + *meminfo->buffers + *meminfo->cached) * 1024;
                }
                break;
            case MemCache:
                if (meminfo && meminfo->buffers && meminfo->cached) {
                    number =
                        (*meminfo->buffers + *meminfo->cached + meminfo->sReclaimable.value_or(0)) * 1024;
                }
                break;
            case MemCommitted:
                if (meminfo && meminfo->committedAs) {
                    number = *meminfo->committedAs * 1024;
                }
                break;
            case MemCommitLimit:
                if (meminfo && meminfo->commitLimit) {
                    number = *meminfo->commitLimit * 1024;
                }
                break;
            default:
                break;
        }
        if (!number) {
            value.status = PDH_CSTATUS_NO_OBJECT;
            return;
        }
        value.first = asValue(*number);
        value.second = paging ? vmstatAt : 0;
    });
}

// ---- PhysicalDisk ----

void diskValue(int index, const DiskStats& disk, std::int64_t ts, Value& value) {
    const auto ms = [](std::uint64_t v) { return asValue(v) * kMsTo100ns; };
    value.second = ts;
    switch (index) {
        case DiskReadBytes:
            value.first = asValue(disk.sectorsRead * 512);
            break;
        case DiskWriteBytes:
            value.first = asValue(disk.sectorsWritten * 512);
            break;
        case DiskReads:
            value.first = asValue(disk.readsCompleted);
            break;
        case DiskWrites:
            value.first = asValue(disk.writesCompleted);
            break;
        case DiskTransfers:
            value.first = asValue(disk.readsCompleted + disk.writesCompleted);
            break;
        case DiskIdle:
            value.first = ts - ms(disk.ioTicksMs);
            value.holdFirst = true;
            break;
        case DiskTime:
            value.first = ms(disk.ioTicksMs);
            break;
        case DiskQueue:
            value.first = ms(disk.weightedMs);
            break;
        case DiskSecPerTransfer:
            value.first = ms(disk.msReading + disk.msWriting);
            value.second = asValue(disk.readsCompleted + disk.writesCompleted);
            break;
        default:
            value.first = asValue(disk.iosInProgress);
            value.second = 0;
            break;
    }
}

void collectPhysicalDisk(Collection& c, const Indices& indices) {
    std::int64_t ts = 0;
    const std::string* text = c.source("/proc/diskstats", &ts);
    if (text == nullptr) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    const auto stats = parseDiskstats(*text);
    const auto names = readWholeDisks(c.root);

    std::vector<std::pair<std::string, const DiskStats*>> disks;
    DiskStats sum;
    std::int64_t present = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const DiskStats* found = nullptr;
        for (const auto& disk : stats) {
            if (disk.name == names[i]) {
                found = &disk;
                break;
            }
        }
        disks.emplace_back(std::to_string(i) + " " + names[i], found);
        if (found == nullptr) {
            continue;
        }
        ++present;
        std::uint64_t* into[]{&sum.readsCompleted,  &sum.sectorsRead,    &sum.msReading,
                              &sum.writesCompleted, &sum.sectorsWritten, &sum.msWriting,
                              &sum.iosInProgress,   &sum.ioTicksMs,      &sum.weightedMs};
        const std::uint64_t from[]{found->readsCompleted,  found->sectorsRead,    found->msReading,
                                   found->writesCompleted, found->sectorsWritten, found->msWriting,
                                   found->iosInProgress,   found->ioTicksMs,      found->weightedMs};
        for (std::size_t f = 0; f < std::size(into); ++f) {
            *into[f] += from[f];
        }
    }

    forEach(c, indices, [&](const CounterState& counter, Value& value) {
        if (counter.instance == "_Total") {
            diskValue(counter.index, sum, ts, value);
            if (counter.index == DiskIdle || counter.index == DiskTime) {
                const std::int64_t busy = present == 0 ? 0 : asValue(sum.ioTicksMs) * kMsTo100ns / present;
                value.first = present == 0 ? 0 : counter.index == DiskIdle ? ts - busy : busy;
            }
            return;
        }
        for (const auto& [name, disk] : disks) {
            if (name == counter.instance && disk != nullptr) {
                diskValue(counter.index, *disk, ts, value);
                return;
            }
        }
        value.status = PDH_CSTATUS_NO_INSTANCE;
    });
}

// ---- LogicalDisk ----

void collectLogicalDisk(Collection& c, const Indices& indices) {
    const std::string* text = c.source("/proc/self/mountinfo");
    if (text == nullptr) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    const auto systems = parseLocalFileSystems(*text);
    std::vector<std::optional<std::optional<SpaceInfo>>> sizes(systems.size());
    const auto sizeOf = [&](std::size_t i) -> const std::optional<SpaceInfo>& {
        if (!sizes[i]) {
            std::optional<SpaceInfo> space;
            try {
                space = c.space(below(c.root, systems[i].mountPoint));
            } catch (...) {
            }
            sizes[i] = space;
        }
        return *sizes[i];
    };
    constexpr std::uint64_t kMegabyte = 1048576;

    forEach(c, indices, [&](const CounterState& counter, Value& value) {
        std::int64_t freeMb = 0;
        std::int64_t totalMb = 0;
        if (counter.instance == "_Total") {
            for (std::size_t i = 0; i < systems.size(); ++i) {
                if (const auto& space = sizeOf(i)) {
                    freeMb += asValue(space->freeBytes / kMegabyte);
                    totalMb += asValue(space->totalBytes / kMegabyte);
                }
            }
        } else {
            std::size_t i = 0;
            while (i < systems.size() && systems[i].mountPoint != counter.instance) {
                ++i;
            }
            if (i == systems.size() || !sizeOf(i)) {
                value.status = PDH_CSTATUS_NO_INSTANCE;
                return;
            }
            freeMb = asValue(sizeOf(i)->freeBytes / kMegabyte);
            totalMb = asValue(sizeOf(i)->totalBytes / kMegabyte);
        }
        value.first = freeMb;
        value.second = counter.index == LdFreePercent ? totalMb : 0;
    });
}

// ---- Network Interface ----

bool isLoopback(const std::string& root, const std::string& name, std::string& buffer) {
    if (name == "lo") {
        return true;
    }
    // ARPHRD_LOOPBACK
    return readInto(below(root, "/sys/class/net/" + name + "/type"), buffer) == 0 &&
           buffer.compare(0, 3, "772") == 0 && (buffer.size() == 3 || buffer[3] == '\n');
}

void collectNetwork(Collection& c, const Indices& indices) {
    std::int64_t ts = 0;
    const std::string* text = c.source("/proc/net/dev", &ts);
    if (text == nullptr) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    const auto interfaces = parseNetDev(*text);
    if (interfaces.empty()) {
        // Every host has lo at least; nothing readable means a garbled file.
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    std::map<std::string, bool> loopback;
    std::map<std::string, std::int64_t> bandwidth;
    std::string buffer;

    forEach(c, indices, [&](const CounterState& counter, Value& value) {
        const NetDevStats* found = nullptr;
        for (const auto& interface : interfaces) {
            if (interface.name == counter.instance) {
                found = &interface;
                break;
            }
        }
        if (found != nullptr) {
            auto it = loopback.find(found->name);
            if (it == loopback.end()) {
                it = loopback.emplace(found->name, isLoopback(c.root, found->name, buffer)).first;
            }
            if (it->second) {
                found = nullptr;
            }
        }
        if (found == nullptr) {
            value.status = PDH_CSTATUS_NO_INSTANCE;
            return;
        }
        value.second = ts;
        switch (counter.index) {
            case NetRxBytes:
                value.first = asValue(found->rxBytes);
                break;
            case NetTxBytes:
                value.first = asValue(found->txBytes);
                break;
            case NetTotalBytes:
                value.first = asValue(found->rxBytes + found->txBytes);
                break;
            case NetRxPackets:
                value.first = asValue(found->rxPackets);
                break;
            case NetTxPackets:
                value.first = asValue(found->txPackets);
                break;
            case NetRxDiscarded:
                value.first = asValue(found->rxDropped);
                break;
            case NetTxDiscarded:
                value.first = asValue(found->txDropped);
                break;
            case NetRxErrors:
                value.first = asValue(found->rxErrors);
                break;
            case NetTxErrors:
                value.first = asValue(found->txErrors);
                break;
            default: {
                auto speed = bandwidth.find(found->name);
                if (speed == bandwidth.end()) {
                    const bool read =
                        readInto(below(c.root, "/sys/class/net/" + found->name + "/speed"), buffer) == 0;
                    speed = bandwidth.emplace(found->name, read ? bandwidthFromSpeed(buffer) : 0).first;
                }
                value.first = speed->second;
                value.second = 0;
                break;
            }
        }
    });
}

// ---- System ----

void collectSystem(Collection& c, const Indices& indices) {
    std::optional<ProcStat> stat;
    bool statRead = false;
    std::int64_t statAt = 0;
    std::optional<std::optional<std::size_t>> processes;
    forEach(c, indices, [&](const CounterState& counter, Value& value) {
        if ((counter.index == SysQueue || counter.index == SysContextSwitches) && !statRead) {
            statRead = true;
            if (const auto* text = c.source("/proc/stat", &statAt)) {
                stat = parseProcStat(*text);
            }
        }
        switch (counter.index) {
            case SysQueue:
                if (!stat || !stat->procsRunning) {
                    value.status = PDH_CSTATUS_NO_OBJECT;
                    return;
                }
                // The collector's own thread is running while it reads.
                value.first = std::max<std::int64_t>(0, *stat->procsRunning - 1);
                return;
            case SysContextSwitches:
                if (!stat || !stat->contextSwitches) {
                    value.status = PDH_CSTATUS_NO_OBJECT;
                    return;
                }
                value.first = asValue(*stat->contextSwitches);
                value.second = statAt;
                return;
            case SysProcesses:
                if (!processes) {
                    const auto pids = listProcessIds(c.root);
                    processes = pids ? std::optional<std::size_t>(pids->size()) : std::nullopt;
                }
                if (!*processes) {
                    value.status = PDH_CSTATUS_NO_OBJECT;
                    return;
                }
                value.first = static_cast<std::int64_t>(**processes);
                return;
            default:
                if (const auto boot = bootFiletime(c.root)) {
                    value.first = *boot;
                    value.second = c.nowFiletime;
                } else {
                    value.status = PDH_CSTATUS_NO_OBJECT;
                }
                return;
        }
    });
}

// ---- Process ----

// The process an instance name stands for: "name" is the first of that name
// by pid, "name#1" the second, and so on.
// Names group without regard to ASCII case, as the instance names the layer
// above makes from them ("svc", then "Svc#1").
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

using ProcessesByName = std::unordered_map<std::string, std::vector<const ProcessEntry*>>;

const ProcessEntry* resolveProcess(const ProcessesByName& byName, const std::string& instance) {
    const std::string lower = asciiLower(instance);
    if (auto it = byName.find(lower); it != byName.end()) {
        return it->second.front();
    }
    const auto hash = lower.rfind('#');
    if (hash == std::string::npos || hash + 1 >= lower.size() || lower.size() - hash > 8) {
        return nullptr;
    }
    const auto digits = std::string_view(lower).substr(hash + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits[0] == '0') {
        return nullptr;
    }
    const auto position = static_cast<std::size_t>(std::stoul(std::string(digits)));
    auto it = byName.find(lower.substr(0, hash));
    if (it == byName.end() || position >= it->second.size()) {
        return nullptr;
    }
    return it->second[position];
}

void collectProcess(Collection& c, const Indices& indices) {
    std::shared_ptr<const ProcessScan> scan = c.scan;
    if (!scan) {
        scan = std::make_shared<ProcessScan>(scanProcesses(c.root));
    }
    if (!scan->listed) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    ProcessesByName byName;
    byName.reserve(scan->processes.size());
    for (const auto& entry : scan->processes) {
        byName[asciiLower(entry.stat.name)].push_back(&entry);
    }

    struct Extra {
        bool wantStatus = false;
        bool wantIo = false;
        bool gone = false;
        ProcessMemory memory;
        ProcessIo io;
        std::int64_t ioAt = 0;
    };
    std::unordered_map<const ProcessEntry*, Extra> extras;
    std::vector<const ProcessEntry*> resolved(indices.size());
    std::unordered_map<std::string_view, const ProcessEntry*> resolvedNames;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        const auto& counter = *c.counters[indices[k]];
        auto known = resolvedNames.find(counter.instance);
        if (known == resolvedNames.end()) {
            known = resolvedNames.emplace(counter.instance, resolveProcess(byName, counter.instance)).first;
        }
        resolved[k] = known->second;
        if (resolved[k] == nullptr) {
            continue;
        }
        auto& extra = extras[resolved[k]];
        extra.wantStatus |= counter.index >= ProcWorkingSet && counter.index <= ProcVirtual;
        extra.wantIo |= counter.index >= ProcIoRead;
    }

    const OpenDirectory proc(below(c.root, "/proc"));
    std::string path;
    std::string buffer;
    std::size_t directory = 0;
    // A file can be missing while its process lives on; only a missing directory means it ended.
    const auto hasEnded = [&](int error) {
        return (error == ENOENT || error == ESRCH) &&
               ::faccessat(proc.fd(), path.substr(0, directory).c_str(), F_OK, 0) != 0;
    };
    for (auto& [entry, extra] : extras) {
        path = std::to_string(entry->stat.pid);
        directory = path.size();
        if (extra.wantStatus) {
            path += "/status";
            const int error = readInto(proc.fd(), path.c_str(), buffer);
            if (error == 0) {
                extra.memory = parseProcessStatus(buffer);
            } else if (hasEnded(error)) {
                extra.gone = true;
                continue;
            }
            path.resize(directory);
        }
        if (extra.wantIo) {
            path += "/io";
            const int error = readInto(proc.fd(), path.c_str(), buffer);
            extra.ioAt = monotonic100ns();
            // Other users' processes deny it (EACCES): a missing figure, not a failed sample.
            if (error == 0) {
                extra.io = parseProcessIo(buffer);
            } else if (hasEnded(error)) {
                extra.gone = true;
                continue;
            }
        }
    }

    std::optional<std::int64_t> boot;
    bool bootRead = false;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        const auto& counter = *c.counters[indices[k]];
        auto& value = c.values[indices[k]];
        const ProcessEntry* entry = resolved[k];
        if (entry == nullptr || extras[entry].gone) {
            value.status = PDH_CSTATUS_NO_INSTANCE;
            continue;
        }
        const auto& stat = entry->stat;
        const auto& extra = extras[entry];
        value.entity = {stat.pid, static_cast<std::int64_t>(stat.startTime)};
        switch (counter.index) {
            case ProcProcessor:
                value.first = ticks(stat.utime + stat.stime);
                value.second = entry->readAt;
                break;
            case ProcUser:
                value.first = ticks(stat.utime);
                value.second = entry->readAt;
                break;
            case ProcPrivileged:
                value.first = ticks(stat.stime);
                value.second = entry->readAt;
                break;
            case ProcElapsed:
                if (!bootRead) {
                    bootRead = true;
                    boot = bootFiletime(c.root);
                }
                if (!boot) {
                    value.status = PDH_CSTATUS_NO_OBJECT;
                    break;
                }
                value.first = *boot + ticks(stat.startTime);
                value.second = c.nowFiletime;
                break;
            case ProcId:
                value.first = stat.pid;
                break;
            case ProcParent:
                value.first = stat.ppid;
                break;
            case ProcThreads:
                value.first = stat.threads;
                break;
            case ProcWorkingSet:
                value.first = asValue(extra.memory.vmRss);
                break;
            case ProcWorkingSetPrivate:
                value.first = asValue(extra.memory.rssAnon);
                break;
            case ProcPageFile:
                value.first = asValue(extra.memory.vmSwap);
                break;
            case ProcPrivate:
                value.first = asValue(extra.memory.rssAnon + extra.memory.vmSwap);
                break;
            case ProcVirtual:
                value.first = asValue(extra.memory.vmSize);
                break;
            case ProcIoRead:
                value.first = asValue(extra.io.readBytes);
                value.second = extra.ioAt;
                break;
            case ProcIoWrite:
                value.first = asValue(extra.io.writeBytes);
                value.second = extra.ioAt;
                break;
            default:
                value.first = asValue(extra.io.syscr + extra.io.syscw);
                value.second = extra.ioAt;
                break;
        }
    }
}

// ---- The backend ----

class LinuxPerformanceData : public PerformanceData {
public:
    LinuxPerformanceData(std::string root, SpaceFunction space)
        : root_(std::move(root)), space_(std::move(space)) {}

    Status openQuery(QueryHandle& query) override {
        return guarded([&] {
            std::lock_guard lock(mutex_);
            query = nextHandle_++;
            queries_.emplace(query, QueryState{});
            return ERROR_SUCCESS;
        });
    }

    Status closeQuery(QueryHandle query) override {
        return guarded([&] {
            std::lock_guard lock(mutex_);
            auto it = queries_.find(query);
            if (it == queries_.end()) {
                return PDH_INVALID_HANDLE;
            }
            for (auto counter = counters_.begin(); counter != counters_.end();) {
                counter = counter->second->query == query ? counters_.erase(counter) : std::next(counter);
            }
            queries_.erase(it);
            return ERROR_SUCCESS;
        });
    }

    Status addCounter(QueryHandle query, const std::wstring& path, CounterHandle& counter) override {
        // Localized names are the English ones here.
        return addEnglishCounter(query, path, counter);
    }

    Status addEnglishCounter(QueryHandle query, const std::wstring& path, CounterHandle& counter) override {
        counter = 0;
        return guarded([&] {
            auto parts = parseCounterPath(path);
            {
                std::lock_guard lock(mutex_);
                if (queries_.find(query) == queries_.end()) {
                    return PDH_INVALID_HANDLE;
                }
            }
            if (!parts) {
                return PDH_CSTATUS_BAD_COUNTERNAME;
            }
            const ObjectDef* object = findObject(parts->object);
            if (object == nullptr) {
                return PDH_CSTATUS_NO_OBJECT;
            }
            int index = -1;
            for (std::size_t i = 0; i < object->counters.size(); ++i) {
                if (equalsIgnoringCase(object->counters[i].name, parts->counter)) {
                    index = static_cast<int>(i);
                    break;
                }
            }
            if (index < 0) {
                return PDH_CSTATUS_NO_COUNTER;
            }
            if (object->multiInstance != parts->instance.has_value()) {
                return PDH_CSTATUS_BAD_COUNTERNAME;
            }
            auto state = std::make_shared<CounterState>();
            state->query = query;
            state->object = object;
            state->index = index;
            state->type = object->counters[static_cast<std::size_t>(index)].type;
            state->instanceWide = parts->instance;
            if (parts->instance) {
                state->instance = utf8FromWide(*parts->instance);
                state->wildcard = *parts->instance == L"*";
            }
            std::lock_guard lock(mutex_);
            auto it = queries_.find(query);
            if (it == queries_.end()) {
                return PDH_INVALID_HANDLE;
            }
            const CounterHandle handle = nextHandle_++;
            it->second.counters.push_back(state);
            counters_.emplace(handle, std::move(state));
            counter = handle;
            return ERROR_SUCCESS;
        });
    }

    Status removeCounter(CounterHandle counter) override {
        return guarded([&] {
            std::lock_guard lock(mutex_);
            auto it = counters_.find(counter);
            if (it == counters_.end()) {
                return PDH_INVALID_HANDLE;
            }
            if (auto query = queries_.find(it->second->query); query != queries_.end()) {
                auto& list = query->second.counters;
                list.erase(std::remove(list.begin(), list.end(), it->second), list.end());
            }
            counters_.erase(it);
            return ERROR_SUCCESS;
        });
    }

    Status collectQueryData(QueryHandle query) override {
        return guarded([&] { return collect(query); });
    }

    Status getRawCounterValue(CounterHandle counter, std::uint32_t& type, RawCounter& value) override {
        return guarded([&] {
            std::lock_guard lock(mutex_);
            auto it = counters_.find(counter);
            if (it == counters_.end()) {
                return PDH_INVALID_HANDLE;
            }
            type = it->second->type;
            value = it->second->latest;
            return ERROR_SUCCESS;
        });
    }

    Status getCounterInfo(CounterHandle counter, CounterInfo& info) override {
        return guarded([&] {
            std::lock_guard lock(mutex_);
            auto it = counters_.find(counter);
            if (it == counters_.end()) {
                return PDH_INVALID_HANDLE;
            }
            const auto& state = *it->second;
            info.objectName = state.object->name;
            info.counterName = state.object->counters[static_cast<std::size_t>(state.index)].name;
            info.instanceName = state.instanceWide.value_or(L"");
            info.type = state.type;
            return ERROR_SUCCESS;
        });
    }

    Status getCounterTimeBase(CounterHandle counter, std::int64_t& timeBase) override {
        return guarded([&] {
            std::lock_guard lock(mutex_);
            if (counters_.find(counter) == counters_.end()) {
                return PDH_INVALID_HANDLE;
            }
            timeBase = kTimeBase;
            return ERROR_SUCCESS;
        });
    }

    Status calculateCounterFromRawValue(CounterHandle counter, const RawCounter& current,
                                        const RawCounter& previous, double& value) override {
        return guarded([&] {
            std::uint32_t type = 0;
            {
                std::lock_guard lock(mutex_);
                auto it = counters_.find(counter);
                if (it == counters_.end()) {
                    return PDH_INVALID_HANDLE;
                }
                type = it->second->type;
            }
            return formatRawValue(type, kTimeBase, current, previous, value);
        });
    }

    Status enumObjectItems(const std::wstring& objectName, ObjectItems& items) override {
        return guarded([&] {
            const ObjectDef* object = findObject(objectName);
            if (object == nullptr) {
                return PDH_CSTATUS_NO_OBJECT;
            }
            ObjectItems result;
            result.multiInstance = object->multiInstance;
            for (const auto& counter : object->counters) {
                result.counters.emplace_back(counter.name);
            }
            const auto names = instancesOf(object->kind);
            if (!names) {
                // The source cannot be read: a failure, not an object without instances.
                return PDH_NO_DATA;
            }
            for (const auto& name : *names) {
                result.instances.push_back(wideFromUtf8(name));
            }
            items = std::move(result);
            return ERROR_SUCCESS;
        });
    }

    Status refreshObjects() override { return ERROR_SUCCESS; }

    std::optional<std::wstring> statusMessage(Status status) override {
        static const std::map<Status, const wchar_t*> messages{
            {ERROR_SUCCESS, L"The operation completed successfully."},
            {PDH_CSTATUS_NEW_DATA, L"The data is valid and differs from the previous sample."},
            {PDH_CSTATUS_NO_INSTANCE, L"The requested instance is not present."},
            {PDH_MORE_DATA, L"More data is available than fits in the buffer."},
            {PDH_NO_DATA, L"No data is available for the counters of the query."},
            {PDH_CALC_NEGATIVE_DENOMINATOR, L"The calculation produced a negative denominator."},
            {PDH_CALC_NEGATIVE_TIMEBASE, L"The calculation produced a negative time base."},
            {PDH_CALC_NEGATIVE_VALUE, L"The calculation produced a negative value."},
            {PDH_CSTATUS_NO_OBJECT, L"The requested object was not found on the computer."},
            {PDH_CSTATUS_NO_COUNTER, L"The requested counter was not found."},
            {PDH_CSTATUS_INVALID_DATA, L"The counter data is not valid."},
            {PDH_MEMORY_ALLOCATION_FAILURE, L"There is not enough memory to complete the operation."},
            {PDH_INVALID_HANDLE, L"The handle is not a valid performance data handle."},
            {PDH_INVALID_ARGUMENT, L"A required argument is missing or not valid."},
            {PDH_CSTATUS_BAD_COUNTERNAME, L"The counter path could not be parsed or is not valid."},
            {PDH_INSUFFICIENT_BUFFER, L"The buffer is too small for the requested data."},
            {PDH_INVALID_DATA, L"The data is not valid for the calculation."},
        };
        auto it = messages.find(status);
        if (it == messages.end()) {
            return std::nullopt;
        }
        return std::wstring(it->second);
    }

private:
    template <typename Function>
    static Status guarded(Function function) noexcept {
        try {
            return function();
        } catch (const std::bad_alloc&) {
            return PDH_MEMORY_ALLOCATION_FAILURE;
        } catch (...) {
            return PDH_INVALID_DATA;
        }
    }

    // Nullopt when the object's source cannot be read.
    std::optional<std::vector<std::string>> instancesOf(Kind kind) {
        std::vector<std::string> names;
        std::string text;
        switch (kind) {
            case Kind::Processor: {
                if (readInto(below(root_, "/proc/stat"), text) != 0) {
                    return std::nullopt;
                }
                const auto stat = parseProcStat(text);
                if (stat.cpus.empty()) {
                    return std::nullopt;
                }
                for (const auto& cpu : stat.cpus) {
                    names.push_back("0," + std::to_string(cpu.cpu));
                }
                names.emplace_back("0,_Total");
                names.emplace_back("_Total");
                break;
            }
            case Kind::PhysicalDisk: {
                const auto disks = readWholeDisks(root_);
                for (std::size_t i = 0; i < disks.size(); ++i) {
                    names.push_back(std::to_string(i) + " " + disks[i]);
                }
                names.emplace_back("_Total");
                break;
            }
            case Kind::LogicalDisk:
                if (readInto(below(root_, "/proc/self/mountinfo"), text) != 0) {
                    return std::nullopt;
                }
                for (const auto& system : parseLocalFileSystems(text)) {
                    names.push_back(system.mountPoint);
                }
                names.emplace_back("_Total");
                break;
            case Kind::Network:
                if (readInto(below(root_, "/proc/net/dev"), text) != 0) {
                    return std::nullopt;
                }
                for (const auto& interface : parseNetDev(text)) {
                    if (!isLoopback(root_, interface.name, text)) {
                        names.push_back(interface.name);
                    }
                }
                break;
            case Kind::Process: {
                auto scan = std::make_shared<ProcessScan>(scanProcesses(root_));
                if (!scan->listed) {
                    return std::nullopt;
                }
                for (const auto& entry : scan->processes) {
                    names.push_back(entry.stat.name);
                }
                std::lock_guard lock(mutex_);
                scan->serial = ++scanSerial_;
                lastScan_ = std::move(scan);
                break;
            }
            case Kind::PagingFile:
                names.emplace_back("_Total");
                break;
            default:
                break;
        }
        return names;
    }

    Status collect(QueryHandle query) {
        Counters counters;
        std::shared_ptr<const ProcessScan> scan;
        {
            std::lock_guard lock(mutex_);
            auto it = queries_.find(query);
            if (it == queries_.end()) {
                return PDH_INVALID_HANDLE;
            }
            counters = it->second.counters;
            // Each query takes a scan once; a second collection must see fresh times.
            if (lastScan_ && lastScan_->serial != it->second.usedScan &&
                monotonic100ns() - lastScan_->takenAt < kScanReuse) {
                scan = lastScan_;
                it->second.usedScan = scan->serial;
            }
        }
        if (counters.empty()) {
            return ERROR_SUCCESS;
        }

        std::vector<Value> values(counters.size());
        Collection c{root_, space_, counters, values, wallFiletime(), scan, {}};
        std::array<Indices, static_cast<std::size_t>(Kind::Count)> byKind;
        bool pagingFile = false;
        for (std::size_t i = 0; i < counters.size(); ++i) {
            if (counters[i]->wildcard) {
                values[i].status = PDH_CSTATUS_INVALID_DATA;
            } else {
                byKind[static_cast<std::size_t>(counters[i]->object->kind)].push_back(i);
            }
        }
        for (std::size_t k = 0; k < byKind.size(); ++k) {
            const auto& indices = byKind[k];
            if (indices.empty()) {
                continue;
            }
            switch (static_cast<Kind>(k)) {
                case Kind::Processor:
                    collectProcessor(c, indices);
                    break;
                case Kind::Memory:
                    collectMemory(c, indices);
                    break;
                case Kind::PhysicalDisk:
                    collectPhysicalDisk(c, indices);
                    break;
                case Kind::LogicalDisk:
                    collectLogicalDisk(c, indices);
                    break;
                case Kind::Network:
                    collectNetwork(c, indices);
                    break;
                case Kind::System:
                    collectSystem(c, indices);
                    break;
                case Kind::Process:
                    collectProcess(c, indices);
                    break;
                default:
                    // The provider of this object fails on every host this stands in for.
                    pagingFile = true;
                    setStatus(c, indices, PDH_CSTATUS_INVALID_DATA);
                    break;
            }
        }

        bool anyValid = false;
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < counters.size(); ++i) {
            anyValid |= apply(*counters[i], values[i], c.nowFiletime);
        }
        return anyValid && !pagingFile ? ERROR_SUCCESS : PDH_NO_DATA;
    }

    // Stores a sample; true when it is valid.
    static bool apply(CounterState& counter, const Value& value, std::int64_t now) {
        RawCounter sample{value.status, now, 0, 0, 1};
        if (value.status != PDH_CSTATUS_VALID_DATA) {
            counter.latest = sample;
            return false;
        }
        sample.FirstValue = value.first;
        sample.SecondValue = value.second;
        if (value.holdFirst && counter.seen && counter.seenEntity == value.entity &&
            value.second >= counter.seenSecond && value.first < counter.seenFirst) {
            sample.FirstValue = counter.seenFirst;
        }
        if (isCumulative(counter.type) && counter.seen && counter.seenEntity == value.entity &&
            (sample.FirstValue < counter.seenFirst || value.second < counter.seenSecond)) {
            sample.CStatus = PDH_CSTATUS_INVALID_DATA;
        }
        counter.seen = true;
        counter.seenEntity = value.entity;
        counter.seenFirst = sample.FirstValue;
        counter.seenSecond = value.second;
        counter.latest = sample;
        return sample.CStatus == PDH_CSTATUS_VALID_DATA;
    }

    const std::string root_;
    const SpaceFunction space_;
    std::mutex mutex_;
    std::uint64_t nextHandle_ = 1;
    std::unordered_map<QueryHandle, QueryState> queries_;
    std::unordered_map<CounterHandle, std::shared_ptr<CounterState>> counters_;
    std::shared_ptr<const ProcessScan> lastScan_;
    std::uint64_t scanSerial_ = 0;
};

}  // namespace

std::shared_ptr<PerformanceData> makePerformanceData(const std::string& root, SpaceFunction space) {
    if (!space) {
        space = statvfsSpace;
    }
    return std::make_shared<LinuxPerformanceData>(root, std::move(space));
}

}  // namespace Platform::LinuxPerf

namespace Platform::Perf {

std::shared_ptr<PerformanceData> hostPerformanceData(const std::string& root) {
    return LinuxPerf::makePerformanceData(root, LinuxPerf::statvfsSpace);
}

}  // namespace Platform::Perf
