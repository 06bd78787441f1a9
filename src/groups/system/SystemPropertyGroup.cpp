/*
 * Gathers descriptive properties of the machine from WMI, platform calls and cloud metadata into
 * one record. collect() empties properties_, runs the gathering steps in turn, and copies the list
 * into the record; the steps append through add(), so their order is the order of the properties.
 * The WMI steps go through runProvider(), which logs a WMI error and returns, so later steps still
 * run.
 */
#include "groups/system/SystemPropertyGroup.hpp"

#include <cmath>
#include <locale>
#include <sstream>

#include "config/ConfigurationDirectory.hpp"
#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"
#include "wmi/Providers.hpp"

namespace System::Groups {

using Common::Logging::log;
using Common::Logging::logWide;
using Common::Logging::SeverityLevels;

namespace {

// Runs one provider on a connection of its own; `use` reads the provider once
// its query has run. A failure leaves the properties already added.
template <typename Provider, typename Use>
void runProvider(const std::function<WMI::WmiConnection()>& open, const wchar_t* className, Use use) {
    // Declared outside the try block so that it can still be closed after a WideRuntimeError has
    // been caught.
    WMI::WmiConnection connection;
    try {
        connection = open();
        if (!connection.isAvailable()) {
            logWide(SeverityLevels::Error) << L"Unable to make valid WMI connection.";
            return;
        }
        Provider provider(connection);
        provider.run();
        use(provider);
    } catch (const WMI::WideRuntimeError& error) {
        logWide(SeverityLevels::Error)
            << L"Data retrieval for group '" << className << L"' failed: " << error.text();
    }
    connection.close();
}

std::string gibibytes(std::uint64_t bytes) {
    std::ostringstream out;
    // The classic locale fixes the decimal point and avoids digit grouping, whatever the global
    // locale is.
    out.imbue(std::locale::classic());
    out.setf(std::ios::fixed);
    out.precision(3);
    // Scaling by 2^-30 converts bytes to GiB: 17179869184 bytes become "16.000".
    out << std::ldexp(static_cast<double>(bytes), -30);
    return out.str();
}

}  // namespace

SystemPropertyGroup::SystemPropertyGroup(std::int64_t interval, std::string name, std::string topic,
                                         bool byResource, SystemPropertySources sources)
    : MetricGroup(interval, std::move(name), std::move(topic), byResource), sources_(std::move(sources)) {
    collectImmediately_ = true;
}

SystemPropertyGroup::~SystemPropertyGroup() = default;

void SystemPropertyGroup::add(std::string key, std::string value) {
    properties_.push_back({std::move(key), std::move(value)});
}

void SystemPropertyGroup::collect() {
    records_.clear();
    properties_.clear();
    // The first collection has no earlier time and reports 0. The clock is read before the
    // gathering steps, so their duration falls into the next interval.
    measuredInterval_ = lastSampleTime_ ? Common::Metrics::utcNowMicroseconds() - *lastSampleTime_ : 0;
    lastSampleTime_ = Common::Metrics::utcNowMicroseconds();

    addProcessor();
    addOperatingSystem();
    addDomain();
    // An empty host name leaves the property out instead of adding a blank one.
    if (const std::string host = Common::hostName(); !host.empty()) {
        add("Node_Name", host);
    }
    add("Virtualization", Virtualization::virtualizationText(sources_.detectVirtualization()));
    addMemory();
    addCloud();

    if (properties_.empty()) {
        return;
    }
    add("System_Name", Platform::platformName());
    add("new_data", newDataText());
    Common::Metrics::MetricRecord record;
    record.name = "System_Properties";
    record.interval = measuredInterval_;
    record.weight = 0;
    record.metrics = metrics_;
    // Copied, not moved, so properties_ keeps its contents until the next collection clears it.
    record.properties = properties_;
    records_.push_back(std::move(record));
}

void SystemPropertyGroup::addProcessor() {
    runProvider<WMI::Providers::Win32_Processor>(
        openConnection, L"Win32_Processor", [this](const WMI::Providers::Win32_Processor& processor) {
            // The sums wrap like the signed counts they add up, so a negative count stays negative.
            const auto cores = static_cast<std::int32_t>(processor.coreCount());
            const auto logical = static_cast<std::int32_t>(processor.logicalProcessorCount());
            // Integer division: 16 logical processors on 8 cores give 2. The result is 0 when
            // either count is not positive, which also avoids dividing by zero, and when there are
            // fewer logical processors than cores.
            const std::int32_t threadsPerCore = cores > 0 && logical > 0 ? logical / cores : 0;
            // Zero marks the counts as unusable, and then none of the processor properties is
            // added, not even the name or speed.
            if (threadsPerCore == 0) {
                log(SeverityLevels::Error)
                    << "Win32_Processor returned invalid processor counts; skipping processor properties. "
                    << "Cores: " << cores << ", logical processors: " << logical << ".";
                return;
            }
            add("Type", processor.name());
            add("Model", processor.description());
            add("Chips", std::to_string(processor.chipCount()));
            add("Cores", std::to_string(cores));
            add("Logical_CPU_Count", std::to_string(logical));
            add("Speed", processor.speed());
            add("Threads_Per_Core", std::to_string(threadsPerCore));
        });
}

void SystemPropertyGroup::addOperatingSystem() {
    runProvider<WMI::Providers::Win32_OperatingSystem>(
        openConnection, L"Win32_OperatingSystem", [this](const WMI::Providers::Win32_OperatingSystem& os) {
            add("Machine", os.architecture());
            add("OS_Release", os.version());
            add("Release", os.caption());
        });
}

void SystemPropertyGroup::addDomain() {
    runProvider<WMI::Providers::Win32_ComputerSystem>(
        openConnection, L"Win32_ComputerSystem",
        [this](const WMI::Providers::Win32_ComputerSystem& system) { add("Domain_Name", system.domain()); });
}

void SystemPropertyGroup::addMemory() {
    int error = 0;
    // Stays in place when the status cannot be read, so the Memory property is present either way.
    std::string memory = "N/A";
    if (const auto status = readMemoryStatus(error)) {
        memory = gibibytes(status->totalPhysical);
    } else {
        logWide(SeverityLevels::Error)
            << L"GlobalMemoryStatusEx() failed: " << Common::fromUtf8(Platform::systemErrorText(error));
    }
    add("Memory", memory);
}

void SystemPropertyGroup::addCloud() {
    const auto addIfPresent = [this](const char* key, const std::string& value) {
        // An empty answer leaves the key out of the record, so a reader sees a missing property
        // rather than a blank value.
        if (!value.empty()) {
            add(key, value);
        }
    };
    // The first provider that reports itself available wins and the later ones are not asked; if
    // none does, nothing is added. The key names differ by branch: EC2 fills Instance_Type,
    // Instance_ID and Availability_Zone, while the others use Virtual_Machine_Type,
    // Virtual_Machine_ID and Location.
    if (sources_.ec2Available()) {
        addIfPresent("Instance_Type", sources_.ec2InstanceType());
        addIfPresent("Instance_ID", sources_.ec2InstanceId());
        addIfPresent("Availability_Zone", sources_.ec2AvailabilityZone());
    } else if (sources_.azureAvailable()) {
        addIfPresent("Virtual_Machine_Type", sources_.azureVmSize());
        addIfPresent("Virtual_Machine_ID", sources_.azureVmId());
        addIfPresent("Location", sources_.azureLocation());
    } else if (sources_.gceAvailable()) {
        addIfPresent("Virtual_Machine_Type", sources_.gceMachineType());
        // The identifier is stored inside double quotes, so 123 becomes "123" with the quotes as
        // part of the value. Emptiness is tested before quoting because addIfPresent() would see
        // two quote characters and take them for a value.
        if (const std::string id = sources_.gceInstanceId(); !id.empty()) {
            add("Virtual_Machine_ID", "\"" + id + "\"");
        }
        addIfPresent("Location", sources_.gceZone());
    }
}

}  // namespace System::Groups
