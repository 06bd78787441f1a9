/*
 * Keeps the instances of performance objects in step with the host's listing and collects their
 * counters. For an object with many instances, a refresh enumerates the names, makes them unique,
 * and then keeps, adds or drops instances by key. A collection pass reads the instances in turn
 * and drops those that come out of it not collectable, which the next refresh notices by the
 * changed count. Dropping an instance destroys its counters, and these leave the query from their
 * destructors. The process object reuses this flow with stricter instances and its own hooks.
 */
#include "pdh/PerfObject.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace System::PDH {

using Common::Logging::logWide;
using Common::Logging::SeverityLevels;
namespace Perf = Platform::Perf;

// Names that differ only in ASCII letter case share a key: "App" and "APP" both give "app". Other
// characters stay as they are.
std::wstring instanceKey(const std::wstring& instanceName) {
    // ASCII only, whatever the locale: the host groups repeated names the same way.
    std::wstring key = instanceName;
    for (auto& c : key) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return key;
}

// Returns one entry per listed name, in the order listed. The first holder of a key keeps its name
// and gets index 0; later ones get a "#n" suffix and index -1. So svc, svc, SVC become svc, svc#1,
// SVC#2, and a real svc#1 listed after two svc becomes svc#1#1.
std::vector<NamedInstance> nameInstances(const std::vector<std::wstring>& names,
                                         const std::vector<Perf::PseudoInstance>& pseudo) {
    std::vector<NamedInstance> named;
    named.reserve(names.size());
    // Views of the keys in `named`, which never reallocates.
    std::unordered_set<std::wstring_view> taken;
    taken.reserve(names.size() * 2);
    // Per key, the first n not yet tried: the ones below stay taken, so many
    // processes of one name cost no more than one each.
    std::unordered_map<std::wstring_view, unsigned> nextRepeat;
    // Moves forward beside the names and never back, so the positions in pseudo have to be
    // ascending. A name without a mark is an ordinary entity.
    auto mark = pseudo.begin();
    for (std::size_t position = 0; position < names.size(); ++position) {
        const std::wstring& name = names[position];
        while (mark != pseudo.end() && mark->position < position) {
            ++mark;
        }
        const auto kind =
            mark != pseudo.end() && mark->position == position ? mark->kind : Perf::InstanceKind::Entity;
        std::wstring key = instanceKey(name);
        if (taken.count(key) == 0) {
            named.push_back({name, 0, std::move(key), name.size(), kind});
            taken.insert(named.back().key);
            continue;
        }
        // Uses the view held in taken, whose text lives in named. A view of the local key would
        // dangle once this iteration ends.
        unsigned& n = nextRepeat[*taken.find(key)];
        // A new entry starts at 0, and max raises it to 1 for the first suffix. Since n refers
        // into the map, its progress carries over to the next repeat. With svc#1, svc, svc listed,
        // 1 is found taken and the last one becomes svc#2.
        for (n = std::max(n, 1u);; ++n) {
            std::wstring repeat = name + L"#" + std::to_wstring(n);
            std::wstring repeatKey = instanceKey(repeat);
            if (taken.count(repeatKey) == 0) {
                // The length recorded is that of the host's name without the suffix: 3 for svc#1.
                named.push_back({std::move(repeat), -1, std::move(repeatKey), name.size(), kind});
                taken.insert(named.back().key);
                ++n;
                break;
            }
        }
    }
    return named;
}

// ---- instances

CPerfCounterInst* CPerfObjectInst::counterNamed(const std::wstring& counterName) const {
    for (const auto& counter : counters) {
        if (counter->counter().name == counterName) {
            return counter.get();
        }
    }
    return nullptr;
}

// Stops at the first counter that can't be added and leaves the earlier ones in place, so a caller
// getting false has to discard the instance.
bool CPerfObjectInst::setupCounters(QueryHandle query) {
    if (traceEnabled())
        logWide(SeverityLevels::Fine)
            << L"Creating (" << object.name << L") object instance: " << quoted(name);
    for (const auto& [counterName, definition] : object.counters) {
        if (!definition->collect) {
            continue;
        }
        auto counter = definition->createInstance(*this);
        if (!counter->addToQuery(query)) {
            return false;
        }
        bool replaced = false;
        for (auto& existing : counters) {
            if (existing->counter().name == counterName) {
                logWide(SeverityLevels::Warning) << L"Replacing counter instance with same name: "
                                                 << quoted(object.name + L"." + counterName);
                // The assignment destroys the old counter, which takes its handle out of the
                // query. The new one is already in the query under its own handle.
                existing = std::move(counter);
                replaced = true;
                break;
            }
        }
        // By now counter has been moved from on either path, so the new one has to be reached
        // through the list.
        CPerfCounterInst& added =
            replaced ? *counterNamed(counterName) : *counters.emplace_back(std::move(counter));
        if (traceEnabled()) {
            added.describe();
        }
    }
    return true;
}

// Asks the processor for the first 128 bytes of each counter ahead of the loop that uses them. It
// is only a hint; results don't depend on it.
void CPerfObjectInst::prefetchCounters() const {
    for (const auto& counter : counters) {
        const char* at = reinterpret_cast<const char*>(counter.get());
        __builtin_prefetch(at);
        __builtin_prefetch(at + 64);
    }
}

// Returns true even when a read failed. The failure travels through collectable instead, so the
// owning object can drop this instance and go on with the others. One counter with a valid status
// is enough to stay.
bool CPerfObjectInst::collect() {
    if (traceEnabled())
        logWide(SeverityLevels::Fine) << L"Object (" << object.name << L") Instance: " << quoted(name);
    prefetchCounters();
    bool anyValid = false;
    bool failed = false;
    for (auto& counter : counters) {
        if (!counter->collectRaw()) {
            failed = true;
            break;
        }
        anyValid = anyValid || counter->hasValidStatus();
        if (traceEnabled())
            logWide(SeverityLevels::Fine) << quoted(object.name + L":::" + counter->counter().name) << L": "
                                          << counter->formattedValueOrZero();
    }
    // An instance without counters ends up here too, since anyValid is never set.
    if (failed || !anyValid) {
        logWide(SeverityLevels::Debug)
            << L"WARNING: Object(" << object.name << L") Instance : " << quoted(name)
            << (failed ? L" -> Failed to collect data" : L" -> Has no valid statistics");
        collectable = false;
    }
    return true;
}

// Stricter than the base version: each counter must have a valid status, and a failed read is
// returned to the caller, which ends the object's pass. The flag is assigned anew each time
// instead of only being cleared.
bool CProcessPerfObjectInst::collect() {
    prefetchCounters();
    bool result = true;
    bool allValid = true;
    for (auto& counter : counters) {
        result = counter->collectRaw();
        if (!result) {
            break;
        }
        allValid = allValid && counter->hasValidStatus();
    }
    collectable = result && allValid;
    return result;
}

// ---- objects

bool CPerfObject::setupCounters() {
    return !counters.empty();
}

std::unique_ptr<CPerfObjectInst> CPerfObject::createInstance(std::wstring instanceName, int instanceIndex) {
    return std::make_unique<CPerfObjectInst>(*this, std::move(instanceName), instanceIndex);
}

// Releases the instance, and with it its counters, while the object it refers to still exists.
CPerfSingletonObject::~CPerfSingletonObject() {
    instance.reset();
}

// The old instance goes first, so its counters have left the query before new ones enter. The new
// one is stored only once its counters are all added; after a failure there is no instance, and
// collectCounters returns false.
bool CPerfSingletonObject::setupCounters() {
    instance.reset();
    if (!CPerfObject::setupCounters()) {
        return false;
    }
    auto created = createInstance(L"", -1);
    if (!created->setupCounters(query)) {
        return false;
    }
    instance = std::move(created);
    return true;
}

bool CPerfSingletonObject::collectCounters() {
    return instance ? instance->collect() : false;
}

std::vector<CPerfObjectInst*> CPerfSingletonObject::instanceList() const {
    return instance ? std::vector<CPerfObjectInst*>{instance.get()} : std::vector<CPerfObjectInst*>{};
}

CPerfMultiObject::~CPerfMultiObject() {
    instances.clear();
}

// The pointers are borrowed: each is good only until a setup, refresh or collection drops its
// instance.
std::vector<CPerfObjectInst*> CPerfMultiObject::instanceList() const {
    std::vector<CPerfObjectInst*> list;
    list.reserve(instances.size());
    for (const auto& [key, instance] : instances) {
        list.push_back(instance.get());
    }
    return list;
}

// True for the first caller only. The flag is shared with the messages about missing instances,
// and a refresh that finds names resets it.
bool CPerfMultiObject::mayReportNoObject() {
    if (reported) {
        return false;
    }
    reported = true;
    return true;
}

// An object the host doesn't have counts as success with an empty list, so callers treat it like
// one without instances. Other failures, exceptions included, return false.
bool CPerfMultiObject::enumerate(std::vector<std::wstring>& names) {
    // The host may write into the strings `names` holds instead of making new ones.
    std::swap(items_.instances, names);
    // After the swap this holds the strings of an earlier listing. Clearing it keeps them from
    // being taken for names when the host returns none.
    names.clear();
    items_.pseudoInstances.clear();
    // Stands if the call throws: it is neither a success nor a missing object, so control reaches
    // the error branch at the end.
    Status status = Perf::PDH_INVALID_DATA;
    try {
        status = performanceData()->enumObjectItems(localizedName, items_);
    } catch (...) {
    }
    if (status == Perf::ERROR_SUCCESS || status == Perf::PDH_MORE_DATA) {
        std::swap(items_.instances, names);
        return true;
    }
    if (status == Perf::PDH_CSTATUS_NO_OBJECT) {
        if (!reported) {
            reported = true;
            logWide(SeverityLevels::Debug) << L"Unable to obtain " << quoted(name) << L" instance names.";
            logStatus(SeverityLevels::Debug, status);
        }
        return true;
    }
    logWide(SeverityLevels::Error) << L"Unable to obtain " << quoted(name) << L" instance names.";
    logStatus(SeverityLevels::Error, status);
    return false;
}

// Returns null when a counter can't be added. The half-built instance dies on that return, and the
// counters it had already added leave the query with it.
std::unique_ptr<CPerfObjectInst> CPerfMultiObject::newInstance(const NamedInstance& named) {
    auto instance = createInstance(named.name, named.index);
    instance->hostNameLength = named.hostNameLength;
    instance->kind = named.kind;
    if (!instance->setupCounters(query)) {
        logWide(SeverityLevels::Error)
            << L"Failed to configure counter group " << quoted(named.name) << L" for collection";
        return nullptr;
    }
    return instance;
}

// Starts over from nothing, and clearing lastValid_ keeps the next refresh from taking its
// shortcut. An empty listing is a success. If one instance fails, those built before it stay in
// the map.
bool CPerfMultiObject::setupCounters() {
    instances.clear();
    lastValid_ = false;
    if (!CPerfObject::setupCounters()) {
        return false;
    }
    std::vector<std::wstring> names;
    if (!enumerate(names)) {
        return false;
    }
    if (names.empty()) {
        if (!reported) {
            logWide(SeverityLevels::Info) << L"No instances found for object: " << quoted(name);
            reported = true;
        }
        return true;
    }
    for (auto& named : nameInstances(names, items_.pseudoInstances)) {
        auto instance = newInstance(named);
        if (!instance) {
            return false;
        }
        instances[named.key] = std::move(instance);
    }
    return true;
}

bool CPerfMultiObject::refreshInstances() {
    enumerationStarting();
    auto& names = enumerated_;
    if (!enumerate(names)) {
        return false;
    }
    enumerationCompleted();

    // The same names as at the last refresh, and no instance dropped since:
    // the instances are those names already.
    if (lastValid_ && !names.empty() && instances.size() == lastCount_ && names == lastNames_ &&
        items_.pseudoInstances == lastPseudo_) {
        reported = false;
        return true;
    }
    // Cleared before anything changes: if adding an instance fails halfway, the next refresh
    // compares all the names again.
    lastValid_ = false;

    std::vector<NamedInstance> named;
    if (names.empty()) {
        if (!reported) {
            logWide(SeverityLevels::Info) << L"No instances found for object: " << quoted(name);
            reported = true;
        }
    } else {
        reported = false;
        named = nameInstances(names, items_.pseudoInstances);
    }
    // One walk over the names in key order beside the instances, which are in
    // key order: finding each name in the map would visit a dozen of its
    // nodes, cache misses all of them on a host with thousands of processes.
    std::vector<std::size_t> byKey(named.size());
    // Sorts indexes, not the entries, so that named keeps the listed order for the adding loop
    // below.
    std::iota(byKey.begin(), byKey.end(), std::size_t{0});
    std::sort(byKey.begin(), byKey.end(),
              [&](std::size_t a, std::size_t b) { return named[a].key < named[b].key; });
    std::vector<bool> present(named.size());
    std::vector<decltype(instances)::iterator> unseen;
    // With instances app and old, and names svc and app listed, the walk matches app, passes old
    // on the way to svc and puts it in unseen, and leaves svc unmarked for adding.
    auto it = instances.begin();
    for (const std::size_t k : byKey) {
        while (it != instances.end() && it->first < named[k].key) {
            unseen.push_back(it++);
        }
        if (it != instances.end() && it->first == named[k].key) {
            present[k] = true;
            // The key may stand for another listing now ("svc#1" was a repeat
            // of "svc" and is a process of that name now, or the other way round).
            CPerfObjectInst& kept = *it->second;
            if (kept.name != named[k].name) {
                kept.name = named[k].name;  // only the letter case differs
            }
            kept.index = named[k].index;
            kept.hostNameLength = named[k].hostNameLength;
            kept.kind = named[k].kind;
            ++it;
        }
    }
    for (; it != instances.end(); ++it) {
        unseen.push_back(it);
    }
    // New ones in the order listed, then the unseen ones in key order.
    for (std::size_t k = 0; k < named.size(); ++k) {
        if (present[k]) {
            continue;
        }
        addingInstance(named[k].key);
        // A failure returns before the unseen ones are erased; the next refresh finds them again.
        // Map insertions leave the iterators in unseen valid.
        auto instance = newInstance(named[k]);
        if (!instance) {
            return false;
        }
        instances[named[k].key] = std::move(instance);
    }
    for (const auto& gone : unseen) {
        // The hook comes before the erase because the name it receives is destroyed with the
        // instance.
        removingInstance(gone->second->name);
        instances.erase(gone);
    }
    if (!names.empty()) {
        // The old names' strings go back for the next enumeration to write into.
        lastNames_.swap(names);
        lastPseudo_ = items_.pseudoInstances;
        // Collection may drop an instance whose name the host goes on listing. The names then
        // still match, but the size no longer equals this count, so the next refresh does the full
        // walk and creates the instance again.
        lastCount_ = instances.size();
        lastValid_ = true;
    }
    return true;
}

bool CPerfMultiObject::keepAfterCollect(CPerfObjectInst& instance, bool /*collected*/) {
    return instance.collectable;
}

// A false result ends the pass, after the instance that gave it has been kept or dropped;
// instances later in key order are not read this time. An empty map gives true.
bool CPerfMultiObject::collectCounters() {
    bool result = true;
    for (auto it = instances.begin(); it != instances.end();) {
        CPerfObjectInst& instance = *it->second;
        result = instance.collect();
        if (!keepAfterCollect(instance, result)) {
            // Logged before the erase, which destroys what instance refers to.
            logWide(SeverityLevels::Debug)
                << L"Deleting uncollectable instance: " << instanceKey(instance.name);
            it = instances.erase(it);
        } else {
            ++it;
        }
        if (!result) {
            break;
        }
    }
    return result;
}

// ---- process object

std::unique_ptr<CPerfObjectInst> CProcessPerfObject::createInstance(std::wstring instanceName,
                                                                    int instanceIndex) {
    return std::make_unique<CProcessPerfObjectInst>(*this, std::move(instanceName), instanceIndex);
}

bool CProcessPerfObject::refreshInstances() {
    if (debugEnabled()) {
        logWide(SeverityLevels::Debug)
            << L"Skipping global PDH object refresh before Process instance enumeration.";
    }
    return CPerfMultiObject::refreshInstances();
}

// Restores the flag for an idle instance whose reads succeeded but whose statuses were not all
// valid. One whose read failed is dropped like the others.
bool CProcessPerfObject::keepAfterCollect(CPerfObjectInst& instance, bool collected) {
    // The idle process of hosts that list one has no valid times of its own.
    if (!instance.collectable && collected && instance.kind == Perf::InstanceKind::Idle) {
        instance.collectable = true;
    }
    return instance.collectable;
}

void CProcessPerfObject::enumerationStarting() {
    if (debugEnabled()) {
        logWide(SeverityLevels::Debug) << L"Enumerating Process PDH instances.";
    }
}

void CProcessPerfObject::enumerationCompleted() {
    if (debugEnabled()) {
        logWide(SeverityLevels::Debug) << L"Completed Process PDH instance enumeration.";
    }
}

// Receives the key, so the name is logged in lower case, while removingInstance gets the name with
// its own letter case.
void CProcessPerfObject::addingInstance(const std::wstring& key) {
    logWide(SeverityLevels::Debug) << L"Adding '" << localizedName << L"' instance: " << key;
}

void CProcessPerfObject::removingInstance(const std::wstring& instanceName) {
    logWide(SeverityLevels::Debug) << L"Removing instance: " << instanceName;
}

}  // namespace System::PDH
