/*
 * Pins down what a metric group does around its sampling: its stored state, its JSON messages and
 * CSV rows, the hourly new-data flag and the comparison of two set-ups. Small groups fill records_
 * in collect(), and serialize() and csvRows() then render what the latest collection left there,
 * so the tests collect first. The flag tests replay a list of times or collections on one group,
 * because the reference hour and the known resources carry over from call to call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/Message.hpp"
#include "metrics/MetricGroup.hpp"

using namespace Common::Metrics;
using nlohmann::json;

namespace {

// Microseconds, the unit of the intervals and times that the groups take; the messages carry
// milliseconds.
constexpr std::int64_t minute = 60'000'000;
constexpr std::int64_t hour = 60 * minute;
constexpr std::int64_t day = 24 * hour;
// 2024-05-01 00:00:00 UTC
constexpr std::int64_t may1 = 1714521600000000;

// A group whose sample is fixed in advance.
class FixedGroup : public Common::Metrics::MetricGroup {
public:
    explicit FixedGroup(std::vector<MetricRecord> sample, std::int64_t interval = minute)
        : MetricGroup(interval, "Test Group", "metrics", false), sample_(std::move(sample)) {}

    void collect() override {
        // Cleared and refilled with copies, so a repeated collection yields the same records
        // instead of adding to them.
        records_.clear();
        for (const auto& record : sample_) {
            records_.push_back(record);
        }
    }
    bool hasData() const override { return true; }

private:
    std::vector<MetricRecord> sample_;
};

// A group with one record per resource, which flags new resources the way the
// per-resource system groups do.
class ResourceGroup : public Common::Metrics::MetricGroup {
public:
    ResourceGroup() : MetricGroup(minute, "Disks", "metrics", true) {}

    std::vector<std::string> resources;

    void collect() override {
        records_.clear();
        for (const auto& resource : resources) {
            // Must come before newDataText(): noting an unknown resource raises the flag, and its
            // own record already has to carry "true".
            noteResource(resource);
            MetricRecord record{"Disk_By_Volume", minute, 0, {{"Free", 1.0}}, {}};
            // flags() reads the last property, so "new_data" has to stay at the end.
            record.properties = {{"Volume", resource}, {"new_data", newDataText()}};
            records_.push_back(std::move(record));
        }
    }
    bool hasData() const override { return true; }

    // The "new_data" value of each record of the latest collection.
    std::vector<std::string> flags() const {
        std::vector<std::string> result;
        for (const auto& record : records()) {
            result.push_back(record.properties.back().value);
        }
        return result;
    }
};

// The interval is 2 ms longer than the minute of the group, so the two intervals in a message can
// be told apart. The fractions are exact in binary, which keeps their printed text short.
MetricRecord cpuSummary() {
    return {"CPU_Summary",
            60'002'000,
            0,
            {{"Busy", 12.5},
             {"User", 10.25},
             {"System", 2.25},
             {"Idle", 87.5},
             {"Interrupt", 0.0},
             {"Delta", 5.0}},
            {{"new_data", "false"}}};
}

std::vector<json> serialized(MetricGroup& group) {
    group.collect();
    std::vector<json> out;
    group.serialize(out);
    return out;
}

}  // namespace

TEST(MetricGroup, StartsWithTheDocumentedState) {
    FixedGroup group({}, 5 * minute);
    EXPECT_EQ(group.name(), "Test Group");
    EXPECT_EQ(group.topic(), "metrics");
    EXPECT_EQ(group.interval(), 5 * minute);
    EXPECT_FALSE(group.byResource());
    EXPECT_TRUE(group.records().empty());
    EXPECT_EQ(group.lastCollection(), std::nullopt);
    EXPECT_EQ(group.newDataReference(), std::nullopt);
    EXPECT_TRUE(group.knownResources().empty());
    // The flag starts raised although no refresh has taken place, so the first records are marked
    // as new.
    EXPECT_TRUE(group.newData());
    EXPECT_EQ(group.newDataText(), "true");
    EXPECT_FALSE(group.collectImmediately());
    // Hours of the day run from 0 to 23, so 25 matches none of them and the first overrun is
    // reported whatever the hour.
    EXPECT_EQ(group.lastOverrunHour(), 25);
}

TEST(MetricGroup, LastCollectionTellsTheEpochFromUnset) {
    FixedGroup group({});
    // Zero and -1 are ordinary times here, so neither can stand for "not collected yet"; the empty
    // optional does.
    for (std::int64_t t : {std::int64_t{0}, may1, std::int64_t{-1}}) {
        group.setLastCollection(t);
        EXPECT_EQ(group.lastCollection(), t);
    }
    group.setLastCollection(std::nullopt);
    EXPECT_EQ(group.lastCollection(), std::nullopt);
}

TEST(Serialize, WholeRecordIsOneCompactMessageWithSortedMembers) {
    FixedGroup group({cpuSummary()});
    auto out = serialized(group);
    ASSERT_EQ(out.size(), 1u);
    const std::string metrics =
        R"("metrics":[{"metricName":"Busy","value":12.5},{"metricName":"User","value":10.25},)"
        R"({"metricName":"System","value":2.25},{"metricName":"Idle","value":87.5},)"
        R"({"metricName":"Interrupt","value":0.0},{"metricName":"Delta","value":5.0}],)"
        R"("properties":[{"property_name":"new_data","property_value":"false"}])";
    // The keys of the object come out in alphabetical order, while the metrics keep the order of
    // the record. 60'002'000 us give an interval of 60002 ms.
    EXPECT_EQ(messageText(out[0]),
              R"({"expected_interval":60000,"groupName":"CPU_Summary","interval":60002,)" + metrics + "}");

    // What the sender adds lands in key order too.
    out[0]["guid"] = "5f0c1f7e-3c1a-4c55-9a51-2f1d0c3b7a10";
    out[0]["timestamp"] = timestampText(may1 + 10 * hour + 4 * minute);
    EXPECT_EQ(messageText(out[0]), R"({"expected_interval":60000,"groupName":"CPU_Summary",)"
                                   R"("guid":"5f0c1f7e-3c1a-4c55-9a51-2f1d0c3b7a10","interval":60002,)" +
                                       metrics + R"(,"timestamp":"2024-05-01 10:04:00.000 UTC"})");
}

TEST(Serialize, IntervalsAreWholeMillisecondsCutTowardZero) {
    struct Case {
        std::int64_t groupInterval;
        std::int64_t recordInterval;
        std::int64_t expectedInterval;
        std::int64_t interval;
    };
    // Division by 1000 drops the fraction: 1'999 gives 1, 999 gives 0, and -1500 gives -1 where
    // rounding down would give -2.
    const Case cases[] = {
        {60'000'000, 1500, 60000, 1},
        {60'000'000, 0, 60000, 0},
        {1'999, 999, 1, 0},
        {86'400'000'000, 86'400'000'999, 86'400'000, 86'400'000},
        {60'000'000, -1500, 60000, -1},
    };
    for (const auto& c : cases) {
        FixedGroup group({{"R", c.recordInterval, 0, {}, {}}}, c.groupInterval);
        const auto out = serialized(group);
        ASSERT_EQ(out.size(), 1u);
        // A record without metrics or properties still gets both members, as empty arrays.
        EXPECT_EQ(messageText(out[0]), "{\"expected_interval\":" + std::to_string(c.expectedInterval) +
                                           ",\"groupName\":\"R\",\"interval\":" + std::to_string(c.interval) +
                                           ",\"metrics\":[],\"properties\":[]}")
            << c.groupInterval << " " << c.recordInterval;
    }
}

TEST(Serialize, AppendsOneObjectPerRecordInOrderAndNothingForNoRecords) {
    // A message already in the list shows that serialize() appends and does not replace.
    std::vector<json> out{json("earlier message")};
    FixedGroup empty({});
    empty.collect();
    empty.serialize(out);
    EXPECT_EQ(out.size(), 1u);

    // The first value is the largest unsigned 64-bit number; passed through a signed integer or a
    // double it would come out changed.
    FixedGroup group({{"First", 0, 0, {{"N", std::uint64_t{18446744073709551615u}}}, {}},
                      {"Second", 0, 0, {{"D", std::int64_t{-5}}, {"C", std::uint32_t{3}}}, {}}});
    group.collect();
    group.serialize(out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], json("earlier message"));
    EXPECT_EQ(out[1]["groupName"], "First");
    EXPECT_EQ(messageText(out[1]["metrics"]), R"([{"metricName":"N","value":18446744073709551615}])");
    EXPECT_EQ(out[2]["groupName"], "Second");
    // Metrics keep the group's order, not alphabetical order.
    EXPECT_EQ(messageText(out[2]["metrics"]),
              R"([{"metricName":"D","value":-5},{"metricName":"C","value":3}])");
}

TEST(Serialize, TextMetricFailsTheWholeGroupAndAppendsNothing) {
    const MetricRecord good{"Good", 0, 0, {{"A", 1.0}}, {{"k", "v"}}};
    const MetricRecord bad{"Bad", 0, 0, {{"A", 1.0}, {"Name", std::string("text")}}, {}};
    // The bad record first, in the middle and last.
    const std::vector<std::vector<MetricRecord>> samples = {{bad}, {good, bad, good}, {good, good, bad}};
    // serialize() is all or nothing. With a good record first, appending one by one would leave
    // that record's message behind when the bad one throws.
    for (const auto& sample : samples) {
        FixedGroup group(sample);
        group.collect();
        std::vector<json> out{json("earlier message")};
        try {
            group.serialize(out);
            ADD_FAILURE() << "text metric serialized";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Metrics should not be strings.");
        }
        EXPECT_EQ(out, std::vector<json>{json("earlier message")}) << sample.size();
    }
}

TEST(Serialize, PropertyTextIsPublishedAsUtf8WithInvalidBytesReplaced) {
    FixedGroup group({{"Disk", 0, 0, {}, {{"Volume", "D:\\Daten für Müller 東京"}, {"Label", "a,b \"q\""}}}});
    auto out = serialized(group);
    ASSERT_EQ(out.size(), 1u);
    // The C++ text holds one backslash; JSON escapes it to two, as it escapes the quotes, and the
    // non-ASCII letters stay as UTF-8.
    EXPECT_EQ(messageText(out[0]["properties"]),
              R"([{"property_name":"Volume","property_value":"D:\\Daten für Müller 東京"},)"
              R"({"property_name":"Label","property_value":"a,b \"q\""}])");

    // The byte FC is a letter in Latin-1 but not valid UTF-8. It is published as U+FFFD, the bytes
    // EF BF BD, and serializing does not fail.
    FixedGroup invalid({{"Disk", 0, 0, {}, {{"Volume", "Latin-1 \xFC"}}}});
    out = serialized(invalid);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_THAT(messageText(out[0]), ::testing::HasSubstr("\"Latin-1 \xEF\xBF\xBD\""));
}

TEST(CsvRows, OneLinePerMetricThenPerPropertyWithPrefixAsGiven) {
    FixedGroup group({cpuSummary(),
                      {"Disk_By_Volume",
                       0,
                       0,
                       {{"Free", 0.1}, {"Files", std::uint64_t{12}}, {"State", std::string("ok, mostly")}},
                       {{"Volume", "C:"}, {"Label", "a,b"}}}});
    group.collect();
    // The prefix holds two fields and goes in unquoted, so a caller has to quote its own fields
    // beforehand. Numbers are printed with up to 17 significant digits, which makes 0.1 come out
    // as 0.10000000000000001 and 5.0 as 5, unlike the 5.0 in JSON.
    EXPECT_EQ(group.csvRows("host,2024-05-01 10:04:00.000"),
              "host,2024-05-01 10:04:00.000,CPU_Summary,METRIC,Busy,12.5\n"
              "host,2024-05-01 10:04:00.000,CPU_Summary,METRIC,User,10.25\n"
              "host,2024-05-01 10:04:00.000,CPU_Summary,METRIC,System,2.25\n"
              "host,2024-05-01 10:04:00.000,CPU_Summary,METRIC,Idle,87.5\n"
              "host,2024-05-01 10:04:00.000,CPU_Summary,METRIC,Interrupt,0\n"
              "host,2024-05-01 10:04:00.000,CPU_Summary,METRIC,Delta,5\n"
              "host,2024-05-01 10:04:00.000,CPU_Summary,PROPERTY,new_data,false\n"
              "host,2024-05-01 10:04:00.000,Disk_By_Volume,METRIC,Free,0.10000000000000001\n"
              "host,2024-05-01 10:04:00.000,Disk_By_Volume,METRIC,Files,12\n"
              "host,2024-05-01 10:04:00.000,Disk_By_Volume,METRIC,State,\"ok, mostly\"\n"
              "host,2024-05-01 10:04:00.000,Disk_By_Volume,PROPERTY,Volume,C:\n"
              "host,2024-05-01 10:04:00.000,Disk_By_Volume,PROPERTY,Label,\"a,b\"\n");

    FixedGroup empty({});
    empty.collect();
    EXPECT_EQ(empty.csvRows("host"), "");
}

TEST(CsvRows, FieldsThatWouldBreakTheRowAreQuoted) {
    // A comma, quote, line feed or carriage return puts the field in quotes, with inner quotes
    // doubled, so a lone quote becomes four. Semicolons, bars and spaces do not, and empty text
    // stays empty.
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"plain text; with: other | marks", "plain text; with: other | marks"},
        {"", ""},
        {"C:\\", "C:\\"},
        {"a,b", "\"a,b\""},
        {"say \"hi\", twice", "\"say \"\"hi\"\", twice\""},
        {"\"", "\"\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(csvField(c.text), c.field);
    }

    // Record names, metric and property names and values all go through it.
    FixedGroup group({{"App,\"x\"", 0, 0, {{"a,b", std::string("1,\"2\"")}}, {{"k\"", "v\nw"}}}});
    group.collect();
    // A line feed inside quotes is kept, so one row can span two lines of text.
    EXPECT_EQ(group.csvRows("os"),
              "os,\"App,\"\"x\"\"\",METRIC,\"a,b\",\"1,\"\"2\"\"\"\n"
              "os,\"App,\"\"x\"\"\",PROPERTY,\"k\"\"\",\"v\nw\"\n");
}

TEST(NewData, HourlyRuleComparesOnlyTheUtcHourOfDay) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> times;
        std::vector<bool> results;
    };
    // A refresh answers true when there is no reference yet or the UTC hour differs from that of
    // the reference. The day is left out: 10:00 and 10:30 the next day count as the same hour.
    // Before the epoch the hour has to be rounded down: -2 minutes is 23:58, so 0 starts a new
    // hour, while cutting toward zero would put both in hour 0.
    const Case cases[] = {
        {"first refresh, then same hour",
         {may1 + 10 * hour + 4 * minute, may1 + 10 * hour + 5 * minute},
         {true, false}},
        {"last moment of the hour, then the next hour",
         {may1 + 10 * hour, may1 + 11 * hour - 1, may1 + 11 * hour, may1 + 11 * hour + minute},
         {true, false, true, false}},
        {"reference moves only on a change",
         {may1 + 10 * hour + 59 * minute, may1 + 11 * hour + 59 * minute, may1 + 12 * hour - 1},
         {true, true, false}},
        {"around midnight", {may1 - 30 * minute, may1, may1 + 30 * minute}, {true, true, false}},
        {"whole-day interval at midnight", {may1, may1 + day, may1 + 2 * day}, {true, false, false}},
        {"same hour on another day", {may1 + 10 * hour, may1 + day + 10 * hour + 30 * minute}, {true, false}},
        {"before the epoch", {-2 * minute, -1, 0, hour - 1}, {true, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixedGroup group({});
        std::vector<bool> results;
        for (std::int64_t t : c.times) {
            results.push_back(group.refreshNewData(t));
        }
        EXPECT_EQ(results, c.results);
    }
}

TEST(NewData, FlagsFollowCollectionsHoursAndNewResources) {
    ResourceGroup group;
    std::int64_t t = may1 + 10 * hour + 4 * minute;
    // What the scheduler does after each collection.
    auto collection = [&](std::vector<std::string> resources) {
        group.resources = std::move(resources);
        group.collect();
        // The flags are taken before the refresh, because its answer applies to the next
        // collection. setNewData() also overwrites what a new resource raised, so that lasts just
        // to the end of its collection.
        auto flags = group.flags();
        group.setNewData(group.refreshNewData(t));
        t += minute;
        return flags;
    };
    using Flags = std::vector<std::string>;
    EXPECT_EQ(collection({"C:", "D:"}), (Flags{"true", "true"}));    // initial value
    // The first refresh had no reference yet and answered true; the refresh after this collection
    // falls in the same hour and lowers the flag.
    EXPECT_EQ(collection({"C:", "D:"}), (Flags{"true", "true"}));    // first refresh
    EXPECT_EQ(collection({"C:", "D:"}), (Flags{"false", "false"}));  // same hour
    // A new resource raises the flag from its own record onwards.
    EXPECT_EQ(collection({"C:", "E:", "D:"}), (Flags{"false", "true", "true"}));
    EXPECT_EQ(collection({"C:", "E:", "D:"}), (Flags{"false", "false", "false"}));
    // Names are compared exactly; a resource that went away and returns is not new.
    EXPECT_EQ(collection({"c:", "D:"}), (Flags{"true", "true"}));
    EXPECT_EQ(collection({"C:", "E:"}), (Flags{"false", "false"}));
    // D: is missing from the latest collection and still listed: known resources are not
    // forgotten.
    EXPECT_EQ(group.knownResources(), (std::vector<std::string>{"C:", "D:", "E:", "c:"}));

    t = may1 + 11 * hour;
    // Collected with the old flag; the refresh at 11:00 then raises it for the next collection,
    // and the one at 11:01 lowers it again.
    EXPECT_EQ(collection({"C:"}), (Flags{"false"}));  // the hour changes after this collection
    EXPECT_EQ(collection({"C:"}), (Flags{"true"}));
    EXPECT_EQ(collection({"C:"}), (Flags{"false"}));
}

namespace {

// Groups of two kinds that differ in nothing else.
template <int Kind>
class KindGroup : public Common::Metrics::MetricGroup {
public:
    // Kind is used nowhere in the class. It just makes KindGroup<1> and KindGroup<2> distinct
    // types that can have equal settings.
    KindGroup(std::int64_t interval, std::string name, std::string topic, bool byResource)
        : MetricGroup(interval, std::move(name), std::move(topic), byResource) {}
    void collect() override {}
    bool hasData() const override { return false; }
};

}  // namespace

// A reconfiguration keeps a running group only in place of one built the same way.
TEST(SameSetup, EveryBuildSettingAndTheKindCount) {
    const KindGroup<1> running(minute, "CPU", "metrics", true);
    struct Case {
        const char* what;
        std::shared_ptr<MetricGroup> built;
        bool same;
    };
    // Each row but the first changes one thing against the running group, so a wrong answer can be
    // traced to it. The last row has equal settings and another type.
    const std::vector<Case> cases{
        {"identical", std::make_shared<KindGroup<1>>(minute, "CPU", "metrics", true), true},
        {"interval", std::make_shared<KindGroup<1>>(5 * minute, "CPU", "metrics", true), false},
        {"name", std::make_shared<KindGroup<1>>(minute, "Memory", "metrics", true), false},
        {"topic", std::make_shared<KindGroup<1>>(minute, "CPU", "other", true), false},
        {"by resource", std::make_shared<KindGroup<1>>(minute, "CPU", "metrics", false), false},
        {"kind", std::make_shared<KindGroup<2>>(minute, "CPU", "metrics", true), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(running.sameSetupAs(*c.built), c.same) << c.what;
        // Asked both ways round, as the answer must not depend on which group is asked.
        EXPECT_EQ(c.built->sameSetupAs(running), c.same) << c.what;
    }
}
