/*
 * Checks how a metric dump turns its groups into CSV rows, how it waits between two samples and
 * how it writes the result to a file. Two scripted groups note their calls in one journal they
 * share, so a test can compare the order of calls as well as the text that comes out. The dump
 * functions are called directly except in the last test, which goes through a derived dump object
 * whose overrides supply the groups and the system text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "metrics/MetricDumpBase.hpp"

using namespace Common::Metrics;
using ::testing::ElementsAreArray;

namespace {

// A group that notes every call in a shared journal. A priming group has no
// data after its first collection, like the counter groups.
class JournalGroup : public MetricGroup {
public:
    JournalGroup(std::string label, bool priming, std::vector<std::string>& journal)
        : MetricGroup(60'000'000, label, "NO_TOPIC", true),
          label_(std::move(label)),
          priming_(priming),
          journal_(journal) {}

    void collect() override {
        journal_.push_back(label_ + ".collect");
        // Counted before hasData() is asked, as the answer depends on it: a priming group leaves
        // records_ empty at count 1 and has a record from count 2 on.
        ++collections_;
        records_.clear();
        if (hasData()) {
            records_.push_back({label_ + "_Record", 0, 0, {{"Count", std::uint64_t(collections_)}}, {}});
        }
    }
    bool hasData() const override { return !priming_ || collections_ > 1; }
    // Needs the record of a collection with data: back() on an empty vector is undefined, so
    // callers must ask hasData() first.
    void prepare() override {
        journal_.push_back(label_ + ".prepare");
        records_.back().properties.push_back({"prepared", "yes"});
    }

private:
    std::string label_;
    bool priming_;
    std::vector<std::string>& journal_;
    int collections_ = 0;
};

struct Groups {
    // The groups keep a reference to this journal. It is declared before the list so that it is
    // destroyed after it, and the groups in a copied Groups would still write to the first
    // journal.
    std::vector<std::string> journal;
    std::vector<std::shared_ptr<MetricGroup>> list;

    Groups() {
        list.push_back(std::make_shared<JournalGroup>("Counters", true, journal));
        list.push_back(std::make_shared<JournalGroup>("Inventory", false, journal));
    }
};

class FakeDump : public MetricDumpBase {
public:
    FakeDump(bool raw, std::string system) : MetricDumpBase(raw, 1), system_(std::move(system)) {}

    std::vector<std::shared_ptr<MetricGroup>> dumpGroups() override { return groups.list; }
    std::string osVersionText() override { return system_; }

    Groups groups;

private:
    std::string system_;
};

}  // namespace

// Primed, both groups are collected twice and only the second sample is printed, hence Count 2.
// Inventory has data in the first pass already and is prepared there too; Counters is not. Raw
// takes one sample, so Inventory shows Count 1.
TEST(MetricDump, PrimesWaitsAndSamplesUnlessRaw) {
    const struct {
        bool raw;
        std::vector<std::string> calls;
        std::string text;
    } cases[] = {
        {false,
         {"Counters.collect", "Inventory.collect", "Inventory.prepare", "Counters.collect",
          "Counters.prepare", "Inventory.collect", "Inventory.prepare"},
         "os,Counters_Record,METRIC,Count,2\n"
         "os,Counters_Record,PROPERTY,prepared,yes\n"
         "\n\n"
         "os,Inventory_Record,METRIC,Count,2\n"
         "os,Inventory_Record,PROPERTY,prepared,yes\n"
         "\n\n"},
        // The priming group has nothing after a single collection: only its two line feeds.
        {true,
         {"Counters.collect", "Inventory.collect", "Inventory.prepare"},
         "\n\n"
         "os,Inventory_Record,METRIC,Count,1\n"
         "os,Inventory_Record,PROPERTY,prepared,yes\n"
         "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw ? "raw" : "primed");
        // Fresh groups for each case, because the counts carry over: reused ones would make the
        // raw case print Count 3 for Inventory.
        Groups groups;
        EXPECT_EQ(MetricDumpBase::collectRows(groups.list, "os", c.raw, 1), c.text);
        EXPECT_THAT(groups.journal, ElementsAreArray(c.calls));
    }
}

TEST(MetricDump, IntervalBelowOneMillisecondIsRefusedBeforeAnyCollection) {
    for (const std::int64_t interval :
         {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(interval);
        Groups groups;
        try {
            MetricDumpBase::collectRows(groups.list, "os", false, interval);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Metric dump interval must be greater than zero.");
        }
        EXPECT_TRUE(groups.journal.empty());
    }
    // Raw dumps have no interval to check.
    Groups groups;
    EXPECT_NO_THROW(MetricDumpBase::collectRows(groups.list, "os", true, 0));
}

TEST(MetricDump, WaitSleepsWholeMillisecondsOfAtMostADayUntilADeadlineThatCannotOverflow) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    // Rounding goes up, so 1'000'001 ns sleeps 2 ms; rounding down would end the sleep before the
    // deadline. The nanoseconds::max() row would overflow if the rounding added to the value
    // before the cap of one day is applied.
    const struct {
        nanoseconds remaining;
        milliseconds sleep;
    } chunks[] = {
        {nanoseconds(-5), milliseconds(0)},
        {nanoseconds(0), milliseconds(0)},
        {nanoseconds(1), milliseconds(1)},
        {nanoseconds(1'000'000), milliseconds(1)},
        {nanoseconds(1'000'001), milliseconds(2)},
        {milliseconds(86'400'000), milliseconds(86'400'000)},
        {milliseconds(86'400'000) + nanoseconds(1), milliseconds(86'400'000)},
        {nanoseconds::max(), milliseconds(86'400'000)},
    };
    for (const auto& c : chunks) {
        SCOPED_TRACE(c.remaining.count());
        EXPECT_EQ(dumpSleepChunk(c.remaining), c.sleep);
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start(std::chrono::hours(1));
    EXPECT_EQ(dumpDeadline(start, 1500), start + milliseconds(1500));
    // The largest interval the options allow still fits.
    EXPECT_EQ(dumpDeadline(start, 4'294'967'295'000), start + milliseconds(4'294'967'295'000));
    // In nanoseconds this interval does not fit 64 bits, so the deadline stays at the clock's
    // maximum. The next check has room for 1.5 ms and asks for 2.
    EXPECT_EQ(dumpDeadline(start, std::numeric_limits<std::int64_t>::max()), Clock::time_point::max());
    EXPECT_EQ(dumpDeadline(Clock::time_point::max() - nanoseconds(1'500'000), 2), Clock::time_point::max());
}

TEST(MetricDump, FileIsReplacedWholeAndFailuresNameThePath) {
    Testing::TempDir dir;
    const std::string path = dir.file("MetricDump.csv");
    // Longer than the new text, so leftovers would show if the old content were not cut off.
    Testing::writeFile(path, "an older and much longer dump\n\n\n");
    MetricDumpBase::writeDumpFile(path, "new\n\n");
    EXPECT_EQ(Testing::readFile(path), "new\n\n");

    const struct {
        std::string path;
        std::string error;
    } failures[] = {
        {dir.file("missing/MetricDump.csv"), "Unable to open metric dump file for writing: "},
        {dir.path(), "Unable to open metric dump file for writing: "},
        // Opens, but every write fails with "no space left".
        {"/dev/full", "Unable to write metric dump file: "},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.path);
        try {
            MetricDumpBase::writeDumpFile(f.path, std::string(1 << 16, 'x'));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), f.error + f.path);
        }
    }
}

TEST(MetricDump, SystemTextLeadsEveryRowAsOneField) {
    Testing::TempDir dir;
    // The text goes in unquoted and comes out as one CSV field, with its inner quotes doubled. The
    // two leading line feeds belong to Counters, which has no data after one raw sample.
    FakeDump dump(true, "Distro \"Edge\", rolling 6.1");
    dump.writeTo(dir.file("dump.csv"));
    EXPECT_EQ(Testing::readFile(dir.file("dump.csv")),
              "\n\n"
              "\"Distro \"\"Edge\"\", rolling 6.1\",Inventory_Record,METRIC,Count,1\n"
              "\"Distro \"\"Edge\"\", rolling 6.1\",Inventory_Record,PROPERTY,prepared,yes\n"
              "\n\n");
}
