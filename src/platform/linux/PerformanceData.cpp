// The Linux performance data backend: queries, counters and their handles,
// collection and the statuses of samples. The objects live one per file
// (ProcessorObject.cpp, MemoryObject.cpp, ...), each with its counter table;
// docs/performance-counters.md holds every counter's source in more words.
//
// Behaviour the layer above relies on:
// - A counter's sample before its first collection has CStatus
//   PDH_CSTATUS_INVALID_DATA, TimeStamp 0 and values 0.
// - A cumulative counter whose values fall below the previous sample of the
//   same entity (the process by pid and start time; the instance otherwise)
//   gets PDH_CSTATUS_INVALID_DATA once; the next sample compares to the fallen values.
// - "Process" instances are numbered as the layer numbers repeated names
//   ("name", "name#1", ... in pid order, skipping names already taken).
//   An unreadable /proc/PID/io is 0 and valid.
// - Enumerating "Process" scans /proc/PID/stat; the first collection of each
//   query within 1 s of that scan takes the CPU times, names and start times
//   from it instead of reading every stat file again (a process started
//   since would have no instance yet). CPU second values are the time the
//   stat file was read, so intervals stay exact either way.
// - Instance names match exactly (case counts), except that process names
//   group regardless of ASCII case, as the "#n" names above are made;
//   object and counter names match regardless of ASCII case.

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include <unistd.h>

#include "platform/PerformanceData.hpp"
#include "platform/linux/ManagementReaders.hpp"
#include "platform/linux/PerfObjects.hpp"
#include "platform/linux/PerfReaders.hpp"

namespace Platform::LinuxPerf {

using namespace Perf;
using LinuxManagement::equalsIgnoringCase;
using LinuxManagement::utf8FromWide;
using LinuxManagement::wideFromUtf8;

std::int64_t ticks(std::uint64_t value) {
    static const std::int64_t hz = [] {
        const long perSecond = ::sysconf(_SC_CLK_TCK);
        return perSecond > 0 ? static_cast<std::int64_t>(perSecond) : 100;
    }();
    return ticksTo100ns(value, hz);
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

const std::string* Collection::source(std::string_view path, std::int64_t* at) {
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

namespace {

constexpr std::int64_t kScanReuse = kTimeBase;  // 1 s

// Listed, never collected: a query holding one of its counters returns PDH_NO_DATA.
const ObjectDef& pagingFileObject() {
    static const ObjectDef object{L"Paging File",
                                  Kind::PagingFile,
                                  true,
                                  {{L"% Usage", PERF_RAW_FRACTION}, {L"% Usage Peak", PERF_RAW_FRACTION}}};
    return object;
}

const std::vector<const ObjectDef*>& objects() {
    static const std::vector<const ObjectDef*> table{
        &processorObject(), &memoryObject(), &physicalDiskObject(), &logicalDiskObject(),
        &networkObject(),   &systemObject(), &processObject(),      &pagingFileObject(),
    };
    return table;
}

const ObjectDef* findObject(std::wstring_view name) {
    for (const auto* object : objects()) {
        if (equalsIgnoringCase(object->name, name)) {
            return object;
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

struct QueryState {
    std::vector<std::shared_ptr<CounterState>> counters;
    std::uint64_t usedScan = 0;
};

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
        switch (kind) {
            case Kind::Processor:
                return processorInstances(root_);
            case Kind::PhysicalDisk:
                return physicalDiskInstances(root_);
            case Kind::LogicalDisk:
                return logicalDiskInstances(root_);
            case Kind::Network:
                return networkInstances(root_);
            case Kind::Process: {
                auto scan = std::make_shared<ProcessScan>(scanProcesses(root_));
                if (!scan->listed) {
                    return std::nullopt;
                }
                std::vector<std::string> names;
                for (const auto& entry : scan->processes) {
                    names.push_back(entry.stat.name);
                }
                std::lock_guard lock(mutex_);
                scan->serial = ++scanSerial_;
                lastScan_ = std::move(scan);
                return names;
            }
            case Kind::PagingFile:
                return std::vector<std::string>{"_Total"};
            default:
                return std::vector<std::string>{};
        }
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
