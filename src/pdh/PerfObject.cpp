#include "pdh/PerfObject.hpp"

#include <unordered_set>
#include <utility>

namespace System::PDH {

using Common::Logging::logWide;
using Common::Logging::SeverityLevels;
namespace Perf = Platform::Perf;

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

bool parenthesesBalance(const std::wstring& instanceName) {
    int open = 0;
    for (const wchar_t c : instanceName) {
        if (c == L'(') {
            ++open;
        } else if (c == L')') {
            if (open == 0) {
                return false;
            }
            --open;
        }
    }
    return open == 0;
}

std::vector<NamedInstance> nameInstances(const std::vector<std::wstring>& names,
                                         const std::function<void(const std::wstring&)>& onInvalid) {
    std::vector<NamedInstance> named;
    named.reserve(names.size());
    std::unordered_set<std::wstring> taken;
    taken.reserve(names.size() * 2);
    for (const auto& name : names) {
        if (!parenthesesBalance(name)) {
            if (onInvalid) {
                onInvalid(name);
            }
            continue;
        }
        std::wstring key = instanceKey(name);
        if (taken.insert(key).second) {
            named.push_back({name, 0, std::move(key)});
            continue;
        }
        for (unsigned n = 1;; ++n) {
            std::wstring repeat = name + L"#" + std::to_wstring(n);
            std::wstring repeatKey = instanceKey(repeat);
            if (taken.insert(repeatKey).second) {
                named.push_back({std::move(repeat), -1, std::move(repeatKey)});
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
                existing = std::move(counter);
                replaced = true;
                break;
            }
        }
        CPerfCounterInst& added =
            replaced ? *counterNamed(counterName) : *counters.emplace_back(std::move(counter));
        if (traceEnabled()) {
            added.describe();
        }
    }
    return true;
}

bool CPerfObjectInst::collect() {
    if (traceEnabled())
        logWide(SeverityLevels::Fine) << L"Object (" << object.name << L") Instance: " << quoted(name);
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
    if (failed || !anyValid) {
        logWide(SeverityLevels::Debug)
            << L"WARNING: Object(" << object.name << L") Instance : " << quoted(name)
            << (failed ? L" -> Failed to collect data" : L" -> Has no valid statistics");
        collectable = false;
    }
    return true;
}

bool CProcessPerfObjectInst::collect() {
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

CPerfSingletonObject::~CPerfSingletonObject() {
    instance.reset();
}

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

std::vector<CPerfObjectInst*> CPerfMultiObject::instanceList() const {
    std::vector<CPerfObjectInst*> list;
    list.reserve(instances.size());
    for (const auto& [key, instance] : instances) {
        list.push_back(instance.get());
    }
    return list;
}

bool CPerfMultiObject::mayReportNoObject() {
    if (reported) {
        return false;
    }
    reported = true;
    return true;
}

bool CPerfMultiObject::enumerate(std::vector<std::wstring>& names) {
    names.clear();
    Perf::ObjectItems items;
    Status status = Perf::PDH_INVALID_DATA;
    try {
        status = performanceData()->enumObjectItems(localizedName, items);
    } catch (...) {
    }
    if (status == Perf::ERROR_SUCCESS || status == Perf::PDH_MORE_DATA) {
        names = std::move(items.instances);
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

std::unique_ptr<CPerfObjectInst> CPerfMultiObject::newInstance(const std::wstring& instanceName,
                                                               int instanceIndex) {
    auto instance = createInstance(instanceName, instanceIndex);
    if (!instance->setupCounters(query)) {
        logWide(SeverityLevels::Error)
            << L"Failed to configure counter group " << quoted(instanceName) << L" for collection";
        return nullptr;
    }
    return instance;
}

bool CPerfMultiObject::setupCounters() {
    instances.clear();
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
    const auto invalid = [](const std::wstring& instanceName) {
        logWide(SeverityLevels::Error)
            << L"Parenthesis did not match.  Ignoring counter instance: " << instanceName;
    };
    for (auto& named : nameInstances(names, invalid)) {
        auto instance = newInstance(named.name, named.index);
        if (!instance) {
            return false;
        }
        instances[named.key] = std::move(instance);
    }
    return true;
}

bool CPerfMultiObject::refreshInstances() {
    enumerationStarting();
    std::vector<std::wstring> names;
    if (!enumerate(names)) {
        return false;
    }
    enumerationCompleted();

    std::unordered_set<std::wstring> seen;
    if (names.empty()) {
        if (!reported) {
            logWide(SeverityLevels::Info) << L"No instances found for object: " << quoted(name);
            reported = true;
        }
    } else {
        reported = false;
        seen.reserve(names.size() * 2);
        const auto invalid = [this](const std::wstring& instanceName) {
            logWide(SeverityLevels::Error)
                << L"Parenthesis did not match.  Ignoring counter instance: " << instanceName;
            skippingInvalidName(instanceName);
        };
        for (auto& named : nameInstances(names, invalid)) {
            if (instances.count(named.key) != 0) {
                seen.insert(named.key);
                continue;
            }
            addingInstance(named.key);
            auto instance = newInstance(named.name, named.index);
            if (!instance) {
                return false;
            }
            instances[named.key] = std::move(instance);
            seen.insert(named.key);
        }
    }
    for (auto it = instances.begin(); it != instances.end();) {
        if (seen.count(it->first) == 0) {
            removingInstance(it->second->name);
            it = instances.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

bool CPerfMultiObject::keepAfterCollect(CPerfObjectInst& instance, bool /*collected*/) {
    return instance.collectable;
}

bool CPerfMultiObject::collectCounters() {
    bool result = true;
    for (auto it = instances.begin(); it != instances.end();) {
        CPerfObjectInst& instance = *it->second;
        result = instance.collect();
        if (!keepAfterCollect(instance, result)) {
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
    logWide(SeverityLevels::Debug)
        << L"Skipping global PDH object refresh before Process instance enumeration.";
    return CPerfMultiObject::refreshInstances();
}

bool CProcessPerfObject::keepAfterCollect(CPerfObjectInst& instance, bool collected) {
    if (!instance.collectable && collected && instanceKey(instance.name) == L"idle") {
        instance.collectable = true;
    }
    return instance.collectable;
}

void CProcessPerfObject::enumerationStarting() {
    logWide(SeverityLevels::Debug) << L"Enumerating Process PDH instances.";
}

void CProcessPerfObject::enumerationCompleted() {
    logWide(SeverityLevels::Debug) << L"Completed Process PDH instance enumeration.";
}

void CProcessPerfObject::addingInstance(const std::wstring& key) {
    logWide(SeverityLevels::Debug) << L"Adding '" << localizedName << L"' instance: " << key;
}

void CProcessPerfObject::skippingInvalidName(const std::wstring& instanceName) {
    logWide(SeverityLevels::Info) << L"Skipping process instance because of invalid name: " << instanceName;
}

void CProcessPerfObject::removingInstance(const std::wstring& instanceName) {
    logWide(SeverityLevels::Debug) << L"Removing instance: " << instanceName;
}

}  // namespace System::PDH
