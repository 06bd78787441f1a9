// "Memory", a single instance, from /proc/meminfo (kB) and /proc/vmstat.
//
// Counter           Type            First value                                      Second value
// Available Bytes   LARGE_RAWCOUNT  MemAvailable*1024 (else MemFree+Buffers+Cached)  0
// Cache Bytes       LARGE_RAWCOUNT  (Buffers+Cached+SReclaimable)*1024               0
// Pages Input/sec   COUNTER         pswpin                                           ts
// Pages Output/sec  COUNTER         pswpout                                          ts
// Committed Bytes   LARGE_RAWCOUNT  Committed_AS*1024                                0
// Commit Limit      LARGE_RAWCOUNT  CommitLimit*1024                                 0

#include "platform/linux/PerfObjects.hpp"

namespace Platform::LinuxPerf {

using namespace Perf;

namespace {

// Fills the requested memory counters from two kernel texts, fetching each one only when a counter
// first needs it. The collector branches on counter.index using these enumerators, whose order
// matches the counter list in memoryObject, so a new counter has to take the same position in
// both. Paging counters draw on the vmstat text and its timestamp; the others draw on the meminfo
// text and carry no time. A figure that cannot be obtained marks just its own counter, and the
// rest still get their values.
enum MemoryCounter { MemAvailable, MemCache, MemPagesIn, MemPagesOut, MemCommitted, MemCommitLimit };

}  // namespace

const ObjectDef& memoryObject() {
    // A function-local static is built on the first call and lives until program exit, so callers
    // may keep the reference.
    static const ObjectDef object{L"Memory",
                                  Kind::Memory,
                                  false,
                                  {{L"Available Bytes", PERF_COUNTER_LARGE_RAWCOUNT},
                                   {L"Cache Bytes", PERF_COUNTER_LARGE_RAWCOUNT},
                                   {L"Pages Input/sec", PERF_COUNTER_COUNTER},
                                   {L"Pages Output/sec", PERF_COUNTER_COUNTER},
                                   {L"Committed Bytes", PERF_COUNTER_LARGE_RAWCOUNT},
                                   {L"Commit Limit", PERF_COUNTER_LARGE_RAWCOUNT}}};
    return object;
}

void collectMemory(Collection& c, const Indices& indices) {
    std::optional<MemInfo> meminfo;
    std::optional<VmStat> vmstat;
    // These flags record the attempt, not its success: after a failed read the optionals stay
    // empty, and the next counter does not try again.
    bool meminfoRead = false;
    bool vmstatRead = false;
    std::int64_t vmstatAt = 0;
    forEach(c, indices, [&](const CounterState& counter, Value& value) {
        const bool paging = counter.index == MemPagesIn || counter.index == MemPagesOut;
        if (paging && !vmstatRead) {
            vmstatRead = true;
            // Both paging counters share this one text and timestamp, so their values belong to
            // the same moment.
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
                    number = kilobytesToBytes(meminfo->memAvailable);
                } else if (meminfo) {
                    // Kernels before 3.14 do not estimate it.
                    number = sumOfKilobytes({meminfo->memFree, meminfo->buffers, meminfo->cached});
                }
                break;
            case MemCache:
                // Buffers and Cached are required, while a missing SReclaimable counts as 0: 100
                // kB and 900 kB without it give 1000 * 1024 = 1024000 bytes.
                if (meminfo && meminfo->buffers && meminfo->cached) {
                    number = sumOfKilobytes(
                        {meminfo->buffers, meminfo->cached, meminfo->sReclaimable.value_or(0)});
                }
                break;
            case MemCommitted:
                number = meminfo ? kilobytesToBytes(meminfo->committedAs) : std::nullopt;
                break;
            case MemCommitLimit:
                number = meminfo ? kilobytesToBytes(meminfo->commitLimit) : std::nullopt;
                break;
            default:
                break;
        }
        // Tests for presence, not for zero: a pswpin of 0 is a valid reading and passes on to the
        // assignments below.
        if (!number) {
            value.status = PDH_CSTATUS_NO_OBJECT;
            return;
        }
        value.first = asValue(*number);
        value.second = paging ? vmstatAt : 0;
    });
}
}  // namespace Platform::LinuxPerf
