/*
 * Makes one pass over the list with a write position trailing the read position: large records
 * move up, the first small one stays as accumulator, and later small ones are merged into it. The
 * size test reads User plus System, or RSS, only when the matching limit is switched on. Lookup
 * positions are carried from record to record as hints, so lists with a uniform layout are read
 * without scanning.
 */
#include "processdata/ProcessDataReduction.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace Common::Metrics::Reduction {

namespace {

// Applied only where merged records disagree: Login "root" merged with "root" stays "root", merged
// with "bob" it becomes "<Multi>".
ReplacementPairs smallProcessPairs() {
    return {{"PPID", "<Multi>"},
            {"Command", "<Reduced>"},
            {"Full_Command", "<Multi>"},
            {"Login", "<Multi>"},
            {"ID", "<Multi>"},
            {"GID", "<Multi>"},
            {"CID", "<Multi>"},
            {"PID", "-3"},
            {"Start_Time", "1970-01-01 00:00:00 UTC"}};
}

// A metric as a number; the "<Completed>" record may lack it and counts 0. `hint` follows
// the metric's position from record to record.
double metricValue(const MetricRecord& record, const char* name, bool completed, std::size_t& hint) {
    const Metric* metric = RecordMerge::findMetric(record, name, hint);
    if (metric != nullptr) {
        hint = static_cast<std::size_t>(metric - record.metrics.data());
    }
    // A string value (index 0) counts as missing, as does a variant left without a value.
    if (metric == nullptr || metric->value.index() == 0 || metric->value.valueless_by_exception()) {
        if (completed) {
            return 0;
        }
        throw std::runtime_error(
            std::string("Unexpected message encountered while reducing data.  Missing metric ") + name);
    }
    return std::visit(
        [](const auto& value) -> double {
            // Strings were turned away above, but the visitor must still return a double for every
            // alternative.
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
                return 0;
            } else {
                return static_cast<double>(value);
            }
        },
        metric->value);
}

}  // namespace

ProcessDataReduction::ProcessDataReduction(bool byCpu, bool byRss, double cpuLimitSec, double rssLimitMb)
    : Reduction(smallProcessPairs()),
      byCpu_(byCpu),
      byRss_(byRss),
      cpuLimitSec_(cpuLimitSec),
      rssLimitMb_(rssLimitMb) {}

// Expects at least one criterion to be on, which reduce ensures. Limits are inclusive, and with
// both on both must hold: User 1500 and System 500 give 2 s, small at a limit of 2 but not at 1.9.
bool ProcessDataReduction::isSmall(const MetricRecord& record, Hints& hints) const {
    const Property* pid = RecordMerge::findProperty(record, "PID", hints.pid);
    if (pid != nullptr) {
        hints.pid = static_cast<std::size_t>(pid - record.properties.data());
    }
    const bool completed = pid != nullptr && pid->value == "-2";
    // Both values are read first: a missing metric fails whatever the other one says.
    const double cpuSec =
        byCpu_ ? (metricValue(record, "User", completed, hints.user) +
                  metricValue(record, "System", completed, hints.system)) / 1000
               : 0;
    const double rssMb = byRss_ ? metricValue(record, "RSS", completed, hints.rss) / 1048576 : 0;
    if (byCpu_) {
        return cpuSec <= cpuLimitSec_ && (!byRss_ || rssMb <= rssLimitMb_);
    }
    return rssMb <= rssLimitMb_;
}

void ProcessDataReduction::reduce(std::vector<MetricRecord>& records) {
    if (!byCpu_ && !byRss_) {
        return;
    }
    // Compacts in place; on failure the unprocessed rest is moved up behind the part already done.
    std::size_t kept = 0;
    // The list size means "no accumulator yet"; the list keeps its size until the loop is over.
    std::size_t accumulator = records.size();
    std::size_t i = 0;
    Hints hints;
    try {
        for (; i < records.size(); ++i) {
            const bool small = isSmall(records[i], hints);
            if (small && accumulator != records.size()) {
                merge(records[accumulator], records[i]);
                continue;
            }
            if (small) {
                // The slot the record is about to occupy, not i: later merges must find it after
                // the move.
                accumulator = kept;
            }
            if (kept != i) {
                records[kept] = std::move(records[i]);
            }
            ++kept;
        }
    } catch (...) {
        // Starts at the record that failed, so it stays in the list too.
        for (; i < records.size(); ++i, ++kept) {
            if (kept != i) {
                records[kept] = std::move(records[i]);
            }
        }
        records.resize(kept);
        throw;
    }
    records.resize(kept);
}

// The base class builds reduce on reduced; here it is the other way round, so dropping the reduce
// override would make the two call each other without end.
std::vector<MetricRecord> ProcessDataReduction::reduced(const std::vector<MetricRecord>& records) {
    std::vector<MetricRecord> copy = records;
    reduce(copy);
    return copy;
}

}  // namespace Common::Metrics::Reduction
