// "Process": one instance per process, named by the comm of /proc/PID/stat,
// in pid order; repeated names are told apart with "#n" as the counter layer
// numbers them. No "_Total" and no "Idle".
//
// Counter                  Type            First value                Second value
// % Processor Time         100NSEC_TIMER   utime+stime ticks (stat)   ts of the stat read
// % User Time              100NSEC_TIMER   utime ticks                ts of the stat read
// % Privileged Time        100NSEC_TIMER   stime ticks                ts of the stat read
// Elapsed Time             ELAPSED_TIME    boot + starttime ticks     now
// ID Process               RAWCOUNT        pid                        0
// Creating Process ID      RAWCOUNT        ppid                       0
// Thread Count             RAWCOUNT        num_threads                0
// Working Set              LARGE_RAWCOUNT  resident pages (statm)     0
// Working Set - Private    LARGE_RAWCOUNT  resident - shared pages    0
// Page File Bytes          LARGE_RAWCOUNT  VmSwap bytes (see below)   0
// Private Bytes            LARGE_RAWCOUNT  resident - shared + VmSwap 0
// Virtual Bytes            LARGE_RAWCOUNT  size pages                 0
// IO Read Bytes/sec        BULK_COUNT      rchar (io)                 ts of the io read
// IO Write Bytes/sec       BULK_COUNT      wchar                      ts of the io read
// IO Data Operations/sec   BULK_COUNT      syscr+syscw                ts of the io read
// IO Data Bytes/sec        BULK_COUNT      rchar+wchar                ts of the io read
// IO Read Operations/sec   BULK_COUNT      syscr                      ts of the io read
// IO Write Operations/sec  BULK_COUNT      syscw                      ts of the io read
//
// Memory comes from statm: the kernel writes it from a few counters, while
// status formats some 55 lines (ids, signal masks, capabilities, CPU lists),
// and the file reads per process are nearly all of a collection's cost. Only
// status has VmSwap. While meminfo shows no swap in use (SwapTotal ==
// SwapFree, hosts without swap too) VmSwap is 0 for every process; otherwise
// the processes that want Page File or Private Bytes take all their memory
// figures from status (VmRSS, RssAnon, VmSwap, VmSize), so that one process's
// figures agree. A garbled file gives PDH_CSTATUS_INVALID_DATA for them.

#include <algorithm>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

#include "platform/System.hpp"
#include "platform/linux/ManagementReaders.hpp"
#include "platform/linux/PerfObjects.hpp"

namespace Platform::LinuxPerf {

using namespace Perf;
using LinuxManagement::utf8FromWide;
using LinuxManagement::wideFromUtf8;

namespace {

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
    ProcIoOperations,
    ProcIoData,
    ProcIoReadOperations,
    ProcIoWriteOperations
};

// Process names as the layer above sees them after a round trip through wide text.
std::string normalizedName(std::string name) {
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return utf8FromWide(wideFromUtf8(name));
    }
    return name;
}

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// Instance names as the layer above makes them (nameInstances in src/pdh),
// keyed in ASCII lower case: a repeated name takes the first "#n" whose key is
// free, so beside a process named "worker#1" the second "worker" may become
// "worker#2". Asking the other way round ("#n" is the n-th of its name) would
// miss such names or find the wrong process. Values are positions in the scan.
using ProcessesByInstance = std::unordered_map<std::string, std::int32_t>;

ProcessesByInstance processInstances(const ProcessScan& scan) {
    ProcessesByInstance byInstance;
    byInstance.reserve(scan.processes.size() * 2);
    // Per name, the first n not yet tried; lower ones stay taken.
    std::unordered_map<std::string, unsigned> nextRepeat;
    for (std::size_t position = 0; position < scan.processes.size(); ++position) {
        std::string key = asciiLower(scan.processes[position].stat.name);
        const auto at = static_cast<std::int32_t>(position);
        if (byInstance.emplace(key, at).second) {
            continue;
        }
        unsigned& n = nextRepeat[key];
        for (n = std::max(n, 1u);; ++n) {
            if (byInstance.emplace(key + "#" + std::to_string(n), at).second) {
                ++n;
                break;
            }
        }
    }
    return byInstance;
}

bool isMemory(int index) {
    return index >= ProcWorkingSet && index <= ProcVirtual;
}

// Whether some process may have pages in swap; true when meminfo cannot tell.
bool swapInUse(Collection& c) {
    const auto* text = c.source("/proc/meminfo");
    if (text == nullptr) {
        return true;
    }
    const auto info = parseMeminfo(*text);
    return !info.swapTotal || !info.swapFree || *info.swapTotal != *info.swapFree;
}

}  // namespace

const ObjectDef& processObject() {
    static const ObjectDef object{L"Process",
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
                                   {L"IO Data Operations/sec", PERF_COUNTER_BULK_COUNT},
                                   {L"IO Data Bytes/sec", PERF_COUNTER_BULK_COUNT},
                                   {L"IO Read Operations/sec", PERF_COUNTER_BULK_COUNT},
                                   {L"IO Write Operations/sec", PERF_COUNTER_BULK_COUNT}}};
    return object;
}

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
    FileBuffer buffer;
    for (const auto pid : *pids) {
        path = std::to_string(pid);
        path += "/stat";
        // A process that ended since the listing has no instance.
        if (readInto(proc.fd(), path.c_str(), buffer) != 0) {
            continue;
        }
        auto stat = parseProcessStat(buffer.text());
        if (!stat) {
            continue;
        }
        stat->name = normalizedName(std::move(stat->name));
        scan.processes.push_back({std::move(*stat), monotonic100ns()});
    }
    return scan;
}

namespace {

enum Need : std::uint8_t { NeedMemory = 1, NeedSwap = 2, NeedIo = 4 };

bool sameNames(const ProcessResolution& r, const ProcessScan& scan) {
    return r.names.size() == scan.processes.size() &&
           std::equal(
               r.names.begin(), r.names.end(), scan.processes.begin(),
               [](const std::string& name, const ProcessEntry& entry) { return name == entry.stat.name; });
}

// Each counter's process and what each process needs read.
void resolve(const Collection& c, const Indices& indices, const ProcessScan& scan, ProcessResolution& r) {
    const auto byInstance = processInstances(scan);
    std::unordered_map<std::string_view, std::int32_t> resolvedNames;
    r.positions.assign(indices.size(), -1);
    r.counterIndex.assign(indices.size(), 0);
    r.needs.assign(scan.processes.size(), 0);
    r.anySwap = false;
    // An instance's counters are mostly added one after another.
    std::string_view previous;
    std::int32_t previousPosition = -1;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        const auto& counter = *c.counters[indices[k]];
        r.counterIndex[k] = static_cast<std::uint8_t>(counter.index);
        if (k == 0 || counter.instance != previous) {
            auto known = resolvedNames.find(counter.instance);
            if (known == resolvedNames.end()) {
                const auto found = byInstance.find(asciiLower(counter.instance));
                known =
                    resolvedNames.emplace(counter.instance, found == byInstance.end() ? -1 : found->second)
                        .first;
            }
            previous = counter.instance;
            previousPosition = known->second;
        }
        const std::int32_t position = previousPosition;
        r.positions[k] = position;
        if (position < 0) {
            continue;
        }
        auto& need = r.needs[static_cast<std::size_t>(position)];
        need |= isMemory(counter.index) ? NeedMemory : 0;
        if (counter.index == ProcPageFile || counter.index == ProcPrivate) {
            need |= NeedSwap;
            r.anySwap = true;
        }
        need |= counter.index >= ProcIoRead ? NeedIo : 0;
    }
    r.names.clear();
    r.names.reserve(scan.processes.size());
    for (const auto& entry : scan.processes) {
        r.names.push_back(entry.stat.name);
    }
    r.valid = true;
}

}  // namespace

void collectProcess(Collection& c, const Indices& indices) {
    std::shared_ptr<const ProcessScan> scan = c.scan;
    if (!scan) {
        scan = std::make_shared<ProcessScan>(scanProcesses(c.root));
    }
    if (!scan->listed) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    ProcessResolution local;
    ProcessResolution& r = c.resolution != nullptr ? *c.resolution : local;
    if (!r.valid || r.positions.size() != indices.size() || !sameNames(r, *scan)) {
        resolve(c, indices, *scan, r);
    }

    struct Extra {
        bool gone = false;
        bool memoryGarbled = false;
        ProcessMemory memory;
        ProcessIo io;
        std::int64_t ioAt = 0;
    };
    std::vector<Extra> extras(scan->processes.size());
    const bool statusForSwap = r.anySwap && swapInUse(c);
    static const std::uint64_t page = Platform::pageSize();

    const OpenDirectory proc(below(c.root, "/proc"));
    std::string path;
    FileBuffer buffer;
    std::size_t directory = 0;
    // A file can be missing while its process lives on; only a missing directory means it ended.
    const auto hasEnded = [&](int error) {
        return (error == ENOENT || error == ESRCH) &&
               ::faccessat(proc.fd(), path.substr(0, directory).c_str(), F_OK, 0) != 0;
    };
    for (std::size_t position = 0; position < extras.size(); ++position) {
        const std::uint8_t need = r.needs[position];
        if (need == 0) {
            continue;
        }
        auto& extra = extras[position];
        path = std::to_string(scan->processes[position].stat.pid);
        directory = path.size();
        if ((need & NeedMemory) != 0) {
            const bool status = (need & NeedSwap) != 0 && statusForSwap;
            path += status ? "/status" : "/statm";
            const int error = readInto(proc.fd(), path.c_str(), buffer);
            // An unreadable file leaves zeros, as for io.
            if (error == 0) {
                const auto memory =
                    status ? parseProcessStatus(buffer.text()) : parseProcessStatm(buffer.text(), page);
                extra.memoryGarbled = !memory;
                extra.memory = memory.value_or(ProcessMemory{});
            } else if (hasEnded(error)) {
                extra.gone = true;
                continue;
            }
            path.resize(directory);
        }
        if ((need & NeedIo) != 0) {
            path += "/io";
            const int error = readInto(proc.fd(), path.c_str(), buffer);
            extra.ioAt = monotonic100ns();
            // Other users' processes deny it (EACCES): a missing figure, not a failed sample.
            if (error == 0) {
                extra.io = parseProcessIo(buffer.text());
            } else if (hasEnded(error)) {
                extra.gone = true;
                continue;
            }
        }
    }

    std::optional<std::int64_t> boot;
    bool bootRead = false;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        auto& value = c.values[indices[k]];
        const std::int32_t position = r.positions[k];
        if (position < 0 || extras[static_cast<std::size_t>(position)].gone) {
            value.status = PDH_CSTATUS_NO_INSTANCE;
            continue;
        }
        const ProcessEntry* entry = &scan->processes[static_cast<std::size_t>(position)];
        const auto& stat = entry->stat;
        const auto& extra = extras[static_cast<std::size_t>(position)];
        const int index = r.counterIndex[k];
        value.entity = {stat.pid, static_cast<std::int64_t>(stat.startTime)};
        if (isMemory(index) && extra.memoryGarbled) {
            value.status = PDH_CSTATUS_INVALID_DATA;
            continue;
        }
        switch (index) {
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
                value.first = sum(extra.memory.rssAnon, extra.memory.vmSwap);
                break;
            case ProcVirtual:
                value.first = asValue(extra.memory.vmSize);
                break;
            case ProcIoRead:
                value.first = asValue(extra.io.rchar);
                value.second = extra.ioAt;
                break;
            case ProcIoWrite:
                value.first = asValue(extra.io.wchar);
                value.second = extra.ioAt;
                break;
            case ProcIoData:
                value.first = sum(extra.io.rchar, extra.io.wchar);
                value.second = extra.ioAt;
                break;
            case ProcIoReadOperations:
                value.first = asValue(extra.io.syscr);
                value.second = extra.ioAt;
                break;
            case ProcIoWriteOperations:
                value.first = asValue(extra.io.syscw);
                value.second = extra.ioAt;
                break;
            default:
                value.first = sum(extra.io.syscr, extra.io.syscw);
                value.second = extra.ioAt;
                break;
        }
    }
}
}  // namespace Platform::LinuxPerf
