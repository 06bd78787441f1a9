#pragma once
// Performance data: named objects ("Processor Information", "Process", ...)
// with counters of winperf.h types, instances, queries that collect raw
// samples, and the host's own formatting of two samples. The counter
// calculations, retries and instance bookkeeping live above this seam; a
// backend only measures. Statuses are the performance library's codes, so
// callers can tell "no such object" from "no data".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Perf {

using Status = std::uint32_t;
using QueryHandle = std::uint64_t;    // 0 is no query
using CounterHandle = std::uint64_t;  // 0 is no counter

// Statuses.
constexpr Status ERROR_SUCCESS = 0x00000000;
constexpr Status PDH_CSTATUS_VALID_DATA = 0x00000000;
constexpr Status PDH_CSTATUS_NEW_DATA = 0x00000001;
constexpr Status PDH_CSTATUS_NO_INSTANCE = 0x800007D1;
constexpr Status PDH_MORE_DATA = 0x800007D2;
constexpr Status PDH_NO_DATA = 0x800007D5;
constexpr Status PDH_CALC_NEGATIVE_DENOMINATOR = 0x800007D6;
constexpr Status PDH_CALC_NEGATIVE_TIMEBASE = 0x800007D7;
constexpr Status PDH_CALC_NEGATIVE_VALUE = 0x800007D8;
constexpr Status PDH_CSTATUS_NO_OBJECT = 0xC0000BB8;
constexpr Status PDH_CSTATUS_NO_COUNTER = 0xC0000BB9;
constexpr Status PDH_CSTATUS_INVALID_DATA = 0xC0000BBA;
constexpr Status PDH_MEMORY_ALLOCATION_FAILURE = 0xC0000BBB;
constexpr Status PDH_INVALID_HANDLE = 0xC0000BBC;
constexpr Status PDH_INVALID_ARGUMENT = 0xC0000BBD;
constexpr Status PDH_CSTATUS_BAD_COUNTERNAME = 0xC0000BC0;
constexpr Status PDH_INSUFFICIENT_BUFFER = 0xC0000BC2;
constexpr Status PDH_INVALID_DATA = 0xC0000BC6;

// Counter types (winperf.h).
constexpr std::uint32_t PERF_COUNTER_COUNTER = 0x10410400;
constexpr std::uint32_t PERF_COUNTER_TIMER = 0x20410500;
constexpr std::uint32_t PERF_COUNTER_QUEUELEN_TYPE = 0x00450400;
constexpr std::uint32_t PERF_COUNTER_LARGE_QUEUELEN_TYPE = 0x00450500;
constexpr std::uint32_t PERF_COUNTER_100NS_QUEUELEN_TYPE = 0x00550500;
constexpr std::uint32_t PERF_COUNTER_OBJ_TIME_QUEUELEN_TYPE = 0x00650500;
constexpr std::uint32_t PERF_COUNTER_BULK_COUNT = 0x10410500;
constexpr std::uint32_t PERF_COUNTER_TEXT = 0x00000B00;
constexpr std::uint32_t PERF_COUNTER_RAWCOUNT = 0x00010000;
constexpr std::uint32_t PERF_COUNTER_LARGE_RAWCOUNT = 0x00010100;
constexpr std::uint32_t PERF_COUNTER_RAWCOUNT_HEX = 0x00000000;
constexpr std::uint32_t PERF_COUNTER_LARGE_RAWCOUNT_HEX = 0x00000100;
constexpr std::uint32_t PERF_SAMPLE_FRACTION = 0x20C20400;
constexpr std::uint32_t PERF_SAMPLE_COUNTER = 0x00410400;
constexpr std::uint32_t PERF_COUNTER_NODATA = 0x40000200;
constexpr std::uint32_t PERF_COUNTER_TIMER_INV = 0x21410500;
constexpr std::uint32_t PERF_SAMPLE_BASE = 0x40030401;
constexpr std::uint32_t PERF_AVERAGE_TIMER = 0x30020400;
constexpr std::uint32_t PERF_AVERAGE_BASE = 0x40030402;
constexpr std::uint32_t PERF_AVERAGE_BULK = 0x40020500;
constexpr std::uint32_t PERF_OBJ_TIME_TIMER = 0x20610500;
constexpr std::uint32_t PERF_100NSEC_TIMER = 0x20510500;
constexpr std::uint32_t PERF_100NSEC_TIMER_INV = 0x21510500;
constexpr std::uint32_t PERF_COUNTER_MULTI_TIMER = 0x22410500;
constexpr std::uint32_t PERF_COUNTER_MULTI_TIMER_INV = 0x23410500;
constexpr std::uint32_t PERF_COUNTER_MULTI_BASE = 0x42030500;
constexpr std::uint32_t PERF_100NSEC_MULTI_TIMER = 0x22510500;
constexpr std::uint32_t PERF_100NSEC_MULTI_TIMER_INV = 0x23510500;
constexpr std::uint32_t PERF_RAW_FRACTION = 0x20020400;
constexpr std::uint32_t PERF_LARGE_RAW_FRACTION = 0x20020500;
constexpr std::uint32_t PERF_RAW_BASE = 0x40030403;
constexpr std::uint32_t PERF_LARGE_RAW_BASE = 0x40030500;
constexpr std::uint32_t PERF_ELAPSED_TIME = 0x30240500;
constexpr std::uint32_t PERF_COUNTER_HISTOGRAM_TYPE = 0x80000000;
constexpr std::uint32_t PERF_COUNTER_DELTA = 0x00400400;
constexpr std::uint32_t PERF_COUNTER_LARGE_DELTA = 0x00400500;
constexpr std::uint32_t PERF_PRECISION_SYSTEM_TIMER = 0x20470500;
constexpr std::uint32_t PERF_PRECISION_100NS_TIMER = 0x20570500;
constexpr std::uint32_t PERF_PRECISION_OBJECT_TIMER = 0x20670500;

// Not-initialized marker of raw samples and of formatted values.
constexpr std::int64_t NOT_INITIALIZED = -99999;

// FILETIME of 1970-01-01 00:00:00 UTC (100 ns units since 1601).
constexpr std::int64_t FILETIME_UNIX_EPOCH = 116444736000000000;

// One raw sample of a counter.
struct RawCounter {
    Status CStatus = 0;
    std::int64_t TimeStamp = 0;  // FILETIME of the collection
    std::int64_t FirstValue = 0;
    std::int64_t SecondValue = 0;
    std::uint32_t MultiCount = 0;
};

// What the host says of an added counter.
struct CounterInfo {
    std::wstring objectName;   // localized
    std::wstring counterName;  // localized
    std::wstring instanceName; // as added ("*" for all)
    std::uint32_t type = 0;
};

// What a listed instance stands for. Nearly all are one thing of the host (a
// process, a disk, an interface) under whatever name the host gives it; the
// backend's own totals over the others, and an idle process where a host
// lists one, are pseudo-instances. Callers tell them apart by this mark,
// never by the name: a process may call itself "_Total" or "Idle".
enum class InstanceKind : std::uint8_t { Entity, Total, Idle };

struct PseudoInstance {
    std::size_t position;  // in ObjectItems::instances
    InstanceKind kind;
    bool operator==(const PseudoInstance&) const = default;
};

// An object's counters and instances. A single-instance object reports
// multiInstance false and no instances; a multi-instance object can have none
// at the moment. Instance names repeat when several instances share a name.
struct ObjectItems {
    bool multiInstance = false;
    std::vector<std::wstring> counters;
    std::vector<std::wstring> instances;
    // The instances that are not entities, by ascending position; every other one is.
    std::vector<PseudoInstance> pseudoInstances;
};

// The performance library's limit of a counter path, the terminating null counted.
constexpr std::size_t MAX_COUNTER_PATH = 2048;

// Counter path "\Object(Instance)\Counter", or "\Object\Counter" without an
// instance. Fails with PDH_INSUFFICIENT_BUFFER when the path would not fit in
// `maxLength` characters (the terminating null counted).
Status makeCounterPath(const std::wstring& object, const std::wstring* instance, const std::wstring& counter,
                       std::wstring& path, std::size_t maxLength = MAX_COUNTER_PATH);

struct CounterPath {
    std::wstring object;
    std::optional<std::wstring> instance;
    std::wstring counter;
};
// The parts of a path made by makeCounterPath; nullopt when it has no such form.
// The counter is what follows the last ")\" (or the second "\" without an
// instance), so instance names may hold "\", "(" and ")".
std::optional<CounterPath> parseCounterPath(const std::wstring& path);

// The host's formatted value of two samples (`previous` may be uninitialized
// for types that need one sample), as a double, with the performance
// library's caps and statuses.
Status formatRawValue(std::uint32_t type, std::int64_t timeBase, const RawCounter& current,
                      const RawCounter& previous, double& value);

// The host's performance data.
class PerformanceData {
public:
    virtual ~PerformanceData() = default;

    virtual Status openQuery(QueryHandle& query) = 0;
    virtual Status closeQuery(QueryHandle query) = 0;
    // A counter by its localized path; a concrete instance need not exist yet.
    // The instance is taken as written, so an instance whose name is "*" is
    // that instance, not all of them.
    virtual Status addCounter(QueryHandle query, const std::wstring& path, CounterHandle& counter) = 0;
    // A counter by its English path; instance "*" stands for all instances.
    virtual Status addEnglishCounter(QueryHandle query, const std::wstring& path, CounterHandle& counter) = 0;
    virtual Status removeCounter(CounterHandle counter) = 0;
    // Takes one sample of every counter in the query.
    virtual Status collectQueryData(QueryHandle query) = 0;
    // The counter's latest sample and type.
    virtual Status getRawCounterValue(CounterHandle counter, std::uint32_t& type, RawCounter& value) = 0;
    virtual Status getCounterInfo(CounterHandle counter, CounterInfo& info) = 0;
    // Ticks per second of the counter's time values.
    virtual Status getCounterTimeBase(CounterHandle counter, std::int64_t& timeBase) = 0;
    virtual Status calculateCounterFromRawValue(CounterHandle counter, const RawCounter& current,
                                                const RawCounter& previous, double& value) = 0;
    // The counters and current instances of an object (localized name).
    virtual Status enumObjectItems(const std::wstring& object, ObjectItems& items) = 0;
    // Refreshes the host's list of objects.
    virtual Status refreshObjects() = 0;
    // The host's message for a status, without a line end; nullopt when it has none.
    virtual std::optional<std::wstring> statusMessage(Status status) = 0;
};

// The host's performance data read below `root` ("/" normally; a fixture tree
// in tests).
std::shared_ptr<PerformanceData> hostPerformanceData(const std::string& root = "/");

}  // namespace Platform::Perf
