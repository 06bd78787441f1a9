// The system-wide files of /proc and /sys: stat, meminfo, vmstat, diskstats,
// net/dev, self/mountinfo, cpuinfo and a network interface's speed.
#include <string>

#include "FuzzSupport.hpp"
#include "platform/linux/ManagementReaders.hpp"
#include "platform/linux/PerfReaders.hpp"

// The same unsplit bytes go to each parser in turn, so text shaped like one file also reaches the
// others as foreign input. Most results are discarded, as returning normally is what is tested.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    namespace Perf = Platform::LinuxPerf;
    namespace Management = Platform::LinuxManagement;
    const auto input = Fuzz::text(data, size);
    (void)Perf::parseProcStat(input);
    const auto memory = Perf::parseMeminfo(input);
    (void)Perf::sumOfKilobytes({memory.memTotal, memory.memFree, memory.buffers, memory.cached});
    (void)Perf::kilobytesToBytes(memory.memAvailable);
    (void)Perf::parseVmstat(input);
    (void)Perf::parseDiskstats(input);
    for (const auto& fileSystem : Perf::parseLocalFileSystems(input)) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test: "/dev/sda1" gives 0, while "tmpfs" gives npos and traps.
        if (fileSystem.source.rfind("/dev/", 0) != 0) {
            __builtin_trap();
        }
    }
    (void)Perf::unescapeMountField(input);
    (void)Perf::parseNetDev(input);
    (void)Perf::bandwidthFromSpeed(input);
    // Package names come from the parser, so the speed lookup sees them as parsed.
    for (const auto& package : Management::parseCpuinfo(input)) {
        (void)Management::ratedSpeedMhz(package.name);
    }
    return 0;
}
