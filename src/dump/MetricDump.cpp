/*
 * Dumps the system metric groups to a file and reports the outcome as an exit status.
 * runMetricDumpMode() reads the options, creates a MetricDump and calls writeTo(), which comes
 * from the base class; the overrides here supply the groups and the operating system text. The
 * groups come from a fresh GroupFactory without a plugin catalog, fed with entries made from a
 * fixed name list.
 */
#include "dump/MetricDump.hpp"

#include <exception>
#include <iostream>

#include "driver/GroupConfiguration.hpp"
#include "driver/GroupFactory.hpp"
#include "logging/LogStream.hpp"
#include "wmi/Providers.hpp"

namespace System::Utility {

namespace {

constexpr const char* unknownVersion = "Unknown Linux version";
// The reader's answer when os-release names nothing.
constexpr const char* bareCaption = "Linux";

}  // namespace

// Each name needs a row in GroupFactory. One without a row would be missing from the dump, with
// only a debug line to tell.
const std::vector<std::string>& MetricDump::groupNames() {
    static const std::vector<std::string> names{
        "CPU",        "Kernel_Queue",      "Disk_IO",        "Memory",
        "Disk_Space", "System_Properties", "Disk_Inventory", "Process_Data",
        "Network_IO"};
    return names;
}

Common::ProcessData::ProcessDataConfig MetricDump::processDataConfig() {
    using namespace Common::ProcessData;
    ProcessDataConfig config;
    config.sortType = SortType::Cpu;
    config.maxResults = 10;
    config.fullCmd = true;
    config.reductionCpu = false;
    config.reductionRss = false;
    config.reductionCpuValue = 0;
    config.reductionRssValue = 0;
    config.workloads = WorkloadMode::Command;
    return config;
}

std::vector<std::shared_ptr<Common::Metrics::MetricGroup>> MetricDump::dumpGroups() {
    std::vector<Common::GroupConfiguration> entries;
    for (const auto& name : groupNames()) {
        // 60000 passes the factory's interval check, so no entry is disabled by it. byResource is
        // set for each entry because the factory drops it for rows that do not pass it.
        Common::GroupConfiguration entry(name, "NO_TOPIC", 60000);
        entry.byResource = true;
        entries.push_back(std::move(entry));
    }
    const auto config = processDataConfig();
    Common::GroupContext context;
    // A pointer to a local is enough: the Process_Data row copies the settings before
    // buildGroups() returns.
    context.processDataConfig = &config;
    // The 0 is the high-resolution interval, so no twins are built.
    return Common::GroupFactory().buildGroups(std::move(entries), 0, context);
}

std::string osVersionFrom(const std::string& caption, const std::string& version) {
    // The bare caption counts as no name. "Linux" with an empty version gives the unknown text,
    // "Linux" with "6.1" gives "Linux 6.1", an empty caption with "6.1" gives the same, and
    // "Distro" with an empty version gives "Distro".
    const bool named = !caption.empty() && caption != bareCaption;
    if (!named && version.empty()) {
        return unknownVersion;
    }
    if (version.empty()) {
        return caption;
    }
    return (caption.empty() ? std::string(bareCaption) : caption) + " " + version;
}

std::string MetricDump::osVersionText() {
    try {
        WMI::WmiConnection connection = WMI::openWmiConnection();
        if (!connection.isAvailable()) {
            return unknownVersion;
        }
        WMI::Providers::Win32_OperatingSystem os(connection);
        os.run();
        return osVersionFrom(os.caption(), os.version());
    } catch (const WMI::WideRuntimeError& error) {
        // Only this exception type becomes the unknown text; others pass to the caller.
        Common::Logging::logWide(Common::Logging::SeverityLevels::Error)
            << L"Operating system version detection failed: " << error.text();
        return unknownVersion;
    }
}

}  // namespace System::Utility

namespace Common {

int runMetricDumpMode(const boost::program_options::variables_map& values) {
    const std::string file =
        values.count("metricdump-file") ? values["metricdump-file"].as<std::string>() : "MetricDump.csv";
    // The option checks keep the interval within 1..4294967295.
    const auto interval = static_cast<std::uint32_t>(
        values.count("metricdump-interval") ? values["metricdump-interval"].as<std::int64_t>() : 1);
    // Shown before a long wait, even when the output is a file.
    std::cout << "Dumping metric groups to " << file << ".\n" << std::flush;
    try {
        // Construction and writing share one try block, so a standard exception from either ends
        // in the message below and -1.
        System::Utility::MetricDump dump(values.count("metricdump-raw") > 0, interval);
        dump.writeTo(file);
    } catch (const std::exception& error) {
        std::cerr << "Metric dump failed: " << error.what() << "\n";
        return -1;
    }
    std::cout << "Metric dump complete.\n";
    return 0;
}

}  // namespace Common
