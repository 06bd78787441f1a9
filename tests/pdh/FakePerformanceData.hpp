/*
 * Serves performance counter data from maps that a test fills, behind the same interface the real
 * host data uses. A caller opens a query, adds counters by path, collects, then reads raw or
 * calculated values; collection copies the scripted samples into the counters, and reads see only
 * those copies. The overridden calls that touch queries, counters or scripted statuses hold one
 * mutex, but the public fields and the setup methods do not, so a test must not change them while
 * another thread is calling in.
 */
#pragma once
// A scripted stand-in for the host's performance data: objects, instances and
// samples are set by the test, and collections, refreshes and query opens can
// be told to fail.

#include <cwctype>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/PerformanceData.hpp"

namespace Testing {

class FakePerformanceData : public Platform::Perf::PerformanceData {
public:
    using Status = Platform::Perf::Status;
    using RawCounter = Platform::Perf::RawCounter;

    struct Object {
        bool multiInstance = true;
        std::map<std::wstring, std::uint32_t> counters;  // name -> type
        std::vector<std::wstring> instances;             // as listed, repeats allowed
        std::vector<Platform::Perf::PseudoInstance> pseudoInstances;  // positions in `instances`
    };

    // Objects by name.
    std::map<std::wstring, Object> objects;
    // Sample served for (object, instance as in the path, counter) after the next collection.
    std::map<std::tuple<std::wstring, std::wstring, std::wstring>, RawCounter> samples;
    // Statuses the next collections return, front first; success when empty.
    std::deque<Status> collectStatuses;
    // Unlike the other two queues, a queued 0 here is returned as it is, and an empty queue yields
    // PDH_MORE_DATA rather than 0.
    std::deque<Status> refreshStatuses;
    std::deque<Status> openStatuses;
    // Not used up by a call: while it holds a value, 0 included, each enumeration returns it and
    // leaves the caller's items untouched. Reset it to go back to normal listing.
    std::optional<Status> enumStatus;
    std::int64_t timeBase = 10'000'000;

    // The three call counts go up before any check, so failed calls are counted too.
    int collectCalls = 0;
    int refreshCalls = 0;
    int openCalls = 0;
    // Paths in the order they were requested, including those whose add then failed.
    std::vector<std::wstring> addedPaths;

    // Replaces an object of the same name whole and leaves its pseudoInstances empty, so set those
    // after this call. Counters already added keep the type they were given when added.
    void addObject(const std::wstring& name, bool multiInstance,
                   std::map<std::wstring, std::uint32_t> counters, std::vector<std::wstring> instances = {}) {
        objects[name] = Object{multiInstance, std::move(counters), std::move(instances), {}};
    }
    // For a single-instance object pass an empty instance, since collection looks up an absent
    // instance as an empty string. The key must match the path's spelling exactly, case included;
    // a repeated instance needs its suffix, such as "svc#1".
    void setSample(const std::wstring& object, const std::wstring& instance, const std::wstring& counter,
                   std::int64_t first, std::int64_t second, Status status = 0) {
        RawCounter raw;
        raw.CStatus = status;
        raw.FirstValue = first;
        raw.SecondValue = second;
        raw.MultiCount = 1;
        // Each call moves the clock on by one second in 100 ns units, so no two samples share a
        // time stamp: the first is 10,000,000 past the epoch, the second 20,000,000. Setting other
        // samples in between widens the gap between two samples of one counter.
        raw.TimeStamp = Platform::Perf::FILETIME_UNIX_EPOCH + 10'000'000LL * (++clock_);
        samples[{object, instance, counter}] = raw;
    }

    Status openQuery(Platform::Perf::QueryHandle& query) override {
        std::lock_guard lock(mutex_);
        ++openCalls;
        if (!openStatuses.empty()) {
            const Status status = openStatuses.front();
            openStatuses.pop_front();
            // A queued 0 lets this one open succeed, which is how a test places a failure on a
            // later call. On failure no handle is used up and the caller's query is left as it
            // was.
            if (status != 0) {
                return status;
            }
        }
        query = nextHandle_++;
        queries_.insert(query);
        return 0;
    }
    Status closeQuery(Platform::Perf::QueryHandle query) override {
        std::lock_guard lock(mutex_);
        if (queries_.erase(query) == 0) {
            return Platform::Perf::PDH_INVALID_HANDLE;
        }
        // Counters go with their query, so their handles become invalid here too. The iterator is
        // taken from erase, because the erased one can't be advanced.
        for (auto it = counters_.begin(); it != counters_.end();) {
            it = it->second.query == query ? counters_.erase(it) : std::next(it);
        }
        return 0;
    }
    Status addCounter(Platform::Perf::QueryHandle query, const std::wstring& path,
                      Platform::Perf::CounterHandle& counter) override {
        return add(query, path, counter);
    }
    Status addEnglishCounter(Platform::Perf::QueryHandle query, const std::wstring& path,
                             Platform::Perf::CounterHandle& counter) override {
        return add(query, path, counter);
    }
    Status removeCounter(Platform::Perf::CounterHandle counter) override {
        std::lock_guard lock(mutex_);
        return counters_.erase(counter) == 0 ? Platform::Perf::PDH_INVALID_HANDLE : 0;
    }
    Status collectQueryData(Platform::Perf::QueryHandle query) override {
        std::lock_guard lock(mutex_);
        ++collectCalls;
        // Checked before the status queue, so a call with a bad handle doesn't use up a scripted
        // status.
        if (queries_.count(query) == 0) {
            return Platform::Perf::PDH_INVALID_HANDLE;
        }
        if (!collectStatuses.empty()) {
            const Status status = collectStatuses.front();
            collectStatuses.pop_front();
            // A scripted failure returns before any counter is touched, so reads still give the
            // samples of the last good collection.
            if (status != 0) {
                return status;
            }
        }
        for (auto& [handle, counter] : counters_) {
            if (counter.query != query) {
                continue;
            }
            // The object is looked up anew on each collection, so a test can drop an object or an
            // instance after the counter was added and see the counter go bad.
            const auto object = objects.find(counter.path.object);
            const std::wstring instance = counter.path.instance.value_or(L"");
            const auto sample = samples.find({counter.path.object, instance, counter.path.counter});
            RawCounter raw;
            // Missing data is reported in the counter's own CStatus while the collection still
            // returns 0, so one vanished instance doesn't spoil the other counters of the query.
            if (object == objects.end()) {
                raw.CStatus = Platform::Perf::PDH_CSTATUS_NO_OBJECT;
            } else if (sample == samples.end() ||
                       (counter.path.instance && !listed(object->second, instance))) {
                raw.CStatus = Platform::Perf::PDH_CSTATUS_NO_INSTANCE;
            } else {
                raw = sample->second;
            }
            counter.sample = raw;
        }
        return 0;
    }
    Status getRawCounterValue(Platform::Perf::CounterHandle counter, std::uint32_t& type,
                              RawCounter& value) override {
        std::lock_guard lock(mutex_);
        const auto it = counters_.find(counter);
        if (it == counters_.end()) {
            return Platform::Perf::PDH_INVALID_HANDLE;
        }
        type = it->second.type;
        // Returns 0 even when the sample itself is bad; the caller has to look at CStatus.
        // Repeated reads give the same sample until the next collection.
        value = it->second.sample;
        return 0;
    }
    Status getCounterInfo(Platform::Perf::CounterHandle counter, Platform::Perf::CounterInfo& info) override {
        std::lock_guard lock(mutex_);
        const auto it = counters_.find(counter);
        if (it == counters_.end()) {
            return Platform::Perf::PDH_INVALID_HANDLE;
        }
        info.objectName = it->second.path.object;
        info.counterName = it->second.path.counter;
        info.instanceName = it->second.path.instance.value_or(L"");
        info.type = it->second.type;
        return 0;
    }
    // One time base serves all counters, so the handle isn't checked. The same value goes into
    // calculated results.
    Status getCounterTimeBase(Platform::Perf::CounterHandle, std::int64_t& base) override {
        base = timeBase;
        return 0;
    }
    Status calculateCounterFromRawValue(Platform::Perf::CounterHandle counter, const RawCounter& current,
                                        const RawCounter& previous, double& value) override {
        std::uint32_t type = 0;
        {
            // The lock covers only the type lookup; the calculation works on the caller's two
            // samples, not on the one stored in the counter.
            std::lock_guard lock(mutex_);
            const auto it = counters_.find(counter);
            if (it == counters_.end()) {
                return Platform::Perf::PDH_INVALID_HANDLE;
            }
            type = it->second.type;
        }
        return Platform::Perf::formatRawValue(type, timeBase, current, previous, value);
    }
    Status enumObjectItems(const std::wstring& object, Platform::Perf::ObjectItems& items) override {
        std::lock_guard lock(mutex_);
        if (enumStatus) {
            return *enumStatus;
        }
        const auto it = objects.find(object);
        if (it == objects.end()) {
            return Platform::Perf::PDH_CSTATUS_NO_OBJECT;
        }
        items.multiInstance = it->second.multiInstance;
        items.counters.clear();
        for (const auto& [name, type] : it->second.counters) {
            items.counters.push_back(name);
        }
        items.instances = it->second.instances;
        items.pseudoInstances = it->second.pseudoInstances;
        return 0;
    }
    Status refreshObjects() override {
        std::lock_guard lock(mutex_);
        ++refreshCalls;
        if (!refreshStatuses.empty()) {
            const Status status = refreshStatuses.front();
            refreshStatuses.pop_front();
            return status;
        }
        // Stands for success: PDH gives this status when asked for a list without a buffer to put
        // it in.
        return Platform::Perf::PDH_MORE_DATA;
    }
    std::optional<std::wstring> statusMessage(Status status) override {
        if (status == Platform::Perf::PDH_NO_DATA) {
            return L"No data to return.";
        }
        if (status == Platform::Perf::PDH_CSTATUS_NO_OBJECT) {
            return L"The specified object was not found on the computer.";
        }
        return std::nullopt;
    }

    // Counters currently in any query.
    std::size_t liveCounters() {
        std::lock_guard lock(mutex_);
        return counters_.size();
    }

private:
    struct Counter {
        Platform::Perf::QueryHandle query;
        Platform::Perf::CounterPath path;
        std::uint32_t type;
        RawCounter sample;
    };

    // Builds the instance names in listing order and stops at the first match. With "a", "a#1",
    // "a" listed, the third finds both "a" and "a#1" taken and becomes "a#2", so "A#2" is found
    // and "a#3" is not.
    static bool listed(const Object& object, const std::wstring& instance) {
        // A repeat of "name" is "name#n" with the smallest n whose name is not
        // taken yet, as the layer names them; names compare without case.
        const auto lower = [](std::wstring text) {
            for (auto& c : text) {
                c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
            }
            return text;
        };
        std::set<std::wstring> taken;
        for (const auto& name : object.instances) {
            std::wstring made = lower(name);
            for (int n = 1; taken.count(made) != 0; ++n) {
                made = lower(name + L"#" + std::to_wstring(n));
            }
            taken.insert(made);
            if (made == lower(instance)) {
                return true;
            }
        }
        return false;
    }

    // Shared by both add calls, which therefore treat localized and English paths alike. It takes
    // the mutex itself, and std::mutex isn't recursive, so callers must not hold it.
    Status add(Platform::Perf::QueryHandle query, const std::wstring& path,
               Platform::Perf::CounterHandle& handle) {
        std::lock_guard lock(mutex_);
        addedPaths.push_back(path);
        if (queries_.count(query) == 0) {
            return Platform::Perf::PDH_INVALID_HANDLE;
        }
        const auto parsed = Platform::Perf::parseCounterPath(path);
        if (!parsed) {
            return Platform::Perf::PDH_CSTATUS_BAD_COUNTERNAME;
        }
        const auto object = objects.find(parsed->object);
        if (object == objects.end()) {
            return Platform::Perf::PDH_CSTATUS_NO_OBJECT;
        }
        // A multi-instance object needs an instance in the path and a single-instance one must
        // have none. Whether the named instance exists isn't checked here; that shows up at
        // collection as PDH_CSTATUS_NO_INSTANCE.
        if (parsed->instance.has_value() != object->second.multiInstance) {
            return Platform::Perf::PDH_CSTATUS_BAD_COUNTERNAME;
        }
        const auto counter = object->second.counters.find(parsed->counter);
        if (counter == object->second.counters.end()) {
            return Platform::Perf::PDH_CSTATUS_NO_COUNTER;
        }
        handle = nextHandle_++;
        RawCounter initial;
        // Until a collection succeeds, reading the counter gives this status instead of a value
        // that looks real.
        initial.CStatus = Platform::Perf::PDH_CSTATUS_INVALID_DATA;
        counters_[handle] = Counter{query, *parsed, counter->second, initial};
        return 0;
    }

    std::mutex mutex_;
    std::set<Platform::Perf::QueryHandle> queries_;
    std::map<Platform::Perf::CounterHandle, Counter> counters_;
    // Queries and counters draw from the same sequence, so a handle of one kind never matches one
    // of the other and mixing them up gives PDH_INVALID_HANDLE. Numbers aren't reused after a
    // close or remove.
    std::uint64_t nextHandle_ = 0x100;
    std::int64_t clock_ = 0;
};

}  // namespace Testing
