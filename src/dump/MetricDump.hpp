#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options/variables_map.hpp>

#include "metrics/MetricDumpBase.hpp"
#include "processdata/ProcessDataConfig.hpp"

namespace System::Utility {

// The dump on this platform: the agent's own system groups, and the
// distribution and kernel release as the system text.
class MetricDump : public Common::Metrics::MetricDumpBase {
public:
    using MetricDumpBase::MetricDumpBase;

    std::vector<std::shared_ptr<Common::Metrics::MetricGroup>> dumpGroups() override;
    std::string osVersionText() override;

    // The group names, in dump order.
    static const std::vector<std::string>& groupNames();
    // The process data settings the dump gives its "Process_Data" group.
    static Common::ProcessData::ProcessDataConfig processDataConfig();
};

// Joins the operating system's caption and version; "Unknown Linux version"
// when neither names anything.
std::string osVersionFrom(const std::string& caption, const std::string& version);

}  // namespace System::Utility

namespace Common {

// The "metricdump" mode of the entry point: dumps, reports on standard output
// and standard error, and returns the exit status.
int runMetricDumpMode(const boost::program_options::variables_map& values);

}  // namespace Common
