#pragma once
// Performance objects in a query and their instances: single-instance objects,
// multi-instance objects whose instance list is refreshed on every collection,
// and the process object.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pdh/PerfCounter.hpp"

namespace System::PDH {

class CPerfObject;
struct NamedInstance;

// One instance of an object with its counter instances.
class CPerfObjectInst {
public:
    CPerfObjectInst(CPerfObject& object, std::wstring name, int index)
        : object(object), name(std::move(name)), index(index) {}
    virtual ~CPerfObjectInst() = default;
    CPerfObjectInst(const CPerfObjectInst&) = delete;
    CPerfObjectInst& operator=(const CPerfObjectInst&) = delete;

    virtual bool setupCounters(QueryHandle query);
    virtual bool collect();

    // The counter instance of the counter with this English name, or null.
    CPerfCounterInst* counterNamed(const std::wstring& counterName) const;
    // Asks for the counters' memory before a pass over them: a collection
    // visits thousands of counters that the file reads in between pushed out
    // of the cache, and every call into the host takes a lock, which waits
    // for the loads before it, so misses taken one at a time add up.
    void prefetchCounters() const;

    // The name the host listed: `name` without the "#n" added to a repeat.
    std::wstring_view hostName() const { return std::wstring_view(name).substr(0, hostNameLength); }

    CPerfObject& object;
    std::wstring name;  // the instance name, or name + "#" + n for a repeated name
    int index;          // 0, or -1 for repeats and for a single-instance object
    std::size_t hostNameLength = std::wstring::npos;
    Platform::Perf::InstanceKind kind = Platform::Perf::InstanceKind::Entity;
    std::vector<std::unique_ptr<CPerfCounterInst>> counters;
    bool collectable = true;
};

class CProcessPerfObjectInst : public CPerfObjectInst {
public:
    using CPerfObjectInst::CPerfObjectInst;
    bool collect() override;
};

class CPerfObject {
public:
    CPerfObject(std::wstring name, std::wstring localizedName)
        : name(std::move(name)), localizedName(std::move(localizedName)) {}
    virtual ~CPerfObject() = default;
    CPerfObject(const CPerfObject&) = delete;
    CPerfObject& operator=(const CPerfObject&) = delete;

    virtual bool refreshInstances() = 0;
    virtual bool isSingleton() const = 0;
    virtual bool setupCounters();
    virtual bool collectCounters() = 0;
    virtual std::unique_ptr<CPerfObjectInst> createInstance(std::wstring instanceName, int instanceIndex);

    // Every instance, in order (the one instance of a single-instance object).
    virtual std::vector<CPerfObjectInst*> instanceList() const = 0;
    // Whether a missing-object status may be logged now; a multi-instance
    // object says so once until it sees instances again.
    virtual bool mayReportNoObject() { return true; }

    std::wstring name;  // English
    std::wstring localizedName;
    QueryHandle query = 0;
    std::map<std::wstring, std::shared_ptr<CPerfCounter>> counters;
};

class CPerfSingletonObject : public CPerfObject {
public:
    using CPerfObject::CPerfObject;
    ~CPerfSingletonObject() override;

    bool refreshInstances() override { return true; }
    bool isSingleton() const override { return true; }
    bool setupCounters() override;
    bool collectCounters() override;
    std::vector<CPerfObjectInst*> instanceList() const override;

    std::unique_ptr<CPerfObjectInst> instance;
};

class CPerfMultiObject : public CPerfObject {
public:
    using CPerfObject::CPerfObject;
    ~CPerfMultiObject() override;

    bool refreshInstances() override;
    bool isSingleton() const override { return false; }
    bool setupCounters() override;
    bool collectCounters() override;
    std::vector<CPerfObjectInst*> instanceList() const override;
    bool mayReportNoObject() override;

    // Lower-case key -> instance, in ascending key order.
    std::map<std::wstring, std::unique_ptr<CPerfObjectInst>> instances;
    bool reported = false;

protected:
    // The current instance names and the pseudo-instances among them; false
    // when they cannot be obtained.
    bool enumerate(std::vector<std::wstring>& names);
    // A set-up instance, or null (logged) when its setup failed.
    std::unique_ptr<CPerfObjectInst> newInstance(const NamedInstance& named);
    // Keeps the instance unless collectable is false; true when it stays.
    virtual bool keepAfterCollect(CPerfObjectInst& instance, bool collected);

    // Hooks for the process object's extra log lines.
    virtual void enumerationStarting() {}
    virtual void enumerationCompleted() {}
    virtual void addingInstance(const std::wstring& /*key*/) {}
    virtual void removingInstance(const std::wstring& /*instanceName*/) {}

private:
    Platform::Perf::ObjectItems items_;
    std::vector<std::wstring> enumerated_;
    // The names and pseudo-instances of the last refresh that made the
    // instances, and how many instances it left.
    std::vector<std::wstring> lastNames_;
    std::vector<Platform::Perf::PseudoInstance> lastPseudo_;
    std::size_t lastCount_ = 0;
    bool lastValid_ = false;
};

class CProcessPerfObject : public CPerfMultiObject {
public:
    using CPerfMultiObject::CPerfMultiObject;

    bool refreshInstances() override;
    std::unique_ptr<CPerfObjectInst> createInstance(std::wstring instanceName, int instanceIndex) override;

protected:
    bool keepAfterCollect(CPerfObjectInst& instance, bool collected) override;
    void enumerationStarting() override;
    void enumerationCompleted() override;
    void addingInstance(const std::wstring& key) override;
    void removingInstance(const std::wstring& instanceName) override;
};

// Lower-case form of an instance name (the key of the instance map).
std::wstring instanceKey(const std::wstring& instanceName);

// Names of one enumeration: the first occurrence keeps its name (index 0),
// repeats become name#1, name#2 ... (index -1), the first number whose key is
// not yet taken. Every listed name makes an instance, whatever it holds: the
// names come from the host ("(", ")", "\", "*" and "" included) and counter
// paths carry them whole. `pseudo` marks listed positions that are no entity.
struct NamedInstance {
    std::wstring name;
    int index;
    std::wstring key;
    std::size_t hostNameLength;  // of the listed name that `name` starts with
    Platform::Perf::InstanceKind kind = Platform::Perf::InstanceKind::Entity;
};
std::vector<NamedInstance> nameInstances(const std::vector<std::wstring>& names,
                                         const std::vector<Platform::Perf::PseudoInstance>& pseudo = {});

}  // namespace System::PDH
