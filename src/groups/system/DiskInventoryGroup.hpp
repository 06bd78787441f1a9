/*
 * Declares the WMI queries behind the disk inventory and the group that runs them. Each query
 * class supplies its text through query(), takes in result objects through handle() and keeps what
 * it found for an accessor to be read after run(). Classes that start further queries hold the
 * connection by reference, so it has to outlive them.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metrics/MetricGroup.hpp"
#include "wmi/Wmi.hpp"

namespace System::DiskInventory {

// One physical disk as the inventory reports it.
struct DiskInfo {
    // Splits the model text: its first word is the vendor when there is more than one.
    DiskInfo(const std::wstring& modelText, std::int32_t diskIndex, const std::wstring& controllerName);

    // The text after the first word, or the whole text if it is a single word.
    std::string model;
    // Empty when the model text has only one word.
    std::string vendor;
    std::int32_t index;
    // "Unknown" when the lookup failed.
    std::string controller;
};

// Gathers one DiskInfo per drive with a readable index. The controller is looked up inside
// handle(), so one run() involves several queries.
class Win32_DiskDrive : public WMI::Executor {
public:
    explicit Win32_DiskDrive(WMI::WmiConnection& connection) : Executor(connection), connection_(connection) {}
    std::wstring query() const override { return L"SELECT * from Win32_DiskDrive"; }
    void handle(const Platform::ManagementObject& object) override;
    const std::vector<DiskInfo>& disks() const { return disks_; }

private:
    // Kept besides the one given to the base class, for handle() to pass on to the nested queries.
    WMI::WmiConnection& connection_;
    // Nothing here empties the list, so a second run() would add to it; collect() makes a new
    // object each time.
    std::vector<DiskInfo> disks_;
};

// Serves a single drive: the name given at construction selects the entities whose controller is
// looked up.
class Win32_DiskDrive_PnpEntity : public WMI::Executor {
public:
    Win32_DiskDrive_PnpEntity(WMI::WmiConnection& connection, std::wstring driveName)
        : Executor(connection), connection_(connection), driveName_(std::move(driveName)) {}
    std::wstring query() const override {
        return L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='" + driveName_ + L"'} WHERE ResultClass=Win32_PnPEntity";
    }
    void handle(const Platform::ManagementObject& object) override;
    const std::wstring& controller() const { return controller_; }

private:
    WMI::WmiConnection& connection_;
    std::wstring driveName_;
    // Empty until an entity has been handled, then a controller name or "Unknown".
    std::wstring controller_;
};

// Holds all the logic of the three classes below, which differ only in the WMI class they ask for.
class Win32_Generic_Controller : public WMI::Executor {
public:
    Win32_Generic_Controller(WMI::WmiConnection& connection, std::wstring className, std::wstring pnpDeviceId)
        : Executor(connection), className_(std::move(className)), pnpDeviceId_(std::move(pnpDeviceId)) {}
    std::wstring query() const override;
    void handle(const Platform::ManagementObject& object) override;
    const std::wstring& controllerName() const { return controllerName_; }

private:
    std::wstring className_;
    std::wstring pnpDeviceId_;
    // Still empty after run() when no name was read, which is the caller's sign to try the next
    // class.
    std::wstring controllerName_;
};

class Win32_PnpEntity_IDEController : public Win32_Generic_Controller {
public:
    Win32_PnpEntity_IDEController(const std::wstring& pnpDeviceId, WMI::WmiConnection& connection)
        : Win32_Generic_Controller(connection, L"Win32_IDEController", pnpDeviceId) {}
};

class Win32_PnpEntity_SCSIController : public Win32_Generic_Controller {
public:
    Win32_PnpEntity_SCSIController(const std::wstring& pnpDeviceId, WMI::WmiConnection& connection)
        : Win32_Generic_Controller(connection, L"Win32_SCSIController", pnpDeviceId) {}
};

class Win32_PnpEntity_SystemDriver : public Win32_Generic_Controller {
public:
    Win32_PnpEntity_SystemDriver(const std::wstring& pnpDeviceId, WMI::WmiConnection& connection)
        : Win32_Generic_Controller(connection, L"Win32_SystemDriver", pnpDeviceId) {}
};

}  // namespace System::DiskInventory

namespace System::Groups {

// One record per physical disk: its index, controller, vendor and model.
class DiskInventoryGroup : public Common::Metrics::MetricGroup {
public:
    DiskInventoryGroup(std::int64_t interval, std::string name, std::string topic, bool byResource);
    ~DiskInventoryGroup() override;

    void collect() override;
    bool hasData() const override { return true; }

    // How a collection reaches the management service; replaceable in tests.
    std::function<WMI::WmiConnection()> openConnection = [] { return WMI::openWmiConnection(); };

private:
    // Unset until the first collection, whose interval is therefore 0.
    std::optional<std::int64_t> lastSampleTime_;
    std::int64_t sampleInterval_ = 0;
};

}  // namespace System::Groups
