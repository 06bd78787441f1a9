// The owner cache: asked once per process, "N/A" asked again, process ID
// texts checked, the cleanup thread's start and stop, and pruning of ended processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "HostTreeSupport.hpp"
#include "LogCapture.hpp"
#include "groups/system/processdata/UserNameCache.hpp"

using System::Groups::UserNameCache;
using Testing::HostTree;
using Testing::LogCapture;
using ::testing::HasSubstr;

namespace {

// The key is the first argument, the process's unique identifier, and the process ID is only what
// the lookup receives. Of five calls, four reach the lookup: 42 for each of its two identifiers,
// and 7 twice because "N/A" is not stored. That leaves two entries.
TEST(UserNameCache, AsksOncePerProcessAndAsksAgainForUnknownOwners) {
    LogCapture log;
    std::vector<std::int32_t> asked;
    UserNameCache cache([&asked](std::int32_t pid) -> std::optional<std::string> {
        asked.push_back(pid);
        if (pid == 7) {
            return std::nullopt;
        }
        return "user" + std::to_string(pid);
    });
    EXPECT_EQ(cache.userName("421000", "42"), "user42");
    EXPECT_EQ(cache.userName("421000", "42"), "user42");
    EXPECT_EQ(cache.userName("422000", "42"), "user42") << "a reused PID is a new key";
    EXPECT_EQ(cache.userName("71000", "7"), "N/A");
    EXPECT_EQ(cache.userName("71000", "7"), "N/A");
    EXPECT_EQ(asked, (std::vector<std::int32_t>{42, 42, 7, 7}));
    EXPECT_EQ(cache.size(), 2u);
}

TEST(UserNameCache, ProcessIdTextsThatAreNotNumbersGiveNA) {
    struct Case {
        std::string pid;
        std::optional<std::int32_t> asked;  // nullopt: refused before asking
        std::string parsedSoFar;
    };
    // A sign is accepted, but the whole text has to be a number. "12abc" parses to 12 and is then
    // refused for what follows, so the log shows 12. 99999999999 does not fit in 32 bits, and the
    // log shows -1 as it does for text with no digits.
    const std::vector<Case> cases{
        {"42", 42, ""},          {"+42", 42, ""}, {"-5", -5, ""},
        {"abc", std::nullopt, "-1"}, {"12abc", std::nullopt, "12"}, {"", std::nullopt, "-1"},
        {"99999999999", std::nullopt, "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("pid '" + c.pid + "'");
        LogCapture log;
        // Stays empty unless the lookup runs, so comparing it with the case shows whether a text
        // was refused beforehand.
        std::optional<std::int32_t> asked;
        UserNameCache cache([&asked](std::int32_t pid) -> std::optional<std::string> {
            asked = pid;
            return "someone";
        });
        const std::string name = cache.userName("id", c.pid);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(name, c.asked ? "someone" : "N/A");
        if (!c.asked) {
            const std::string text = log.text();
            // The newline ends the match right after the number, so a longer number that merely
            // begins the same way does not pass.
            EXPECT_THAT(text, HasSubstr("Invalid value for pid " + c.parsedSoFar + "\n"));
            EXPECT_THAT(text, HasSubstr("Exception: "));
        }
    }
}

TEST(UserNameCache, StartsOnceStopsAndStartsAgain) {
    LogCapture log;
    UserNameCache cache([](std::int32_t) { return std::optional<std::string>("x"); });
    EXPECT_FALSE(cache.isAlive());
    cache.start();
    EXPECT_TRUE(cache.isAlive());
    // The failed second start must leave the first thread running, since stop() is still expected
    // to end it.
    try {
        cache.start();
        ADD_FAILURE() << "a second start must throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Attempt to start cache update thread when it was already running");
    }
    cache.stop();
    EXPECT_FALSE(cache.isAlive());
    cache.start();
    EXPECT_TRUE(cache.isAlive());
    // Stopping a cache that is already stopped has to be harmless.
    cache.stop();
    cache.stop();
    EXPECT_FALSE(cache.isAlive());
}

// Whatever a live process calls itself, its entry stays.
TEST(UserNameCache, CleanupDropsTheEntriesOfEndedProcesses) {
    // In the stat file the name stands in parentheses and may itself contain spaces or
    // parentheses, so a parser that stops at the first closing one would misread the start time
    // and lose the live entry.
    for (const std::string name : {"bash", "Idle", "_Total", "", "a(b", "k)", "x)\\y", "*"}) {
        SCOPED_TRACE("process named '" + name + "'");
        LogCapture log;
        HostTree host;
        // Start times in the stat file are counted in clock ticks, so 50 * hz means 50 seconds at
        // any tick rate.
        const long hz = ::sysconf(_SC_CLK_TCK);
        const long boot = 1'700'000'000;
        host.write("proc/stat", "cpu  1 0 1 100 0 0 0 0 0 0\ncpu0 1 0 1 100 0 0 0 0 0 0\nbtime " +
                                    std::to_string(boot) + "\n");
        // Started 50 s after boot: its unique identifier is the PID and that time in milliseconds.
        host.write("proc/100/stat", "100 (" + name + ") S 1 1 1 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 " +
                                        std::to_string(50 * hz) +
                                        " 1000 10 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
        host.write("proc/100/statm", "100 10 5 1 0 10 0\n");
        host.write("proc/100/status", "Name:\t" + name + "\nVmRSS:\t40 kB\nRssAnon:\t20 kB\nVmSwap:\t0 kB\n");
        host.write("proc/meminfo", "MemTotal: 1000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
        // Works out to "100" followed by 1700000050000. It has to equal the identifier that
        // cleanup derives from the files, or the live entry would be dropped too.
        const std::string live = "100" + std::to_string((boot + 50) * 1000);

        int lookups = 0;
        UserNameCache cache(
            [&lookups](std::int32_t) {
                ++lookups;
                return std::optional<std::string>("alice");
            },
            20);
        cache.userName(live, "100");
        // The tree has no directory for process 42, so this is the entry cleanup should remove.
        cache.userName("4242", "42");
        ASSERT_EQ(cache.size(), 2u);
        cache.start();
        // Cleanup runs on its own thread, so the test polls and moves on as soon as an entry goes.
        // The deadline only bounds a run in which nothing is removed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (cache.size() == 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Stopped before the checks so that cleanup does not change the cache while they run.
        cache.stop();
        EXPECT_EQ(cache.size(), 1u);
        EXPECT_EQ(cache.userName(live, "100"), "alice");
        // The two lookups are those that filled the cache; a third would mean the live entry had
        // been dropped and asked for again.
        EXPECT_EQ(lookups, 2) << "the live process stayed cached";
        EXPECT_THAT(log.text(), HasSubstr("Checking for finished processes to remove from cache."));
    }
}

}  // namespace
