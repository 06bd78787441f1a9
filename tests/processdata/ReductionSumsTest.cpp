// On random record lists, every reduction and cut keeps the sum of every numeric metric.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "Records.hpp"
#include "processdata/ModeReductions.hpp"

using namespace Testing;
using namespace Common::Metrics::Reduction;
using Common::ProcessData::NamedWorkload;

namespace {

// Doubles hold whole numbers, so sums are exact in any order.
std::vector<MetricRecord> randomRecords(std::mt19937& random) {
    const char* commands[] = {"svc", "explorer", "db", "web", "x"};
    const char* logins[] = {"a", "b", "c"};
    // May be 0. The record loop then does not run, so `random() % n` never divides by zero.
    const std::size_t n = random() % 40;
    std::vector<int> pids(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A repeated PID would make TreeReduction keep only the first record, and the sums would
        // no longer match.
        pids[i] = static_cast<int>(i * 3 + 1);  // unique, like the processes of one sample
    }
    std::vector<MetricRecord> records;
    for (std::size_t i = 0; i < n; ++i) {
        // At most 50 different weights, so equal weights occur as well. The metric alternatives
        // below are fixed by name because folding two different alternatives of one metric fails.
        MetricRecord r{"Process_Data", 1, static_cast<double>(random() % 50), {}, {}};
        // Names in a random subset and order; each name keeps one alternative.
        std::vector<Metric> metrics{{"User", static_cast<double>(random() % 5000)},
                                    {"System", static_cast<double>(random() % 5000)},
                                    {"RSS", std::uint64_t{random() % (8u << 20)}},
                                    {"Threads", std::uint32_t(random() % 100)},
                                    {"Delta", std::int32_t(random() % 200) - 100},
                                    {"Bytes", std::int64_t(random() % 200000) - 100000}};
        // The shuffle starts at the fourth metric, so "User", "System" and "RSS" are in every
        // record. The resize then keeps 3 to 6: with 4, one of "Threads", "Delta" and "Bytes"
        // remains.
        std::shuffle(metrics.begin() + 3, metrics.end(), random);
        metrics.resize(3 + random() % 4);
        r.metrics = metrics;
        // Parents point anywhere, including loops and missing PIDs.
        const int parent = random() % 4 == 0 ? 999999 : pids[random() % n];
        // 999999 matches no record, as the largest PID is 38 * 3 + 1 = 115. A parent taken from
        // `pids` may also be the record's own PID.
        r.properties = {{"Command", commands[random() % 5]},
                        {"Login", logins[random() % 3]},
                        {"PID", std::to_string(pids[i])},
                        {"PPID", std::to_string(parent)},
                        {"new_data", random() % 2 ? "true" : "false"}};
        records.push_back(std::move(r));
    }
    return records;
}

// A string metric adds 0 but still creates its key. Comparing two of these maps therefore also
// finds a name that vanished altogether, even if its sum was 0.
std::map<std::string, long double> sums(const std::vector<MetricRecord>& records) {
    std::map<std::string, long double> result;
    for (const auto& r : records) {
        for (const auto& m : r.metrics) {
            result[m.name] += std::visit(
                [](const auto& v) -> long double {
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                        return 0;
                    } else {
                        return static_cast<long double>(v);
                    }
                },
                m.value);
        }
    }
    return result;
}

// The seeds are fixed and traced, so a failing list can be made again from its number.
TEST(ReductionSums, EveryReductionAndCutKeepsTheSums) {
    const ReplacementPairs pairs{{"PID", "-1"}, {"Command", "<Multi>"}};
    for (unsigned seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto input = randomRecords(random);
        const auto expected = sums(input);

        IdentifierReduction byLogin({"Login"}, pairs);
        IdentifierReduction byBoth({"Command", "Login"}, pairs);
        // Stop values have the form of the PIDs above: seed 7 gives 1 + 3 * 2 = 7, the PID of the
        // third record.
        TreeReduction tree("PID", "PPID", {std::to_string(1 + 3 * (seed % 5))});
        NamedReduction named({{"S", NamedWorkload::Operation::OR, {{"Command", "s"}, {"User", "b"}}},
                              {"E", NamedWorkload::Operation::OR, {{"Command", "e"}}}},
                             true, pairs);
        // Six seeds in a row go through all four combinations of the two flags.
        ProcessDataReduction small(seed % 2 == 0, seed % 3 != 0, 4.0, 4.0);
        Reduction* reductions[] = {&byLogin, &byBoth, &tree, &named, &small};
        for (Reduction* reduction : reductions) {
            // reduce works in place, so each reduction needs its own copy; otherwise it would see
            // the output of the one before.
            auto records = input;
            reduction->reduce(records);
            EXPECT_EQ(sums(records), expected);
            EXPECT_LE(records.size(), input.size());
        }
        // 0 folds every record, and 100 is above the largest list of 39. Folding must be on, since
        // a dropped rest would take its sums with it.
        for (std::uint64_t n : {0u, 3u, 100u}) {
            auto records = input;
            TopNCut(n, true, {"Command"}, pairs).apply(records);
            EXPECT_EQ(sums(records), expected) << "N = " << n;
        }
    }
}

}  // namespace
