/*
 * Copies the fields of WMI result objects into their provider and hands them out later as UTF-8.
 * Executor::run() calls handle() once per result, so the values are complete only after run()
 * returns; before that the text getters give empty strings. A field that is missing or of another
 * type makes getString or getInt throw, which ends the run.
 */
#include "wmi/Providers.hpp"

#include "logging/TextConversion.hpp"

namespace System::WMI::Providers {

using Common::toUtf8;

void Win32_OperatingSystem::handle(const Platform::ManagementObject& object) {
    architecture_ = getString(object, L"OSArchitecture");
    version_ = getString(object, L"Version");
    caption_ = getString(object, L"Caption");
}

std::string Win32_OperatingSystem::caption() const { return toUtf8(caption_); }
std::string Win32_OperatingSystem::version() const { return toUtf8(version_); }
std::string Win32_OperatingSystem::architecture() const { return toUtf8(architecture_); }

// Called once per processor result: cores and logical processors add up, while name, description
// and clock speed keep the last result's values.
void Win32_Processor::handle(const Platform::ManagementObject& object) {
    name_ = getString(object, L"Name");
    description_ = getString(object, L"Description");
    maxClockSpeed_ = getInt(object, L"MaxClockSpeed");
    cores_ += static_cast<std::uint32_t>(getInt(object, L"NumberOfCores"));
    logical_ += static_cast<std::uint32_t>(getInt(object, L"NumberOfLogicalProcessors"));
    ++chips_;
}

std::string Win32_Processor::name() const { return toUtf8(name_); }
std::string Win32_Processor::description() const { return toUtf8(description_); }

void Win32_ComputerSystem::handle(const Platform::ManagementObject& object) { domain_ = getString(object, L"Domain"); }

std::string Win32_ComputerSystem::domain() const { return toUtf8(domain_); }

void Win32_Service::handle(const Platform::ManagementObject& object) {
    const std::string name = toUtf8(getString(object, L"DisplayName"));
    const std::string processId = std::to_string(getInt(object, L"ProcessId"));
    // emplace leaves an existing entry alone, so a second service of the same process turns "A"
    // into "A, B".
    auto [entry, inserted] = services_.emplace(processId, name);
    if (!inserted) {
        entry->second += ", " + name;
    }
}

std::string Win32_Service::serviceNames(const std::string& processId) const {
    auto found = services_.find(processId);
    return found == services_.end() ? std::string() : found->second;
}

}  // namespace System::WMI::Providers
