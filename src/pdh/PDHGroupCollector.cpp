/*
 * Reads the counters of one performance object, with single or multiple instances, and serves
 * their values by counter and instance name. initialize probes the requested counters with a
 * short-lived query, builds a typed object from those that resolved and hands it to a
 * CPerfCollector, whose objects are then shared through objects_. collect takes a sample, and the
 * reading methods work on what the last samples left in those objects. initialize has to succeed
 * first: until then collect returns false and the readers return zero, false or an empty result.
 * Counters are created under one object name, so several readers look only at the front object.
 */
#include "pdh/PDHGroupCollector.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "logging/TextConversion.hpp"
#include "logging/WideRuntimeError.hpp"

namespace System::PDH {

using Common::Logging::log;
using Common::Logging::logWide;
using Common::Logging::SeverityLevels;
namespace Perf = Platform::Perf;

namespace {

// For these types the second raw value is a time in units of 100 ns, which intervalMs relies on.
bool isTimer(std::uint32_t type) {
    return type == Perf::PERF_100NSEC_TIMER || type == Perf::PERF_PRECISION_100NS_TIMER ||
           type == Perf::PERF_100NSEC_TIMER_INV;
}

}  // namespace

// Completes the descriptor with the localized names, the counter type and the singleton state.
// False means that this one counter is left out; the caller goes on with the rest.
bool PDHGroupCollector::resolve(CounterDescriptor& descriptor, QueryHandle query,
                                std::map<std::wstring, bool>& singletons) const {
    auto source = performanceData();
    const std::wstring pair = quoted(descriptor.objectName + L":::" + descriptor.counterName);
    const std::wstring all = L"*";
    std::wstring path;
    // The first attempt uses the wildcard instance, the form that fits objects with several
    // instances.
    Status status = Perf::makeCounterPath(descriptor.objectName, &all, descriptor.counterName, path);
    if (status != Perf::ERROR_SUCCESS) {
        logWide(SeverityLevels::Warning) << L"Unable to generate path name for counter " << pair;
        logStatus(SeverityLevels::Warning, status);
        return false;
    }
    CounterHandle handle = 0;
    status = source->addEnglishCounter(query, path, handle);
    if (status == Perf::PDH_CSTATUS_BAD_COUNTERNAME) {
        // Single-instance objects take paths without an instance.
        const Status made =
            Perf::makeCounterPath(descriptor.objectName, nullptr, descriptor.counterName, path);
        if (made != Perf::ERROR_SUCCESS) {
            logWide(SeverityLevels::Warning) << L"Unable to generate path name for counter: " << pair;
            logStatus(SeverityLevels::Warning, made);
            return false;
        }
        status = source->addEnglishCounter(query, path, handle);
    }
    if (status != Perf::ERROR_SUCCESS) {
        // An object or counter that does not exist on this machine is logged at Debug level only;
        // other failures are warnings.
        const auto level = status == Perf::PDH_CSTATUS_NO_OBJECT || status == Perf::PDH_CSTATUS_NO_COUNTER
                               ? SeverityLevels::Debug
                               : SeverityLevels::Warning;
        logWide(level) << L"Unable to add counter to query: " << pair;
        logWide(level) << L"Counter path name: " << quoted(path);
        logStatus(level, status);
        return false;
    }
    Perf::CounterInfo info;
    status = source->getCounterInfo(handle, info);
    // The counter was added only to read its info, so it is removed before the result is checked
    // and does not stay in the query on failure.
    source->removeCounter(handle);
    if (status != Perf::ERROR_SUCCESS) {
        logWide(SeverityLevels::Warning) << L"Unable to retrieve info for counter " << pair;
        logStatus(SeverityLevels::Warning, status);
        return false;
    }
    descriptor.localizedObjectName = info.objectName;
    descriptor.localizedCounterName = info.counterName;
    descriptor.type = info.type;

    logWide(SeverityLevels::Debug) << L"Getting singleton state for counter " << quoted(info.objectName)
                                   << L":" << quoted(info.counterName) << L".";
    // The state belongs to the object and not to the counter, so one enumeration serves the
    // object's other counters as well.
    const auto cached = singletons.find(info.objectName);
    if (cached != singletons.end()) {
        logWide(SeverityLevels::Debug) << L"Counter group " << quoted(info.objectName)
                                       << L" has cached singleton state " << (cached->second ? 1 : 0);
        descriptor.singleton = cached->second;
        return true;
    }
    Perf::ObjectItems items;
    status = source->enumObjectItems(info.objectName, items);
    // PDH_MORE_DATA is accepted because only the multi-instance flag is used here, not the lists
    // of names.
    if (status != Perf::ERROR_SUCCESS && status != Perf::PDH_MORE_DATA) {
        logWide(SeverityLevels::Error)
            << L"Unable to determine singleton state for " << quoted(descriptor.sortKey)
            << L". This counter will not be collected.";
        logStatus(SeverityLevels::Error, status);
        return false;
    }
    const bool singleton = !items.multiInstance;
    logWide(SeverityLevels::Debug) << L"Setting singleton state " << (singleton ? 1 : 0)
                                   << L" for counter group " << quoted(info.objectName) << L".";
    // Stored only after success, so after a failed enumeration the next counter of the object
    // tries again.
    singletons[info.objectName] = singleton;
    descriptor.singleton = singleton;
    return true;
}

void PDHGroupCollector::initialize(const std::wstring& name, const std::vector<std::wstring>& counterNames) {
    name_ = name;
    counterNames_ = counterNames;
    // Cleared first and set again only at the very end, so that an exception on the way leaves the
    // collector refusing to collect, even if an earlier initialize had succeeded.
    initialized_ = false;
    logWide(SeverityLevels::Debug) << L"Initializing PDHGroupCollector for " << name_;

    std::vector<CounterDescriptor> descriptors;
    descriptors.reserve(counterNames.size());
    for (const auto& counterName : counterNames) {
        CounterDescriptor descriptor;
        descriptor.objectName = name;
        descriptor.counterName = counterName;
        descriptor.sortKey = instanceKey(name) + counterName;
        descriptors.push_back(std::move(descriptor));
    }
    // Brings descriptors of the same object together, which the grouping below needs because it
    // compares only neighbours.
    std::stable_sort(
        descriptors.begin(), descriptors.end(),
        [](const CounterDescriptor& a, const CounterDescriptor& b) { return a.sortKey < b.sortKey; });

    auto source = performanceData();
    QueryHandle query = 0;
    const Status opened = source->openQuery(query);
    std::vector<CounterDescriptor> resolved;
    // A query that cannot be opened leaves the resolved list empty, so this too ends in the
    // exception for no configured counters.
    if (opened != Perf::ERROR_SUCCESS) {
        logWide(SeverityLevels::Error) << L"Unable to open performance query";
        logStatus(SeverityLevels::Error, opened);
    } else {
        std::map<std::wstring, bool> singletons;
        for (auto& descriptor : descriptors) {
            if (resolve(descriptor, query, singletons)) {
                // Descriptors that failed to resolve are dropped here, so a partly available set
                // of counters still gives a working collector.
                resolved.push_back(std::move(descriptor));
            }
        }
        source->closeQuery(query);
    }

    std::vector<std::shared_ptr<CPerfObject>> objects;
    // Points into resolved, which must therefore not change during the loop.
    const CounterDescriptor* previous = nullptr;
    for (const auto& descriptor : resolved) {
        // A new object begins where the name changes. Its kind is taken from its first descriptor,
        // with a class of its own for Process.
        if (previous == nullptr || previous->objectName != descriptor.objectName) {
            std::shared_ptr<CPerfObject> object;
            if (descriptor.singleton) {
                object = std::make_shared<CPerfSingletonObject>(descriptor.objectName,
                                                                descriptor.localizedObjectName);
            } else if (descriptor.objectName == L"Process") {
                object = std::make_shared<CProcessPerfObject>(descriptor.objectName,
                                                              descriptor.localizedObjectName);
            } else {
                object =
                    std::make_shared<CPerfMultiObject>(descriptor.objectName, descriptor.localizedObjectName);
            }
            objects.push_back(std::move(object));
        }
        auto& counters = objects.back()->counters;
        // A counter name that was configured twice is added once; the first descriptor wins.
        if (counters.count(descriptor.counterName) == 0) {
            counters.emplace(descriptor.counterName,
                             std::make_shared<CPerfCounter>(
                                 descriptor.counterName, descriptor.localizedCounterName, descriptor.type));
        }
        previous = &descriptor;
    }
    if (objects.empty()) {
        throw std::runtime_error("No counters were configured for collection");
    }
    // The old collector is destroyed before the new one is built, so the two never exist side by
    // side.
    collector_.reset();
    // A copy, because the next line moves the list away. The pointers are shared, so both refer to
    // the same objects.
    objects_ = objects;
    collector_ = std::make_unique<CPerfCollector>(std::move(objects), name_, timings_);
    // On failure the new collector stays in place, but initialized_ is still false and keeps
    // collect from using it.
    if (!collector_->setupQuery()) {
        const std::string text = "PDHGroupCollector collection setup failed for " + Common::toUtf8(name_);
        log(SeverityLevels::Error) << text;
        throw std::runtime_error(text);
    }
    // Taken back from the collector, so that the readers look at the objects it fills.
    objects_ = collector_->objects();
    initialized_ = true;
}

void PDHGroupCollector::initializeProcess(const std::vector<std::wstring>& counterNames) {
    initialize(L"Process", counterNames);
}

// Logs an error as a side effect when the answer is no. hasValue and isPseudoInstance read the
// flag directly and so stay silent.
bool PDHGroupCollector::isInitialized() const {
    if (!initialized_) {
        auto line = logWide(SeverityLevels::Error);
        line << L"Collection instance is not initialized.";
        // The name is empty if initialize was never called, and set if it was called and failed.
        if (!name_.empty()) {
            line << L" Counter group: " << name_;
        }
    }
    return initialized_;
}

bool PDHGroupCollector::collect() {
    if (!isInitialized()) {
        return false;
    }
    // Tested first, so that no message is put together on each collection while debug logging is
    // off.
    if (debugEnabled()) {
        logWide(SeverityLevels::Debug) << L"Collecting Data for " << name_;
    }
    // Taken before the sample and kept even if the sample fails, so it marks the last attempt and
    // not the last success.
    lastCollection_ = std::chrono::system_clock::now();
    return collector_->collectData();
}

// False is also the answer before initialization, so it does not prove that the group has several
// instances.
bool PDHGroupCollector::isSingleton() const {
    if (!isInitialized() || objects_.empty()) {
        return false;
    }
    return objects_.front()->isSingleton();
}

// Returns null when no name matches. The instance belongs to objects_, so the pointer must not be
// kept across an initialize.
const CPerfObjectInst* PDHGroupCollector::findInstance(const std::wstring& instanceName) const {
    for (const auto& object : objects_) {
        if (object->isSingleton()) {
            auto* single = static_cast<CPerfSingletonObject*>(object.get());
            if (single->instance && single->instance->name == instanceName) {
                return single->instance.get();
            }
            continue;
        }
        auto* multi = static_cast<CPerfMultiObject*>(object.get());
        // The keyed lookup is the quick way. A hit counts only if the stored name is exactly the
        // same, since the key is derived from the name and need not equal it.
        const auto it = multi->instances.find(instanceKey(instanceName));
        if (it != multi->instances.end() && it->second->name == instanceName) {
            return it->second.get();
        }
        // Reached when the key led nowhere or to another name: a linear search then compares the
        // exact names.
        for (const auto& [key, instance] : multi->instances) {
            if (instance->name == instanceName) {
                return instance.get();
            }
        }
    }
    return nullptr;
}

// Errors also give 0.0, which looks like a measured zero; hasValue tells the two apart.
double PDHGroupCollector::value(const std::wstring& counterName, bool useInterval) const {
    if (!isInitialized() || objects_.empty()) {
        return 0.0;
    }
    const auto& object = objects_.front();
    if (!object->isSingleton()) {
        logWide(SeverityLevels::Error) << L"Unexpected multi-instance counter group type for " << name_;
        return 0.0;
    }
    const auto& instance = static_cast<const CPerfSingletonObject&>(*object).instance;
    // The instance pointer may be null, and that case is reported like a missing counter.
    const CPerfCounterInst* counter = instance ? instance->counterNamed(counterName) : nullptr;
    if (counter == nullptr) {
        logWide(SeverityLevels::Error) << L"Expected counter" << counterName << L" was not found";
        return 0.0;
    }
    return useInterval ? counter->intervalValue() : counter->formattedValueOrZero();
}

bool PDHGroupCollector::hasValue(const std::wstring& counterName) const {
    if (!initialized_ || objects_.empty() || !objects_.front()->isSingleton()) {
        return false;
    }
    const auto& instance = static_cast<const CPerfSingletonObject&>(*objects_.front()).instance;
    const CPerfCounterInst* counter = instance ? instance->counterNamed(counterName) : nullptr;
    // The status alone is not enough: the first raw value must also differ from the marker for a
    // sample not yet taken.
    return counter != nullptr && counter->hasValidStatus() &&
           counter->current().FirstValue != CPerfCounterInst::notInitialized;
}

// Returns the counters of one instance by UTF-8 name. An unknown instance gives an empty map
// without an error line, while a singleton group logs one.
std::map<std::string, double> PDHGroupCollector::values(const std::wstring& instanceName,
                                                        bool useInterval) const {
    std::map<std::string, double> result;
    if (!isInitialized() || objects_.empty()) {
        return result;
    }
    if (objects_.front()->isSingleton()) {
        logWide(SeverityLevels::Error) << L"Counter group " << name_ << L" does not have resources";
        return result;
    }
    const CPerfObjectInst* instance = findInstance(instanceName);
    if (instance == nullptr) {
        return result;
    }
    for (const auto& counter : instance->counters) {
        // emplace keeps the first entry if two counter names turn out equal.
        result.emplace(Common::toUtf8(counter->counter().name),
                       useInterval ? counter->intervalValue() : counter->formattedValueOrZero());
    }
    return result;
}

double PDHGroupCollector::intervalMs(const std::wstring& counterName,
                                     const std::wstring& instanceName) const {
    if (!isInitialized()) {
        return 0.0;
    }
    const CPerfObjectInst* instance = findInstance(instanceName);
    const CPerfCounterInst* counter = instance ? instance->counterNamed(counterName) : nullptr;
    // Other counter types need not hold a time in the second value, so they give 0 and not a
    // meaningless difference.
    if (counter == nullptr || !isTimer(counter->counter().type)) {
        return 0.0;
    }
    const RawCounter& current = counter->current();
    const RawCounter& previous = counter->previous();
    // Without two good samples there is no interval (a marked sample would give a huge one).
    if (current.SecondValue == CPerfCounterInst::notInitialized ||
        current.FirstValue == CPerfCounterInst::notInitialized ||
        previous.SecondValue == CPerfCounterInst::notInitialized ||
        previous.FirstValue == CPerfCounterInst::notInitialized) {
        return 0.0;
    }
    // Units of 100 ns times 0.0001 are milliseconds: a difference of 10,000,000 gives 1000 ms.
    // Both values are converted before the subtraction, so it cannot overflow as an integer.
    return (static_cast<double>(current.SecondValue) - static_cast<double>(previous.SecondValue)) * 0.0001;
}

std::vector<std::wstring> PDHGroupCollector::instances() const {
    std::vector<std::wstring> names;
    if (!isInitialized() || objects_.empty()) {
        return names;
    }
    if (objects_.front()->isSingleton()) {
        logWide(SeverityLevels::Error) << L"Counter group " << name_ << L" does not have resources";
        return names;
    }
    for (const auto* instance : objects_.front()->instanceList()) {
        // The names are copied, so the result stays valid when a later sample changes the
        // instances.
        names.push_back(instance->name);
    }
    return names;
}

bool PDHGroupCollector::isPseudoInstance(const std::wstring& instanceName) const {
    if (!initialized_) {
        return false;
    }
    const CPerfObjectInst* instance = findInstance(instanceName);
    // An instance that is not found is not a pseudo instance: the answer is false, the same as for
    // an ordinary one.
    return instance != nullptr && instance->kind != Perf::InstanceKind::Entity;
}

std::uint64_t PDHGroupCollector::startTimeMs(const std::wstring& instanceName) const {
    if (!isInitialized() || objects_.empty()) {
        return 0;
    }
    const CPerfObjectInst* instance = nullptr;
    // A singleton ignores the given name. In a group with several instances an empty name finds
    // nothing and gives 0.
    if (objects_.front()->isSingleton()) {
        instance = static_cast<const CPerfSingletonObject&>(*objects_.front()).instance.get();
    } else if (!instanceName.empty()) {
        instance = findInstance(instanceName);
    }
    if (instance == nullptr) {
        return 0;
    }
    for (const auto& counter : instance->counters) {
        if (counter->counter().type == Perf::PERF_ELAPSED_TIME) {
            const std::int64_t start = counter->current().FirstValue;
            // A marked or pre-1970 sample has no start time.
            if (start < Perf::FILETIME_UNIX_EPOCH) {
                return 0;
            }
            // The raw value counts 100 ns units, so 10,000 make a millisecond: a start 10,000,000
            // units after the epoch gives 1000. The check above keeps a negative difference from
            // becoming a huge unsigned number.
            return static_cast<std::uint64_t>((start - Perf::FILETIME_UNIX_EPOCH) / 10000);
        }
    }
    return 0;
}

// All or nothing for one instance: a single failing counter empties the whole result, so a caller
// never gets a partial set.
std::map<std::wstring, double> PDHGroupCollector::cumulativeValues(const std::wstring& instanceName) const {
    std::map<std::wstring, double> result;
    if (!isInitialized()) {
        return result;
    }
    const CPerfObjectInst* instance = findInstance(instanceName);
    if (instance == nullptr) {
        return result;
    }
    try {
        for (const auto& counter : instance->counters) {
            const double value = counter->cumulativeValue();
            // A negative value means that the raw value could not be read. Throwing sends it the
            // same way as errors raised inside the counter.
            if (value < 0) {
                throw Common::WideRuntimeError(quoted(counter->counter().name) +
                                               L": raw counter value collection failure");
            }
            result.emplace(counter->counter().name, value);
        }
    } catch (const Common::WideRuntimeError& error) {
        logWide(SeverityLevels::Error)
            << L"Unable to collect process '" << instanceName << L"': " << error.text();
        result.clear();
    } catch (const std::exception& error) {
        logWide(SeverityLevels::Error)
            << L"Unable to collect process '" << instanceName << L"': " << Common::fromUtf8(error.what());
        result.clear();
    }
    return result;
}

// Reads the instances in one pass. Each result holds its values in the order of counterNames, so
// the caller can address them by position instead of by name.
std::vector<PDHGroupCollector::InstanceValues> PDHGroupCollector::allCumulativeValues(
    const std::vector<std::wstring>& counterNames) const {
    std::vector<InstanceValues> result;
    if (!isInitialized() || objects_.empty() || objects_.front()->isSingleton()) {
        return result;
    }
    // Instances share their object's few counters, so positions are found
    // once per counter and then by a short scan of pointers.
    std::vector<std::pair<const CPerfCounter*, std::size_t>> positions;
    const auto positionOf = [&](const CPerfCounter& counter) {
        for (const auto& [known, position] : positions) {
            if (known == &counter) {
                return position;
            }
        }
        // A counter that is not in counterNames gets the position one past the end. That is
        // remembered as well, so the name search is not repeated for each instance.
        const auto named = std::find(counterNames.begin(), counterNames.end(), counter.name);
        positions.emplace_back(&counter, static_cast<std::size_t>(named - counterNames.begin()));
        return positions.back().second;
    };
    const auto instances = objects_.front()->instanceList();
    result.reserve(instances.size());
    for (const CPerfObjectInst* instance : instances) {
        instance->prefetchCounters();
        InstanceValues entry;
        // NaN marks a requested counter that the instance does not have, which keeps it apart from
        // a measured 0.
        entry.values.assign(counterNames.size(), std::numeric_limits<double>::quiet_NaN());
        try {
            for (const auto& counter : instance->counters) {
                const double value = counter->cumulativeValue();
                if (value < 0) {
                    throw Common::WideRuntimeError(quoted(counter->counter().name) +
                                                   L": raw counter value collection failure");
                }
                const std::size_t position = positionOf(counter->counter());
                // Skips counters that were not asked for. Their values were still read above, so a
                // failure in one of them drops the instance too.
                if (position < entry.values.size()) {
                    entry.values[position] = value;
                }
                // Found by type and not by name, so the start time is filled in even if the caller
                // did not ask for the elapsed time counter.
                if (counter->counter().type == Perf::PERF_ELAPSED_TIME) {
                    const std::int64_t start = counter->current().FirstValue;
                    entry.startTimeMs = start < Perf::FILETIME_UNIX_EPOCH
                                            ? 0
                                            : static_cast<std::uint64_t>((start - Perf::FILETIME_UNIX_EPOCH) / 10000);
                }
            }
        } catch (const Common::WideRuntimeError& error) {
            logWide(SeverityLevels::Error)
                << L"Unable to collect process '" << instance->name << L"': " << error.text();
            // Leaves out this instance only; those already collected and those still to come are
            // returned.
            continue;
        } catch (const std::exception& error) {
            logWide(SeverityLevels::Error)
                << L"Unable to collect process '" << instance->name << L"': " << Common::fromUtf8(error.what());
            continue;
        }
        // Without counters the entry would hold nothing but NaN, so it is left out.
        if (instance->counters.empty()) {
            continue;
        }
        // Filled in only now, so that no name is copied for an instance that was dropped.
        entry.name = instance->name;
        entry.hostNameLength = instance->hostNameLength;
        entry.kind = instance->kind;
        result.push_back(std::move(entry));
    }
    return result;
}

}  // namespace System::PDH
