/*
 * Exercises the narrow and wide loggers end to end: records are written through log and logWide,
 * then looked for in files of a temporary directory, in captured standard output or in the set
 * returned by takeMessages. getLog hands out a shared logger, so a directory, level or echo
 * setting made through one call holds for later ones. For file output the order is to set the
 * directory, call init, write, and shut down before reading, because init checks the directory and
 * attaches the outputs. Further tests cover level names, failed set-ups, file numbering, rotation,
 * channel filtering and concurrent writers.
 */
#include <boost/log/sources/channel_logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "TestSupport.hpp"
#include "logging/Log.hpp"
#include "logging/LogStream.hpp"

using namespace Common::Logging;
using Testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Initializes the narrow logger with a text file in `dir`.
void initFileLog(const TempDir& dir, SeverityLevels level = SeverityLevels::Info) {
    // The directory goes in first because init checks it and throws if it cannot be used.
    getLog().setLogDirectory(dir.path() + "/");
    getLog().init({LogSubsystem::TextFile}, level);
}

// Everything written to the log files of `dir`, in file-name order.
std::string logText(const TempDir& dir) {
    std::string text;
    for (const auto& name : Testing::listDirectory(dir.path())) {
        // The length test keeps size() - 4 from wrapping around for short names, which would make
        // substr throw.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".log") {
            text += Testing::readFile(dir.file(name));
        }
    }
    return text;
}

// Gives the local date that begins a log file name, such as 2024_05_01. Ten characters and the
// terminator fit the 16-byte buffer.
std::string todaysPrefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y_%m_%d", &local);
    return buffer;
}

}  // namespace

TEST(ParseLevel, AcceptsTheSixNamesInAnyCase) {
    const std::pair<const char*, SeverityLevels> cases[] = {
        {"fine", SeverityLevels::Fine},       {"DEBUG", SeverityLevels::Debug},
        {"INFO", SeverityLevels::Info},       {"Info", SeverityLevels::Info},
        {"info", SeverityLevels::Info},       {"WARNING", SeverityLevels::Warning},
        {"Error", SeverityLevels::Error},     {"fatal", SeverityLevels::Fatal},
    };
    for (const auto& [text, level] : cases) {
        EXPECT_EQ(parseLevel(text), level) << text;
    }
}

TEST(ParseLevel, RejectsOtherTextsNamingTheInput) {
    // Neither longer words, abbreviations nor surrounding spaces are tolerated. For the empty text
    // the message starts with the space before "is".
    for (const std::string text : {"information", "warn", "", " info", "Debug "}) {
        try {
            parseLevel(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), text + " is not a valid severity level");
        }
    }
}

// Follows two records to three destinations: the log file, the echo on standard output and the
// remembered messages. With the level at Warning, the Info record must be missing from each.
TEST(Log, RecordsBelowTheLevelLeaveNoTrace) {
    TempDir dir;
    initFileLog(dir, SeverityLevels::Warning);
    getLog().setEcho(true);
    testing::internal::CaptureStdout();
    log(SeverityLevels::Info) << "quiet record";
    log(SeverityLevels::Warning) << "loud record";
    const std::string echoed = testing::internal::GetCapturedStdout();
    getLog().shutdown();

    EXPECT_THAT(logText(dir), HasSubstr("Warning: loud record"));
    EXPECT_THAT(logText(dir), Not(HasSubstr("quiet")));
    EXPECT_THAT(echoed, HasSubstr("Warning: loud record\n"));
    EXPECT_THAT(echoed, Not(HasSubstr("quiet")));
    EXPECT_EQ(getLog().takeMessages(), std::set<std::string>{"loud record"});
}

TEST(Log, ReportsEachWarningAndErrorTextOnceUntilTaken) {
    TempDir dir;
    initFileLog(dir);
    for (int i = 0; i < 3; ++i) {
        log(SeverityLevels::Warning) << "disk is slow";
    }
    log(SeverityLevels::Error) << "write failed";
    log(SeverityLevels::Fatal) << "stopping";
    log(SeverityLevels::Info) << "started";

    // The three equal warnings collapse into one entry. Info and Fatal texts are not remembered,
    // and taking the set empties it, as the second call shows.
    EXPECT_EQ(getLog().takeMessages(), (std::set<std::string>{"disk is slow", "write failed"}));
    EXPECT_TRUE(getLog().takeMessages().empty());
}

TEST(Log, BeforeInitNothingIsWrittenButWarningsAreRemembered) {
    getLog().setEcho(true);
    testing::internal::CaptureStdout();
    log(SeverityLevels::Warning) << "early warning";
    // Echo alone prints nothing, because output needs what init attaches, whereas remembering a
    // warning does not.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(getLog().takeMessages(), std::set<std::string>{"early warning"});
}

TEST(Log, LineCarriesUtcTimeWithClassicMonthAndSeverityName) {
    TempDir dir;
    initFileLog(dir, SeverityLevels::Fine);
    log(SeverityLevels::Fine) << "value " << 42;
    getLog().write(SeverityLevels::Info, "");  // empty records are dropped
    getLog().shutdown();
    const std::regex line(
        R"(\[\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}\] Fine: value 42\n)");
    // regex_match has to cover the whole text, so a second line left by the empty record would
    // fail here.
    EXPECT_TRUE(std::regex_match(logText(dir), line)) << logText(dir);
}

TEST(Log, WideRecordsAreWrittenAsUtf8ThroughTheSameFile) {
    TempDir dir;
    initFileLog(dir);
    // The narrow init does not set up the wide logger, so this record is lost. After its own init
    // the wide logger writes to the file that the narrow one uses.
    logWide(SeverityLevels::Info) << L"before wide init";
    getLogWide().init({LogSubsystem::TextFile}, SeverityLevels::Info);
    logWide(SeverityLevels::Warning) << L"Grüße aus " << 3 << L" Zonen";
    getLog().shutdown();
    const std::string text = logText(dir);
    // The literal is split after \x9F because the e that follows is a hex digit and would be read
    // as part of the escape.
    EXPECT_THAT(text, HasSubstr("Warning: Gr\xC3\xBC\xC3\x9F" "e aus 3 Zonen\n"));
    EXPECT_THAT(text, Not(HasSubstr("before wide init")));
    // The wide logger keeps its own reported texts; the heartbeat reads only the narrow one.
    EXPECT_TRUE(getLog().takeMessages().empty());
}

TEST(Log, StreamBelowTheLevelDiscardsItsText) {
    getLog().setLevel(SeverityLevels::Info);
    LogStream below(getLog(), SeverityLevels::Debug);
    LogStream at(getLog(), SeverityLevels::Info);
    // The level decides which buffer a stream gets: below it a NullLogBuffer, at the level itself
    // a different one that keeps the text.
    EXPECT_NE(dynamic_cast<NullLogBuffer*>(below.rdbuf()), nullptr);
    EXPECT_EQ(dynamic_cast<NullLogBuffer*>(at.rdbuf()), nullptr);
}

TEST(LogInit, SubsystemCodes) {
    TempDir dir;
    getLog().setLogDirectory(dir.path() + "/");
    // Unknown codes other than 1 and 5 are ignored.
    EXPECT_NO_THROW(getLog().init({static_cast<LogSubsystem>(4)}, SeverityLevels::Info));
    log(SeverityLevels::Info) << "nowhere";
    getLog().shutdown();
    EXPECT_TRUE(Testing::listDirectory(dir.path()).empty());

    for (const auto& [code, message] :
         {std::pair<int, std::string>{1, "Not Supported"}, {5, "Unknown logging subsystem."}}) {
        try {
            // TextFile comes first in the list, so the bad code follows a usable subsystem. None
            // of that may stay attached, which the silent echo and the file text confirm below.
            getLog().init({LogSubsystem::TextFile, static_cast<LogSubsystem>(code)}, SeverityLevels::Info);
            ADD_FAILURE() << "code " << code << " accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), message);
        }
        // A failed set-up attaches nothing.
        getLog().setEcho(true);
        testing::internal::CaptureStdout();
        log(SeverityLevels::Info) << "after failed init";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        getLog().setEcho(false);
    }
    EXPECT_THAT(logText(dir), Not(HasSubstr("after failed init")));
}

TEST(LogInit, LogDirectoryChecks) {
    TempDir dir;
    Testing::writeFile(dir.file("plain"), "x");
    // The trailing slash in "plain/" asks for a directory, so a POSIX lookup of it fails and a
    // bare existence check would call the file missing. The expected messages keep the two cases
    // apart.
    const std::pair<std::string, std::string> cases[] = {
        {"", "The directory value is empty."},
        {dir.file("missing/"), "The specified directory '" + dir.file("missing/") + "' does not exist."},
        {dir.file("plain/"), "The specified directory '" + dir.file("plain/") + "' is not a directory."},
        // Nobody, not even root, may create files in /proc.
        {"/proc/", "Unable to write to the directory '/proc/'"},
    };
    for (const auto& [directory, message] : cases) {
        getLog().setLogDirectory(directory);
        try {
            getLog().init({LogSubsystem::TextFile}, SeverityLevels::Info);
            ADD_FAILURE() << "accepted '" << directory << "'";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    // The write probe leaves nothing behind.
    getLog().setLogDirectory(dir.path() + "/");
    getLog().init({LogSubsystem::TextFile}, SeverityLevels::Info);
    EXPECT_FALSE(Testing::fileExists(dir.file("writeTest")));
}

TEST(LogFile, CounterContinuesAfterExistingFilesOfAnyDate) {
    TempDir dir;
    // Numbering runs on across dates: the .log files end at 004, so today's file gets 005, and
    // notes.txt does not count.
    for (const char* name : {"2020_01_01_000.log", "2020_01_01_001.log", "2021_06_30_002.log",
                             "2022_12_31_003.log", "2023_02_28_004.log", "notes.txt"}) {
        Testing::writeFile(dir.file(name), "old\n");
    }
    initFileLog(dir);
    log(SeverityLevels::Info) << "new run";
    getLog().shutdown();

    const std::string expected = todaysPrefix() + "_005.log";
    ASSERT_TRUE(Testing::fileExists(dir.file(expected))) << "files: " << ::testing::PrintToString(
        Testing::listDirectory(dir.path()));
    EXPECT_THAT(Testing::readFile(dir.file(expected)), HasSubstr("Info: new run"));
    EXPECT_EQ(Testing::readFile(dir.file("2020_01_01_000.log")), "old\n");
}

TEST(LogFile, RotatesAtFiveMebibytes) {
    TempDir dir;
    initFileLog(dir);
    const std::string payload(1000, 'x');
    // Each record takes a little over 1000 bytes, so 6000 of them make about 6.2 million, past the
    // limit of 5 * 1024 * 1024 = 5242880 but well short of twice that. One rotation follows, and
    // the last record lands in the second file.
    for (int i = 0; i < 6000; ++i) {
        log(SeverityLevels::Info) << i << " " << payload;
    }
    getLog().shutdown();

    const std::string first = dir.file(todaysPrefix() + "_000.log");
    const std::string second = dir.file(todaysPrefix() + "_001.log");
    ASSERT_TRUE(Testing::fileExists(first));
    ASSERT_TRUE(Testing::fileExists(second));
    const auto firstSize = std::filesystem::file_size(first);
    // The margin of 1100 bytes is slightly more than one record, as the switch happens between
    // records and not inside one.
    EXPECT_GE(firstSize, 5242880u - 1100u);
    EXPECT_LE(firstSize, 5242880u + 1100u);
    EXPECT_THAT(Testing::readFile(second), HasSubstr("5999 x"));
}

TEST(LogFile, MessageCacheChannelNeverReachesTheLog) {
    TempDir dir;
    initFileLog(dir);
    // These two loggers bypass getLog and reach the file through the shared core of Boost.Log. The
    // channel name makes the difference: the record on the other channel has no severity either,
    // yet it is written.
    boost::log::sources::channel_logger<std::string> cache(boost::log::keywords::channel = "MessageCache");
    BOOST_LOG(cache) << "cached payload";
    boost::log::sources::channel_logger<std::string> other(boost::log::keywords::channel = "Other");
    BOOST_LOG(other) << "other channel";
    log(SeverityLevels::Info) << "regular record";
    getLog().shutdown();
    const std::string text = logText(dir);
    EXPECT_THAT(text, Not(HasSubstr("cached payload")));
    EXPECT_THAT(text, HasSubstr("other channel"));
    EXPECT_THAT(text, HasSubstr("regular record"));
}

TEST(LogFile, ConcurrentRecordsStayWhole) {
    TempDir dir;
    initFileLog(dir);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                if (t % 2 == 0) {
                    log(SeverityLevels::Info) << "thread " << t << " record " << i << " end";
                } else {
                    logWide(SeverityLevels::Info) << L"thread " << t << L" record " << i << L" end";
                }
            }
        });
    }
    // Sets up the wide logger while the threads may still be writing. Wide records made before
    // this point are lost, so their number varies from run to run.
    getLogWide().init({LogSubsystem::TextFile}, SeverityLevels::Info);
    for (auto& thread : threads) {
        thread.join();
    }
    getLog().shutdown();
    std::istringstream lines(logText(dir));
    // A line mixed from two records would not match this pattern.
    const std::regex whole(R"(\[[^\]]+\] Info: thread \d record \d+ end)");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
    }
    // Two narrow threads write 300 records each, which gives the lower bound of 600.
    EXPECT_GE(count, 600);  // every narrow record; wide ones only after the wide init
}
