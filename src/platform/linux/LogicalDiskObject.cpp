// "LogicalDisk": the file systems df lists: one instance per distinct /dev/
// source of /proc/self/mountinfo that is not hidden by a later mount on the
// same mount point, named by its first visible mount point, plus "_Total"
// (sums). Sizes in MB (spaceFromStatvfs): total is the file system's size
// (f_blocks), free all of its free blocks (f_bfree), root's reserve included.
//
// Counter         Type          First value  Second value
// % Free Space    RAW_FRACTION  free MB      total MB
// Free Megabytes  RAWCOUNT      free MB      0

#include "platform/linux/PerfObjects.hpp"

namespace Platform::LinuxPerf {

using namespace Perf;

namespace {

enum LogicalCounter { LdFreePercent, LdFreeMegabytes };

}  // namespace

const ObjectDef& logicalDiskObject() {
    static const ObjectDef object{
        L"LogicalDisk",
        Kind::LogicalDisk,
        true,
        {{L"% Free Space", PERF_RAW_FRACTION}, {L"Free Megabytes", PERF_COUNTER_RAWCOUNT}}};
    return object;
}

std::optional<std::vector<std::string>> logicalDiskInstances(const std::string& root) {
    std::string text;
    if (readInto(below(root, "/proc/self/mountinfo"), text) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& system : parseLocalFileSystems(text)) {
        names.push_back(system.mountPoint);
    }
    names.emplace_back("_Total");
    return names;
}

void collectLogicalDisk(Collection& c, const Indices& indices) {
    const std::string* text = c.source("/proc/self/mountinfo");
    if (text == nullptr) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    const auto systems = parseLocalFileSystems(*text);
    std::vector<std::optional<std::optional<SpaceInfo>>> sizes(systems.size());
    const auto sizeOf = [&](std::size_t i) -> const std::optional<SpaceInfo>& {
        if (!sizes[i]) {
            std::optional<SpaceInfo> space;
            try {
                space = c.space(below(c.root, systems[i].mountPoint));
            } catch (...) {
            }
            sizes[i] = space;
        }
        return *sizes[i];
    };
    constexpr std::uint64_t kMegabyte = 1048576;

    forEach(c, indices, [&](const CounterState& counter, Value& value) {
        std::int64_t freeMb = 0;
        std::int64_t totalMb = 0;
        if (counter.instance == "_Total") {
            for (std::size_t i = 0; i < systems.size(); ++i) {
                if (const auto& space = sizeOf(i)) {
                    freeMb += asValue(space->freeBytes / kMegabyte);
                    totalMb += asValue(space->totalBytes / kMegabyte);
                }
            }
        } else {
            std::size_t i = 0;
            while (i < systems.size() && systems[i].mountPoint != counter.instance) {
                ++i;
            }
            if (i == systems.size() || !sizeOf(i)) {
                value.status = PDH_CSTATUS_NO_INSTANCE;
                return;
            }
            freeMb = asValue(sizeOf(i)->freeBytes / kMegabyte);
            totalMb = asValue(sizeOf(i)->totalBytes / kMegabyte);
        }
        value.first = freeMb;
        value.second = counter.index == LdFreePercent ? totalMb : 0;
    });
}
}  // namespace Platform::LinuxPerf
