/*
 * Lists the physical disks through nested WMI queries and makes one record of each. collect() runs
 * the drive query, whose handle() starts a query for the drive's PnP entity; that one's handle()
 * in turn asks for an IDE controller, a SCSI controller and a system driver until one gives a
 * name. All of them use the one connection opened for the collection. A drive without a readable
 * index is left out, other failed lookups fall back to "Unknown", and an error that reaches
 * collect() empties the records.
 */
#include "groups/system/DiskInventoryGroup.hpp"

#include <boost/algorithm/string/trim.hpp>

#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"

namespace System::DiskInventory {

using Common::Logging::SeverityLevels;
using Common::Logging::logWide;

// "ACME Disk 100" gives vendor "ACME" and model "Disk 100"; the single word "Disk100" leaves the
// vendor empty and is the model as a whole.
DiskInfo::DiskInfo(const std::wstring& modelText, std::int32_t diskIndex, const std::wstring& controllerName)
    : index(diskIndex), controller(Common::toUtf8(controllerName)) {
    // Trimmed before the search, as a leading blank would otherwise be found first and give an
    // empty vendor.
    std::string text = boost::algorithm::trim_copy(Common::toUtf8(modelText));
    if (auto blank = text.find(' '); blank != std::string::npos) {
        vendor = text.substr(0, blank);
        text = text.substr(blank + 1);
    }
    // Trimmed again because only one blank was cut off: with two blanks after the vendor, the rest
    // still starts with one.
    model = boost::algorithm::trim_copy(text);
    boost::algorithm::trim(vendor);
}

void Win32_DiskDrive::handle(const Platform::ManagementObject& object) {
    // Has no starting value; the return in the catch block keeps it from being used unset.
    std::int32_t index;
    try {
        index = WMI::getInt(object, L"Index");
    } catch (const WMI::WideRuntimeError& error) {
        logWide(SeverityLevels::Error) << L"'Index' lookup failed for Win32_DiskDrive: " << error.text();
        // The index becomes the record's resource name, so without it the drive is skipped. The
        // name, model and controller have a fallback instead.
        return;
    }
    std::wstring driveName = L"Unknown";
    try {
        driveName = WMI::getString(object, L"Name");
    } catch (const WMI::WideRuntimeError& error) {
        logWide(SeverityLevels::Error) << L"'Name' lookup failed for Win32_DiskDrive: " << error.text();
    }
    std::wstring modelText = L"Unknown";
    try {
        modelText = WMI::getString(object, L"Model");
    } catch (const WMI::WideRuntimeError& error) {
        logWide(SeverityLevels::Error) << L"'Model' lookup failed for Win32_DiskDrive: " << error.text();
    }
    std::wstring controller = L"Unknown";
    // "Unknown" also marks a failed name lookup; without a name there is no drive to ask
    // associations for.
    if (driveName != L"Unknown") {
        try {
            Win32_DiskDrive_PnpEntity entity(connection_, driveName);
            entity.run();
            // Copied out before `entity` and its string go out of scope. When run() throws, this
            // line is not reached and "Unknown" stays.
            controller = entity.controller();
        } catch (const WMI::WideRuntimeError& error) {
            logWide(SeverityLevels::Error) << L"Win32_PnPEntity association for disk device '" << driveName
                                           << L"' failed: " << error.text();
        }
    }
    disks_.emplace_back(modelText, index, controller);
}

namespace {

// Runs one controller association; a "Not found" answer is the expected miss.
void lookUpController(Win32_Generic_Controller& provider, const std::wstring& className, const std::wstring& deviceId,
                      const std::wstring& expectedFor, std::wstring& controller) {
    // On an error `controller` is left as it was; if it was empty, it stays so and the caller goes
    // on to its next class.
    try {
        provider.run();
        controller = provider.controllerName();
    } catch (const WMI::WideRuntimeError& error) {
        // The miss is told from a real failure by the message text alone. It goes out at Debug
        // level, since a drive normally belongs to just one of the classes tried.
        if (error.text().find(L"Not found") != std::wstring::npos) {
            logWide(SeverityLevels::Debug) << className << L" association for Win32_PnpEntity deviceID '" << deviceId
                                           << L"' not found" << expectedFor << L": " << error.text();
        } else {
            logWide(SeverityLevels::Error) << className << L" association for Win32_PnpEntity deviceID '" << deviceId
                                           << L"' failed: " << error.text();
        }
    }
}

}  // namespace

void Win32_DiskDrive_PnpEntity::handle(const Platform::ManagementObject& object) {
    std::wstring deviceId;
    try {
        deviceId = WMI::getString(object, L"DeviceID");
    } catch (const WMI::WideRuntimeError& error) {
        logWide(SeverityLevels::Error) << L"'DeviceID' lookup failed for Win32_PnPEntity entry '" << driveName_
                                       << L"': " << error.text();
        // A name found through an earlier entity of the same drive is kept.
        if (controller_.empty()) {
            controller_ = L"Unknown";
        }
        return;
    }
    logWide(SeverityLevels::Debug) << L"Found PnpEntity DeviceID '" << deviceId << L"' for drive '" << driveName_
                                   << L"'";
    Win32_PnpEntity_IDEController ide(deviceId, connection_);
    lookUpController(ide, L"Win32_IDEController", deviceId, L" (expected for non-IDE devices)", controller_);
    // Each further class is asked only while no name has been found, so the order IDE, SCSI,
    // system driver is also the order of preference.
    if (controller_.empty()) {
        Win32_PnpEntity_SCSIController scsi(deviceId, connection_);
        lookUpController(scsi, L"Win32_SCSIController", deviceId, L" (expected for non-SCSI devices)", controller_);
    }
    if (controller_.empty()) {
        Win32_PnpEntity_SystemDriver driver(deviceId, connection_);
        lookUpController(driver, L"Win32_SystemDriver", deviceId, L"", controller_);
    }
    // Together with the early return above this ensures that the controller is never empty once an
    // entity has been handled.
    if (controller_.empty()) {
        controller_ = L"Unknown";
    }
}

// The device ID stands inside a quoted WMI object path, where a backslash is the escape character
// and has to be doubled: SCSI\DISK\1 is sent as SCSI\\DISK\\1.
std::wstring Win32_Generic_Controller::query() const {
    std::wstring escaped;
    for (wchar_t c : pnpDeviceId_) {
        escaped += c;
        if (c == L'\\') {
            escaped += c;
        }
    }
    return L"ASSOCIATORS OF {Win32_PnPEntity.DeviceID='" + escaped + L"'} WHERE ResultClass=" + className_;
}

// Every object handled overwrites the name, so with several controllers the last one read counts.
// A failed lookup keeps the name there was.
void Win32_Generic_Controller::handle(const Platform::ManagementObject& object) {
    try {
        controllerName_ = WMI::getString(object, L"Name");
        logWide(SeverityLevels::Debug) << L"Found Controller '" << controllerName_ << L"' for PnpEntity '"
                                       << pnpDeviceId_ << L"' from class " << className_;
    } catch (const WMI::WideRuntimeError& error) {
        logWide(SeverityLevels::Error) << L"'Name' lookup failed for " << className_ << L" entry '" << pnpDeviceId_
                                       << L"': " << error.text();
    }
}

}  // namespace System::DiskInventory

namespace System::Groups {

using Common::Logging::SeverityLevels;

DiskInventoryGroup::DiskInventoryGroup(std::int64_t interval, std::string name, std::string topic, bool byResource)
    : MetricGroup(interval, std::move(name), std::move(topic), byResource) {}

DiskInventoryGroup::~DiskInventoryGroup() = default;

void DiskInventoryGroup::collect() {
    // Cleared first, so that a connection that is not available leaves no records of the
    // collection before.
    records_.clear();
    const std::int64_t now = Common::Metrics::utcNowMicroseconds();
    // In microseconds; 0 on the first call, and never negative even if the clock was set back in
    // between.
    sampleInterval_ = lastSampleTime_ ? std::llabs(now - *lastSampleTime_) : 0;
    lastSampleTime_ = now;
    try {
        WMI::WmiConnection connection = openConnection();
        if (!connection.isAvailable()) {
            return;
        }
        // Keeps a reference to `connection`, which is declared before it and so is destroyed after
        // it.
        DiskInventory::Win32_DiskDrive drives(connection);
        drives.run();
        const std::vector<DiskInventory::DiskInfo> disks = drives.disks();
        for (const auto& disk : disks) {
            if (Common::Logging::getLogWide().level() == SeverityLevels::Fine) {
                Common::Logging::log(SeverityLevels::Fine) << "Index:      " << disk.index;
                Common::Logging::log(SeverityLevels::Fine) << "Model:      " << disk.model;
                Common::Logging::log(SeverityLevels::Fine) << "Vendor:     " << disk.vendor;
                Common::Logging::log(SeverityLevels::Fine) << "Controller: " << disk.controller;
            }
            const std::string resource = std::to_string(disk.index);
            Common::Metrics::MetricRecord record;
            record.name = "Disk_Inventory";
            record.interval = sampleInterval_;
            record.properties = {{"Resource", resource},
                                 {"Controller", disk.controller},
                                 {"Vendor", disk.vendor},
                                 {"Model", disk.model}};
            // Every disk sets the flag both ways: a known disk reports false even within the first hour.
            if (std::find(knownResources_.begin(), knownResources_.end(), resource) != knownResources_.end()) {
                newData_ = false;
            } else {
                newData_ = true;
                knownResources_.push_back(resource);
            }
            // Has to follow the branch above, so that the flag is that of this disk and not of the
            // one before it.
            record.properties.push_back({"new_data", newDataText()});
            records_.push_back(std::move(record));
        }
    } catch (const WMI::WideRuntimeError& error) {
        // A failed collection publishes nothing rather than part of the disks.
        records_.clear();
        Common::Logging::logWide(SeverityLevels::Error) << L"Disk inventory collection failed: " << error.text();
    }
}

}  // namespace System::Groups
