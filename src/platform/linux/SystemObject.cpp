// "System", a single instance.
//
// Counter                 Type          First value                                 Second value
// Processor Queue Length  RAWCOUNT      max(0, procs_running - online processors)  0
// Processes               RAWCOUNT      numeric entries of /proc                    0
// Context Switches/sec    COUNTER       ctxt of /proc/stat                          ts
// System Up Time          ELAPSED_TIME  boot                                        now

#include <algorithm>

#include "platform/linux/PerfObjects.hpp"

namespace Platform::LinuxPerf {

using namespace Perf;

namespace {

enum SystemCounter { SysQueue, SysProcesses, SysContextSwitches, SysUpTime };

std::int64_t onlineProcessors(const ProcStat& stat) {
    std::vector<int> numbers;
    for (const auto& cpu : stat.cpus) {
        numbers.push_back(cpu.cpu);
    }
    std::sort(numbers.begin(), numbers.end());
    return std::unique(numbers.begin(), numbers.end()) - numbers.begin();
}

}  // namespace

const ObjectDef& systemObject() {
    static const ObjectDef object{L"System",
                                  Kind::System,
                                  false,
                                  {{L"Processor Queue Length", PERF_COUNTER_RAWCOUNT},
                                   {L"Processes", PERF_COUNTER_RAWCOUNT},
                                   {L"Context Switches/sec", PERF_COUNTER_COUNTER},
                                   {L"System Up Time", PERF_ELAPSED_TIME}}};
    return object;
}

void collectSystem(Collection& c, const Indices& indices) {
    std::optional<ProcStat> stat;
    bool statRead = false;
    std::int64_t statAt = 0;
    std::optional<std::optional<std::size_t>> processes;
    forEach(c, indices, [&](const CounterState& counter, Value& value) {
        if ((counter.index == SysQueue || counter.index == SysContextSwitches) && !statRead) {
            statRead = true;
            if (const auto* text = c.source("/proc/stat", &statAt)) {
                stat = parseProcStat(*text);
            }
        }
        switch (counter.index) {
            case SysQueue:
                if (!stat || !stat->procsRunning || stat->cpus.empty()) {
                    value.status = PDH_CSTATUS_NO_OBJECT;
                    return;
                }
                // procs_running includes the threads on a processor, at most one
                // per online processor (the cpuN lines Processor Information has).
                // An estimate: Linux does not count the waiting ones.
                value.first = std::max<std::int64_t>(0, *stat->procsRunning - onlineProcessors(*stat));
                return;
            case SysContextSwitches:
                if (!stat || !stat->contextSwitches) {
                    value.status = PDH_CSTATUS_NO_OBJECT;
                    return;
                }
                value.first = asValue(*stat->contextSwitches);
                value.second = statAt;
                return;
            case SysProcesses:
                if (!processes) {
                    const auto pids = listProcessIds(c.root);
                    processes = pids ? std::optional<std::size_t>(pids->size()) : std::nullopt;
                }
                if (!*processes) {
                    value.status = PDH_CSTATUS_NO_OBJECT;
                    return;
                }
                value.first = static_cast<std::int64_t>(**processes);
                return;
            default:
                if (const auto boot = bootFiletime(c.root)) {
                    value.first = *boot;
                    value.second = c.nowFiletime;
                } else {
                    value.status = PDH_CSTATUS_NO_OBJECT;
                }
                return;
        }
    });
}
}  // namespace Platform::LinuxPerf
