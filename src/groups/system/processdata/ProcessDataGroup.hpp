#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "groups/system/processdata/ProcessSample.hpp"
#include "groups/system/processdata/UserNameCache.hpp"
#include "metrics/MetricGroup.hpp"
#include "pdh/PDHGroupCollector.hpp"
#include "processdata/ModeReductions.hpp"
#include "processdata/ProcessDataConfig.hpp"
#include "wmi/Wmi.hpp"

namespace System::Groups {

// The CPU time of the interval that no listed process accounts for (processes
// that ended), split into user and system time; nullopt when the processes
// account for all busy time.
struct CompletedTime {
    double user = 0;
    double system = 0;
};
std::optional<CompletedTime> completedTime(double cpuBusy, double cpuUser, double cpuSystem, double processUser,
                                           double processSystem);

// "%Y-%m-%d %H:%M:%S UTC" of whole seconds since the epoch.
std::string utcText(std::int64_t seconds);

// What the group reads besides the counter layer; tests replace them.
struct ProcessDataSources {
    std::function<WMI::WmiConnection()> openManagement;  // default: the host's management service
    UserNameCache::Lookup userLookup;                    // default: the owner of the process
    // Names of the processes that start services and sessions, where the process tree is cut.
    std::optional<std::vector<std::string>> treeRootNames;
    PDH::CollectorTimings timings;
};

// Every process of the host with its CPU, memory and IO of the interval: one
// "Process_Data" record per process, "<Completed>" for the CPU time of
// processes that ended, a process count, and the workloads, reductions and
// top-N cut of the configuration.
class ProcessDataGroup : public Common::Metrics::MetricGroup {
public:
    ProcessDataGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                     Common::ProcessData::ProcessDataConfig config, ProcessDataSources sources = {});
    ~ProcessDataGroup() override;

    void collect() override;
    bool hasData() const override { return true; }
    void prepare() override;
    // Also the same process data settings.
    bool sameSetupAs(const Common::Metrics::MetricGroup& other) const override;

    const std::vector<ProcessSample>& samples() const { return samples_; }
    const std::vector<Common::Metrics::MetricRecord>& processRecords() const { return processRecords_; }
    const std::vector<std::string>& stopValues() const { return stopValues_; }
    const Common::ProcessData::ProcessDataConfig& config() const { return config_; }
    const Common::Metrics::Reduction::ModeReductions& reductions() const { return reductions_; }
    UserNameCache& userNames() { return userNames_; }
    double cpuDelta() const { return cpuDelta_; }
    double cpuBusy() const { return cpuBusy_; }
    double cpuUser() const { return cpuUser_; }
    double cpuSystem() const { return cpuSystem_; }

private:
    void serverCpuFigures(bool first);
    void sampleProcesses(bool first);
    void fillSample(const PDH::PDHGroupCollector::InstanceValues& instance, ProcessSample& sample) const;
    void fetchFullCommand(ProcessSample& sample, std::optional<WMI::WmiConnection>& connection,
                          bool& connectionFailed);
    void buildRecords(std::int64_t now);
    Common::Metrics::MetricRecord processRecord(const ProcessSample& sample, const std::string& newData) const;
    void prepareWorkloads();
    void addServiceNames();

    std::optional<std::int64_t> lastSampleTime_;
    std::vector<ProcessSample> samples_;
    std::vector<Common::Metrics::MetricRecord> processRecords_;
    std::int64_t measuredIntervalUs_ = 0;
    PDH::PDHGroupCollector processObject_;
    UserNameCache userNames_;
    Common::ProcessData::ProcessDataConfig config_;
    Common::Metrics::Reduction::ModeReductions reductions_;
    std::vector<std::string> stopValues_;
    PDH::PDHGroupCollector processorObject_;
    std::set<std::wstring> processorNames_;
    double cpuDelta_ = 0;
    double cpuBusy_ = 0;
    double cpuUser_ = 0;
    double cpuSystem_ = 0;
    std::function<WMI::WmiConnection()> openManagement_;
    std::vector<std::string> treeRootNames_;
};

}  // namespace System::Groups
