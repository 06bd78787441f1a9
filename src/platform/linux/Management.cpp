/*
 * Answers WMI-style queries from Linux host files. A SELECT query is parsed, its class and
 * property names are matched against a fixed table, the class's objects are built, and these are
 * then filtered by the condition and reduced to the selected properties. ASSOCIATORS queries,
 * which lead from a disk to its device and on to its controller or driver, take a path of their
 * own. Both end in a list that hands out one object per call. A query that is not offered throws
 * ManagementError, whereas a SELECT that matches nothing gives an empty list.
 */
#include "platform/Management.hpp"

#include <algorithm>
#include <utility>

#include "platform/linux/ManagementReaders.hpp"
#include "platform/linux/ServiceReaders.hpp"

namespace Platform {

// The base class gets the UTF-8 form for what(), while the wide text is kept unchanged beside it.
ManagementError::ManagementError(const std::wstring& text)
    : std::runtime_error(LinuxManagement::utf8FromWide(text)), text_(text) {}

namespace LinuxManagement {

namespace {

using Objects = std::vector<ManagementObject>;

// Everything is read when the query runs, so handing out never waits.
class ListedResults : public ManagementResults {
public:
    explicit ListedResults(Objects objects) : objects_(std::move(objects)) {}

    // The timeout is ignored. Objects are moved out, so each can be handed out once; after the
    // last one every further call returns Done.
    Next next(std::chrono::milliseconds, ManagementObject& object) override {
        if (at_ == objects_.size()) {
            return Next::Done;
        }
        object = std::move(objects_[at_++]);
        return Next::Object;
    }

private:
    Objects objects_;
    std::size_t at_ = 0;
};


// Gives the form in which a value is compared with the quoted text of a condition: the number 42
// becomes "42", so ProcessId = '42' matches it. Any other kind of value gives an empty text.
std::wstring valueText(const ManagementValue& value) {
    if (const auto* text = std::get_if<std::wstring>(&value)) {
        return *text;
    }
    if (const auto* number = std::get_if<std::int32_t>(&value)) {
        return std::to_wstring(*number);
    }
    return {};
}

struct ClassInfo {
    const wchar_t* name;
    std::vector<std::wstring> properties;
};

// The queries on offer. Names here must be spelled exactly as in produce, which compares class
// names and fills in properties by these spellings; a property listed here but not produced would
// be accepted and then be absent from the results.
const std::vector<ClassInfo>& classes() {
    static const std::vector<ClassInfo> table{
        {L"Win32_OperatingSystem", {L"Caption", L"Version", L"OSArchitecture"}},
        {L"Win32_Processor",
         {L"Name", L"Description", L"MaxClockSpeed", L"NumberOfCores", L"NumberOfLogicalProcessors"}},
        {L"Win32_ComputerSystem", {L"Domain"}},
        {L"Win32_Process", {L"Handle", L"ProcessId", L"CommandLine"}},
        {L"Win32_Service", {L"Name", L"DisplayName", L"ProcessId", L"State"}},
        {L"Win32_DiskDrive", {L"Index", L"Name", L"DeviceID", L"Model"}},
    };
    return table;
}

// Maps a name in any ASCII case to the table's spelling, which the later property lookups rely on.
// The pointer leads into the static table and stays valid; null means the class has no such
// property.
const std::wstring* canonicalProperty(const ClassInfo& info, std::wstring_view name) {
    for (const auto& property : info.properties) {
        if (equalsIgnoringCase(property, name)) {
            return &property;
        }
    }
    return nullptr;
}

std::wstring deviceName(const DiskDrive& disk) {
    std::string device = disk.name;
    // sysfs writes the "/" of nested device nodes (cciss/c0d0) as "!".
    std::replace(device.begin(), device.end(), '!', '/');
    return wideFromUtf8("/dev/" + device);
}

class LinuxSource : public ManagementSource {
public:
    explicit LinuxSource(std::string root) : root_(std::move(root)) {}

    std::unique_ptr<ManagementResults> execQuery(const std::wstring& text) override {
        // Only builds the error; the throw stays at each place of use, so the reader sees where
        // control leaves.
        const auto unsupported = [&text] {
            return ManagementError(L"Unsupported management query: " + text);
        };
        auto query = parseWql(text);
        if (!query) {
            // Tried only after the text failed to parse as a SELECT. An association that is not
            // offered falls through to the same error as unreadable text, while a controller or
            // driver that is not found throws its own error from associated.
            if (auto associators = parseWqlAssociators(text)) {
                if (auto objects = associated(*associators)) {
                    return std::make_unique<ListedResults>(std::move(*objects));
                }
            }
            throw unsupported();
        }
        const auto found = std::find_if(classes().begin(), classes().end(), [&](const ClassInfo& info) {
            return equalsIgnoringCase(info.name, query->className);
        });
        if (found == classes().end()) {
            throw unsupported();
        }
        // Stays empty for "*", which later means that objects are passed on whole.
        std::vector<std::wstring> selected;
        for (const auto& property : query->properties) {
            const auto* canonical = canonicalProperty(*found, property);
            if (canonical == nullptr) {
                throw unsupported();
            }
            selected.push_back(*canonical);
        }
        std::optional<WqlCondition> where;
        if (query->where) {
            const auto* canonical = canonicalProperty(*found, query->where->property);
            if (canonical == nullptr) {
                throw unsupported();
            }
            where = WqlCondition{*canonical, query->where->value};
        }
        const std::wstring className = found->name;
        // Processes are looked up one at a time; listing them all is not offered.
        if (className == L"Win32_Process" && (!where || where->property != L"Handle")) {
            throw unsupported();
        }

        // For most classes the condition plays no part in producing objects, so it is applied to
        // all of them below.
        Objects objects = produce(className, where);
        Objects results;
        for (auto& object : objects) {
            if (where) {
                auto it = object.properties.find(where->property);
                // A missing or null property matches nothing, not even an empty text: a disk
                // without a model is not found by Model = ''.
                if (it == object.properties.end() || std::holds_alternative<std::monostate>(it->second) ||
                    !equalsIgnoringCase(valueText(it->second), where->value)) {
                    continue;
                }
            }
            // Must come after the condition, whose property need not be selected: SELECT
            // CommandLine with WHERE Handle = '1' would otherwise have lost Handle before the
            // comparison.
            if (!selected.empty()) {
                ManagementObject projected;
                for (const auto& property : selected) {
                    // A property the object lacks is left out of the projection, not added as
                    // null.
                    if (auto it = object.properties.find(property); it != object.properties.end()) {
                        projected.properties.insert(*it);
                    }
                }
                object = std::move(projected);
            }
            results.push_back(std::move(object));
        }
        return std::make_unique<ListedResults>(std::move(results));
    }

private:
    Objects produce(const std::wstring& className, const std::optional<WqlCondition>& where) const {
        Objects objects;
        if (className == L"Win32_OperatingSystem") {
            const auto os = readOperatingSystem(root_);
            objects.push_back({{{L"Caption", wideFromUtf8(os.caption)},
                                {L"Version", wideFromUtf8(os.version)},
                                {L"OSArchitecture", wideFromUtf8(os.architecture)}}});
        } else if (className == L"Win32_Processor") {
            // One object per processor package, not per logical processor.
            for (const auto& processor : readProcessors(root_)) {
                objects.push_back({{{L"Name", wideFromUtf8(processor.name)},
                                    {L"Description", wideFromUtf8(processor.description)},
                                    {L"MaxClockSpeed", processor.maxClockSpeed},
                                    {L"NumberOfCores", processor.cores},
                                    {L"NumberOfLogicalProcessors", processor.logicalProcessors}}});
            }
        } else if (className == L"Win32_ComputerSystem") {
            objects.push_back({{{L"Domain", wideFromUtf8(readDomain(root_))}}});
        } else if (className == L"Win32_Process") {
            // Reads the condition without a check, relying on execQuery having refused a process
            // query without one on Handle. A process that does not exist adds no object. The value
            // '007' reads process 7, but its Handle is "7", so the later comparison drops it.
            if (auto process = readCommandLine(root_, utf8FromWide(where->value))) {
                ManagementObject object{
                    {{L"Handle", std::to_wstring(process->pid)}, {L"ProcessId", process->pid}}};
                // A process whose command line is absent is still reported, with a null in its
                // place, so callers can tell it from a process that is gone.
                object.properties[L"CommandLine"] = process->commandLine
                                                        ? ManagementValue(wideFromUtf8(*process->commandLine))
                                                        : ManagementValue(std::monostate{});
                objects.push_back(std::move(object));
            }
        } else if (className == L"Win32_DiskDrive") {
            // The index is the position in the list just read, so it can shift when disks are
            // added or removed.
            std::int32_t index = 0;
            for (const auto& disk : readDiskDrives(root_)) {
                const auto name = deviceName(disk);
                ManagementObject object{{{L"Index", index++}, {L"Name", name}, {L"DeviceID", name}}};
                if (disk.model) {
                    object.properties[L"Model"] = wideFromUtf8(*disk.model);
                }
                objects.push_back(std::move(object));
            }
        } else if (className == L"Win32_Service") {
            // Every process in a service's control group is the service's, not
            // only its main one: one object each.
            for (const auto& service : readRunningServices(root_)) {
                objects.push_back({{{L"Name", wideFromUtf8(service.unit)},
                                    {L"DisplayName", wideFromUtf8(service.displayName)},
                                    {L"ProcessId", service.pid},
                                    {L"State", std::wstring(L"Running")}}});
            }
        }
        return objects;
    }

    // A disk's Plug and Play entity is its device below /sys/devices, and that
    // entity's controller is named by the driver of the nearest PCI function:
    // without the PCI id database Linux has no friendlier controller names.
    // nullopt for an association that is not offered.
    std::optional<Objects> associated(const WqlAssociators& query) const {
        // Every association starts from a DeviceID; any other key property is not offered.
        if (!equalsIgnoringCase(query.sourceProperty, L"DeviceID")) {
            return std::nullopt;
        }
        if (equalsIgnoringCase(query.sourceClass, L"Win32_DiskDrive") &&
            equalsIgnoringCase(query.resultClass, L"Win32_PnPEntity")) {
            Objects objects;
            for (const auto& disk : readDiskDrives(root_)) {
                // Unlike class names, the device name is compared with its case, since Linux paths
                // differ by case. An unknown disk, or one without a device path, leaves the list
                // empty and raises no error.
                if (deviceName(disk) == query.sourceValue && !disk.devicePath.empty()) {
                    objects.push_back({{{L"DeviceID", wideFromUtf8(disk.devicePath)}}});
                    break;
                }
            }
            return objects;
        }
        if (!equalsIgnoringCase(query.sourceClass, L"Win32_PnPEntity")) {
            return std::nullopt;
        }
        // WQL literals write a backslash twice; the lookup needs the plain path.
        const std::wstring id = undoubleBackslashes(query.sourceValue);
        std::optional<std::string> name;
        std::wstring className;
        const auto controller = readDiskController(root_, utf8FromWide(id));
        if (equalsIgnoringCase(query.resultClass, L"Win32_IDEController")) {
            className = L"Win32_IDEController";
            // The ATA flag assigns a controller to exactly one of the two classes: asking for the
            // IDE controller of a disk that is not ATA attached leaves the name unset and ends in
            // "Not found", as does the reverse below.
            if (controller && controller->ataAttached) {
                name = controller->controllerDriver;
            }
        } else if (equalsIgnoringCase(query.resultClass, L"Win32_SCSIController")) {
            className = L"Win32_SCSIController";
            if (controller && !controller->ataAttached) {
                name = controller->controllerDriver;
            }
        } else if (equalsIgnoringCase(query.resultClass, L"Win32_SystemDriver")) {
            className = L"Win32_SystemDriver";
            if (controller) {
                // Names the driver of the device itself, not its controller's, and so does not
                // depend on how the disk is attached.
                name = controller->deviceDriver;
            }
        } else {
            return std::nullopt;
        }
        // The disk group expects a miss to say "Not found", as WMI does.
        if (!name) {
            throw ManagementError(L"Not found: no " + className + L" for " + id);
        }
        return Objects{{{{L"Name", wideFromUtf8(*name)}}}};
    }

    // Folder that all host files are read below; "/" for the running host.
    std::string root_;
};

}  // namespace

std::shared_ptr<ManagementSource> makeManagementSource(const std::string& root) {
    return std::make_shared<LinuxSource>(root);
}

}  // namespace LinuxManagement

// An empty root stands for the host's own file tree.
std::shared_ptr<ManagementSource> hostManagementSource(const std::string& root) {
    return LinuxManagement::makeManagementSource(root.empty() ? "/" : root);
}

}  // namespace Platform
