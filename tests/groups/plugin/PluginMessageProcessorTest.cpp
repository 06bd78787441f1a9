/*
 * Runs batches of plugin messages through a PluginMessageProcessor and checks what comes back,
 * what is logged and what lands in the identifier cache file. A batch is a vector of JSON objects
 * that process edits in place: it rewrites the given messages, drops refused ones and appends
 * further ones behind them. Fixture joins a temporary directory, a hand-moved clock and one
 * processor, so several runs on one Fixture share remembered metric names, GUIDs and introduction
 * times. Tests that need a restart build a second processor over the same cache path, which leaves
 * just the file as common state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "FileEvents.hpp"
#include "IdentifierCacheFiles.hpp"
#include "LogCapture.hpp"
#include "PluginTestSupport.hpp"
#include "TestSupport.hpp"
#include "groups/plugin/PluginMessageProcessor.hpp"

namespace {

using Common::Groups::PluginMessageProcessor;
using Common::Plugin::IdentifierRegistry;
using nlohmann::json;
using ::testing::ElementsAre;
using Testing::groupNames;
using ::testing::HasSubstr;
using Testing::LogCapture;
using Testing::PluginConfigDir;
using Testing::property;
using Testing::propertyValue;

// Intervals go in as microseconds and come out in messages as milliseconds, so this one appears
// below as 60000.
constexpr std::int64_t minuteUs = 60'000'000;

// A processor over a fresh configuration directory, with a clock the test moves.
struct Fixture {
    // The clock lambda captures this and reads now at each call, so a test moves time by changing
    // now. A copied or moved Fixture would leave its processor reading the clock of the old
    // object.
    explicit Fixture(std::int64_t intervalUs = minuteUs)
        : processor(intervalUs, files.cachePath(), files.schemaPath(), [this] { return now; }) {}

    // Takes the batch by value because process rewrites it; callers can pass the same lines again
    // for the next collection.
    std::vector<json> run(std::vector<json> messages) {
        processor.process(messages);
        return messages;
    }

    // Declared before processor on purpose: members are built in this order, and the processor's
    // constructor needs the paths of a directory that already exists. Destruction runs the other
    // way, so the directory outlives the processor.
    PluginConfigDir files;
    // Counted in seconds, as the hourly test shows by adding 3599 and then 1.
    std::int64_t now = 1'700'000'000;
    PluginMessageProcessor processor;
};

// Accepts lower case only, with 4 as the version digit and 8, 9, a or b as the variant digit. The
// pattern must match the whole text, so braces or trailing characters fail.
bool isVersion4Guid(const std::string& text) {
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, form);
}

json metricsNamed(const std::vector<std::string>& names) {
    // Starting from json::array() matters for an empty list of names: a default json would stay
    // null instead of becoming an empty array.
    json metrics = json::array();
    for (const auto& name : names) {
        metrics.push_back({{"metricName", name}, {"value", 1}});
    }
    return metrics;
}

// The same line goes through one processor twice. Nothing differs between the runs but new_data,
// which turns to "false" because the metric names are known by then, in the summary as well as in
// the resource message.
TEST(PluginMessageProcessor, CompletesAResourceMessageAndItsSummaryAndReportsNoNewDataNextTime) {
    Fixture fixture;
    const json line = json::parse(
        R"({"groupName":"App","resource":"db1","metrics":[{"metricName":"Latency","value":12}]})");
    for (const char* newData : {"true", "false"}) {
        SCOPED_TRACE(newData);
        const auto out = fixture.run({line});
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0],
                  json({{"groupName", "App_By_Resource"},
                        {"interval", 60000},
                        {"expected_interval", 60000},
                        {"metrics", line["metrics"]},
                        {"properties", {property("Resource", "db1"), property("new_data", newData)}}}));
        // The summary carries an empty metrics array although the message behind it had a Latency
        // value; it announces the group and repeats no figures.
        EXPECT_EQ(out[1], json({{"groupName", "App_Summary"},
                                {"interval", 60000},
                                {"expected_interval", 60000},
                                {"metrics", json::array()},
                                {"properties", {property("new_data", newData)}}}));
    }
}

// Two messages go in and three come out: only App names a resource, so only App gets a summary.
// The properties array is extended at its end, with Resource before new_data, and the plugin's own
// Zone entry stays first.
TEST(PluginMessageProcessor, PassesOtherMembersOnAndAppendsToThePluginsOwnProperties) {
    Fixture fixture;
    const auto out = fixture.run({
        json::parse(R"({"groupName":"App","resource":"db1","custom":{"x":[1,2]},
                        "properties":[{"property_name":"Zone","property_value":"eu"}]})"),
        json::parse(R"({"groupName":"Host"})"),
    });
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["custom"], json::parse(R"({"x":[1,2]})"));
    EXPECT_FALSE(out[0].contains("resource"));
    EXPECT_EQ(out[0]["properties"],
              json({property("Zone", "eu"), property("Resource", "db1"), property("new_data", "true")}));
    EXPECT_EQ(out[1]["properties"], json({property("new_data", "true")}));
    // Members the plugin left out are not filled in: without metrics there is no empty array, and
    // without an identifier no GUID.
    EXPECT_FALSE(out[1].contains("metrics"));
    EXPECT_FALSE(out[1].contains("guid"));
}

TEST(PluginMessageProcessor, OverwritesIntervalsOfEveryMessageWithTheConfiguredMilliseconds) {
    struct Case {
        std::int64_t intervalUs;
        std::int64_t expectedMs;
    };
    // The division by 1000 drops the remainder: 1'500 microseconds give 1 and 999 give 0. The
    // plugin's own values, a string and a fraction here, are replaced whatever their type.
    for (const auto& c : {Case{minuteUs, 60000}, Case{1'500, 1}, Case{999, 0}}) {
        SCOPED_TRACE(c.intervalUs);
        Fixture fixture(c.intervalUs);
        const auto out = fixture.run({json::parse(
            R"({"groupName":"App","identifier":"node-1","resource":"db1","interval":"soon","expected_interval":2.5})")});
        // The plugin's message, its system-properties message and its summary.
        ASSERT_EQ(out.size(), 3u);
        for (const auto& message : out) {
            SCOPED_TRACE(message.dump());
            // The type is checked apart from the value because nlohmann::json compares numbers
            // across types, so 60000.0 would equal 60000 in the checks below.
            EXPECT_TRUE(message["interval"].is_number_integer());
            EXPECT_TRUE(message["expected_interval"].is_number_integer());
            EXPECT_EQ(message["interval"], c.expectedMs);
            EXPECT_EQ(message["expected_interval"], c.expectedMs);
        }
    }
}

// A and B share an identifier and must end up with one GUID and one System_Properties message
// between them. C has a GUID but no identifier, so its GUID passes through and nothing introduces
// it.
TEST(PluginMessageProcessor, GivesAnIdentifierOneGuidAndASystemPropertiesMessageAtMostHourly) {
    Fixture fixture;
    const std::string ownGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::vector<json> lines = {
        json::parse(R"({"groupName":"A","identifier":"router-1","guid":")" + ownGuid + R"("})"),
        json::parse(R"({"groupName":"B","identifier":"router-1"})"),
        json::parse(R"({"groupName":"C","guid":")" + ownGuid + R"("})"),
    };
    const auto out = fixture.run(lines);
    ASSERT_THAT(groupNames(out), ElementsAre("A", "B", "C", "System_Properties"));
    const std::string guid = out[0].value("guid", "");
    EXPECT_TRUE(isVersion4Guid(guid)) << guid;
    EXPECT_EQ(out[1]["guid"], guid);
    // The identifier is consumed: it is replaced by the GUID and does not reach the published
    // message.
    EXPECT_FALSE(out[0].contains("identifier"));
    EXPECT_FALSE(out[1].contains("identifier"));
    EXPECT_EQ(out[2]["guid"], ownGuid);
    EXPECT_EQ(out[3], json({{"groupName", "System_Properties"},
                            {"metrics", json::array()},
                            {"guid", guid},
                            {"interval", 60000},
                            {"expected_interval", 60000},
                            {"properties",
                             {property("new_data", "true"), property("System_Name", "Plugin"),
                              property("Node_Name", "router-1"), property("Virtualization", "Plugin")}}}));
    EXPECT_EQ(json::parse(Testing::readFile(fixture.files.cachePath())),
              json::parse(R"([{"guid":")" + guid + R"(","identifier":"router-1"}])"));

    // At 3599 seconds the identifier is still counted as introduced. One second later, at exactly
    // 3600, the message returns, so the limit is inclusive and the silent run in between did not
    // restart the hour.
    fixture.now += 3599;
    auto later = fixture.run(lines);
    EXPECT_THAT(groupNames(later), ElementsAre("A", "B", "C"));
    EXPECT_EQ(later[0]["guid"], guid);

    fixture.now += 1;
    later = fixture.run(lines);
    EXPECT_THAT(groupNames(later), ElementsAre("A", "B", "C", "System_Properties"));

    // A rebuilt group reads the GUID back and introduces the identifier again.
    PluginMessageProcessor rebuilt(minuteUs, fixture.files.cachePath(), fixture.files.schemaPath());
    // The cache holds just GUID and identifier, so the GUID survives while the time of the last
    // introduction does not. That is why System_Properties comes again here without any wait.
    std::vector<json> again = {lines[1]};
    rebuilt.process(again);
    ASSERT_THAT(groupNames(again), ElementsAre("B", "System_Properties"));
    EXPECT_EQ(again[0]["guid"], guid);
}

// Three resource lines of one group without a GUID give a single summary. Latency and Errors of
// db1 arrive in separate lines, and the "false" of the second round demands that this split does
// not count as a change of names.
TEST(PluginMessageProcessor, BuildsOneSummaryPerGroupAndGuidInEachCollection) {
    Fixture fixture;
    const std::vector<json> lines = {
        json::parse(R"({"groupName":"App","resource":"db1","metrics":[{"metricName":"Latency","value":1}]})"),
        json::parse(R"({"groupName":"App","resource":"db1","metrics":[{"metricName":"Errors","value":0}]})"),
        json::parse(R"({"groupName":"App","resource":"db2"})"),
    };
    for (const char* first : {"true", "false"}) {
        SCOPED_TRACE(first);
        const auto out = fixture.run(lines);
        ASSERT_THAT(groupNames(out),
                    ElementsAre("App_By_Resource", "App_By_Resource", "App_By_Resource", "App_Summary"));
        EXPECT_EQ(propertyValue(out[3], "new_data"), first);
    }
}

// Four messages become seven: the plugin's own in their order, then one introduction for node-1,
// then two summaries. Summaries are kept per group and GUID in order of first appearance, so the
// one for node-1 covers db1 and db2, and the one without a GUID covers the line that named no
// identifier.
TEST(PluginMessageProcessor, AppendsExtraMessagesAfterThePluginsInTheOrderTheyArise) {
    Fixture fixture;
    const auto out = fixture.run({
        json::parse(R"({"groupName":"App","identifier":"node-1","resource":"db1"})"),
        json::parse(R"({"groupName":"Other"})"),
        json::parse(R"({"groupName":"App","resource":"db2"})"),
        json::parse(R"({"groupName":"App","identifier":"node-1","resource":"db2"})"),
    });
    ASSERT_THAT(groupNames(out), ElementsAre("App_By_Resource", "Other", "App_By_Resource", "App_By_Resource",
                                             "System_Properties", "App_Summary", "App_Summary"));
    const std::string guid = out[0]["guid"];
    EXPECT_EQ(out[3]["guid"], guid);
    EXPECT_EQ(out[4]["guid"], guid);
    EXPECT_EQ(out[5]["guid"], guid);
    EXPECT_FALSE(out[6].contains("guid"));
    EXPECT_EQ(propertyValue(out[5], "new_data"), "true");
    EXPECT_EQ(propertyValue(out[6], "new_data"), "true");
}

// Names are compared as a set: order and repeats do not matter, while an added, removed or renamed
// metric does. An empty metrics array and a missing one count as the same empty set.
TEST(PluginMessageProcessor, ReportsNewDataWhenTheSetOfMetricNamesChanges) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> before;  // nullopt: no "metrics" member
        std::optional<std::vector<std::string>> after;
        bool newData;
    };
    const std::vector<Case> cases = {
        {"other order", {{"A", "B"}}, {{"B", "A"}}, false},
        {"repeated name", {{"A", "B"}}, {{"A", "B", "A"}}, false},
        {"added name", {{"A", "B"}}, {{"A", "B", "C"}}, true},
        {"removed name", {{"A", "B"}}, {{"A"}}, true},
        {"renamed", {{"A", "B"}}, {{"A", "C"}}, true},
        {"metrics appear", std::nullopt, {{"A"}}, true},
        {"metrics vanish", {{"A"}}, std::nullopt, true},
        {"empty and absent", {{}}, std::nullopt, false},
    };
    const auto line = [](const std::optional<std::vector<std::string>>& names) {
        json message = {{"groupName", "App"}};
        if (names) {
            message["metrics"] = metricsNamed(*names);
        }
        return message;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        // The first run is new whatever its names are, even when there are none, because the key
        // has not been seen before.
        EXPECT_EQ(propertyValue(fixture.run({line(c.before)})[0], "new_data"), "true");
        EXPECT_EQ(propertyValue(fixture.run({line(c.after)})[0], "new_data"), c.newData ? "true" : "false");
        // Repeating the changed line must settle to "false", which shows that the new set has
        // replaced the old one as the basis for comparison.
        EXPECT_EQ(propertyValue(fixture.run({line(c.after)})[0], "new_data"), "false");
    }
}

// Group, identifier and resource together form the key. Joined without a separator, "n" with "1x"
// and "n1" with "x" would both read "n1x", and a change in one would disturb the other.
TEST(PluginMessageProcessor, TracksMetricNamesApartForEachIdentifierResourceAndGroup) {
    Fixture fixture;
    const auto line = [](const char* text, const std::vector<std::string>& names) {
        json message = json::parse(text);
        message["metrics"] = metricsNamed(names);
        return message;
    };
    const auto newDataOf = [](const std::vector<json>& out, std::size_t count) {
        std::vector<std::string> flags;
        // Only the first count messages answer the input lines one to one; introductions and
        // summaries follow them and would spoil the comparison.
        for (std::size_t i = 0; i < count; ++i) {
            flags.push_back(propertyValue(out[i], "new_data"));
        }
        return flags;
    };
    // The last two would share a key if identifier and resource were simply joined.
    const std::vector<const char*> texts = {
        R"({"groupName":"App"})",
        R"({"groupName":"App","resource":"db1"})",
        R"({"groupName":"App","resource":"db2"})",
        R"({"groupName":"App","identifier":"n1"})",
        R"({"groupName":"App","identifier":"n","resource":"1x"})",
        R"({"groupName":"App","identifier":"n1","resource":"x"})",
    };
    std::vector<json> first;
    for (const auto* text : texts) {
        first.push_back(line(text, {"M"}));
    }
    EXPECT_THAT(newDataOf(fixture.run(first), texts.size()), ::testing::Each("true"));

    std::vector<json> second = first;
    // One name is added for db2 and one is swapped for "n1" with "x". Just positions 2 and 5 may
    // report new data; their neighbours, which differ in a single part of the key, must stay
    // "false".
    second[2]["metrics"] = metricsNamed({"M", "N"});
    second[5]["metrics"] = metricsNamed({"N"});
    EXPECT_THAT(newDataOf(fixture.run(second), texts.size()),
                ElementsAre("false", "false", "true", "false", "false", "true"));
}

// process either completes the whole batch or throws and leaves both the batch and its own memory
// as they were. A missing groupName reads as null and therefore fails like a wrong type.
TEST(PluginMessageProcessor, FailsOnMembersOfTheWrongTypeWithoutChangingAnything) {
    struct Case {
        const char* member;
        const char* message;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"groupName", R"({"groupName":5})", "type must be string, but is number"},
        {"missing groupName", R"({"metrics":[]})", "type must be string, but is null"},
        {"identifier", R"({"groupName":"B","identifier":7})", "type must be string, but is number"},
        {"resource", R"({"groupName":"B","resource":["db1"]})", "type must be string, but is array"},
        {"metricName", R"({"groupName":"B","metrics":[{"metricName":true,"value":1}]})",
         "type must be string, but is boolean"},
        {"metrics", R"({"groupName":"B","metrics":{"metricName":"x"}})", "type must be array, but is object"},
        {"properties with resource", R"({"groupName":"B","resource":"r","properties":{}})",
         "cannot use push_back() with object"},
        {"properties", R"({"groupName":"B","properties":"none"})", "cannot use push_back() with string"},
        {"message", R"([1])", "with array"},
    };
    const json good = json::parse(
        R"({"groupName":"App","identifier":"node-1","resource":"db1","metrics":[{"metricName":"Latency","value":1}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        Fixture fixture;
        // The good line stands first, so the processor meets valid work before it reaches the
        // failing message. Any early edit or remembered name would show up in the checks below.
        const std::vector<json> failing = {good, json::parse(c.message)};
        std::vector<json> messages = failing;
        try {
            fixture.processor.process(messages);
            ADD_FAILURE() << "no error";
        } catch (const json::type_error& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.error));
        }
        // Compares the full content, so a half-rewritten good line, with its identifier already
        // removed for instance, would be caught.
        EXPECT_EQ(messages, failing);
        // The failed collection left no trace: the good line is still new.
        const auto out = fixture.run({good});
        ASSERT_THAT(groupNames(out), ElementsAre("App_By_Resource", "System_Properties", "App_Summary"));
        EXPECT_EQ(propertyValue(out[0], "new_data"), "true");
        EXPECT_EQ(propertyValue(out[2], "new_data"), "true");
    }
}

// The search resumes one character after the start of each hit, so overlapping hits count too:
// "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A refused identifier costs its own messages only. The same message is sent twice, so the log
// counts two messages but one identifier, and although "Bad" names a resource it leaves no summary
// behind.
TEST(PluginMessageProcessor, DropsTheMessagesOfAnIdentifierWithoutAGuidAndPublishesTheRest) {
    struct Case {
        const char* name;
        std::string identifier;
        std::string reasons;
        std::string shown;
        std::string because;
    };
    const std::string tooLong(IdentifierRegistry::maxIdentifierBytes + 1, 'x');
    // The shown text is made fit for a log: it is cut to 64 characters with dots, an invalid byte
    // becomes the UTF-8 replacement character, and the newline is written as \x0A. The byte count
    // still refers to the raw identifier, which is 5 for the last case.
    const std::vector<Case> cases = {
        {"empty", "", "1 empty", "", "it is empty"},
        {"too long", tooLong, "1 too long", std::string(64, 'x') + "...",
         "it is longer than " + std::to_string(IdentifierRegistry::maxIdentifierBytes) + " bytes"},
        {"not UTF-8", "dev\xff\n", "1 not UTF-8", "dev\xef\xbf\xbd\\x0A", "it is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        json refused = json::parse(R"({"groupName":"Bad","resource":"r1"})");
        // Assigned directly because json::parse would reject the invalid UTF-8 of the last case
        // before the processor ever saw it.
        refused["identifier"] = c.identifier;
        LogCapture capture;
        const auto out = fixture.run({
            json::parse(R"({"groupName":"App","identifier":"node-1","resource":"db1"})"),
            refused,
            json::parse(R"({"groupName":"Other"})"),
            refused,
        });
        ASSERT_THAT(groupNames(out),
                    ElementsAre("App_By_Resource", "Other", "System_Properties", "App_Summary"));
        EXPECT_TRUE(isVersion4Guid(out[0]["guid"]));
        // Only node-1 may be stored; a refused identifier must not reach the cache file.
        EXPECT_EQ(json::parse(Testing::readFile(fixture.files.cachePath())).size(), 1u);
        const std::string text = capture.text();
        EXPECT_THAT(
            text,
            HasSubstr("Error: Dropped 2 plugin message(s) whose identifier got no GUID; 1 identifier(s) "
                      "refused (" +
                      c.reasons + "); the first: '" + c.shown + "' (" + std::to_string(c.identifier.size()) +
                      " bytes), because " + c.because + "."));
        EXPECT_EQ(occurrences(text, "Dropped"), 1u);
    }
}

TEST(PluginMessageProcessor, TellsOnceACollectionHowManyMessagesItDropped) {
    Fixture fixture;
    std::vector<json> messages;
    // Each identifier is one byte longer than the one before, so all 300 are distinct. Together
    // with the empty one below that makes 301 messages and 301 identifiers, and the first has 1025
    // bytes, one above the limit.
    for (std::size_t i = 0; i < 300; ++i) {
        json message = {{"groupName", "App"},
                        {"identifier", std::string(IdentifierRegistry::maxIdentifierBytes + 1 + i, 'y')}};
        messages.push_back(std::move(message));
    }
    messages.push_back(json::parse(R"({"groupName":"App","identifier":""})"));
    messages.push_back(json::parse(R"({"groupName":"Host"})"));
    LogCapture capture;
    const auto out = fixture.run(messages);
    EXPECT_THAT(groupNames(out), ElementsAre("Host"));
    const std::string text = capture.text();
    EXPECT_EQ(occurrences(text, "Dropped"), 1u);
    EXPECT_THAT(text,
                HasSubstr("Dropped 301 plugin message(s) whose identifier got no GUID; 301 identifier(s) "
                          "refused (1 empty, 300 too long); the first: '" +
                          std::string(64, 'y') + "...' (1025 bytes)"));
    EXPECT_FALSE(Testing::fileExists(fixture.files.cachePath())) << "nothing to write";
}

// Two messages for each of 50 nodes ask for 50 new GUIDs, and the file is written once for the
// collection, not once per identifier.
TEST(PluginMessageProcessor, RegistersTheNewIdentifiersOfACollectionWithOneWriteOfTheCache) {
    Fixture fixture;
    const auto line = [](int node) {
        return json{{"groupName", "App"}, {"identifier", "node-" + std::to_string(node)}};
    };
    // Starts watching before the first run so that the write which creates the cache is counted.
    Testing::FileEvents events(fixture.files.cachePath());
    std::vector<json> messages;
    for (int i = 0; i < 100; ++i) {
        messages.push_back(line(i % 50));
    }
    const auto out = fixture.run(messages);
    EXPECT_EQ(events.writes(), 1u);
    const json cache = json::parse(Testing::readFile(fixture.files.cachePath()));
    ASSERT_EQ(cache.size(), 50u);
    std::map<std::string, std::string> written;
    for (const auto& element : cache) {
        written[element["identifier"]] = element["guid"];
    }
    // 100 messages plus 50 introductions; without a resource there are no summaries to add.
    ASSERT_EQ(out.size(), 150u) << "each message, and one properties message per identifier";
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(out[i]["guid"], written.at("node-" + std::to_string(i % 50)));
    }

    struct Step {
        const char* name;
        std::vector<int> nodes;
        std::size_t writes;
    };
    for (const auto& step :
         {Step{"all known", {1, 2, 3}, 0}, Step{"two new among known", {1, 50, 51, 50}, 1}}) {
        SCOPED_TRACE(step.name);
        // The write count runs on through the test, so each step looks at the difference. Known
        // nodes need no write, while 50 and 51 need one between them even though 50 is listed
        // twice.
        const std::size_t before = events.writes();
        std::vector<json> run;
        for (const int node : step.nodes) {
            run.push_back(line(node));
        }
        fixture.run(run);
        EXPECT_EQ(events.writes() - before, step.writes);
    }
}

// When a new identifier does not fit, its message is dropped and the file stays byte for byte as
// it was; older entries are not pushed out to make room.
TEST(PluginMessageProcessor, KeepsEveryKnownGuidWhenTheCacheHasNoRoomForANewIdentifier) {
    Fixture fixture;
    const std::string knownGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // One byte too little room for "node-new"; the rest of the file is taken
    // by identifiers as long as earlier versions allowed.
    const std::string original = Testing::identifierCacheOfSize(
        IdentifierRegistry::maxCacheBytes - Testing::identifierCacheAddedBytes("node-new") + 1, knownGuid,
        "7c9e6679-7425-40de-944b-e07fc1f90ae7");
    Testing::writeFile(fixture.files.cachePath(), original);
    // Built after the file is in place; the processor inside the fixture was constructed before it
    // existed.
    PluginMessageProcessor processor(minuteUs, fixture.files.cachePath(), fixture.files.schemaPath());
    std::vector<json> messages = {json::parse(R"({"groupName":"A","identifier":"small"})"),
                                  json::parse(R"({"groupName":"B","identifier":"node-new"})")};
    LogCapture capture;
    processor.process(messages);
    ASSERT_THAT(groupNames(messages), ElementsAre("A", "System_Properties"));
    EXPECT_EQ(messages[0]["guid"], knownGuid);
    EXPECT_EQ(Testing::readFile(fixture.files.cachePath()), original);
    EXPECT_THAT(capture.text(),
                HasSubstr("(1 no room in the cache); the first: 'node-new' (8 bytes), because the "
                          "identifier cache file '" +
                          fixture.files.cachePath() + "' has no room for it (at most 16777216 bytes)."));

    // A restarted agent still knows the node by the same GUID.
    PluginMessageProcessor restarted(minuteUs, fixture.files.cachePath(), fixture.files.schemaPath());
    // The processed message has lost its identifier, so it is put back to make the restarted
    // processor look the node up again.
    std::vector<json> again = {messages[0]};
    again[0]["identifier"] = "small";
    restarted.process(again);
    EXPECT_EQ(again[0]["guid"], knownGuid);
}

}  // namespace
