// "Network Interface": the interfaces of /proc/net/dev except loopback; no
// "_Total".
//
// Counter                     Type            First value                       Second value
// Bytes Received/sec          BULK_COUNT      rx bytes                          ts
// Bytes Sent/sec              BULK_COUNT      tx bytes                          ts
// Bytes Total/sec             BULK_COUNT      rx+tx bytes                       ts
// Packets Received/sec        COUNTER         rx packets                        ts
// Packets Sent/sec            COUNTER         tx packets                        ts
// Packets Received Discarded  COUNTER         rx drop                           ts
// Packets Outbound Discarded  COUNTER         tx drop                           ts
// Packets Received Errors     COUNTER         rx errs                           ts
// Packets Outbound Errors     COUNTER         tx errs                           ts
// Current Bandwidth           LARGE_RAWCOUNT  /sys/class/net/NAME/speed * 10^6  0

#include <map>

#include "platform/linux/PerfObjects.hpp"

namespace Platform::LinuxPerf {

using namespace Perf;

namespace {

// Lists the host's network interfaces and fills their counters, with both paths parsing the same
// kernel table and dropping loopback through isLoopback, so a name that is not listed cannot be
// queried either. The enumerators follow the order of the counter list in networkObject, and the
// collector switches on them, so the two must change together. Traffic figures come from one
// snapshot of the table and share its timestamp. Loopback checks and link speeds need further
// files per interface, so their results are kept for the length of one collection.
enum NetCounter {
    NetRxBytes,
    NetTxBytes,
    NetTotalBytes,
    NetRxPackets,
    NetTxPackets,
    NetRxDiscarded,
    NetTxDiscarded,
    NetRxErrors,
    NetTxErrors,
    NetBandwidth
};

// Overwrites buffer with the type file unless the name alone decides. Both "772" and "772" plus a
// newline match, while "7720" does not, because the character after the third must be a newline.
// An interface whose type file cannot be read counts as not loopback.
bool isLoopback(const std::string& root, const std::string& name, std::string& buffer) {
    if (name == "lo") {
        return true;
    }
    // ARPHRD_LOOPBACK
    return readInto(below(root, "/sys/class/net/" + name + "/type"), buffer) == 0 &&
           buffer.compare(0, 3, "772") == 0 && (buffer.size() == 3 || buffer[3] == '\n');
}

}  // namespace

const ObjectDef& networkObject() {
    // Built once, on the first call; the reference stays valid until program exit.
    static const ObjectDef object{L"Network Interface",
                                  Kind::Network,
                                  true,
                                  {{L"Bytes Received/sec", PERF_COUNTER_BULK_COUNT},
                                   {L"Bytes Sent/sec", PERF_COUNTER_BULK_COUNT},
                                   {L"Bytes Total/sec", PERF_COUNTER_BULK_COUNT},
                                   {L"Packets Received/sec", PERF_COUNTER_COUNTER},
                                   {L"Packets Sent/sec", PERF_COUNTER_COUNTER},
                                   {L"Packets Received Discarded", PERF_COUNTER_COUNTER},
                                   {L"Packets Outbound Discarded", PERF_COUNTER_COUNTER},
                                   {L"Packets Received Errors", PERF_COUNTER_COUNTER},
                                   {L"Packets Outbound Errors", PERF_COUNTER_COUNTER},
                                   {L"Current Bandwidth", PERF_COUNTER_LARGE_RAWCOUNT}}};
    return object;
}

// Returns nullopt when the table cannot be read, but an empty list when it was read and holds
// nothing besides loopback, so callers can tell the two apart.
std::optional<std::vector<std::string>> networkInstances(const std::string& root) {
    std::string text;
    if (readInto(below(root, "/proc/net/dev"), text) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& interface : parseNetDev(text)) {
        // text doubles as the scratch buffer here. The table was parsed once before the first
        // pass, so overwriting it is harmless as long as the parsed entries own their strings.
        if (!isLoopback(root, interface.name, text)) {
            names.push_back(interface.name);
        }
    }
    return names;
}

void collectNetwork(Collection& c, const Indices& indices) {
    std::int64_t ts = 0;
    const std::string* text = c.source("/proc/net/dev", &ts);
    if (text == nullptr) {
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    const auto interfaces = parseNetDev(*text);
    if (interfaces.empty()) {
        // Every host has lo at least; nothing readable means a garbled file.
        return setStatus(c, indices, PDH_CSTATUS_NO_OBJECT);
    }
    // Both maps are keyed by interface name and live for this call only, so several counters of
    // one interface cost a single read of its type file and of its speed file, and the next
    // collection sees fresh values.
    std::map<std::string, bool> loopback;
    std::map<std::string, std::int64_t> bandwidth;
    std::string buffer;

    forEach(c, indices, [&](const CounterState& counter, Value& value) {
        // Points into interfaces, which must therefore outlive the loop and stay unmodified.
        const NetDevStats* found = nullptr;
        for (const auto& interface : interfaces) {
            if (interface.name == counter.instance) {
                found = &interface;
                break;
            }
        }
        if (found != nullptr) {
            auto it = loopback.find(found->name);
            // A negative answer is stored too, so ordinary interfaces are not checked again for
            // their next counter.
            if (it == loopback.end()) {
                it = loopback.emplace(found->name, isLoopback(c.root, found->name, buffer)).first;
            }
            // Loopback is treated like an unknown name, so asking for "lo" explicitly ends in the
            // same no-instance status as a misspelt interface.
            if (it->second) {
                found = nullptr;
            }
        }
        if (found == nullptr) {
            value.status = PDH_CSTATUS_NO_INSTANCE;
            return;
        }
        // Set for all counters first; the bandwidth case below resets it to 0, because it is a
        // plain level and not a count to be turned into a rate.
        value.second = ts;
        switch (counter.index) {
            case NetRxBytes:
                value.first = asValue(found->rxBytes);
                break;
            case NetTxBytes:
                value.first = asValue(found->txBytes);
                break;
            case NetTotalBytes:
                // Both directions come from the same parsed row, so the total agrees with the two
                // separate counters: 1000 received and 500 sent give 1500.
                value.first = asValue(found->rxBytes + found->txBytes);
                break;
            case NetRxPackets:
                value.first = asValue(found->rxPackets);
                break;
            case NetTxPackets:
                value.first = asValue(found->txPackets);
                break;
            case NetRxDiscarded:
                value.first = asValue(found->rxDropped);
                break;
            case NetTxDiscarded:
                value.first = asValue(found->txDropped);
                break;
            case NetRxErrors:
                value.first = asValue(found->rxErrors);
                break;
            case NetTxErrors:
                value.first = asValue(found->txErrors);
                break;
            // Handles NetBandwidth, the one enumerator without a case of its own.
            default: {
                auto speed = bandwidth.find(found->name);
                if (speed == bandwidth.end()) {
                    // An unreadable speed file yields a bandwidth of 0 and leaves the status
                    // alone, so the counter still has a value. That 0 is cached like any other
                    // result, and the file is not tried again in this collection.
                    const bool read =
                        readInto(below(c.root, "/sys/class/net/" + found->name + "/speed"), buffer) == 0;
                    speed = bandwidth.emplace(found->name, read ? bandwidthFromSpeed(buffer) : 0).first;
                }
                value.first = speed->second;
                value.second = 0;
                break;
            }
        }
    });
}
}  // namespace Platform::LinuxPerf
