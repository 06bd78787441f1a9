/*
 * Pairs WMI queries with the fields kept from their results. A caller constructs a provider on an
 * open connection, calls the inherited run(), then reads the getters; Executor holds the
 * connection by reference, so the connection must outlive the run. Nothing resets the members
 * between runs: processor counts and service names would add up again, so each run needs a fresh
 * object.
 */
#pragma once
// The general management-query providers.

#include <cstdint>
#include <map>
#include <string>

#include "wmi/Wmi.hpp"

namespace System::WMI::Providers {

class Win32_OperatingSystem : public Executor {
public:
    using Executor::Executor;
    std::wstring query() const override { return L"SELECT * FROM Win32_OperatingSystem"; }
    void handle(const Platform::ManagementObject& object) override;

    const std::wstring& captionWide() const { return caption_; }
    std::string caption() const;
    std::string version() const;
    std::string architecture() const;
    const std::wstring& architectureWide() const { return architecture_; }
    const std::wstring& versionWide() const { return version_; }

private:
    std::wstring architecture_;
    std::wstring version_;
    std::wstring caption_;
};

class Win32_Processor : public Executor {
public:
    using Executor::Executor;
    std::wstring query() const override { return L"SELECT * FROM Win32_Processor"; }
    void handle(const Platform::ManagementObject& object) override;

    std::uint32_t chipCount() const { return chips_; }
    std::uint32_t coreCount() const { return cores_; }
    std::uint32_t logicalProcessorCount() const { return logical_; }
    // Integer division over the totals of all chips: two chips with 8 cores and 16 logical
    // processors each give 32 / 16 = 2, while 14 cores with 20 logical processors give 1. Zero
    // means that either total is still zero, a test that also prevents a division by zero.
    std::uint32_t threadsPerCore() const { return cores_ > 0 && logical_ > 0 ? logical_ / cores_ : 0; }
    std::string speed() const { return std::to_string(maxClockSpeed_); }
    std::string name() const;
    std::string description() const;
    const std::wstring& nameWide() const { return name_; }
    const std::wstring& descriptionWide() const { return description_; }

private:
    std::wstring name_;
    std::wstring description_;
    std::int32_t maxClockSpeed_ = 0;
    std::uint32_t cores_ = 0;
    std::uint32_t logical_ = 0;
    std::uint32_t chips_ = 0;
};

class Win32_ComputerSystem : public Executor {
public:
    using Executor::Executor;
    std::wstring query() const override { return L"SELECT * FROM Win32_ComputerSystem"; }
    void handle(const Platform::ManagementObject& object) override;
    std::string domain() const;

private:
    std::wstring domain_;
};

class Win32_FullCommandName : public Executor {
public:
    Win32_FullCommandName(WmiConnection& connection, std::uint32_t processId)
        : Executor(connection), processId_(processId) {}
    // Handle is a string key in WMI, so the process id goes in quotes; being an unsigned number,
    // it adds nothing but digits to the query.
    std::wstring query() const override {
        return L"SELECT CommandLine FROM Win32_Process WHERE Handle='" + std::to_wstring(processId_) + L"'";
    }
    void handle(const Platform::ManagementObject& object) override { commandLine_ = getString(object, L"CommandLine"); }
    // Stays empty when no process has the id, since handle() is then not called.
    const std::wstring& commandLine() const { return commandLine_; }

private:
    std::uint32_t processId_;
    std::wstring commandLine_;
};

class Win32_Service : public Executor {
public:
    using Executor::Executor;
    std::wstring query() const override {
        return L"SELECT DisplayName,ProcessId FROM Win32_Service where State='Running'";
    }
    void handle(const Platform::ManagementObject& object) override;
    // The display names of the services a process runs, joined by ", "; empty when none.
    std::string serviceNames(const std::string& processId) const;
    // Processes that run at least one service.
    std::size_t mappingCount() const { return services_.size(); }

private:
    // Keyed by the decimal process id as std::to_string writes it; serviceNames() must be given
    // the same form.
    std::map<std::string, std::string> services_;
};

}  // namespace System::WMI::Providers
