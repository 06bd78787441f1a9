/*
 * Checks how cached messages are written to and read from a JSON file, and how files in the cache
 * directory are set aside, counted and probed. Entries go through cacheFileText to disk and come
 * back through readCacheFile, which reports failures in its result, whereas quarantineFile throws.
 * Counting and the disk space check instead answer with 0 or false and log at debug level. Tests
 * that touch the disk work in a temporary directory of their own, and those that check messages
 * capture the log as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "kafka/CacheFile.hpp"
#include "logging/Log.hpp"

using namespace Common::Kafka;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Testing::TempDir;

namespace fs = std::filesystem;

namespace Common::Kafka {
// Comparing vectors of entries needs this operator. It sits in the namespace of CacheEntry because
// argument-dependent lookup searches there when the call comes from inside the standard library or
// GoogleTest.
bool operator==(const CacheEntry& a, const CacheEntry& b) {
    return a.topicName == b.topicName && a.payload == b.payload;
}
// GoogleTest finds this by the same lookup and prints readable entries when a comparison fails.
void PrintTo(const CacheEntry& entry, std::ostream* out) {
    *out << entry.topicName << ": " << entry.payload;
}
}  // namespace Common::Kafka

namespace {

// The main log at debug level in a directory of its own.
using Testing::LogCapture;

// The cache functions are given directories with a trailing slash, which the path of a TempDir
// does not have.
std::string slashed(const TempDir& dir) {
    return dir.path() + "/";
}

}  // namespace

TEST(CacheFileText, WritesAnIndentedArrayWithStreamDataFirst) {
    EXPECT_EQ(cacheFileText({}), "[]");
    // The payload is stored as a JSON string, not as nested JSON, so its quotes and line breaks
    // are escaped. That lets a payload that is no JSON at all, like the second one, be stored too.
    EXPECT_EQ(cacheFileText({{"metrics", R"({"a":1})"}, {"other", "line\nbreak"}}),
              "[\n"
              "  {\n"
              "    \"streamData\": \"{\\\"a\\\":1}\",\n"
              "    \"topicName\": \"metrics\"\n"
              "  },\n"
              "  {\n"
              "    \"streamData\": \"line\\nbreak\",\n"
              "    \"topicName\": \"other\"\n"
              "  }\n"
              "]");
}

TEST(CacheFileText, ReplacesBytesThatAreNotUtf8) {
    // The library's parser refuses invalid UTF-8, so parsing the text back already shows that the
    // bad bytes were replaced, in the topic name as well as in the payload.
    const auto entries = nlohmann::json::parse(cacheFileText({{"metrics", "bad \xff byte"}, {"bad \xc3", "{}"}}));
    EXPECT_EQ(entries.at(0).at("streamData"), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(entries.at(1).at("topicName"), "bad \xEF\xBF\xBD");
}

TEST(ReadCacheFile, ReadsBackWhatWasWritten) {
    TempDir dir;
    // A repeated topic and an empty payload must both survive. Entries are neither merged by topic
    // nor dropped for being empty.
    const std::vector<CacheEntry> entries = {{"metrics", R"({"groupName":"CPU","v":1.5})"},
                                             {"metrics", "caf\xc3\xa9 \"quoted\"\ttab"},
                                             {"hb", ""}};
    // The added newline shows that whitespace after the array does not disturb reading.
    Testing::writeFile(dir.file("cache.json"), cacheFileText(entries) + "\n");
    const CacheFileRead read = readCacheFile(dir.file("cache.json"));
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.entries, entries);
}

TEST(ReadCacheFile, AcceptsAnEmptyArrayAndIgnoresOtherMembers) {
    TempDir dir;
    struct Case {
        const char* content;
        std::vector<CacheEntry> entries;
    };
    // The order of members within an object does not matter, but the order of entries does: b
    // stays before a, as in the file.
    const Case cases[] = {
        {"[]", {}},
        {" [ ]\n\n", {}},
        {R"([{"topicName": "t", "streamData": "p", "extra": 5, "guid": {}}])", {{"t", "p"}}},
        {R"([{"streamData": "2", "topicName": "b"}, {"topicName": "a", "streamData": "1"}])",
         {{"b", "2"}, {"a", "1"}}},
    };
    for (const auto& c : cases) {
        Testing::writeFile(dir.file("cache.json"), c.content);
        const CacheFileRead read = readCacheFile(dir.file("cache.json"));
        EXPECT_TRUE(read.ok) << c.content << " " << read.error;
        EXPECT_EQ(read.entries, c.entries) << c.content;
    }
}

TEST(ReadCacheFile, ReportsEachFaultAndKeepsNoEntries) {
    TempDir dir;
    const std::string path = dir.file("cache.json");
    struct Case {
        const char* content;
        std::string error;
    };
    // One bad entry discards the whole file. The third row starts with a valid entry, yet the
    // result must be empty, so a caller never gets part of a file. Member names are
    // case-sensitive, and a null or an object does not pass for a string.
    const Case cases[] = {
        {"{}", "Cached message file is not a JSON array: " + path},
        {R"("text")", "Cached message file is not a JSON array: " + path},
        {R"([{"topicName": "t", "streamData": "p"}, 1])",
         "Cached message entry is not a JSON object in file: " + path},
        {R"([[]])", "Cached message entry is not a JSON object in file: " + path},
        {R"([{"topicName": "t"}])",
         "Cached message entry is missing topicName or streamData in file: " + path},
        {R"([{"topicName": "t", "streamData": "p"}, {"streamData": "p"}])",
         "Cached message entry is missing topicName or streamData in file: " + path},
        {R"([{"topicname": "t", "streamdata": "p"}])",
         "Cached message entry is missing topicName or streamData in file: " + path},
        {R"([{"topicName": 1, "streamData": "p"}])",
         "Cached message topicName and streamData must be strings in file: " + path},
        {R"([{"topicName": "t", "streamData": {"a": 1}}])",
         "Cached message topicName and streamData must be strings in file: " + path},
        {R"([{"topicName": "t", "streamData": null}])",
         "Cached message topicName and streamData must be strings in file: " + path},
    };
    for (const auto& c : cases) {
        Testing::writeFile(path, c.content);
        const CacheFileRead read = readCacheFile(path);
        EXPECT_FALSE(read.ok) << c.content;
        EXPECT_EQ(read.error, c.error) << c.content;
        EXPECT_TRUE(read.entries.empty()) << c.content;
    }

    // These texts fail in the parser itself: no JSON, an empty file, an array cut short, a second
    // value after the first, invalid UTF-8 and nesting far too deep. Only the start of the message
    // is compared, since the rest is the library's own wording.
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    for (const std::string& content : {std::string("not json"), std::string(), std::string("[{\"topicName\": \"t\", \"streamData\": \"p\"}"),
                                      std::string("[] []"), std::string("[{\"topicName\": \"t\", \"streamData\": \"bad \xff\"}]"), deep}) {
        Testing::writeFile(path, content);
        const CacheFileRead read = readCacheFile(path);
        EXPECT_FALSE(read.ok) << content.substr(0, 40);
        EXPECT_THAT(read.error,
                    StartsWith("Unable to parse file: " + path + " Reason: [json.exception.parse_error"))
            << content.substr(0, 40);
        EXPECT_TRUE(read.entries.empty()) << content.substr(0, 40);
    }

    // A file that cannot be opened has its own message, so it is not mistaken for an empty one,
    // which is a parse failure.
    const CacheFileRead missing = readCacheFile(dir.file("missing.json"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "Unable to open file: " + dir.file("missing.json"));
}

TEST(Quarantine, TakesTheFirstFreeName) {
    TempDir dir;
    const std::string base = dir.path() + "/quarantine/cache_1.json";
    EXPECT_EQ(quarantineTarget(slashed(dir), "cache_1.json"), base);
    EXPECT_FALSE(fs::exists(dir.path() + "/quarantine"));  // creates nothing

    fs::create_directory(dir.path() + "/quarantine");
    Testing::writeFile(base, "x");
    EXPECT_EQ(quarantineTarget(slashed(dir), "cache_1.json"), base + ".1");
    Testing::writeFile(base + ".1", "x");
    EXPECT_EQ(quarantineTarget(slashed(dir), "cache_1.json"), base + ".2");
    // Any kind of entry takes a name, a dangling link too; a gap is filled.
    fs::create_directory(base + ".2");
    // fs::exists follows links and reports false for this one, so a search relying on it would
    // wrongly offer .3. With the plain name and .1 to .3 taken, .4 is the first free name although
    // .5 exists.
    fs::create_symlink(dir.file("nowhere"), base + ".3");
    Testing::writeFile(base + ".5", "x");
    EXPECT_EQ(quarantineTarget(slashed(dir), "cache_1.json"), base + ".4");
}

TEST(Quarantine, MovesFilesWithTheSameNameSideBySide) {
    TempDir dir;
    fs::create_directory(dir.file("sub"));
    Testing::writeFile(dir.file("cache.json"), "first");
    Testing::writeFile(dir.file("sub/cache.json"), "second");

    // Only the last part of the source path goes into the new name, so both files ask for
    // cache.json and the second gets .1. The return value is the path where the file ended up.
    EXPECT_EQ(quarantineFile(slashed(dir), dir.file("cache.json")), dir.path() + "/quarantine/cache.json");
    EXPECT_EQ(quarantineFile(slashed(dir), dir.file("sub/cache.json")),
              dir.path() + "/quarantine/cache.json.1");
    EXPECT_FALSE(fs::exists(dir.file("cache.json")));
    EXPECT_FALSE(fs::exists(dir.file("sub/cache.json")));
    EXPECT_EQ(Testing::readFile(dir.file("quarantine/cache.json")), "first");
    EXPECT_EQ(Testing::readFile(dir.file("quarantine/cache.json.1")), "second");
}

TEST(Quarantine, ThrowsWhenTheFileCannotBeMoved) {
    TempDir dir;
    // The quarantine folder is created with its parents.
    const std::string nested = dir.path() + "/a/b/";
    // The move fails for lack of a source, but the folder has been created by then and stays.
    EXPECT_THROW(quarantineFile(nested, dir.file("missing.json")), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(nested + "quarantine"));

    TempDir blocked;
    // A regular file occupies the folder's name, so the folder cannot be created. The cache file
    // must then remain where it was.
    Testing::writeFile(blocked.file("quarantine"), "a file, not a folder");
    Testing::writeFile(blocked.file("cache.json"), "[]");
    EXPECT_THROW(quarantineFile(slashed(blocked), blocked.file("cache.json")), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(blocked.file("cache.json")));
}

TEST(WriteProbe, TellsWhetherAFileCanBeCreatedAndLeavesNothing) {
    TempDir dir;
    EXPECT_TRUE(writeProbe(slashed(dir)));
    // An empty listing shows that the probe removes the file it creates. It must not stay behind,
    // as countRegularFiles would count it.
    EXPECT_TRUE(Testing::listDirectory(dir.path()).empty());
    EXPECT_FALSE(writeProbe(dir.path() + "/missing/"));
    Testing::writeFile(dir.file("file"), "x");
    // With the slash, the path treats a regular file as a directory, so nothing can be created
    // beneath it.
    EXPECT_FALSE(writeProbe(dir.file("file") + "/"));
}

TEST(DiskFull, OnlyAReportOfNoSpaceCounts) {
    TempDir dir;
    LogCapture log;
    EXPECT_FALSE(diskFull(slashed(dir)));
    // A check that fails counts as "not full". The error is visible only in the debug log.
    EXPECT_FALSE(diskFull(dir.path() + "/missing/"));
    EXPECT_THAT(log.text(), HasSubstr("Debug: Disk space check failed: No such file or directory\n"));
}

TEST(CountRegularFiles, CountsOnlyRegularFilesDirectlyInTheDirectory) {
    TempDir dir;
    Testing::writeFile(dir.file("cache_1.json"), "[]");
    Testing::writeFile(dir.file("stray.txt"), "x");
    fs::create_directories(dir.file("quarantine"));
    Testing::writeFile(dir.file("quarantine/cache_0.json"), "[]");
    fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));

    LogCapture log;
    // The two are cache_1.json and stray.txt, since names are not filtered. The folder, the file
    // inside it and the dangling link do not count.
    EXPECT_EQ(countRegularFiles(slashed(dir)), 2u);
    // A missing directory simply holds no files, so the answer is 0 and no failure is logged.
    EXPECT_EQ(countRegularFiles(dir.path() + "/missing/"), 0u);
    EXPECT_THAT(log.text(), Not(HasSubstr("Cached message count failed")));
}

TEST(CountRegularFiles, LogsAFailureAtDebugLevel) {
    TempDir dir;
    Testing::writeFile(dir.file("file"), "x");
    LogCapture log;
    // The result is 0 here too, but a path that is not a directory counts as a failure, and the
    // log line is what tells the two cases apart.
    EXPECT_EQ(countRegularFiles(dir.file("file") + "/"), 0u);
    EXPECT_THAT(log.text(), HasSubstr("Debug: Cached message count failed: Not a directory\n"));
}
