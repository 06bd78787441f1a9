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
// - Enumeration marks the totals it lists ("_Total", "0,_Total") as
//   pseudo-instances; no process or interface is ever marked, whatever its name.
// - Instance names match exactly (case counts), except that process names
//   group regardless of ASCII case, as the "#n" names above are made;
//   object and counter names match regardless of ASCII case.

#include <algorithm>
#include <array>
#include <atomic>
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

// Into the target's own storage (assign from a char range would build a temporary).
void assignWide(std::wstring& target, std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        target.resize(text.size());
        std::copy(text.begin(), text.end(), target.begin());
    } else {
        target = wideFromUtf8(text);
    }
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

// A query's counters, in the order added. Removing a counter only marks its
// state: the list is compacted, and the states' slots freed, when a
// collection starts or when most of it is marked, so that removing every
// counter of a large query stays linear.
struct QueryState {
    std::mutex collecting;  // one collection of the query at a time; taken before the backend's
    Counters counters;
    std::size_t removed = 0;
    std::uint64_t changes = 0;  // counters added or removed
    std::uint64_t usedScan = 0;
    // Kept between collections (guarded by `collecting`).
    Counters snapshot;
    std::vector<Value> values;
    std::array<Indices, static_cast<std::size_t>(Kind::Count)> byKind;
    Indices wildcards;
    std::uint64_t sortedChanges = ~std::uint64_t{0};  // `changes` when byKind was made
    ProcessResolution process;
};

// ---- The backend ----

class LinuxPerformanceData : public PerformanceData {
public:
    LinuxPerformanceData(std::string root, SpaceFunction space)
        : root_(std::move(root)), space_(std::move(space)) {
        blocks_.reserve(kMaxBlocks);
    }

    Status openQuery(QueryHandle& query) override {
        return guarded([&] {
            auto state = std::make_shared<QueryState>();
            std::lock_guard lock(mutex_);
            query = nextQuery_++;
            queries_.emplace(query, std::move(state));
            return ERROR_SUCCESS;
        });
    }

    Status closeQuery(QueryHandle query) override {
        return guarded([&] {
            std::shared_ptr<QueryState> closing;
            {
                std::lock_guard lock(mutex_);
                auto it = queries_.find(query);
                if (it == queries_.end()) {
                    return PDH_INVALID_HANDLE;
                }
                closing = it->second;
            }
            // A running collection still writes to the states: their slots wait for it.
            std::lock_guard collecting(closing->collecting);
            std::lock_guard lock(mutex_);
            auto it = queries_.find(query);
            if (it == queries_.end() || it->second != closing) {
                return PDH_INVALID_HANDLE;
            }
            for (CounterState* state : closing->counters) {
                freeSlot(state->slot);
            }
            closing->counters.clear();
            queries_.erase(it);
            return ERROR_SUCCESS;
        });
    }

    Status addCounter(QueryHandle query, const std::wstring& path, CounterHandle& counter) override {
        // Localized names are the English ones here. The layer adds its
        // instances' counters this way, by names the host chose: a process
        // named "*" must not turn into the wildcard and vanish.
        return add(query, path, counter, false);
    }

    Status addEnglishCounter(QueryHandle query, const std::wstring& path, CounterHandle& counter) override {
        return add(query, path, counter, true);
    }

    Status removeCounter(CounterHandle counter) override {
        return guarded([&] {
            std::lock_guard lock(mutex_);
            CounterState* state = find(counter);
            if (state == nullptr) {
                return PDH_INVALID_HANDLE;
            }
            state->removed = true;
            bumpGeneration(state->slot);
            if (auto query = queries_.find(state->query); query != queries_.end()) {
                auto& owner = *query->second;
                ++owner.removed;
                ++owner.changes;
                // Compacting at half keeps removal linear; a running collection defers it.
                if (owner.removed * 2 > owner.counters.size()) {
                    std::unique_lock collecting(owner.collecting, std::try_to_lock);
                    if (collecting.owns_lock()) {
                        compact(owner);
                    }
                }
            }
            return ERROR_SUCCESS;
        });
    }

    Status collectQueryData(QueryHandle query) override {
        return guarded([&] { return collect(query); });
    }

    Status getRawCounterValue(CounterHandle counter, std::uint32_t& type, RawCounter& value) override {
        return guarded([&] {
            std::lock_guard lock(mutex_);
            const CounterState* state = find(counter);
            if (state == nullptr) {
                return PDH_INVALID_HANDLE;
            }
            type = state->type;
            value = state->latest;
            return ERROR_SUCCESS;
        });
    }

    Status getCounterInfo(CounterHandle counter, CounterInfo& info) override {
        return guarded([&] {
            std::lock_guard lock(mutex_);
            const CounterState* state = find(counter);
            if (state == nullptr) {
                return PDH_INVALID_HANDLE;
            }
            info.objectName = state->object->name;
            info.counterName = state->object->counters[static_cast<std::size_t>(state->index)].name;
            info.instanceName = state->instanceWide.value_or(L"");
            info.type = state->type;
            return ERROR_SUCCESS;
        });
    }

    Status getCounterTimeBase(CounterHandle counter, std::int64_t& timeBase) override {
        if (!liveType(counter)) {
            return PDH_INVALID_HANDLE;
        }
        timeBase = kTimeBase;
        return ERROR_SUCCESS;
    }

    Status calculateCounterFromRawValue(CounterHandle counter, const RawCounter& current,
                                        const RawCounter& previous, double& value) override {
        const auto type = liveType(counter);
        if (!type) {
            return PDH_INVALID_HANDLE;
        }
        return guarded([&] { return formatRawValue(*type, kTimeBase, current, previous, value); });
    }

    Status enumObjectItems(const std::wstring& objectName, ObjectItems& items) override {
        return guarded([&] {
            const ObjectDef* object = findObject(objectName);
            if (object == nullptr) {
                return PDH_CSTATUS_NO_OBJECT;
            }
            std::shared_ptr<const ProcessScan> scan;
            std::optional<std::vector<std::string>> names;
            if (object->kind == Kind::Process) {
                scan = scanForEnumeration();
            } else {
                names = instancesOf(object->kind);
            }
            if (!scan && !names) {
                // The source cannot be read: a failure, not an object without instances.
                return PDH_NO_DATA;
            }
            // Written in place: a caller that passes the same items every time
            // keeps its strings, and the process list of a busy host costs no allocation.
            items.multiInstance = object->multiInstance;
            items.counters.resize(object->counters.size());
            for (std::size_t i = 0; i < object->counters.size(); ++i) {
                items.counters[i].assign(object->counters[i].name);
            }
            const std::size_t count = scan ? scan->processes.size() : names->size();
            items.instances.resize(count);
            items.pseudoInstances.clear();
            for (std::size_t i = 0; i < count; ++i) {
                assignWide(items.instances[i], scan ? scan->processes[i].stat.name : (*names)[i]);
                if (!scan && isTotal(object->kind, (*names)[i])) {
                    items.pseudoInstances.push_back({i, InstanceKind::Total});
                }
            }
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
    // "*" stands for all instances only where `wildcards` allows it.
    Status add(QueryHandle query, const std::wstring& path, CounterHandle& counter, bool wildcards) {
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
            CounterState state;
            state.query = query;
            state.object = object;
            state.index = index;
            state.type = object->counters[static_cast<std::size_t>(index)].type;
            state.instanceWide = parts->instance;
            if (parts->instance) {
                state.instance = utf8FromWide(*parts->instance);
                state.wildcard = wildcards && *parts->instance == L"*";
            }
            std::lock_guard lock(mutex_);
            auto it = queries_.find(query);
            if (it == queries_.end()) {
                return PDH_INVALID_HANDLE;
            }
            auto& owner = *it->second;
            if (owner.counters.size() == owner.counters.capacity()) {
                owner.counters.reserve(std::max<std::size_t>(16, owner.counters.size() * 2));
            }
            Slot& slot = takeSlot();
            state.slot = slot.state.slot;
            slot.state = std::move(state);
            slot.live.store((static_cast<std::uint64_t>(slot.generation) << 32) | slot.state.type,
                            std::memory_order_release);
            owner.counters.push_back(&slot.state);
            ++owner.changes;
            counter = (static_cast<CounterHandle>(slot.generation) << 32) |
                      (static_cast<CounterHandle>(slot.state.slot) + 1);
            return ERROR_SUCCESS;
        });
    }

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

    // Every process, kept for the next collection of each query; null when
    // /proc cannot be listed.
    std::shared_ptr<const ProcessScan> scanForEnumeration() {
        auto scan = std::make_shared<ProcessScan>(scanProcesses(root_));
        if (!scan->listed) {
            return nullptr;
        }
        std::lock_guard lock(mutex_);
        scan->serial = ++scanSerial_;
        lastScan_ = scan;
        return scan;
    }

    // Whether a listed name is one of the totals an object adds to its
    // entities. The names of those entities cannot take these forms (processors
    // are "0,N", disks "I name", file systems their mount points, which start
    // with "/"), and Process and Network Interface have no totals, so the name
    // of a process or an interface is never taken for one.
    static bool isTotal(Kind kind, const std::string& name) {
        switch (kind) {
            case Kind::Processor:
                return name == "_Total" || name == "0,_Total";
            case Kind::PhysicalDisk:
            case Kind::LogicalDisk:
            case Kind::PagingFile:
                return name == "_Total";
            default:
                return false;
        }
    }

    // Nullopt when the object's source cannot be read; not for "Process".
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
            case Kind::PagingFile:
                return std::vector<std::string>{"_Total"};
            default:
                return std::vector<std::string>{};
        }
    }

    Status collect(QueryHandle query) {
        std::shared_ptr<QueryState> owner;
        {
            std::lock_guard lock(mutex_);
            auto it = queries_.find(query);
            if (it == queries_.end()) {
                return PDH_INVALID_HANDLE;
            }
            owner = it->second;
        }
        std::lock_guard collecting(owner->collecting);
        auto& counters = owner->snapshot;
        std::shared_ptr<const ProcessScan> scan;
        {
            std::lock_guard lock(mutex_);
            auto it = queries_.find(query);
            if (it == queries_.end() || it->second != owner) {
                return PDH_INVALID_HANDLE;
            }
            compact(*owner);
            counters = owner->counters;
            if (owner->sortedChanges != owner->changes) {
                sortByKind(*owner);
                owner->sortedChanges = owner->changes;
            }
            // Each query takes a scan once; a second collection must see fresh times.
            if (lastScan_ && lastScan_->serial != owner->usedScan &&
                monotonic100ns() - lastScan_->takenAt < kScanReuse) {
                scan = lastScan_;
                owner->usedScan = scan->serial;
            }
        }
        if (counters.empty()) {
            return ERROR_SUCCESS;
        }

        auto& values = owner->values;
        values.assign(counters.size(), Value{});
        Collection c{root_, space_, counters, values, wallFiletime(), scan, &owner->process, {}};
        const auto& byKind = owner->byKind;
        for (const auto i : owner->wildcards) {
            values[i].status = PDH_CSTATUS_INVALID_DATA;
        }
        bool pagingFile = false;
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

    // Counter states live in blocks of slots that never move. A handle holds
    // the slot's index + 1 in its low 32 bits and the slot's generation in
    // the high ones: found without a lookup, refused once the counter is
    // removed. The states of a query added together lie together, which
    // keeps a collection's passes over them in cache.
    struct alignas(64) Slot {
        // (generation << 32) | type while the counter is in its query, else 0:
        // all that calculations need, read without the lock.
        std::atomic<std::uint64_t> live{0};
        std::uint32_t generation = 1;
        bool used = false;
        CounterState state;
    };
    static constexpr std::uint32_t kBlockSlots = 512;
    static constexpr std::size_t kMaxBlocks = 8192;  // reserved: blocks_ never moves

    Slot& slotAt(std::uint32_t index) const { return blocks_[index / kBlockSlots][index % kBlockSlots]; }

    // Callers hold mutex_.
    CounterState* find(CounterHandle handle) const {
        const auto index = static_cast<std::uint32_t>(handle & 0xFFFFFFFFu);
        if (index == 0 || index > slotCount_) {
            return nullptr;
        }
        Slot& slot = slotAt(index - 1);
        return slot.used && !slot.state.removed && slot.generation == static_cast<std::uint32_t>(handle >> 32)
                   ? &slot.state
                   : nullptr;
    }

    // A live counter's type; takes no lock, as a collection formats every
    // counter once and the lock would be most of the cost.
    std::optional<std::uint32_t> liveType(CounterHandle handle) const {
        const auto index = static_cast<std::uint32_t>(handle & 0xFFFFFFFFu);
        if (index == 0 || (index - 1) / kBlockSlots >= blockCount_.load(std::memory_order_acquire)) {
            return std::nullopt;
        }
        const std::uint64_t live = slotAt(index - 1).live.load(std::memory_order_acquire);
        if (live == 0 || (live >> 32) != (handle >> 32)) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(live);
    }

    Slot& takeSlot() {
        if (freeSlots_.capacity() <= slotCount_) {
            freeSlots_.reserve(
                std::max<std::size_t>(kBlockSlots, std::size_t{slotCount_} * 2));  // freeing never allocates
        }
        std::uint32_t index = 0;
        if (!freeSlots_.empty()) {
            index = freeSlots_.back();
            freeSlots_.pop_back();
        } else {
            if (slotCount_ == 0xFFFFFFFEu) {
                throw std::bad_alloc();
            }
            if (slotCount_ % kBlockSlots == 0) {
                if (blocks_.size() == kMaxBlocks) {
                    throw std::bad_alloc();
                }
                blocks_.push_back(std::make_unique<Slot[]>(kBlockSlots));
                blockCount_.store(blocks_.size(), std::memory_order_release);
            }
            index = slotCount_++;
        }
        Slot& slot = slotAt(index);
        slot.used = true;
        slot.state.slot = index;
        return slot;
    }

    // The handle stops working at once; the slot waits for the query to let go.
    void bumpGeneration(std::uint32_t index) {
        Slot& slot = slotAt(index);
        slot.live.store(0, std::memory_order_release);
        if (++slot.generation == 0) {
            slot.generation = 1;
        }
    }

    void freeSlot(std::uint32_t index) {
        Slot& slot = slotAt(index);
        if (!slot.state.removed) {
            bumpGeneration(index);
        }
        slot.state = CounterState{};
        slot.used = false;
        freeSlots_.push_back(index);
    }

    // Drops the marked states and frees their slots; the caller holds mutex_
    // and no collection of the query is running.
    void compact(QueryState& query) {
        if (query.removed == 0) {
            return;
        }
        auto& list = query.counters;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [this](CounterState* state) {
                                      if (!state->removed) {
                                          return false;
                                      }
                                      freeSlot(state->slot);
                                      return true;
                                  }),
                   list.end());
        query.removed = 0;
    }

    // The query's counters by object; wildcard counters are never collected.
    static void sortByKind(QueryState& query) {
        for (auto& indices : query.byKind) {
            indices.clear();
        }
        query.wildcards.clear();
        for (std::size_t i = 0; i < query.counters.size(); ++i) {
            const CounterState& state = *query.counters[i];
            if (state.wildcard) {
                query.wildcards.push_back(i);
            } else {
                query.byKind[static_cast<std::size_t>(state.object->kind)].push_back(i);
            }
        }
        query.process.valid = false;
    }

    const std::string root_;
    const SpaceFunction space_;
    std::mutex mutex_;
    std::uint64_t nextQuery_ = 1;
    std::unordered_map<QueryHandle, std::shared_ptr<QueryState>> queries_;
    std::vector<std::unique_ptr<Slot[]>> blocks_;
    std::atomic<std::size_t> blockCount_{0};
    std::uint32_t slotCount_ = 0;
    std::vector<std::uint32_t> freeSlots_;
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
