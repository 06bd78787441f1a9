#pragma once
// What the performance objects of the Linux backend share: the counters of a
// collection and their values, and each object's table, instance names and
// collection (one file per object). Time values are 100 ns units and every
// counter's time base is 10^7; "ts" is CLOCK_MONOTONIC in 100 ns taken when
// a source was read. docs/performance-counters.md lists every counter's source.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PerformanceData.hpp"
#include "platform/linux/PerfReaders.hpp"

namespace Platform::LinuxPerf {

constexpr std::int64_t kTimeBase = 10'000'000;
constexpr std::int64_t kMsTo100ns = 10'000;

enum class Kind { Processor, Memory, PhysicalDisk, LogicalDisk, Network, System, Process, PagingFile, Count };

struct CounterDef {
    const wchar_t* name;
    std::uint32_t type;
};

// Counters are in the order of the object's counter index enum.
struct ObjectDef {
    const wchar_t* name;
    Kind kind;
    bool multiInstance;
    std::vector<CounterDef> counters;
};

// Whose sample it is beyond the instance name: the process (pid, start time);
// zero for other objects.
struct Entity {
    std::int64_t a = 0;
    std::int64_t b = 0;
    bool operator==(const Entity&) const = default;
};

struct CounterState {
    // What each collection reads and stores first, together in cache.
    std::uint32_t type = 0;
    bool seen = false;
    bool removed = false;  // its handle is gone; the state stays with its query until compacted
    bool wildcard = false;
    Perf::RawCounter latest{Perf::PDH_CSTATUS_INVALID_DATA, 0, 0, 0, 0};
    Entity seenEntity;
    std::int64_t seenFirst = 0;
    std::int64_t seenSecond = 0;
    int index = 0;
    std::uint32_t slot = 0;  // of its handle
    const ObjectDef* object = nullptr;
    Perf::QueryHandle query = 0;
    std::string instance;                      // UTF-8, for matching
    std::optional<std::wstring> instanceWide;  // as added
};

struct Value {
    Perf::Status status = Perf::PDH_CSTATUS_VALID_DATA;
    std::int64_t first = 0;
    std::int64_t second = 0;
    Entity entity;
    // A derived time (clock minus busy time) that jiffy-grained busy time can
    // push back a little: held at its last value instead of flagged.
    bool holdFirst = false;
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

// A collection's counters: states in the backend's slots, which are freed
// only while their query does not collect.
using Counters = std::vector<CounterState*>;
using Indices = std::vector<std::size_t>;

// What a query keeps between its "Process" collections: each counter's
// process (position in the scan) and what each process needs read. Valid
// while the query's counters stay the same and the scan lists the same names
// in the same order, so an unchanged process list costs no name matching.
struct ProcessResolution {
    bool valid = false;
    std::vector<std::string> names;          // of the scan resolved against
    std::vector<std::int32_t> positions;     // per counter of the collection; -1: no such instance
    std::vector<std::uint8_t> counterIndex;  // per counter of the collection
    std::vector<std::uint8_t> needs;         // per process
    bool anySwap = false;
};

// Everything one collection call works with.
struct Collection {
    const std::string& root;
    const SpaceFunction& space;
    const Counters& counters;
    std::vector<Value>& values;
    std::int64_t nowFiletime;
    std::shared_ptr<const ProcessScan> scan;  // reusable enumeration scan, if any
    ProcessResolution* resolution = nullptr;  // the query's, if it keeps one

    struct Source {
        bool read = false;
        std::string text;
        std::int64_t at = 0;  // ts right after the read
    };
    std::map<std::string_view, Source> sources;

    // A host file below the root, read at most once per collection (System and
    // Processor Information share /proc/stat); nullptr when it cannot be read.
    const std::string* source(std::string_view path, std::int64_t* at = nullptr);
};

template <typename Function>
void forEach(Collection& c, const Indices& indices, Function function) {
    for (const auto i : indices) {
        function(*c.counters[i], c.values[i]);
    }
}

inline void setStatus(Collection& c, const Indices& indices, Perf::Status status) {
    forEach(c, indices, [&](const CounterState&, Value& value) { value.status = status; });
}

// USER_HZ ticks in 100 ns units.
std::int64_t ticks(std::uint64_t value);

inline std::int64_t asValue(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

inline std::int64_t sum(std::uint64_t a, std::uint64_t b) {
    return asValue(a > UINT64_MAX - b ? UINT64_MAX : a + b);
}

// The FILETIME of boot, the same for every query of the process.
std::optional<std::int64_t> bootFiletime(const std::string& root);

// ---- The objects: table, instance names (nullopt when the source cannot be
// read, which fails the enumeration) and collection into the values.

const ObjectDef& processorObject();
std::optional<std::vector<std::string>> processorInstances(const std::string& root);
void collectProcessor(Collection& c, const Indices& indices);

const ObjectDef& memoryObject();
void collectMemory(Collection& c, const Indices& indices);

const ObjectDef& physicalDiskObject();
std::optional<std::vector<std::string>> physicalDiskInstances(const std::string& root);
void collectPhysicalDisk(Collection& c, const Indices& indices);

const ObjectDef& logicalDiskObject();
std::optional<std::vector<std::string>> logicalDiskInstances(const std::string& root);
void collectLogicalDisk(Collection& c, const Indices& indices);

const ObjectDef& networkObject();
std::optional<std::vector<std::string>> networkInstances(const std::string& root);
void collectNetwork(Collection& c, const Indices& indices);

const ObjectDef& systemObject();
void collectSystem(Collection& c, const Indices& indices);

const ObjectDef& processObject();
// Every process's stat file; the instance names are the processes' names in order.
ProcessScan scanProcesses(const std::string& root);
void collectProcess(Collection& c, const Indices& indices);

}  // namespace Platform::LinuxPerf
