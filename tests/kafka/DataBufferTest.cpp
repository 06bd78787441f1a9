/*
 * Checks how the data buffer's settings are parsed and how the process-wide writer stores
 * messages, one cache file per message. The writer's tests share a fixture that points the single
 * writer instance at a temporary directory. Each of them sets a limit or a directory, adds
 * messages and then reads the directory back. The helpers return files in name order, which has to
 * equal writing order, so comparing contents also checks the naming. The writer's state outlives a
 * test, hence the reset before and after each one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "kafka/DataBuffer.hpp"
#include "kafka/DataBufferSettings.hpp"
#include "logging/Log.hpp"
#include "logging/LogStream.hpp"

using namespace Common::Kafka;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Testing::TempDir;

namespace fs = std::filesystem;

namespace {

using Testing::LogCapture;

// Catches std::runtime_error alone. An exception of nlohmann::json derives from std::exception
// instead, so it would escape and fail the test: the parser has to report bad types itself. An
// accepted document yields no text and fails the comparison.
std::string errorText(const json& document) {
    try {
        parseDataBufferBlock(document);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// Takes any JSON value, not just objects, so that a case like buffer(5) can put a number where the
// block belongs.
json buffer(json block) {
    return json{{"DataBuffer", std::move(block)}};
}

// Names of the cache files in a directory, sorted.
std::vector<std::string> cacheFiles(const std::string& directory) {
    // regex_match needs the whole name to fit, so names with a prefix such as ".writing-" and
    // files like "stray.json" are left out.
    static const std::regex name(R"(cache_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.\d{10}\.json)");
    std::vector<std::string> names;
    for (const auto& entry : Testing::listDirectory(directory)) {
        if (std::regex_match(entry, name)) {
            names.push_back(entry);
        }
    }
    return names;
}

// Contents of the cache files in name order.
std::vector<std::string> cacheContents(const std::string& directory) {
    std::vector<std::string> contents;
    for (const auto& name : cacheFiles(directory)) {
        contents.push_back(Testing::readFile(directory + "/" + name));
    }
    return contents;
}

// Cuts out what stands between the first and the last dot:
// "cache_2020-01-01_00-00-00.0000000041.json" has them at 25 and 36, which gives the ten
// characters "0000000041". The name must contain both dots.
std::string counterOf(const std::string& name) {
    const auto dot = name.find('.');
    return name.substr(dot + 1, name.rfind('.') - dot - 1);
}

// Starts and ends every test with the process-wide writer disabled and
// pointed at a fresh directory.
class DataBufferTest : public ::testing::Test {
protected:
    TempDir data;
    LogCapture log;
    // One object for the whole process, so enabled state, limit and directory carry over from
    // whatever ran before.
    DataBuffer& writer = DataBuffer::instance();

    void SetUp() override {
        // Comes before setDirectory, because an enabled writer would go on in the new directory at
        // once instead of starting the test disabled.
        writer.disable();
        writer.setDirectory(data.path());
    }
    // Runs before the fixture's members are destroyed, so the writer is already off when the
    // directory object goes.
    void TearDown() override { writer.disable(); }
};

}  // namespace

TEST(ParseDataBufferBlock, ReadsTheStateAndTheSize) {
    struct Case {
        json block;
        bool enabled;
        std::uint64_t maxSizeMb;
    };
    // Fractions are cut off, 7.9 to 7. The largest 64-bit value has to come through exactly, which
    // a detour over double would not allow, as it rounds up to 2^64. 1e30 is out of range and ends
    // at the maximum; a plain cast of it would be undefined behaviour.
    const Case cases[] = {
        {{{"enabled", true}, {"max_size_mb", 250}}, true, 250},
        {{{"enabled", false}, {"max_size_mb", 0}}, false, 0},
        {{{"enabled", true}, {"max_size_mb", 7.9}, {"other", "ignored"}}, true, 7},
        {{{"enabled", true}, {"max_size_mb", std::numeric_limits<std::uint64_t>::max()}},
         true,
         std::numeric_limits<std::uint64_t>::max()},
        {{{"enabled", true}, {"max_size_mb", 1e30}}, true, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        const DataBufferSettings settings = parseDataBufferBlock(buffer(c.block));
        EXPECT_EQ(settings.enabled, c.enabled) << c.block;
        EXPECT_EQ(settings.maxSizeMb, c.maxSizeMb) << c.block;
    }
}

TEST(ParseDataBufferBlock, RejectsInvalidBlocksWithTheirMessage) {
    // Begins with the quote that closes the keyword, so each case appends it to an opened
    // "'keyword".
    const std::string missing = "' is not present in the configuration";
    struct Case {
        json document;
        std::string error;
    };
    // A block that is no object counts as one without keys, so 5 is reported as a missing
    // 'enabled', not as a wrong type. Nothing is converted: 1 is no boolean and "100" no number.
    const Case cases[] = {
        {json::object(), "Data buffer configuration keyword 'DataBuffer" + missing},
        {json::array(), "Data buffer configuration keyword 'DataBuffer" + missing},
        {buffer({{"max_size_mb", 5}}), "Data buffer configuration keyword 'enabled" + missing},
        {buffer({{"enabled", true}}), "Data buffer configuration keyword 'max_size_mb" + missing},
        {buffer(5), "Data buffer configuration keyword 'enabled" + missing},
        {buffer({{"enabled", "true"}, {"max_size_mb", 5}}), "type must be boolean, but is string"},
        {buffer({{"enabled", 1}, {"max_size_mb", 5}}), "type must be boolean, but is number"},
        {buffer({{"enabled", nullptr}, {"max_size_mb", 5}}), "type must be boolean, but is null"},
        {buffer({{"enabled", true}, {"max_size_mb", "100"}}), "type must be number, but is string"},
        {buffer({{"enabled", true}, {"max_size_mb", true}}), "type must be number, but is boolean"},
        {buffer({{"enabled", true}, {"max_size_mb", json::array()}}), "type must be number, but is array"},
        {buffer({{"enabled", true}, {"max_size_mb", -1}}), "Data buffer 'max_size_mb' must not be negative"},
        {buffer({{"enabled", true}, {"max_size_mb", -2.5}}),
         "Data buffer 'max_size_mb' must not be negative"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorText(c.document), c.error) << c.document;
    }
}

TEST(ParseDataBufferBlock, LogsTheSettingsAtDebugLevel) {
    LogCapture log;
    parseDataBufferBlock(buffer({{"enabled", true}, {"max_size_mb", 42}}));
    const std::string text = log.text();
    // The state is spelled as a word; a stream without boolalpha would print 1.
    EXPECT_THAT(text, HasSubstr("Debug: Data buffering state: true\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Data buffer max size (mb): 42\n"));
}

TEST(DataBufferDirectory, EndsWithASlashAndFallsBackToTheDefault) {
    setDataBufferDirectory("/tmp/a");
    EXPECT_EQ(dataBufferDirectory(), "/tmp/a/");
    setDataBufferDirectory("/tmp/b/");
    EXPECT_EQ(dataBufferDirectory(), "/tmp/b/");
    setDataBufferDirectory("");
    EXPECT_EQ(dataBufferDirectory(), "/var/lib/orbel/collector/data/");
}

TEST_F(DataBufferTest, EveryMessageIsOneFileEndingWithOneLineEnd) {
    writer.enable(100);
    EXPECT_TRUE(writer.enabled());
    EXPECT_EQ(writer.directory(), data.path() + "/");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[\n  {}\n]", "[\n  {}\n]\n"},
        {"", "\n"},
        {"ends with a line end\n", "ends with a line end\n"},
        {"two\n\nline ends", "two\n\nline ends\n"},
    };
    std::vector<std::string> expected;
    for (const auto& [text, content] : cases) {
        EXPECT_TRUE(writer.addMessage(text));
        expected.push_back(content);
        // Compares all files after every write, so a message that landed in an earlier file, or
        // changed one, fails at the step that caused it.
        EXPECT_EQ(cacheContents(data.path()), expected);
    }
    // Counts entries of any name, so a leftover temporary file next to the cache files would show
    // here.
    EXPECT_EQ(Testing::listDirectory(data.path()).size(), cases.size());
}

TEST_F(DataBufferTest, CacheFilesAreForTheOwnerAloneWhateverTheUmask) {
    // Messages may carry command lines and user names: no one else reads them.
    const mode_t previous = ::umask(0);
    writer.enable(100);
    // The result is kept and asserted only after the umask is restored. A failing ASSERT leaves
    // the test at once and would otherwise keep the whole process at umask 0.
    const bool written = writer.addMessage("{\"metrics\":[]}");
    ::umask(previous);
    ASSERT_TRUE(written);
    const auto files = cacheFiles(data.path());
    ASSERT_EQ(files.size(), 1u);
    // With a umask of 0 the mode is exactly what the writer asked for, so the restriction cannot
    // come from the environment.
    EXPECT_EQ(Testing::fileMode(data.file(files.front())), 0600u);
}

TEST_F(DataBufferTest, NamesSortInCreationOrderPastTenFiles) {
    writer.enable(100);
    std::vector<std::string> expected;
    // Twelve files are enough to pass from one digit to two: without zero padding, 10 would sort
    // before 9 for files written within the same second.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(writer.addMessage(std::to_string(i)));
        expected.push_back(std::to_string(i) + "\n");
    }
    EXPECT_EQ(cacheContents(data.path()), expected);
    // Counting starts at 0 in an empty directory, so the twelfth file carries 11.
    EXPECT_EQ(counterOf(cacheFiles(data.path()).back()), "0000000011");
}

TEST_F(DataBufferTest, TheOldestFilesGoWhenTheTotalExceedsTheLimit) {
    writer.enable(1);
    const std::string chunk(300 * 1024, 'x');
    for (char mark : {'a', 'b', 'c'}) {
        ASSERT_TRUE(writer.addMessage(mark + chunk));
    }
    ASSERT_EQ(cacheFiles(data.path()).size(), 3u);  // 900 KiB fit into 1 MiB
    // Each file has 307,202 bytes: the mark, 307,200 times 'x' and the line end. Four make
    // 1,228,808, more than the 1,048,576 allowed; without "a" the remaining 921,606 fit again.
    ASSERT_TRUE(writer.addMessage('d' + chunk));
    std::string marks;
    for (const auto& content : cacheContents(data.path())) {
        marks += content.front();
    }
    EXPECT_EQ(marks, "bcd");
}

TEST_F(DataBufferTest, ExistingFilesCountTowardsTheLimitAndSetTheCounter) {
    // The modification times follow the same order as the dates in the names, so both agree on
    // which file is the oldest.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    Testing::writeFile(data.file("cache_2020-01-01_00-00-00.0000000041.json"), std::string(700 * 1024, 'o'));
    fs::last_write_time(data.file("cache_2020-01-01_00-00-00.0000000041.json"), old);
    Testing::writeFile(data.file("cache_2021-01-01_00-00-00.0000000007.json"), "[]\n");
    fs::last_write_time(data.file("cache_2021-01-01_00-00-00.0000000007.json"), old + std::chrono::hours(24));
    // Not a cache file name: neither counted nor ever deleted.
    Testing::writeFile(data.file("stray.json"), std::string(2 * 1024 * 1024, 's'));

    // Enabling takes stock of the directory. The next counter follows the highest one found, 41,
    // although the newer file carries 7. The stray 2 MiB alone would break the limit if they
    // counted.
    writer.enable(1);
    // 700 KiB and 400 KiB exceed 1024 KiB, so the file of 2020 goes; the tiny one of 2021 may
    // stay.
    ASSERT_TRUE(writer.addMessage(std::string(400 * 1024, 'n')));
    const auto names = cacheFiles(data.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "cache_2021-01-01_00-00-00.0000000007.json");
    EXPECT_EQ(counterOf(names[1]), "0000000042");
    EXPECT_TRUE(fs::exists(data.file("stray.json")));
}

TEST_F(DataBufferTest, EnablingAgainReplacesTheSinkAndItsLimit) {
    writer.enable(1);
    writer.enable(100);
    const std::string chunk(400 * 1024, 'x');
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(writer.addMessage(chunk));
    }
    // One sink (one file per message) and the 1 MiB limit gone with the old one.
    EXPECT_EQ(cacheFiles(data.path()).size(), 4u);

    writer.enable(1);  // finds the four files and trims them at the next write
    ASSERT_TRUE(writer.addMessage("small"));
    // The four chunks and "small" come to 1,638,410 bytes. Dropping one chunk leaves 1,228,809,
    // still above 1,048,576, so a second one goes too: two chunks and "small" remain.
    EXPECT_EQ(cacheFiles(data.path()).size(), 3u);
}

TEST_F(DataBufferTest, DisabledWritesNothingAndKeepsTheFiles) {
    EXPECT_FALSE(writer.enabled());
    EXPECT_FALSE(writer.addMessage("before"));
    EXPECT_TRUE(Testing::listDirectory(data.path()).empty());

    writer.enable(100);
    ASSERT_TRUE(writer.addMessage("kept"));
    writer.disable();
    EXPECT_FALSE(writer.enabled());
    EXPECT_FALSE(writer.addMessage("after"));
    // A refused message is not kept for later: "before" does not turn up once the writer is
    // enabled.
    EXPECT_EQ(cacheContents(data.path()), std::vector<std::string>{"kept\n"});
}

TEST_F(DataBufferTest, EnableCreatesTheDirectoryOrStaysDisabled) {
    writer.setDirectory(data.path() + "/a/b");
    writer.enable(5);
    EXPECT_TRUE(writer.enabled());
    ASSERT_TRUE(writer.addMessage("deep"));
    EXPECT_EQ(cacheContents(data.path() + "/a/b"), std::vector<std::string>{"deep\n"});

    // A regular file in the middle of the path makes creating the directory fail even for root,
    // whom missing permissions would not stop.
    Testing::writeFile(data.file("blocker"), "a file");
    // The writer is still enabled here, so the change of directory is tried at once. Its failure
    // switches the writer off rather than leaving it on the previous directory.
    writer.setDirectory(data.path() + "/blocker/data");
    EXPECT_FALSE(writer.enabled());
    EXPECT_FALSE(writer.addMessage("lost"));
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Debug: Setting disk space size 5MB for data buffering\n"));
    EXPECT_THAT(text, HasSubstr("Error: Unable to enable data buffering in directory " + data.path() +
                                "/blocker/data/. Reason: "));
}

TEST_F(DataBufferTest, ANewDirectoryTakesEffectWhileEnabled) {
    TempDir other;
    writer.enable(100);
    ASSERT_TRUE(writer.addMessage("first"));
    // No second call of enable: the running writer moves over, and files already written stay
    // where they are.
    writer.setDirectory(other.path() + "/");
    ASSERT_TRUE(writer.addMessage("second"));
    EXPECT_EQ(cacheContents(data.path()), std::vector<std::string>{"first\n"});
    EXPECT_EQ(cacheContents(other.path()), std::vector<std::string>{"second\n"});
}

TEST_F(DataBufferTest, AFailedWriteIsLoggedAndTheNextOneWorks) {
    writer.enable(100);
    fs::remove_all(data.path());
    Testing::writeFile(data.path(), "the directory is now a file");
    EXPECT_FALSE(writer.addMessage("lost"));
    // A failed write costs that one message; the writer itself stays on.
    EXPECT_TRUE(writer.enabled());

    // The file has to go first, since create_directory fails on a path taken by something other
    // than a directory. The writer is not enabled again, so restoring the directory must be
    // enough.
    fs::remove(data.path());
    fs::create_directory(data.path());
    EXPECT_TRUE(writer.addMessage("kept"));
    EXPECT_EQ(cacheContents(data.path()), std::vector<std::string>{"kept\n"});
    EXPECT_THAT(log.text(), HasSubstr("Error: Add message to cache failed. Reason: "));
}

TEST_F(DataBufferTest, CacheRecordsAndLogRecordsNeverMix) {
    writer.enable(100);
    Common::Logging::log(Common::Logging::SeverityLevels::Error) << "ordinary record";
    ASSERT_TRUE(writer.addMessage("cached message"));
    Common::Logging::log(Common::Logging::SeverityLevels::Error) << "another record";

    EXPECT_EQ(cacheContents(data.path()), std::vector<std::string>{"cached message\n"});
    // Both ordinary records are logged while the writer is enabled; had it taken one of them,
    // there would be a second file.
    EXPECT_EQ(Testing::listDirectory(data.path()).size(), 1u);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("ordinary record"));
    EXPECT_THAT(text, HasSubstr("another record"));
    EXPECT_THAT(text, Not(HasSubstr("cached message")));
}

TEST_F(DataBufferTest, ConcurrentWritersNeverShareAFile) {
    writer.enable(100);
    constexpr int threads = 8;
    constexpr int perThread = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The references
        // stay valid, as all threads are joined before the test ends.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                EXPECT_TRUE(writer.addMessage("message " + std::to_string(t) + "-" + std::to_string(i)));
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::set<std::string> expected;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < perThread; ++i) {
            expected.insert("message " + std::to_string(t) + "-" + std::to_string(i) + "\n");
        }
    }
    const auto contents = cacheContents(data.path());
    // The count of 200 is checked on the list, because the set below would swallow a message
    // written twice.
    EXPECT_EQ(contents.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(contents.begin(), contents.end()), expected);
}

TEST_F(DataBufferTest, TheLimitCountsOnlyTheFilesStillOnDisk) {
    writer.enable(1);
    const std::string chunk(300 * 1024, 'x');
    for (char mark : {'a', 'b', 'c'}) {
        ASSERT_TRUE(writer.addMessage(mark + chunk));
    }
    // Replay and quarantine take files away behind the writer's back.
    const auto names = cacheFiles(data.path());
    fs::remove(data.file(names[1]));
    fs::remove(data.file(names[2]));
    // On disk are now "a", "d" and "e" with 921,606 bytes. If the two removed files still counted,
    // the total would be 1,536,010 and "a" would be deleted for no reason.
    for (char mark : {'d', 'e'}) {
        ASSERT_TRUE(writer.addMessage(mark + chunk));
    }
    std::string marks;
    for (const auto& content : cacheContents(data.path())) {
        marks += content.front();
    }
    EXPECT_EQ(marks, "ade");  // 900 KiB on disk: nothing may go
    EXPECT_EQ(writer.deletedMessages(), 0u);

    // Above the limit the oldest file goes, and its messages are counted.
    ASSERT_TRUE(
        writer.addMessage(R"([{"streamData":"p","topicName":"t"},{"streamData":"q","topicName":"t"}])"));
    // The fourth large file pushes the total over the limit and "a" goes. The small JSON file
    // shows up in the marks as its first character, "[".
    ASSERT_TRUE(writer.addMessage('f' + chunk));
    marks.clear();
    for (const auto& content : cacheContents(data.path())) {
        marks += content.front();
    }
    EXPECT_EQ(marks, "de[f");
    EXPECT_EQ(writer.deletedMessages(), 0u);  // the file deleted, "a...", held no readable messages
    // "g" pushes out "d", and "h" pushes out "e". With "i", removing the JSON file frees too
    // little, so "f" goes as well. Only the JSON file held readable messages, which makes the
    // count 2.
    for (char mark : {'g', 'h', 'i'}) {
        ASSERT_TRUE(writer.addMessage(mark + chunk));
    }
    marks.clear();
    for (const auto& content : cacheContents(data.path())) {
        marks += content.front();
    }
    EXPECT_EQ(marks, "ghi");
    EXPECT_EQ(writer.deletedMessages(), 2u);
    EXPECT_THAT(log.text(), HasSubstr("Warning: Deleted the oldest cache file "));
}

TEST_F(DataBufferTest, NamesAreInUtcWhateverTheLocalTimeZone) {
    Testing::ScopedEnvironment zone("TZ", "Pacific/Kiritimati");  // UTC+14, no daylight saving
    // The C library takes up a changed TZ for certain only through this call.
    tzset();
    writer.enable(100);
    ASSERT_TRUE(writer.addMessage("x"));
    const std::string name = cacheFiles(data.path()).at(0);
    std::tm named{};
    // The offset 6 skips "cache_", and parsing ends before the dot and the counter. timegm then
    // reads the fields as UTC; local time in the name would be 50,400 seconds off, far beyond the
    // 120 allowed for a slow run.
    ASSERT_NE(strptime(name.c_str() + 6, "%Y-%m-%d_%H-%M-%S", &named), nullptr) << name;
    const std::time_t namedAt = timegm(&named);
    EXPECT_LT(std::abs(std::difftime(namedAt, std::time(nullptr))), 120.0) << name;
}

TEST_F(DataBufferTest, ALastingWriteFailureIsLoggedOncePerHourAndLeavesNoFile) {
    writer.enable(100);
    // A crash while writing leaves a hidden file; the next start clears it away.
    Testing::writeFile(data.file(".writing-cache_2024-01-01_00-00-00.0000000001.json"), "[\n  {");
    // Enabling an already enabled writer stands in for a restart, as it looks through the
    // directory anew.
    writer.enable(100);
    EXPECT_TRUE(Testing::listDirectory(data.path()).empty());

    fs::remove_all(data.path());
    Testing::writeFile(data.path(), "the directory is now a file");
    for (int pass = 0; pass < 5; ++pass) {
        EXPECT_FALSE(writer.addMessage("lost"));
    }
    const std::string text = log.text();
    const std::string failure = "Error: Add message to cache failed. Reason: ";
    ASSERT_THAT(text, HasSubstr(failure));
    // First and last occurrence coincide only if there is exactly one. The ASSERT before it
    // matters: for a text that never occurs, both searches return npos and would be equal too.
    EXPECT_EQ(text.find(failure), text.rfind(failure)) << text;
}
