// "Processor Information": one instance "0,N" per cpuN line of /proc/stat
// (offline processors have none), plus "0,_Total" and "_Total", which hold
// the per-processor average of every value. Between two readings the totals
// advance by the average change of the processors present in both, so a
// processor going offline or coming back moves neither the interval nor the
// times of the totals.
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
#include <mutex>

#include "platform/linux/PerfObjects.hpp"

namespace Platform::LinuxPerf {

using namespace Perf;

namespace {

enum ProcessorCounter { CpuUser, CpuPrivileged, CpuInterrupt, CpuIdle, CpuProcessor };

struct CpuValues {
    std::int64_t user = 0, privileged = 0, interrupt = 0, idle = 0, total = 0;
};

constexpr std::int64_t CpuValues::*kFields[] = {&CpuValues::user, &CpuValues::privileged,
                                                &CpuValues::interrupt, &CpuValues::idle, &CpuValues::total};

// The totals of one host root, shared by every query of the process so that
// a query reset or a second query reads the same counter.
struct Totals {
    bool started = false;
    CpuValues values;
    std::map<int, CpuValues> last;  // per processor, at the latest reading
};

CpuValues advanceTotals(const std::string& root, const std::map<int, CpuValues>& cpus) {
    static std::mutex mutex;
    static std::map<std::string, Totals> byRoot;
    std::lock_guard lock(mutex);
    Totals& totals = byRoot[root];
    if (!totals.started) {
        totals.started = true;
        for (const auto& [number, cpu] : cpus) {
            for (auto field : kFields) {
                totals.values.*field += cpu.*field;
            }
        }
        const auto count = static_cast<std::int64_t>(cpus.size());
        for (auto field : kFields) {
            totals.values.*field /= count;
        }
        totals.last = cpus;
        return totals.values;
    }
    CpuValues change;
    std::int64_t common = 0;
    std::map<int, CpuValues> last;
    for (const auto& [number, cpu] : cpus) {
        const auto before = totals.last.find(number);
        if (before == totals.last.end()) {
            last[number] = cpu;  // new or back online: counts from the next reading
            continue;
        }
        // An older reading of another query that finished late: not a step.
        if (cpu.total < before->second.total) {
            last[number] = before->second;
            continue;
        }
        for (auto field : kFields) {
            change.*field += cpu.*field - before->second.*field;
        }
        ++common;
        last[number] = cpu;
    }
    if (common > 0) {
        for (auto field : kFields) {
            totals.values.*field += change.*field / common;
        }
    }
    totals.last = std::move(last);
    return totals.values;
}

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
    std::map<int, CpuValues> cpus;
    for (const auto& cpu : stat.cpus) {
        // Beyond 2^40 ticks (centuries) a line is garbage, and sums of such fields could overflow.
        constexpr std::uint64_t limit = std::uint64_t{1} << 40;
        if (cpu.user > limit || cpu.nice > limit || cpu.system > limit || cpu.idle > limit ||
            cpu.iowait > limit || cpu.irq > limit || cpu.softirq > limit || cpu.steal > limit) {
            continue;
        }
        CpuValues values;
        values.user = ticks(cpu.user + cpu.nice);
        values.privileged = ticks(cpu.system);
        values.interrupt = ticks(cpu.irq + cpu.softirq);
        values.idle = ticks(cpu.idle + cpu.iowait + cpu.steal);
        values.total = ticks(cpu.user + cpu.nice + cpu.system + cpu.idle + cpu.iowait + cpu.irq +
                             cpu.softirq + cpu.steal);
        cpus.emplace(cpu.cpu, values);
    }
    if (cpus.empty()) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    // Per-processor averages, so the _Total interval is wall time.
    const CpuValues total = advanceTotals(c.root, cpus);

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
