// "Processor Information": one instance "0,N" per cpuN line of /proc/stat
// (offline processors have none), plus "0,_Total" and "_Total", which hold
// the per-processor average of every value.
//
// Counter             Type               First value        Second value
// % User Time         100NSEC_TIMER      user+nice          cpu total
// % Privileged Time   100NSEC_TIMER      system             cpu total
// % Interrupt Time    100NSEC_TIMER      irq+softirq        cpu total
// % Idle Time         100NSEC_TIMER      idle+iowait+steal  cpu total
// % Processor Time    100NSEC_TIMER_INV  idle+iowait+steal  cpu total
//
// cpu total = user+nice+system+idle+iowait+irq+softirq+steal in ticks (guest
// time is inside user and nice): the ticks the kernel accounted, not a clock.

#include <map>

#include "platform/linux/PerfObjects.hpp"

namespace Platform::LinuxPerf {

using namespace Perf;

namespace {

enum ProcessorCounter { CpuUser, CpuPrivileged, CpuInterrupt, CpuIdle, CpuProcessor };

struct CpuValues {
    std::int64_t user = 0, privileged = 0, interrupt = 0, idle = 0, total = 0;
};

}  // namespace

const ObjectDef& processorObject() {
    static const ObjectDef object{L"Processor Information",
                                  Kind::Processor,
                                  true,
                                  {{L"% User Time", PERF_100NSEC_TIMER},
                                   {L"% Privileged Time", PERF_100NSEC_TIMER},
                                   {L"% Interrupt Time", PERF_100NSEC_TIMER},
                                   {L"% Idle Time", PERF_100NSEC_TIMER},
                                   {L"% Processor Time", PERF_100NSEC_TIMER_INV}}};
    return object;
}

std::optional<std::vector<std::string>> processorInstances(const std::string& root) {
    std::string text;
    if (readInto(below(root, "/proc/stat"), text) != 0) {
        return std::nullopt;
    }
    const auto stat = parseProcStat(text);
    if (stat.cpus.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& cpu : stat.cpus) {
        names.push_back("0," + std::to_string(cpu.cpu));
    }
    names.emplace_back("0,_Total");
    names.emplace_back("_Total");
    return names;
}

void collectProcessor(Collection& c, const Indices& indices) {
    const std::string* text = c.source("/proc/stat");
    if (text == nullptr) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    const auto stat = parseProcStat(*text);
    if (stat.cpus.empty()) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    std::map<int, CpuValues> cpus;
    CpuValues sum;
    for (const auto& cpu : stat.cpus) {
        CpuValues values;
        values.user = ticks(cpu.user + cpu.nice);
        values.privileged = ticks(cpu.system);
        values.interrupt = ticks(cpu.irq + cpu.softirq);
        values.idle = ticks(cpu.idle + cpu.iowait + cpu.steal);
        values.total = ticks(cpu.user + cpu.nice + cpu.system + cpu.idle + cpu.iowait + cpu.irq +
                             cpu.softirq + cpu.steal);
        if (!cpus.emplace(cpu.cpu, values).second) {
            continue;
        }
        sum.user += values.user;
        sum.privileged += values.privileged;
        sum.interrupt += values.interrupt;
        sum.idle += values.idle;
        sum.total += values.total;
    }
    // Per-processor averages, so the _Total interval is wall time.
    const auto count = static_cast<std::int64_t>(cpus.size());
    const CpuValues total{sum.user / count, sum.privileged / count, sum.interrupt / count, sum.idle / count,
                          sum.total / count};

    forEach(c, indices, [&](const CounterState& counter, Value& value) {
        const CpuValues* cpu = nullptr;
        if (counter.instance == "_Total" || counter.instance == "0,_Total") {
            cpu = &total;
        } else if (counter.instance.size() > 2 && counter.instance.compare(0, 2, "0,") == 0) {
            const auto number = counter.instance.substr(2);
            if (number.find_first_not_of("0123456789") == std::string::npos && number.size() < 9 &&
                (number.size() == 1 || number[0] != '0')) {
                if (auto it = cpus.find(std::stoi(number)); it != cpus.end()) {
                    cpu = &it->second;
                }
            }
        }
        if (cpu == nullptr) {
            value.status = PDH_CSTATUS_NO_INSTANCE;
            return;
        }
        switch (counter.index) {
            case CpuUser:
                value.first = cpu->user;
                break;
            case CpuPrivileged:
                value.first = cpu->privileged;
                break;
            case CpuInterrupt:
                value.first = cpu->interrupt;
                break;
            default:
                value.first = cpu->idle;
                break;
        }
        value.second = cpu->total;
    });
}
}  // namespace Platform::LinuxPerf
