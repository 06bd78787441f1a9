#pragma once
// What a metric group holds to read one performance object: resolves the
// English counter names, builds the object with its instances and counters,
// opens the query, collects, and answers the group's questions.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pdh/PerfCollector.hpp"

namespace System::PDH {

struct CounterDescriptor {
    std::wstring objectName;
    std::wstring counterName;
    std::wstring instanceName;
    std::uint32_t type = static_cast<std::uint32_t>(-1);
    bool singleton = false;
    std::wstring sortKey;
    std::wstring localizedObjectName;
    std::wstring localizedCounterName;
};

class PDHGroupCollector {
public:
    explicit PDHGroupCollector(CollectorTimings timings = {}) : timings_(timings) {}
    // Counters leave the query before the query closes.
    ~PDHGroupCollector() {
        objects_.clear();
        collector_.reset();
    }
    PDHGroupCollector(const PDHGroupCollector&) = delete;
    PDHGroupCollector& operator=(const PDHGroupCollector&) = delete;

    // Throws std::runtime_error when the object cannot be collected.
    void initialize(const std::wstring& name, const std::vector<std::wstring>& counterNames);
    void initializeProcess(const std::vector<std::wstring>& counterNames);

    // Logs "Collection instance is not initialized." when false.
    bool isInitialized() const;
    bool collect();
    bool isSingleton() const;
    double value(const std::wstring& counterName, bool useInterval) const;
    // Whether the latest sample of a single-instance counter holds a value; a
    // counter whose source failed in an otherwise good collection has none.
    bool hasValue(const std::wstring& counterName) const;
    std::map<std::string, double> values(const std::wstring& instanceName, bool useInterval) const;
    double intervalMs(const std::wstring& counterName, const std::wstring& instanceName) const;
    std::vector<std::wstring> instances() const;
    // Whether the instance of this name is one the host marked as no entity
    // (a total, an idle process); false for every other name, and for a name
    // not present.
    bool isPseudoInstance(const std::wstring& instanceName) const;
    std::uint64_t startTimeMs(const std::wstring& instanceName) const;
    std::map<std::wstring, double> cumulativeValues(const std::wstring& instanceName) const;

    // One instance with the cumulative values of the counters asked for, in
    // the order asked (NaN for a counter the instance lacks), and its start time.
    struct InstanceValues {
        std::wstring name;
        std::vector<double> values;
        std::uint64_t startTimeMs = 0;
        std::size_t hostNameLength = std::wstring::npos;
        Platform::Perf::InstanceKind kind = Platform::Perf::InstanceKind::Entity;

        // The name the host listed, without the "#n" that tells repeats apart.
        std::wstring_view hostName() const { return std::wstring_view(name).substr(0, hostNameLength); }
    };
    // Every instance in order, as cumulativeValues and startTimeMs give them,
    // in one pass; instances whose values cannot be read are left out (logged).
    std::vector<InstanceValues> allCumulativeValues(const std::vector<std::wstring>& counterNames) const;

    const std::wstring& name() const { return name_; }
    std::chrono::system_clock::time_point lastCollection() const { return lastCollection_; }
    const std::vector<std::shared_ptr<CPerfObject>>& objects() const { return objects_; }

private:
    // The instance with exactly this name, or null.
    const CPerfObjectInst* findInstance(const std::wstring& instanceName) const;
    bool resolve(CounterDescriptor& descriptor, QueryHandle query,
                 std::map<std::wstring, bool>& singletons) const;

    CollectorTimings timings_;
    std::wstring name_;
    std::vector<std::wstring> counterNames_;
    std::vector<std::shared_ptr<CPerfObject>> objects_;
    std::chrono::system_clock::time_point lastCollection_{};
    std::unique_ptr<CPerfCollector> collector_;
    bool initialized_ = false;
};

}  // namespace System::PDH
