// "PhysicalDisk": one instance "I name" per entry of /sys/block with a device
// link, in natural order (I is the management backend's disk index), plus
// "_Total" (sums; the two % counters take the average over disks). Values
// from /proc/diskstats.
//
// Counter                    Type                   First value                  Second value
// Disk Read Bytes/sec        BULK_COUNT             sectors read*512             ts
// Disk Write Bytes/sec       BULK_COUNT             sectors written*512          ts
// Disk Reads/sec             COUNTER                reads completed              ts
// Disk Writes/sec            COUNTER                writes completed             ts
// Disk Transfers/sec         COUNTER                reads+writes completed       ts
// % Idle Time                PRECISION_100NS_TIMER  ts - io_ticks ms*10^4        ts
// % Disk Time                PRECISION_100NS_TIMER  io_ticks ms*10^4             ts
// Avg. Disk Queue Length     100NS_QUEUELEN         weighted ms*10^4             ts
// Avg. Disk sec/Transfer     AVERAGE_TIMER          (ms reading+writing)*10^4    reads+writes completed
// Current Disk Queue Length  RAWCOUNT               ios in progress              0

#include "platform/linux/PerfObjects.hpp"

namespace Platform::LinuxPerf {

using namespace Perf;

namespace {

// Turns one reading of the kernel's disk statistics into raw counter values, leaving rates and
// percentages to be worked out from pairs of samples. physicalDiskInstances and
// collectPhysicalDisk build instance names the same way, from a disk's position in the
// readWholeDisks list, so a counter finds its disk by comparing strings. The collector matches the
// parsed statistics to that list, sums the disks it finds and then fills each requested counter
// through diskValue. The enumerators follow the order of the list in physicalDiskObject, and the
// two must change together.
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

// Presets the second value to the sample time; only the cases whose base is not a clock replace
// it.
void diskValue(int index, const DiskStats& disk, std::int64_t ts, Value& value) {
    const auto ms = [](std::uint64_t v) { return asValue(v) * kMsTo100ns; };
    value.second = ts;
    switch (index) {
        case DiskReadBytes:
            // The kernel counts sectors of 512 bytes here whatever the device's own block size, so
            // 2048 sectors give 1048576 bytes.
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
            // Between two samples this grows by the elapsed time less the busy time: 1 s with 300
            // ms busy gives 10000000 - 3000000 = 7000000, or 70% idle.
            value.first = ts - ms(disk.ioTicksMs);
            // Unlike the running totals, this difference can step back, when the busy time gains
            // more than ts does between two samples.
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
            // The base is a count of operations: 40 ms over 8 transfers is 400000 / 8 = 50000
            // units, or 5 ms each.
            value.second = asValue(disk.readsCompleted + disk.writesCompleted);
            break;
        default:
            value.first = asValue(disk.iosInProgress);
            value.second = 0;
            break;
    }
}

}  // namespace

const ObjectDef& physicalDiskObject() {
    static const ObjectDef object{L"PhysicalDisk",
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
                                   {L"Current Disk Queue Length", PERF_COUNTER_RAWCOUNT}}};
    return object;
}

std::optional<std::vector<std::string>> physicalDiskInstances(const std::string& root) {
    const auto disks = readWholeDisks(root);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < disks.size(); ++i) {
        names.push_back(std::to_string(i) + " " + disks[i]);
    }
    // Added even when no disk was found, so the list is never empty.
    names.emplace_back("_Total");
    return names;
}

void collectPhysicalDisk(Collection& c, const Indices& indices) {
    std::int64_t ts = 0;
    const std::string* text = c.source("/proc/diskstats", &ts);
    if (text == nullptr) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    const auto stats = parseDiskstats(*text);
    // Read separately from the statistics, so a disk may be listed here and have no line there.
    const auto names = readWholeDisks(c.root);

    // The pointers refer to elements of stats, which must stay unchanged while this list is in
    // use.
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
        // A disk without statistics keeps its entry with a null pointer, and the numbers of the
        // disks after it do not shift.
        disks.emplace_back(std::to_string(i) + " " + names[i], found);
        if (found == nullptr) {
            continue;
        }
        ++present;
        // The two arrays are paired by position, so a field added to one needs its partner at the
        // same place in the other.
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
                // Converts before dividing, to lose less to truncation: disks busy for 300 and 500
                // ms give 8000000 / 2 = 4000000, or 400 ms. With no disk present both percentages
                // get 0, which also avoids a division by zero.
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
        // Reached for an unknown name and for a listed disk that had no statistics in this
        // reading.
        value.status = PDH_CSTATUS_NO_INSTANCE;
    });
}
}  // namespace Platform::LinuxPerf
