/*
 * Tests the registry that gives each identifier a lasting GUID and keeps the pairs in a JSON cache
 * file. A typical test prepares that file and a schema in a temporary folder, asks a registry for
 * GUIDs, then checks the returned values, the file on disk and the captured log. A second registry
 * over the same paths stands for a restart, or for another process when both live at once. Much of
 * the rest concerns what may happen to the file: it can be missing, unusable, full, changed by
 * others or impossible to write, and known GUIDs must survive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FileEvents.hpp"
#include "IdentifierCacheFiles.hpp"
#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "plugin/IdentifierRegistry.hpp"

namespace {

using Common::Plugin::IdentifierRegistry;
using Refusal = IdentifierRegistry::Refusal;
using ::testing::HasSubstr;
using Testing::LogCapture;
using ::testing::Not;
using Testing::TempDir;

// Fixed values for cache entries written by the tests. A result equal to one of them was read from
// the file, since a newly drawn GUID would differ.
constexpr const char* guidA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* guidB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The cache as the registry's schema describes it.
constexpr const char* testSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "array",
  "items": {
    "type": "object",
    "required": ["identifier", "guid"],
    "properties": {"identifier": {"type": "string"}, "guid": {"type": "string"}}
  }
})";

// Accepts lower-case hex only. The third group has to start with the version digit 4 and the
// fourth with 8, 9, a or b, the variant bits of a random GUID.
bool isVersion4Guid(const std::string& text) {
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, form);
}

// The JSON library keeps object keys sorted, so an entry is dumped with "guid" before
// "identifier". The byte comparison of the cache file relies on that.
nlohmann::json cacheEntry(const std::string& guid, const std::string& identifier) {
    return {{"guid", guid}, {"identifier", identifier}};
}

// A configuration directory with the plugin folder, a test schema and
// optionally a cache file.
class RegistryFiles {
public:
    // Writes the schema but no cache, so a registry over these paths begins like a first run
    // unless writeCache is called before it.
    RegistryFiles() {
        std::filesystem::create_directories(dir_.file("plugin/schema"));
        Testing::writeFile(schemaPath(), testSchema);
    }
    std::string cachePath() const { return dir_.file("plugin/identifiers.json"); }
    std::string schemaPath() const { return dir_.file("plugin/schema/identifierSchema.json"); }
    void writeCache(const std::string& content) const { Testing::writeFile(cachePath(), content); }
    // Parses the file anew on each call and throws if it is not valid JSON, which fails the test.
    nlohmann::json cache() const { return nlohmann::json::parse(Testing::readFile(cachePath())); }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

TEST(IdentifierRegistry, GivesEachIdentifierOneVersion4GuidThatSurvivesARestart) {
    RegistryFiles files;
    std::string first;
    std::string second;
    {
        // The inner block destroys this registry before the next one loads the file, as a restart
        // would.
        IdentifierRegistry registry(files.cachePath(), files.schemaPath());
        first = registry.guidFor("router-1");
        second = registry.guidFor("router-2");
        EXPECT_TRUE(isVersion4Guid(first)) << first;
        EXPECT_TRUE(isVersion4Guid(second)) << second;
        EXPECT_NE(first, second);
        // Asking again returns the same GUID and adds no entry, hence the size of 2 after three
        // calls.
        EXPECT_EQ(registry.guidFor("router-1"), first);
        EXPECT_EQ(registry.size(), 2u);
    }
    IdentifierRegistry restarted(files.cachePath(), files.schemaPath());
    EXPECT_EQ(restarted.size(), 2u);
    EXPECT_EQ(restarted.guidFor("router-1"), first);
    EXPECT_EQ(restarted.guidFor("router-2"), second);
}

TEST(IdentifierRegistry, WritesTheCacheCompactInByteOrderOfIdentifiersForOwnerOnly) {
    RegistryFiles files;
    IdentifierRegistry registry(files.cachePath(), files.schemaPath());
    // Loading alone creates no file; the first new identifier does.
    EXPECT_FALSE(Testing::fileExists(files.cachePath()));
    const std::string lower = registry.guidFor("b");
    const std::string upper = registry.guidFor("B");
    const std::string accented = registry.guidFor("\xc3\xa9");
    const std::string first = registry.guidFor("a");
    // Asked for in the order b, B, é, a, but stored by byte value: B is 0x42, a is 0x61, b is 0x62
    // and é starts with 0xc3. A sort by locale or without regard to case would give another order.
    const std::string expected = "[" + cacheEntry(upper, "B").dump() + "," + cacheEntry(first, "a").dump() +
                                 "," + cacheEntry(lower, "b").dump() + "," +
                                 cacheEntry(accented, "\xc3\xa9").dump() + "]";
    EXPECT_EQ(Testing::readFile(files.cachePath()), expected);
    EXPECT_EQ(Testing::fileMode(files.cachePath()), 0600u);
    // Nothing but the cache and the schema folder is left, so writing leaves no temporary file
    // behind.
    EXPECT_EQ(Testing::listDirectory(files.dir().file("plugin")),
              (std::vector<std::string>{"identifiers.json", "schema"}));
    // A known identifier does not rewrite the file.
    Testing::writeFile(files.cachePath(), expected + " ");
    // The extra space keeps the JSON valid and serves as a marker that a rewrite would remove.
    registry.guidFor("b");
    EXPECT_EQ(Testing::readFile(files.cachePath()), expected + " ");
}

TEST(IdentifierRegistry, RefusesAnEmptyIdentifier) {
    RegistryFiles files;
    IdentifierRegistry registry(files.cachePath(), files.schemaPath());
    // A single refused identifier is reported by an exception. It must leave no trace, neither in
    // memory nor as a new file.
    EXPECT_THROW(registry.guidFor(""), std::invalid_argument);
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_FALSE(Testing::fileExists(files.cachePath()));
}

TEST(IdentifierRegistry, WritesWhatTheInstalledSchemaAccepts) {
    // The path is fixed by the build through a macro, so the schema checked here is the shipped
    // one and not the short copy above.
    const std::string installed = std::string(ORBEL_PLUGIN_SCHEMA_DIR) + "/identifierSchema.json";
    ASSERT_TRUE(Testing::fileExists(installed)) << installed;
    RegistryFiles files;
    files.writeCache("[]");
    LogCapture capture;
    std::vector<std::string> guids;
    {
        IdentifierRegistry registry(files.cachePath(), installed);
        for (const char* identifier : {"switch-1", "db primary", "\xe6\x97\xa5\xe6\x9c\xac"}) {
            guids.push_back(registry.guidFor(identifier));
        }
    }
    // Had the schema rejected the file, this registry would have started empty, so the size of 3
    // shows that written entries pass validation.
    IdentifierRegistry restarted(files.cachePath(), installed);
    EXPECT_EQ(restarted.size(), 3u);
    EXPECT_EQ(restarted.guidFor("switch-1"), guids[0]);
    EXPECT_THAT(capture.text(), Not(HasSubstr("Error")));
}

TEST(IdentifierRegistry, StartsEmptyWithoutACacheFileAndCreatesItOnTheFirstIdentifier) {
    RegistryFiles files;
    LogCapture capture;
    IdentifierRegistry registry(files.cachePath(), files.schemaPath());
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_FALSE(Testing::fileExists(files.cachePath()));
    const std::string guid = registry.guidFor("node");
    EXPECT_EQ(files.cache(), nlohmann::json::array({cacheEntry(guid, "node")}));
    const std::string text = capture.text();
    // A missing file is the normal first start, so it is logged for debugging and neither as a
    // warning nor as an error.
    EXPECT_THAT(text, HasSubstr("Debug: No identifier cache file '" + files.cachePath() +
                                "'; starting without identifiers."));
    EXPECT_THAT(text, Not(HasSubstr("Error")));
    EXPECT_THAT(text, Not(HasSubstr("Warning")));
}

TEST(IdentifierRegistry, ReadsTheElementsThatHaveBothMembers) {
    // `ignored` is the number the warning must state, with 0 meaning no warning at all.
    // `withSchema` is false where the schema would reject the whole file before single elements
    // are looked at.
    struct Row {
        const char* name;
        bool withSchema;
        nlohmann::json content;
        std::map<std::string, std::string> expected;
        std::size_t ignored;
    };
    // The last row has eight elements and one usable: the seven others lack a member, have a
    // number as identifier, hold a malformed or overlong GUID, have an empty identifier, or are no
    // object. A repeated identifier is not counted as ignored; its first GUID simply stays.
    const std::vector<Row> rows = {
        {"array",
         true,
         nlohmann::json::array({cacheEntry(guidA, "a"), cacheEntry(guidB, "b")}),
         {{"a", guidA}, {"b", guidB}},
         0},
        {"first of a repeated identifier wins",
         true,
         nlohmann::json::array({cacheEntry(guidB, "a"), cacheEntry(guidA, "a")}),
         {{"a", guidB}},
         0},
        {"values of a top-level object",
         false,
         {{"x", cacheEntry(guidA, "a")}, {"y", cacheEntry(guidB, "b")}},
         {{"a", guidA}, {"b", guidB}},
         0},
        {"incomplete, mistyped and malformed elements",
         false,
         nlohmann::json::array({cacheEntry(guidA, "a"),
                                {{"identifier", "no guid"}},
                                {{"guid", guidB}},
                                {{"identifier", 7}, {"guid", guidB}},
                                cacheEntry("not-a-guid", "c"),
                                5,
                                cacheEntry(std::string(guidB) + "0", "d"),
                                cacheEntry(guidB, "")}),
         {{"a", guidA}},
         7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryFiles files;
        files.writeCache(row.content.dump());
        // No file has this name, so the registry goes without a schema and relies on its own
        // checks of each element.
        const std::string schema = row.withSchema ? files.schemaPath() : files.dir().file("none.json");
        LogCapture capture;
        IdentifierRegistry registry(files.cachePath(), schema);
        EXPECT_EQ(registry.size(), row.expected.size());
        for (const auto& [identifier, guid] : row.expected) {
            EXPECT_EQ(registry.guidFor(identifier), guid) << identifier;
        }
        // Every identifier asked for was known, so the ignored elements must still be in the file
        // too.
        EXPECT_EQ(files.cache(), row.content) << "reading must not rewrite the file";
        const std::string text = capture.text();
        if (row.ignored > 0) {
            EXPECT_THAT(text, HasSubstr("Warning: Ignored " + std::to_string(row.ignored) +
                                        " element(s) of the identifier cache file '" + files.cachePath() +
                                        "' without a non-empty identifier and a GUID."));
        } else {
            EXPECT_THAT(text, Not(HasSubstr("Warning")));
        }
    }
}

TEST(IdentifierRegistry, IgnoresAnUnusableCacheFileAndRepairsItWithTheNextIdentifier) {
    // `error` is a part of the reason expected in the log, not the whole message.
    struct Row {
        const char* name;
        std::string content;
        std::string error;
    };
    // 200 levels against a bound of 64. The brackets are balanced, so depth is the only thing
    // wrong.
    const std::string nested = std::string(200, '[') + std::string(200, ']');
    // The two brackets put the file two bytes over the read bound. As spaces between brackets are
    // valid JSON, only the size can be the reason for refusing it.
    const std::string large = "[" + std::string(IdentifierRegistry::maxCacheReadBytes, ' ') + "]";
    const std::vector<Row> rows = {
        {"empty", "", "File is empty: "},
        {"truncated", R"([{"guid":")" + std::string(guidA) + R"(","identifier":"a")",
         "unexpected end of input"},
        {"not JSON", "identifiers", "invalid literal"},
        {"nested too deeply", nested, "nesting deeper than 64 levels"},
        {"too large", large, "File is too large: "},
        {"against the schema", R"([{"identifier":"a","guid":5}])",
         "The plugin definition file is not valid\nJSON validation error(s):\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryFiles files;
        files.writeCache(row.content);
        LogCapture capture;
        IdentifierRegistry registry(files.cachePath(), files.schemaPath());
        EXPECT_EQ(registry.size(), 0u);
        // The load only ignored the bad file. This first new identifier triggers the replacement,
        // so the warning about it is logged after the error.
        const std::string guid = registry.guidFor("a");
        EXPECT_TRUE(isVersion4Guid(guid));
        EXPECT_EQ(files.cache(), nlohmann::json::array({cacheEntry(guid, "a")}));
        const std::string text = capture.text();
        const std::string ignoring = "Error: Ignoring the identifier cache file '" + files.cachePath() +
                                     "'; starting without identifiers. ";
        const std::string replacing = "Warning: Replacing the unusable identifier cache file '" +
                                      files.cachePath() + "'; the old file is kept as '" + files.cachePath() +
                                      ".unusable'. ";
        // Kept byte for byte, for whoever wants to recover GUIDs from it.
        EXPECT_EQ(Testing::readFile(files.cachePath() + ".unusable"), row.content);
        const auto start = text.find(ignoring);
        const auto end = text.find(replacing);
        ASSERT_NE(start, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        // Also guards the length computed below: with the messages in the other order the unsigned
        // subtraction would wrap.
        ASSERT_LT(start, end);
        // Cuts out the text between the two messages, so the reason has to belong to the ignored
        // file and not to some other log line.
        EXPECT_THAT(text.substr(start + ignoring.size(), end - start - ignoring.size()),
                    HasSubstr(row.error));
    }
}

TEST(IdentifierRegistry, ReadsTheCacheWithTypeChecksOnlyWhenTheSchemaCannotBeLoaded) {
    RegistryFiles files;
    files.writeCache(nlohmann::json::array({cacheEntry(guidA, "a")}).dump());
    const std::string schema = files.dir().file("missing.json");
    LogCapture capture;
    IdentifierRegistry registry(files.cachePath(), schema);
    // The stored GUID is still used: a missing schema costs the validation and an error in the
    // log, not the cache.
    EXPECT_EQ(registry.guidFor("a"), guidA);
    EXPECT_THAT(capture.text(), HasSubstr("Error: Error reading user definition plugin schema '" + schema +
                                          "'. File does not exist: " + schema));
}

TEST(IdentifierRegistry, KeepsANewGuidInMemoryWhenTheCacheCannotBeWritten) {
    struct Row {
        const char* name;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"folder missing", "Unable to open file: "},
        {"cache path is a folder", "Failed to write identifier manager cache file "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::string cachePath = dir.file("absent/identifiers.json");
        // The expected text also selects the setup. The first row keeps a path whose folder is
        // missing, which fails when the file is opened. The second makes the cache path a folder
        // with something in it, which a file cannot replace.
        if (row.error.starts_with("Failed")) {
            cachePath = dir.file("identifiers.json");
            std::filesystem::create_directories(cachePath + "/occupied");
        }
        LogCapture capture;
        IdentifierRegistry registry(cachePath, dir.file("none.json"));
        std::string message;
        // If nothing is thrown, `message` stays empty and the prefix check below fails.
        try {
            registry.guidFor("a");
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        EXPECT_THAT(message, ::testing::StartsWith(row.error));
        EXPECT_THAT(message, HasSubstr(cachePath));
        // The GUID was stored before the failed write and stays. The next call for the same
        // identifier finds it in memory and so returns it without throwing.
        EXPECT_EQ(registry.size(), 1u);
        EXPECT_TRUE(isVersion4Guid(registry.guidFor("a")));
        // A failed write must also clean up the temporary file beside the cache.
        EXPECT_FALSE(Testing::fileExists(cachePath + ".tmp"));
    }
}

TEST(IdentifierRegistry, AsksForAPropertiesMessageOncePerIdentifierAndHour) {
    RegistryFiles files;
    std::int64_t now = 1'700'000'000;
    // Captures `now` by reference, so each step moves the registry's time just by changing the
    // variable.
    const auto clock = [&now] { return now; };
    LogCapture capture;
    {
        IdentifierRegistry registry(files.cachePath(), files.schemaPath(), clock);
        struct Step {
            const char* name;
            std::int64_t advance;
            bool expected;
        };
        // `advance` is added to the time before the question. The steps run at 0, 0, 3599, 3600,
        // 3601 and 3591 seconds. The message granted at 3600 is the last, so 3601 is too early,
        // while 3591 lies before it and is granted: a clock set back must not silence the messages
        // until it catches up.
        const std::vector<Step> steps = {
            {"first message", 0, true},       {"same collection", 0, false},
            {"within the hour", 3599, false}, {"an hour after the last", 1, true},
            {"right after", 1, false},        {"clock set back", -10, true},
        };
        // An unregistered identifier gets a yes, but nothing is recorded for it and, as checked at
        // the end, nothing is logged.
        EXPECT_TRUE(registry.needsPropertiesMessage("unknown"));
        EXPECT_EQ(registry.size(), 0u);
        registry.guidFor("node");
        for (const auto& step : steps) {
            now += step.advance;
            EXPECT_EQ(registry.needsPropertiesMessage("node"), step.expected) << step.name;
        }
    }
    // The time of the last message is not kept in the file, so a new registry asks again even
    // though the clock stands still.
    IdentifierRegistry restarted(files.cachePath(), files.schemaPath(), clock);
    EXPECT_TRUE(restarted.needsPropertiesMessage("node")) << "after a restart";
    EXPECT_FALSE(restarted.needsPropertiesMessage("node"));
    const std::string text = capture.text();
    const std::string line = "Debug: Identifier 'node' requires an updated System_Properties message";
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    // Three steps of the table said yes and the restart added one; the answers of no write no such
    // line.
    EXPECT_EQ(count, 4u);
    EXPECT_THAT(text, Not(HasSubstr("Identifier 'unknown'")));
}

TEST(IdentifierRegistry, BuildsTheSystemPropertiesMessage) {
    const auto message = IdentifierRegistry::propertiesMessage("switch-7", guidA, "Plugin", 300000);
    const auto expected = nlohmann::json::parse(R"({
      "groupName": "System_Properties",
      "metrics": [],
      "guid": "0f8fad5b-d9cb-469f-a165-70867728950e",
      "expected_interval": 300000,
      "interval": 300000,
      "properties": [
        {"property_name": "new_data", "property_value": "true"},
        {"property_name": "System_Name", "property_value": "Plugin"},
        {"property_name": "Node_Name", "property_value": "switch-7"},
        {"property_name": "Virtualization", "property_value": "Plugin"}
      ]
    })");
    EXPECT_EQ(message, expected);
    // The JSON library finds 300000 equal to 300000.0, so the comparison above would not notice a
    // floating-point interval.
    EXPECT_TRUE(message["interval"].is_number_integer());
    // Element 3 of the properties is Virtualization, which must follow the argument and not a
    // fixed "Plugin".
    EXPECT_EQ(
        IdentifierRegistry::propertiesMessage("n", guidB, "VMware", 5)["properties"][3]["property_value"],
        "VMware");
}

TEST(IdentifierRegistry, RegistriesOverOneFileKeepEachOthersIdentifiers) {
    RegistryFiles files;
    IdentifierRegistry first(files.cachePath(), files.schemaPath());
    // Both registries load before any file exists, so each starts empty and can learn of the
    // other's identifiers only by reading the file again.
    IdentifierRegistry second(files.cachePath(), files.schemaPath());
    const std::string a = first.guidFor("a");
    // This write must keep "a", which this registry did not know when it was created. Writing only
    // its own entries would drop it.
    const std::string b = second.guidFor("b");
    EXPECT_EQ(second.guidFor("a"), a) << "adopted from the file, not drawn again";
    EXPECT_EQ(files.cache(), nlohmann::json::array({cacheEntry(a, "a"), cacheEntry(b, "b")}));
    // Known only through the file, which has changed since this registry last wrote it.
    EXPECT_EQ(first.guidFor("b"), b);
}

TEST(IdentifierRegistry, GivesOneGuidPerIdentifierUnderConcurrentUse) {
    RegistryFiles files;
    IdentifierRegistry shared(files.cachePath(), files.schemaPath());
    // Two threads share each registry, so the test covers threads inside one object as well as two
    // objects that compete for one file.
    IdentifierRegistry other(files.cachePath(), files.schemaPath());
    constexpr int threadCount = 4;
    constexpr int identifierCount = 20;
    // Sized before the threads start. Each thread appends only to its own element, so the results
    // need no lock.
    std::vector<std::vector<std::string>> seen(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // `t` is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            IdentifierRegistry& registry = t % 2 == 0 ? shared : other;
            for (int i = 0; i < identifierCount; ++i) {
                seen[t].push_back(registry.guidFor("id-" + std::to_string(i)));
                // Mixes in the other method that uses the registry's state, so both run at the
                // same time.
                registry.needsPropertiesMessage("id-" + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // All four threads asked in the same order, so their lists must be equal, whichever thread
    // drew a GUID first.
    for (int t = 1; t < threadCount; ++t) {
        EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
    }
    const auto cache = files.cache();
    // Twenty entries show that no write was lost and none doubled; the set below shows that no two
    // identifiers share a GUID.
    ASSERT_EQ(cache.size(), static_cast<std::size_t>(identifierCount));
    std::set<std::string> guids;
    for (const auto& element : cache) {
        guids.insert(element["guid"].get<std::string>());
    }
    EXPECT_EQ(guids.size(), static_cast<std::size_t>(identifierCount));
}

// Builds a cache of exactly `bytes` bytes. The tests below rely on "small" having guidA and on the
// second element, with its long identifier, having guidB.
std::string cacheOfSize(std::size_t bytes) {
    return Testing::identifierCacheOfSize(bytes, guidA, guidB);
}

TEST(IdentifierRegistry, RefusesANewIdentifierThatIsEmptyTooLongOrNotUtf8) {
    // `refusal` is empty when the identifier must be accepted.
    struct Row {
        const char* name;
        std::string identifier;
        std::optional<Refusal> refusal;
    };
    // 341 characters of three bytes make 1023 bytes. One more "a" gives 1024, and one more euro
    // sign gives 1026. The bound counts bytes, so far fewer characters than that reach it.
    std::string euros;
    for (int i = 0; i < 341; ++i) {
        euros += "\xe2\x82\xac";
    }
    const std::vector<Row> rows = {
        {"at the bound", std::string(IdentifierRegistry::maxIdentifierBytes, 'a'), std::nullopt},
        {"at the bound in three-byte characters", euros + "a", std::nullopt},
        {"control characters at the bound", std::string(IdentifierRegistry::maxIdentifierBytes, '\x01'),
         std::nullopt},
        {"one byte past the bound", std::string(IdentifierRegistry::maxIdentifierBytes + 1, 'a'),
         Refusal::TooLong},
        {"past the bound by a character", euros + "\xe2\x82\xac", Refusal::TooLong},
        {"empty", "", Refusal::Empty},
        {"cut inside a character", "ab\xe2\x82", Refusal::InvalidUtf8},
        {"overlong form", "\xc0\xaf", Refusal::InvalidUtf8},
        {"surrogate", "\xed\xa0\x80", Refusal::InvalidUtf8},
        {"stray continuation byte", "a\x80", Refusal::InvalidUtf8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryFiles files;
        std::vector<std::string> guids;
        {
            IdentifierRegistry registry(files.cachePath(), files.schemaPath());
            // The identifier under test stands between good ones and is asked for twice. A refusal
            // must not disturb its neighbours or shift the answers, which keep the order of the
            // request.
            const auto assignment = registry.guidsFor({"before", row.identifier, "after", row.identifier});
            guids = assignment.guids;
            ASSERT_EQ(guids.size(), 4u);
            EXPECT_TRUE(isVersion4Guid(guids[0]));
            EXPECT_TRUE(isVersion4Guid(guids[2]));
            EXPECT_EQ(guids[1], guids[3]);
            if (row.refusal) {
                // An empty string holds the place of a refused identifier, so the indexes still
                // match the request.
                EXPECT_EQ(guids[1], "");
                ASSERT_EQ(assignment.refused.size(), 1u) << "each refused identifier once";
                EXPECT_EQ(assignment.refused[0], std::make_pair(row.identifier, *row.refusal));
                EXPECT_EQ(registry.size(), 2u);
                // The same refusal that guidsFor reports in its result is an exception from
                // guidFor.
                EXPECT_THROW(registry.guidFor(row.identifier), std::invalid_argument);
            } else {
                EXPECT_TRUE(isVersion4Guid(guids[1]));
                EXPECT_TRUE(assignment.refused.empty());
                EXPECT_EQ(registry.size(), 3u);
            }
        }
        // What was given out reads back byte for byte.
        IdentifierRegistry restarted(files.cachePath(), files.schemaPath());
        EXPECT_EQ(restarted.size(), row.refusal ? 2u : 3u);
        // A refused identifier is refused again after the restart and gives the same empty string,
        // so one comparison serves both kinds of row.
        EXPECT_EQ(restarted.guidsFor({"before", row.identifier, "after"}).guids,
                  (std::vector<std::string>{guids[0], guids[1], guids[2]}));
    }
}

TEST(IdentifierRegistry, NeverWritesMoreThanItReadsAndKeepsEveryKnownGuidWhenTheCacheIsFull) {
    struct Row {
        const char* name;
        std::string identifier;
        bool fits;  // exactly, or by one byte too few
    };
    // JSON writes the control character \x01 as six bytes and a quote as two. Room has to be
    // reckoned with the escaped length: counting the raw bytes would let these entries push the
    // file past its bound.
    const std::vector<Row> rows = {
        {"short, fits exactly", "node-1", true},
        {"short, one byte short", "node-1", false},
        {"escaped six times, fits exactly", std::string(IdentifierRegistry::maxIdentifierBytes, '\x01'),
         true},
        {"escaped six times, one byte short", std::string(IdentifierRegistry::maxIdentifierBytes, '\x01'),
         false},
        {"escaped twice, one byte short", std::string(IdentifierRegistry::maxIdentifierBytes, '"'), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryFiles files;
        // The bytes the entry will add, or one fewer when it must not fit. If an entry adds 80
        // bytes, the file starts 80 or 79 below the bound and would end exactly at it or one byte
        // over.
        const std::size_t room = Testing::identifierCacheAddedBytes(row.identifier) - (row.fits ? 0 : 1);
        const std::string original = cacheOfSize(IdentifierRegistry::maxCacheBytes - room);
        files.writeCache(original);
        std::string guid;
        {
            IdentifierRegistry registry(files.cachePath(), files.schemaPath());
            ASSERT_GT(registry.size(), 2u);
            // "small" is known already and has to be answered even when the file has no room left.
            const auto assignment = registry.guidsFor({"small", row.identifier});
            EXPECT_EQ(assignment.guids[0], guidA);
            guid = assignment.guids[1];
            if (row.fits) {
                EXPECT_TRUE(isVersion4Guid(guid));
                EXPECT_EQ(std::filesystem::file_size(files.cachePath()), IdentifierRegistry::maxCacheBytes);
            } else {
                EXPECT_EQ(guid, "");
                EXPECT_EQ(
                    assignment.refused,
                    (std::vector<std::pair<std::string, Refusal>>{{row.identifier, Refusal::CacheFull}}));
                // Byte for byte the same: a refusal for lack of room does not rewrite the file.
                EXPECT_EQ(Testing::readFile(files.cachePath()), original) << "left as it was";
                EXPECT_THAT(registry.refusalText(Refusal::CacheFull),
                            HasSubstr("the identifier cache file '" + files.cachePath() +
                                      "' has no room for it (at most 16777216 bytes)"));
            }
        }
        // A full cache is still a usable one, so it must not be set aside.
        EXPECT_FALSE(Testing::fileExists(files.cachePath() + ".unusable"));
        // After a restart every GUID is still there, the long known one included.
        IdentifierRegistry restarted(files.cachePath(), files.schemaPath());
        const nlohmann::json originalJson = nlohmann::json::parse(original);
        EXPECT_EQ(restarted.size(), row.fits ? originalJson.size() + 1 : originalJson.size());
        const std::string longKnown = originalJson[1]["identifier"];
        const auto again = restarted.guidsFor({"small", longKnown, row.identifier});
        // For a row that does not fit, `guid` is empty, so this also expects the second refusal
        // after the restart.
        EXPECT_EQ(again.guids, (std::vector<std::string>{guidA, guidB, guid}));
    }
}

TEST(IdentifierRegistry, WritesWhatItKnowsAgainWhenTheFileLostItThoughNothingIsNew) {
    struct Row {
        const char* name;
        // Run while the registry is alive and has the entries in memory, which by then is the only
        // place they are left.
        std::function<void(const RegistryFiles&)> damage;
        bool setAside;
    };
    const std::vector<Row> rows = {
        {"unusable", [](const RegistryFiles& files) { files.writeCache("garbage"); }, true},
        {"deleted", [](const RegistryFiles& files) { std::filesystem::remove(files.cachePath()); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryFiles files;
        // Full: no room for one more entry.
        const std::string original = cacheOfSize(IdentifierRegistry::maxCacheBytes - 10);
        files.writeCache(original);
        const nlohmann::json originalJson = nlohmann::json::parse(original);
        {
            IdentifierRegistry registry(files.cachePath(), files.schemaPath());
            row.damage(files);
            // Nothing can be added, yet this call has to notice that the file lost its entries and
            // write the known ones back.
            const auto assignment = registry.guidsFor({"node-new"});
            EXPECT_EQ(assignment.refused,
                      (std::vector<std::pair<std::string, Refusal>>{{"node-new", Refusal::CacheFull}}));
        }
        // Only a file that exists can be kept as a copy; after a deletion there is nothing to set
        // aside.
        if (row.setAside) {
            EXPECT_EQ(Testing::readFile(files.cachePath() + ".unusable"), "garbage");
        }
        ASSERT_TRUE(Testing::fileExists(files.cachePath()));
        // The same size as before means the known entries are back and nothing of the refused one
        // was written.
        EXPECT_EQ(std::filesystem::file_size(files.cachePath()), original.size());
        IdentifierRegistry restarted(files.cachePath(), files.schemaPath());
        EXPECT_EQ(restarted.size(), originalJson.size());
        EXPECT_EQ(restarted.guidsFor({"small", originalJson[1]["identifier"]}).guids,
                  (std::vector<std::string>{guidA, guidB}));
    }
}

TEST(IdentifierRegistry, LoadsACacheLargerThanItWritesAndLeavesItAsItIs) {
    RegistryFiles files;
    // As an earlier version could leave it: past what is written today.
    const std::string original = cacheOfSize(IdentifierRegistry::maxCacheBytes + 4 * 1024 * 1024);
    files.writeCache(original);
    LogCapture capture;
    {
        IdentifierRegistry registry(files.cachePath(), files.schemaPath());
        EXPECT_EQ(registry.size(), nlohmann::json::parse(original).size());
        // Known identifiers are answered from the loaded file, while a new one cannot be added to
        // a file already past the write bound.
        const auto assignment = registry.guidsFor({"small", "new"});
        EXPECT_EQ(assignment.guids, (std::vector<std::string>{guidA, ""}));
        EXPECT_EQ(assignment.refused,
                  (std::vector<std::pair<std::string, Refusal>>{{"new", Refusal::CacheFull}}));
    }
    EXPECT_EQ(Testing::readFile(files.cachePath()), original);
    // No copy was set aside and no temporary file remains.
    EXPECT_EQ(Testing::listDirectory(files.dir().file("plugin")),
              (std::vector<std::string>{"identifiers.json", "schema"}));
    EXPECT_THAT(capture.text(), Not(HasSubstr("unusable")));
    IdentifierRegistry restarted(files.cachePath(), files.schemaPath());
    EXPECT_EQ(restarted.guidFor("small"), guidA);
}

TEST(IdentifierRegistry, NeverOverwritesAKeptCopyOfAnUnusableCache) {
    RegistryFiles files;
    const std::string cache = files.cachePath();
    // Left by an earlier version.
    Testing::writeFile(cache + ".unusable", "first");
    files.writeCache("second");
    LogCapture capture;
    IdentifierRegistry registry(files.cachePath(), files.schemaPath());
    // The plain name is taken, so the file with "second" moves to .unusable.1. The next round
    // finds that taken too and uses .unusable.2.
    const std::string a = registry.guidFor("a");
    files.writeCache("third");
    const std::string b = registry.guidFor("b");
    EXPECT_EQ(Testing::readFile(cache + ".unusable"), "first");
    EXPECT_EQ(Testing::readFile(cache + ".unusable.1"), "second");
    EXPECT_EQ(Testing::readFile(cache + ".unusable.2"), "third");
    // What the registry knew survives the unusable file.
    EXPECT_EQ(files.cache(), nlohmann::json::array({cacheEntry(a, "a"), cacheEntry(b, "b")}));

    // With every name taken the file stays; the new GUID lives in memory.
    for (std::size_t i = 3; i < IdentifierRegistry::maxSetAsideFiles; ++i) {
        Testing::writeFile(cache + ".unusable." + std::to_string(i), std::to_string(i));
    }
    files.writeCache("last");
    // The unusable file can neither be kept nor overwritten, so the write is given up and the
    // caller is told by an exception.
    EXPECT_THROW(registry.guidFor("c"), std::runtime_error);
    EXPECT_EQ(Testing::readFile(cache), "last");
    EXPECT_EQ(Testing::readFile(cache + ".unusable"), "first");
    // The numbering stops before the maximum; this name must not be tried as a way out.
    EXPECT_FALSE(
        Testing::fileExists(cache + ".unusable." + std::to_string(IdentifierRegistry::maxSetAsideFiles)));
    EXPECT_EQ(registry.size(), 3u);
    // "c" is in memory since the failed call, so this one needs no write and does not throw.
    const std::string c = registry.guidFor("c");
    EXPECT_TRUE(isVersion4Guid(c));

    // Once an operator makes room, the next new identifier writes all of them.
    std::filesystem::remove(cache + ".unusable.9");
    // The freed name takes the file with "last", and the new cache also receives "c", which until
    // now was only in memory.
    const std::string d = registry.guidFor("d");
    EXPECT_EQ(Testing::readFile(cache + ".unusable.9"), "last");
    EXPECT_EQ(files.cache(), nlohmann::json::array({cacheEntry(a, "a"), cacheEntry(b, "b"),
                                                    cacheEntry(c, "c"), cacheEntry(d, "d")}));
    const std::string text = capture.text();
    EXPECT_THAT(text, HasSubstr("the old file is kept as '" + cache + ".unusable.2'"));
    EXPECT_THAT(text, HasSubstr("Error: Not replacing the unusable identifier cache file '" + cache +
                                "', which could not be kept as any of '" + cache + ".unusable' to '" + cache +
                                ".unusable.9' (all taken; remove those no longer needed)."));
}

TEST(IdentifierRegistry, RegistersTheNewIdentifiersOfARunWithOneWriteAndReadsOnlyAChangedFile) {
    RegistryFiles files;
    files.writeCache(nlohmann::json::array({cacheEntry(guidA, "known")}).dump());
    IdentifierRegistry registry(files.cachePath(), files.schemaPath());
    // Created after the registry has loaded, so that first read is not counted.
    Testing::FileEvents events(files.cachePath());
    std::vector<std::string> run;
    // Entries 0 to 149 are new, and 150 to 199 repeat node-0 to node-49. That puts "known" at
    // index 200 and the empty identifier at 201.
    for (int i = 0; i < 200; ++i) {
        run.push_back("node-" + std::to_string(i % 150));
    }
    run.push_back("known");
    run.push_back("");
    const auto assignment = registry.guidsFor(run);
    EXPECT_EQ(events.opens(), 0u) << "unchanged since it was loaded";
    EXPECT_EQ(events.writes(), 1u);
    EXPECT_EQ(assignment.guids[200], guidA);
    EXPECT_EQ(assignment.guids[150], assignment.guids[0]);
    EXPECT_EQ(std::set<std::string>(assignment.guids.begin(), assignment.guids.end()).size(), 152u)
        << "150 new, the known one and the refused empty one";
    // The 150 new identifiers and the known one; the empty one never reaches the file.
    EXPECT_EQ(files.cache().size(), 151u);

    IdentifierRegistry other(files.cachePath(), files.schemaPath());
    // `opens` and `writes` are what the registry itself may cause in the step; `before` changes
    // the file from outside first.
    struct Step {
        const char* name;
        std::function<void()> before;
        std::vector<std::string> identifiers;
        std::size_t opens;
        std::size_t writes;
    };
    std::string byOther;
    // The registry reads the file only if someone else changed it, and writes only if there is
    // something new, once however many identifiers are. Its own last write does not count as a
    // change, so the third step opens nothing.
    const std::vector<Step> steps = {
        {"all known", {}, run, 0, 0},
        {"only refused", {}, {"", std::string(IdentifierRegistry::maxIdentifierBytes + 1, 'x')}, 0, 0},
        {"one new among known, file unchanged since written", {}, {"node-1", "node-150", "known"}, 0, 1},
        {"after another registry wrote", [&] { byOther = other.guidFor("by-other"); }, {"node-151"}, 1, 1},
        {"after an edit by hand",
         [&] {
             auto cache = files.cache();
             cache.push_back(cacheEntry(guidB, "by-hand"));
             files.writeCache(cache.dump());
         },
         {"node-152"},
         1,
         1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.before) {
            step.before();
        }
        // Taken after `before` has run, so the reads and writes of the other registry or of the
        // edit by hand are left out.
        const std::size_t opens = events.opens();
        const std::size_t writes = events.writes();
        registry.guidsFor(step.identifiers);
        EXPECT_EQ(events.opens() - opens, step.opens);
        EXPECT_EQ(events.writes() - writes, step.writes);
    }
    EXPECT_EQ(registry.guidsFor({"by-other", "by-hand"}).guids, (std::vector<std::string>{byOther, guidB}));
    // 151 from the first run, then node-150, by-other, node-151, by-hand and node-152. The writes
    // after a change from outside kept what had been added there.
    EXPECT_EQ(files.cache().size(), 156u);
}

TEST(IdentifierRegistry, RegistriesOverOneFileKeepEachOthersIdentifiersInOneStep) {
    RegistryFiles files;
    IdentifierRegistry first(files.cachePath(), files.schemaPath());
    IdentifierRegistry second(files.cachePath(), files.schemaPath());
    const auto mine = first.guidsFor({"a1", "a2"}).guids;
    // The new "b1" and the foreign "a1" arrive in one call: the file must be read before GUIDs are
    // drawn, or "a1" would get a second one.
    const auto theirs = second.guidsFor({"b1", "a1"}).guids;
    EXPECT_EQ(theirs[1], mine[0]) << "adopted from the file, not drawn again";
    Testing::FileEvents events(files.cachePath());
    // "b1" is new to this registry but not to the file, so it is adopted without a write.
    EXPECT_EQ(first.guidsFor({"b1", "a2"}).guids, (std::vector<std::string>{theirs[0], mine[1]}));
    EXPECT_EQ(events.writes(), 0u) << "nothing new for the file";
    EXPECT_EQ(files.cache(), nlohmann::json::array({cacheEntry(mine[0], "a1"), cacheEntry(mine[1], "a2"),
                                                    cacheEntry(theirs[0], "b1")}));
}

}  // namespace
