#pragma once
// What the CPU, memory and kernel queue group tests share: fixture snapshots
// of a host installed as the process's performance data, and record readers.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "TestSupport.hpp"
#include "metrics/MetricRecord.hpp"
#include "pdh/PDHUtilities.hpp"

namespace Testing {

// A copy of a fixture snapshot (tests/fixtures/hosts/NAME) installed as the
// host's performance data for one test.
class HostTree {
public:
    explicit HostTree(const std::string& snapshot = "") {
        if (!snapshot.empty()) {
            load(snapshot);
        }
        System::PDH::setPerformanceData(Platform::Perf::hostPerformanceData(root.path()));
    }
    ~HostTree() { System::PDH::setPerformanceData(nullptr); }
    HostTree(const HostTree&) = delete;
    HostTree& operator=(const HostTree&) = delete;

    // Replaces the tree with a snapshot, so that files absent from it vanish.
    void load(const std::string& snapshot) {
        std::filesystem::remove_all(root.path() + "/proc");
        std::filesystem::remove_all(root.path() + "/sys");
        std::filesystem::copy(std::string(ORBEL_HOSTS) + "/" + snapshot, root.path(),
                              std::filesystem::copy_options::recursive);
    }
    // Copies one file of a snapshot over the tree.
    void take(const std::string& snapshot, const std::string& relative) {
        std::filesystem::copy_file(std::string(ORBEL_HOSTS) + "/" + snapshot + "/" + relative,
                                   root.file(relative), std::filesystem::copy_options::overwrite_existing);
    }
    void write(const std::string& relative, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(root.file(relative)).parent_path());
        writeFile(root.file(relative), content);
    }

    TempDir root;
};

inline std::vector<std::string> metricNames(const Common::Metrics::MetricRecord& record) {
    std::vector<std::string> names;
    for (const auto& metric : record.metrics) {
        names.push_back(metric.name);
    }
    return names;
}

// The metrics by name; every one must be a double.
inline std::map<std::string, double> doubles(const Common::Metrics::MetricRecord& record) {
    std::map<std::string, double> values;
    for (const auto& metric : record.metrics) {
        const double* value = std::get_if<double>(&metric.value);
        values[metric.name] = value ? *value : -1e300;
        EXPECT_NE(value, nullptr) << metric.name << " is not a double";
    }
    return values;
}

inline std::vector<std::pair<std::string, std::string>> properties(
    const Common::Metrics::MetricRecord& record) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& property : record.properties) {
        result.emplace_back(property.key, property.value);
    }
    return result;
}

}  // namespace Testing
