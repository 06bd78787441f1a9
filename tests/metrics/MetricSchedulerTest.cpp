/*
 * Drives the metric scheduler with a settable UTC clock, a publisher that records what it gets,
 * and groups that nap, throw or block on demand. The fixture builds the scheduler around these
 * and, at the end, releases blocked groups before it destroys the scheduler. Collections run on
 * other threads, so a test moves the clock and then waits, either for the expected result or for
 * enough clock reads to show that the scheduler has looked and done nothing. The due test and the
 * overrun warning are also checked directly on a group, without a scheduler.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <algorithm>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "logging/Log.hpp"
#include "metrics/Message.hpp"
#include "metrics/MetricScheduler.hpp"

using namespace Common;
using namespace Common::Metrics;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

constexpr std::int64_t millisecond = 1000;
constexpr std::int64_t second = 1000 * millisecond;
constexpr std::int64_t minute = 60 * second;
constexpr std::int64_t hour = 60 * minute;
constexpr std::int64_t day = 24 * hour;
// 2024-05-01 00:00:00 UTC
constexpr std::int64_t may1 = 1714521600000000;

// A moment on 1 May 2024 UTC: at(10, 1, 0, 1) is one microsecond past 10:01. Subtracting day gives
// the same time on 30 April.
constexpr std::int64_t at(std::int64_t h, std::int64_t m, std::int64_t s = 0, std::int64_t us = 0) {
    return may1 + h * hour + m * minute + s * second + us;
}

using Time = std::optional<std::int64_t>;

using Testing::eventually;

// The UTC clock of the scheduler, set by the test. Its reads tell the test
// that the scheduler has polled since the clock was set.
class FakeClock {
public:
    std::int64_t read() {
        // Counted before the time is loaded, so a read that is counted after set() has returned
        // must see the new time. In the other order a counted read might still carry the old one.
        ++reads_;
        return now_.load();
    }
    void set(std::int64_t now) { now_.store(now); }
    std::uint64_t reads() const { return reads_.load(); }
    // At least two complete polls (each reads the clock once or twice per due group).
    bool waitForPolls() {
        // One of the five reads may belong to a poll already under way; four are left, enough for
        // two polls of two reads.
        const std::uint64_t target = reads_.load() + 5;
        return eventually([&] { return reads_.load() >= target; });
    }

private:
    std::atomic<std::int64_t> now_{at(10, 0)};
    std::atomic<std::uint64_t> reads_{0};
};

struct Publication {
    std::string topic;
    std::int64_t timestamp;
    std::size_t records;
};

class FakePublisher : public MetricPublisher {
public:
    void publish(const std::string& topic, ISerializeable& object, std::int64_t timestamp) override {
        std::vector<nlohmann::json> messages;
        // Serialized before the lock is taken, so the lock covers just the append. If it throws,
        // nothing is recorded.
        object.serialize(messages);
        std::lock_guard<std::mutex> lock(mutex_);
        publications_.push_back({topic, timestamp, messages.size()});
    }
    std::vector<Publication> publications() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return publications_;
    }
    std::size_t count() const { return publications().size(); }
    std::vector<std::string> stamps() const {
        std::vector<std::string> result;
        for (const auto& publication : publications()) {
            result.push_back(timestampText(publication.timestamp));
        }
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Publication> publications_;
};

// Counts its collections; each one yields a single record.
class CountingGroup : public MetricGroup {
public:
    CountingGroup(std::string name, std::int64_t interval, bool hasData = true)
        : MetricGroup(interval, std::move(name), "metrics", false), hasData_(hasData) {}

    void collect() override {
        const auto count = static_cast<std::uint64_t>(++collections_);
        records_.clear();
        records_.push_back({"Count", 0, 0, {{"Collections", count}}, {}});
    }
    bool hasData() const override { return hasData_; }
    void prepare() override { ++prepared_; }

    int collections() const { return collections_.load(); }
    int prepared() const { return prepared_.load(); }

private:
    bool hasData_;
    // Atomic because the test reads the count while a collection may be running on another thread.
    std::atomic<int> collections_{0};
    std::atomic<int> prepared_{0};
};

// Takes its time after counting the collection.
class SleepingGroup : public CountingGroup {
public:
    SleepingGroup(std::string name, std::int64_t interval, std::chrono::milliseconds nap)
        : CountingGroup(std::move(name), interval), nap_(nap) {}
    void collect() override {
        // Counted before the nap, so the test can see that the collection has begun while it is
        // still asleep.
        CountingGroup::collect();
        std::this_thread::sleep_for(nap_);
    }

private:
    std::chrono::milliseconds nap_;
};

// Fails its first `failures` collections.
class ThrowingGroup : public CountingGroup {
public:
    ThrowingGroup(std::string name, std::int64_t interval, int failures)
        : CountingGroup(std::move(name), interval), failures_(failures) {}
    void collect() override {
        CountingGroup::collect();
        // collections() already includes this call: with failures_ 1 the first call throws (1 <=
        // 1) and the second returns normally (2 <= 1 fails).
        if (collections() <= failures_) {
            throw std::runtime_error("disk vanished");
        }
    }

private:
    int failures_;
};

// Does not return from collect until released; once released, never blocks again.
class BlockingGroup : public CountingGroup {
public:
    using CountingGroup::CountingGroup;

    // The count comes last, so collections() stays at 0 while the first call is blocked and when
    // it throws on release. waitUntilEntered() is the way to see that it has begun.
    void collect() override {
        entered_.store(true);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate covers a release() that came before the wait, and wake-ups without
            // cause. open_ is not reset, so later collections pass straight through.
            opened_.wait(lock, [&] { return open_; });
        }
        if (throwWhenReleased_.load()) {
            throw std::runtime_error("released");
        }
        CountingGroup::collect();
    }

    // Counts the request and does not open the gate, so a cancelled collection stays hung until
    // release().
    void cancel() override { ++cancels_; }
    int cancels() const { return cancels_.load(); }

    void throwWhenReleased() { throwWhenReleased_.store(true); }
    bool waitUntilEntered() {
        return eventually([&] { return entered_.load(); });
    }
    void release() {
        {
            // Changed under the mutex so that the waiter cannot miss it between testing open_ and
            // going to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::atomic<bool> entered_{false};
    std::atomic<bool> throwWhenReleased_{false};
    std::atomic<int> cancels_{0};
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto position = text.find(part); position != std::string::npos;
         position = text.find(part, position + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(SchedulerGroupOperations, DueTestPlacesTheGroupOnItsGridFromMidnight) {
    struct Case {
        const char* name;
        std::int64_t interval;
        bool immediately;
        Time last;  // before the test
        std::int64_t now;
        bool due;
        Time lastAfter;
    };
    // The first test of a group without a last collection sets it to the latest grid point from
    // midnight: 10:00 is minute 600, and with 7 minutes the point before it is 595, so 9:55. The
    // group is due then if it stands on the point or collects immediately. Later it is due when
    // the distance to the last collection, in either direction, exceeds the interval: 60 s do not,
    // 60 s and 1 us do, and a clock set back by 61 s does too. Without a positive interval nothing
    // changes.
    const Case cases[] = {
        {"first test between grid points waits", minute, false, {}, at(10, 0, 30), false, at(10, 0)},
        {"first test on a grid point is due", minute, false, {}, at(10, 0), true, at(10, 0)},
        {"collectImmediately is due at once", minute, true, {}, at(10, 0, 30), true, at(10, 0)},
        {"grid counts from midnight, not from the hour", 7 * minute, false, {}, at(10, 0), false, at(9, 55)},
        {"time of day of a time before the epoch", hour, false, {}, -30 * minute, false, -hour},
        {"exactly one interval later is not due yet", minute, false, at(10, 0), at(10, 1), false, at(10, 0)},
        {"one microsecond more is due", minute, false, at(10, 0), at(10, 1, 0, 1), true, at(10, 0)},
        {"clock set back by more than an interval is due", minute, false, at(10, 0), at(9, 58, 59), true,
         at(10, 0)},
        {"zero interval is never due", 0, true, {}, at(10, 0), false, {}},
        {"negative interval is never due", -minute, true, at(9, 0), at(10, 0), false, at(9, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingGroup group("Due", c.interval);
        group.setCollectImmediately(c.immediately);
        group.setLastCollection(c.last);
        // isDue() can also write the last collection, so that value is compared after the call.
        EXPECT_EQ(group.isDue(c.now), c.due);
        EXPECT_EQ(group.lastCollection(), c.lastAfter);
    }
}

// Gives each test its own clock, publisher, stop flag and log directory. The scheduler is handed
// the address of the flag, and it is declared last so that it is destroyed first.
class SchedulerTest : public ::testing::Test {
protected:
    Testing::TempDir logs;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();
    std::atomic<bool> shutdown{false};
    std::vector<std::shared_ptr<BlockingGroup>> blockers;
    std::unique_ptr<MetricScheduler> scheduler;

    void SetUp() override {
        Logging::getLog().setLogDirectory(logs.path() + "/");
        Logging::getLog().init({Logging::LogSubsystem::TextFile}, Logging::SeverityLevels::Debug);
    }

    // Lets every collection end so that no thread outlives the test.
    void TearDown() override {
        // Released first, since stopping the scheduler waits for collections in flight up to the
        // stop timeout.
        for (const auto& group : blockers) {
            group->release();
        }
        scheduler.reset();
        for (const auto& group : blockers) {
            // A count of 1 leaves just the fixture's own reference, so no collection, detached or
            // not, still holds the group. The log is shut down after that.
            EXPECT_TRUE(eventually([&] { return group.use_count() == 1; }))
                << "a collection of " << group->name() << " never ended";
        }
        Logging::getLog().shutdown();
    }

    MetricScheduler& makeScheduler(SchedulerSettings settings = {}, bool publishing = true) {
        settings.utcNow = [clock = clock] { return clock->read(); };
        // Setting the fake clock wakes nobody, so the scheduler must look at it often.
        settings.longestSleep = std::chrono::milliseconds(10);
        // The earlier scheduler is gone before the new one is built, so the two do not work on the
        // same clock and flag at once.
        scheduler.reset();
        scheduler = std::make_unique<MetricScheduler>(
            publishing ? std::shared_ptr<MetricPublisher>(publisher) : nullptr, &shutdown,
            std::move(settings));
        return *scheduler;
    }

    std::shared_ptr<BlockingGroup> blocker(const std::string& name, std::int64_t interval) {
        blockers.push_back(std::make_shared<BlockingGroup>(name, interval));
        return blockers.back();
    }

    // True once no collection task holds the group any more: only the
    // fixture and the caller do.
    static bool collectionsEnded(const std::shared_ptr<BlockingGroup>& group) {
        // The scheduler's list holds a reference too, so clearGroups() has to come first.
        return eventually([&] { return group.use_count() == 2; });
    }

    // Stops the scheduler first, so that the log is complete.
    std::string logText() {
        // A reference from makeScheduler() dangles from here on, so a test asks for the log after
        // its last use of it.
        scheduler.reset();
        Logging::getLog().shutdown();
        std::string text;
        for (const auto& name : Testing::listDirectory(logs.path())) {
            text += Testing::readFile(logs.file(name));
        }
        return text;
    }
};

TEST_F(SchedulerTest, OverrunWarningIsLoggedOncePerHourOfDay) {
    CountingGroup group("Slow", minute);
    // Warned at 10:01, at 11:00 and at 10:01 on the next day. Just the hour of the latest warning
    // is remembered, so hour 10 warns again once 11 has come between.
    for (std::int64_t now : {at(10, 1), at(10, 2), at(10, 59, 59), at(11, 0), at(11, 30), at(10, 1) + day}) {
        group.warnOverrun(now);
    }
    EXPECT_EQ(group.lastOverrunHour(), 10);
    EXPECT_EQ(
        occurrences(
            logText(),
            "Warning: Metric Group Slow was not finished when it's next scheduled interval occurred.\n"),
        3u);
}

struct GridStep {
    std::int64_t clock;
    std::size_t published;  // messages so far
    std::int64_t lastCollection;
};

struct GridCase {
    std::string name;
    std::int64_t interval;
    bool immediately;
    std::vector<GridStep> steps;
    std::vector<std::string> stamps;
};

// GoogleTest finds this function by its name and prints the case's name instead of the bytes of
// the struct.
void PrintTo(const GridCase& c, std::ostream* out) {
    *out << c.name;
}

class GridTest : public SchedulerTest, public ::testing::WithParamInterface<GridCase> {};

TEST_P(GridTest, CollectsAfterEachGridPointAndStampsTheStartOfThePeriod) {
    const GridCase& c = GetParam();
    auto group = std::make_shared<CountingGroup>("Grid", c.interval);
    group->setCollectImmediately(c.immediately);
    // Set before the group is added, because the first due test fixes the group's place on the
    // grid from this time.
    clock->set(c.steps.front().clock);
    MetricScheduler& s = makeScheduler();
    s.addGroup(group);
    s.start();
    for (const auto& step : c.steps) {
        SCOPED_TRACE(timestampText(step.clock));
        clock->set(step.clock);
        // If more messages are expected, wait for them. Otherwise let the scheduler poll twice, so
        // that an unwanted collection has had its chance to show.
        if (step.published > publisher->count()) {
            ASSERT_TRUE(eventually([&] {
                return publisher->count() == step.published && group->lastCollection() == step.lastCollection;
            }));
        } else {
            ASSERT_TRUE(clock->waitForPolls());
        }
        EXPECT_EQ(publisher->count(), step.published);
        EXPECT_EQ(group->lastCollection(), step.lastCollection);
    }
    EXPECT_EQ(publisher->stamps(), c.stamps);
}

// At exactly 10:01 one interval has passed, which is not yet due; a microsecond later it is, the
// group moves to 10:01 and the message carries 10:00. Collecting immediately at 10:00:30 covers
// the period up to 10:00, so it is stamped 9:59. With seven minutes, 23:55 is a grid point (minute
// 1435 = 205 x 7). The next collection starts just after 0:02, but the grid begins anew at
// midnight, so it belongs to 0:00 and is stamped 23:53, a period that overlaps the one before.
INSTANTIATE_TEST_SUITE_P(
    Scheduler, GridTest,
    ::testing::Values(
        GridCase{"AddedMidPeriodWaitsForTheNextGridPoint",
                 minute,
                 false,
                 {{at(10, 0, 30), 0, at(10, 0)}, {at(10, 1), 0, at(10, 0)}, {at(10, 1, 0, 1), 1, at(10, 1)}},
                 {"2024-05-01 10:00:00.000 UTC"}},
        GridCase{"CollectImmediatelyCoversThePreviousPeriod",
                 minute,
                 true,
                 {{at(10, 0, 30), 1, at(10, 0)}, {at(10, 1), 1, at(10, 0)}},
                 {"2024-05-01 09:59:00.000 UTC"}},
        GridCase{
            "SevenMinutesAcrossMidnight",
            7 * minute,
            false,
            {{at(23, 55) - day, 1, at(23, 55) - day},
             {at(0, 2), 1, at(23, 55) - day},
             {at(0, 2, 0, 10 * millisecond), 2, at(0, 0)},
             {at(0, 7), 2, at(0, 0)},
             {at(0, 7, 0, 10 * millisecond), 3, at(0, 7)}},
            {"2024-04-30 23:48:00.000 UTC", "2024-04-30 23:53:00.000 UTC", "2024-05-01 00:00:00.000 UTC"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SchedulerTest, DispatchIsLoggedWithTheIntervalAsHoursMinutesSeconds) {
    struct Case {
        std::int64_t interval;
        const char* text;
    };
    // Hours are not wrapped into days, so 25 hours print as 25:00:00. Six digits are added when
    // the interval has a fraction of a second.
    const Case cases[] = {
        {minute, "00:01:00"},    {7 * minute, "00:07:00"}, {500 * millisecond, "00:00:00.500000"},
        {25 * hour, "25:00:00"}, {1, "00:00:00.000001"},
    };
    // Midnight lies on every grid, so every group is due at once.
    clock->set(at(0, 0));
    MetricScheduler& s = makeScheduler();
    std::vector<std::shared_ptr<CountingGroup>> groups;
    for (const auto& c : cases) {
        groups.push_back(std::make_shared<CountingGroup>("G" + std::to_string(groups.size()), c.interval));
        s.addGroup(groups.back());
    }
    s.start();
    // The clock stands still, so no group becomes due a second time and the count comes to rest at
    // one per group.
    ASSERT_TRUE(eventually([&] { return s.completedTasks() == groups.size(); }));
    const std::string text = logText();
    for (std::size_t i = 0; i < groups.size(); ++i) {
        EXPECT_THAT(text, HasSubstr("Debug: Time to send group G" + std::to_string(i) +
                                    " (Interval: " + cases[i].text + ")\n"));
    }
}

TEST_F(SchedulerTest, PublishesOnlyWhenTheGroupHasDataAndThereIsAPublisher) {
    struct Case {
        const char* name;
        bool publishing;
        bool hasData;
        int prepared;
        std::size_t published;
    };
    // Without a publisher, prepare() is skipped even though the group has data; the collection
    // itself takes place in all three cases.
    const Case cases[] = {
        {"data and a publisher", true, true, 1, 1},
        {"no data", true, false, 0, 0},
        {"no publisher", false, true, 0, 0},
    };
    clock->set(at(10, 0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publisher = std::make_shared<FakePublisher>();
        auto group = std::make_shared<CountingGroup>("Counted", minute, c.hasData);
        MetricScheduler& s = makeScheduler({}, c.publishing);
        s.addGroup(group);
        s.start();
        // completedTasks() rises when the ended collection is reaped, so its effects on the group
        // are in place afterwards. Collections that sent nothing count as well.
        ASSERT_TRUE(eventually([&] { return s.completedTasks() == 1; }));
        EXPECT_EQ(group->collections(), 1);
        EXPECT_EQ(group->prepared(), c.prepared);
        const auto publications = publisher->publications();
        ASSERT_EQ(publications.size(), c.published);
        if (c.published != 0) {
            EXPECT_EQ(publications[0].topic, "metrics");
            // The grid point 10:00 minus one interval: the start of the period that was measured.
            EXPECT_EQ(publications[0].timestamp, at(9, 59));
            EXPECT_EQ(publications[0].records, 1u);
        }
        // The schedule moves on whether or not anything was sent.
        EXPECT_EQ(group->lastCollection(), at(10, 0));
        EXPECT_EQ(group->newDataReference(), at(10, 0));
        scheduler.reset();
    }
}

TEST_F(SchedulerTest, OverrunningGroupWarnsOncePerHourThenCatchesUpOnTheGrid) {
    auto group = blocker("Slow", minute);
    clock->set(at(10, 0));
    MetricScheduler& s = makeScheduler();
    s.addGroup(group);
    s.start();
    ASSERT_TRUE(group->waitUntilEntered());
    // The half seconds carry the clock past the exact interval, which is not yet due. 10:01 and
    // 11:00 warn; 10:30 falls in an hour already reported.
    for (std::int64_t now : {at(10, 1, 0, 500 * millisecond), at(10, 30), at(11, 0, 0, 500 * millisecond)}) {
        clock->set(now);
        ASSERT_TRUE(clock->waitForPolls());
    }
    // The first collection keeps 10:00 and is stamped 9:59. At 11:00:00.5 the group is overdue, so
    // one more follows at grid point 11:00, stamped 10:59; the points between are skipped, not
    // made up.
    group->release();
    // The late collection keeps its own grid point; the next one follows as
    // soon as it is reaped, on the grid point before its dispatch.
    ASSERT_TRUE(eventually([&] { return publisher->count() == 2 && group->lastCollection() == at(11, 0); }));
    EXPECT_THAT(publisher->stamps(),
                ElementsAre("2024-05-01 09:59:00.000 UTC", "2024-05-01 10:59:00.000 UTC"));
    EXPECT_EQ(
        occurrences(
            logText(),
            "Warning: Metric Group Slow was not finished when it's next scheduled interval occurred.\n"),
        2u);
}

// interval is in microseconds, the two Ms fields in milliseconds. The limit is the larger of the
// task timeout and three intervals: 200 against 3 x 50 gives 200, and 10 against 3 x 100 gives
// 300.
struct HangCase {
    std::string name;
    std::int64_t taskTimeoutMs;
    std::int64_t interval;
    std::int64_t limitMs;
    bool throwsWhenReleased;
};

void PrintTo(const HangCase& c, std::ostream* out) {
    *out << c.name;
}

class HangTest : public SchedulerTest, public ::testing::WithParamInterface<HangCase> {};

TEST_P(HangTest, HungCollectionMakesTheSchedulerUnhealthy) {
    const HangCase& c = GetParam();
    auto group = blocker("Stuck", c.interval);
    if (c.throwsWhenReleased) {
        group->throwWhenReleased();
    }
    clock->set(at(0, 0));
    SchedulerSettings settings;
    settings.taskTimeoutMs = c.taskTimeoutMs;
    settings.stopTimeoutMs = 30000;
    MetricScheduler& s = makeScheduler(settings);
    s.addGroup(group);
    s.start();
    ASSERT_TRUE(group->waitUntilEntered());
    ASSERT_TRUE(eventually([&] { return !s.isHealthy(); }));

    const std::string hang = "Metric Group Stuck did not complete within " + std::to_string(c.limitMs) +
                             " ms. Marking metric scheduler unhealthy so collection can be rebuilt.";
    EXPECT_THAT(s.errors(), ElementsAre(hang));
    // Given up on: the group is asked to end what it waits for.
    EXPECT_EQ(group->cancels(), 1);
    // Released within the stop timeout: joined, not detached.
    group->release();
    s.stop();
    const SchedulerHealth health = s.health(7);
    EXPECT_EQ(health.activeTasks, 0u);
    // The hang stays counted although its task has ended.
    EXPECT_EQ(health.stuckTasks, 1u);
    EXPECT_EQ(health.restartCount, 7u);
    if (c.throwsWhenReleased) {
        // An exception from a collection already given up on is added to the scheduler's errors;
        // one from a collection reaped in time is logged and not kept there.
        const std::string failure = "Exception occurred processing metric group Stuck . Error: released";
        EXPECT_THAT(s.errors(), ElementsAre(hang, failure));
        EXPECT_EQ(health.lastError, failure);
    } else {
        EXPECT_THAT(s.errors(), ElementsAre(hang));
        EXPECT_EQ(health.lastError, hang);
    }
    EXPECT_FALSE(s.isHealthy());
    // The result of a collection given up on is dropped, even if it ends without an error.
    EXPECT_EQ(publisher->count(), 0u);
    EXPECT_THAT(logText(), HasSubstr("Error: " + hang + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Scheduler, HangTest,
    ::testing::Values(HangCase{"LimitIsTheTaskTimeout", 200, 50 * millisecond, 200, false},
                      // 3 x 100 whole milliseconds, the 700 us dropped.
                      HangCase{"LimitIsThreeIntervals", 10, 100 * millisecond + 700, 300, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SchedulerTest, StopDetachesAHungCollectionWhichThenLeavesItsGroupAlone) {
    auto group = blocker("Forever", minute);
    group->setCollectImmediately(true);
    // Between two grid points, so the dispatch time 10:00:30 and the grid point 10:00 differ and
    // the last collection tells whether the task went on to update its group.
    clock->set(at(10, 0, 30));
    SchedulerSettings settings;
    settings.stopTimeoutMs = 100;
    MetricScheduler& s = makeScheduler(settings);
    s.addGroup(group);
    s.start();
    ASSERT_TRUE(group->waitUntilEntered());
    s.stop();

    const std::string detached =
        "Metric Group Forever did not stop within 100 ms. Detaching worker after cooperative cancellation "
        "request.";
    EXPECT_THAT(s.errors(), ElementsAre(detached));
    EXPECT_EQ(group->cancels(), 1);
    const SchedulerHealth health = s.health(0);
    EXPECT_EQ(health.activeTasks, 0u);
    EXPECT_EQ(health.stuckTasks, 0u);
    EXPECT_EQ(health.lastError, detached);

    // Drops the scheduler's reference, without which the count awaited in collectionsEnded() could
    // not be reached.
    s.clearGroups();
    group->release();
    ASSERT_TRUE(collectionsEnded(group));
    // The detached task runs collect() to its end and then leaves out both publishing and the
    // updates of the group.
    EXPECT_EQ(group->collections(), 1);
    EXPECT_EQ(publisher->count(), 0u);
    // Still the dispatch time: the task did not move the group to its grid point.
    EXPECT_EQ(group->lastCollection(), at(10, 0, 30));
    EXPECT_EQ(group->newDataReference(), std::nullopt);
    EXPECT_THAT(logText(), HasSubstr("Error: " + detached + "\n"));
}

TEST_F(SchedulerTest, StopGivesAllCollectionsInFlightOneSharedDeadline) {
    // Three hung collections; the last one the stop visits ends half a deadline late. With one
    // deadline for all it is detached like the others; a deadline per collection would have
    // waited twice over and seen it end.
    std::vector<std::shared_ptr<BlockingGroup>> groups;
    for (const char* name : {"First", "Second", "Third"}) {
        groups.push_back(blocker(name, minute));
        groups.back()->setCollectImmediately(true);
    }
    // The stop is taken to visit its groups by address; sorted the same way, back() is the one it
    // reaches last.
    std::sort(groups.begin(), groups.end(),
              [](const auto& left, const auto& right) { return left.get() < right.get(); });
    clock->set(at(10, 0, 30));
    SchedulerSettings settings;
    settings.stopTimeoutMs = 1000;
    MetricScheduler& s = makeScheduler(settings);
    for (const auto& group : groups) {
        s.addGroup(group);
    }
    s.start();
    for (const auto& group : groups) {
        ASSERT_TRUE(group->waitUntilEntered());
    }
    // Measured from just before stop(): the shared deadline ends at about 1000 ms, the release
    // comes at 1500. With a second each, the third collection would have been waited for from
    // about 2000 ms and found ended. The thread is joined when late is destroyed, which happens
    // before groups is.
    std::jthread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        groups.back()->release();
    });
    s.stop();
    EXPECT_EQ(s.errors().size(), 3u);
    EXPECT_THAT(s.errors().back(), HasSubstr("Metric Group " + groups.back()->name() + " did not stop within 1000 ms."));
}

TEST_F(SchedulerTest, RestartLeavesACollectionOfTheEarlierRunStale) {
    auto group = blocker("Restarted", minute);
    group->setCollectImmediately(true);
    clock->set(at(10, 0, 30));
    SchedulerSettings settings;
    settings.stopTimeoutMs = 50;
    MetricScheduler& s = makeScheduler(settings);
    s.addGroup(group);
    s.start();
    ASSERT_TRUE(group->waitUntilEntered());
    s.stop();
    // The group's last collection is still the dispatch at 10:00:30, so the new run does not find
    // it due and starts no second collection.
    s.start();
    EXPECT_TRUE(s.isHealthy());
    ASSERT_TRUE(clock->waitForPolls());
    group->release();
    // Only the running scheduler's and this test's references remain.
    ASSERT_TRUE(eventually([&] { return group.use_count() == 3; }));
    EXPECT_EQ(group->collections(), 1);
    EXPECT_EQ(publisher->count(), 0u);
    EXPECT_EQ(group->lastCollection(), at(10, 0, 30));
}

TEST_F(SchedulerTest, StopWaitsForACollectionThatEndsWithinTheStopTimeout) {
    auto group = std::make_shared<SleepingGroup>("Sleepy", minute, std::chrono::milliseconds(200));
    clock->set(at(10, 0));
    SchedulerSettings settings;
    settings.stopTimeoutMs = 30000;
    MetricScheduler& s = makeScheduler(settings);
    s.addGroup(group);
    s.start();
    // The count rises before the 200 ms nap, so stop() is called with the collection in flight.
    ASSERT_TRUE(eventually([&] { return group->collections() == 1; }));
    s.stop();
    EXPECT_EQ(s.completedTasks(), 1u);
    EXPECT_THAT(s.errors(), IsEmpty());
    const SchedulerHealth health = s.health(0);
    EXPECT_EQ(health.activeTasks, 0u);
    EXPECT_EQ(health.lastError, "");
}

TEST_F(SchedulerTest, ExternalStopFlagEndsTheRunAndDrainsItsCollections) {
    auto group = blocker("Draining", minute);
    group->setCollectImmediately(true);
    clock->set(at(10, 0, 30));
    SchedulerSettings settings;
    settings.stopTimeoutMs = 100;
    MetricScheduler& s = makeScheduler(settings);
    s.addGroup(group);
    s.start();
    ASSERT_TRUE(group->waitUntilEntered());
    // Nothing is called on the scheduler: its thread has to notice the flag, end the run and apply
    // the stop timeout to the collection in flight.
    shutdown.store(true);
    ASSERT_TRUE(eventually([&] { return !s.errors().empty(); }));
    EXPECT_THAT(s.errors(),
                ElementsAre("Metric Group Draining did not stop within 100 ms. Detaching worker after "
                            "cooperative cancellation request."));
    group->release();
    s.clearGroups();
    ASSERT_TRUE(collectionsEnded(group));
    EXPECT_EQ(publisher->count(), 0u);
    EXPECT_EQ(group->lastCollection(), at(10, 0, 30));
}

TEST_F(SchedulerTest, FailingCollectionIsLoggedAndTheGroupStaysScheduled) {
    auto group = std::make_shared<ThrowingGroup>("Flaky", minute, 1);
    group->setCollectImmediately(true);
    clock->set(at(10, 0, 30));
    MetricScheduler& s = makeScheduler();
    s.addGroup(group);
    s.start();
    ASSERT_TRUE(eventually([&] { return group->collections() == 1; }));
    // One interval after the failed dispatch, not after its grid point.
    clock->set(at(10, 1, 0, 500 * millisecond));
    // Now 30.5 s after the dispatch: a group moved to its grid point 10:00 would be due already.
    ASSERT_TRUE(clock->waitForPolls());
    EXPECT_EQ(group->collections(), 1);
    EXPECT_EQ(group->lastCollection(), at(10, 0, 30));
    clock->set(at(10, 1, 30, 500 * millisecond));
    // At 60.5 s after the dispatch the group is due again. The failed collection is not counted as
    // completed, so this one makes the count 1; it belongs to grid point 10:01 and is stamped
    // 10:00.
    ASSERT_TRUE(eventually([&] { return s.completedTasks() == 1; }));
    EXPECT_EQ(group->collections(), 2);
    EXPECT_EQ(group->lastCollection(), at(10, 1));
    EXPECT_THAT(publisher->stamps(), ElementsAre("2024-05-01 10:00:00.000 UTC"));
    // Reported when reaped, not kept as a scheduler error.
    EXPECT_THAT(s.errors(), IsEmpty());
    EXPECT_EQ(s.health(0).lastError, "");
    EXPECT_EQ(occurrences(logText(),
                          "Error: Exception occurred processing metric group Flaky . Error: disk vanished\n"),
              1u);
}

TEST_F(SchedulerTest, StartingTwiceThrowsAndARestartRunsOnlyTheNewGroups) {
    clock->set(at(0, 0));
    auto first = std::make_shared<CountingGroup>("First", minute);
    MetricScheduler& s = makeScheduler();
    s.addGroup(first);
    s.start();
    EXPECT_TRUE(s.isHealthy());
    try {
        s.start();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Attempt to start scheduler thread when it was already running");
    }
    EXPECT_TRUE(s.isHealthy());
    ASSERT_TRUE(eventually([&] { return s.completedTasks() == 1; }));
    s.stop();
    EXPECT_FALSE(s.isHealthy());

    auto second = std::make_shared<CountingGroup>("Second", minute);
    s.clearGroups();
    s.addGroup(second);
    s.start();
    EXPECT_TRUE(s.isHealthy());
    // The total goes on across a restart: one from the first run, one from this.
    ASSERT_TRUE(eventually([&] { return s.completedTasks() == 2; }));
    // Both would be due now; only the group of the new run is collected.
    clock->set(at(0, 1, 0, 500 * millisecond));
    ASSERT_TRUE(eventually([&] { return s.completedTasks() == 3; }));
    // More polls give a leftover first group the chance to be collected by mistake.
    ASSERT_TRUE(clock->waitForPolls());
    EXPECT_EQ(first->collections(), 1);
    EXPECT_EQ(second->collections(), 2);
}

// A reconfiguration swaps the groups of a running scheduler: what was being
// collected is still published, and a group that stays is not run twice.
TEST_F(SchedulerTest, ReplacedGroupsFinishTheirCollectionAndAKeptOneIsNotRunTwice) {
    auto kept = blocker("Kept", minute);
    auto left = blocker("Left", minute);
    kept->setCollectImmediately(true);
    left->setCollectImmediately(true);
    clock->set(at(10, 0, 30));
    MetricScheduler& s = makeScheduler();
    s.addGroup(kept);
    s.addGroup(left);
    s.start();
    ASSERT_TRUE(kept->waitUntilEntered());
    ASSERT_TRUE(left->waitUntilEntered());

    auto added = std::make_shared<CountingGroup>("Added", minute);
    // kept is in flight and stays in the list, left is in flight and drops out, added is new. The
    // clock stands at 10:00:30, so added is placed on 10:00 and waits for the next point.
    s.replaceGroups({kept, added});
    EXPECT_THAT(s.groups(), ElementsAre(std::shared_ptr<MetricGroup>(kept), std::shared_ptr<MetricGroup>(added)));
    ASSERT_TRUE(clock->waitForPolls());
    kept->release();
    left->release();
    // left is gone from the list, but its collection is still published, together with that of
    // kept.
    ASSERT_TRUE(eventually([&] { return publisher->count() == 2; }));
    // Waits for the reaping too: while a collection counts as in flight, its group is not
    // dispatched again.
    EXPECT_TRUE(eventually([&] { return s.health(0).activeTasks == 0; }));

    clock->set(at(10, 1, 0, 500 * millisecond));
    // Two more: kept for its second collection and added for its first. The polls that follow
    // would reveal a further one.
    ASSERT_TRUE(eventually([&] { return publisher->count() == 4; }));
    ASSERT_TRUE(clock->waitForPolls());
    EXPECT_EQ(kept->collections(), 2);
    EXPECT_EQ(left->collections(), 1);
    EXPECT_EQ(added->collections(), 1);
    EXPECT_TRUE(s.isHealthy());
    EXPECT_THAT(s.errors(), IsEmpty());
}

TEST_F(SchedulerTest, HealthWithoutCollectionsInFlight) {
    MetricScheduler& s = makeScheduler();
    const auto check = [&](std::uint64_t restarts) {
        const SchedulerHealth health = s.health(restarts);
        EXPECT_EQ(health.activeTasks, 0u);
        EXPECT_EQ(health.stuckTasks, 0u);
        EXPECT_EQ(health.restartCount, restarts);
        EXPECT_EQ(health.lastError, "");
    };
    // Not healthy before the first start or after a stop, although there is no error.
    EXPECT_FALSE(s.isHealthy());
    check(0);
    s.start();
    EXPECT_TRUE(s.isHealthy());
    check(4);
    s.stop();
    EXPECT_FALSE(s.isHealthy());
    check(5);
    EXPECT_THAT(s.errors(), IsEmpty());
}

// With sleeps of up to an hour, whatever the scheduler does within a test
// must have been started by an event, not by a periodic poll.
class SleepingSchedulerTest : public SchedulerTest {
protected:
    MetricScheduler& makeSleepingScheduler(SchedulerSettings settings = {}, bool realClock = true) {
        settings.longestSleep = std::chrono::hours(1);
        if (!realClock) {
            settings.utcNow = [clock = clock] { return clock->read(); };
        }
        scheduler.reset();
        scheduler = std::make_unique<MetricScheduler>(publisher, &shutdown, std::move(settings));
        return *scheduler;
    }
};

TEST_F(SleepingSchedulerTest, AddedGroupsAndEndedCollectionsWakeTheScheduler) {
    std::atomic<int> runsEnded{0};
    SchedulerSettings settings;
    // Counts runs, not collections: it is still 0 after the first collection and goes to 1 when
    // stop() ends the run.
    settings.onRunEnded = [&runsEnded] { ++runsEnded; };
    MetricScheduler& s = makeSleepingScheduler(settings);
    s.start();
    // A day's grid point is hours away: only the wake-up on adding it gets the group collected now.
    auto group = std::make_shared<CountingGroup>("Daily", 24 * hour);
    // Set before the group is added, since adding wakes the scheduler, which may test the group at
    // once.
    group->setCollectImmediately(true);
    s.addGroup(group);
    ASSERT_TRUE(eventually([&] { return publisher->count() == 1u; }));
    // Counted when the scheduler reaps the collection, which its end must trigger.
    ASSERT_TRUE(eventually([&] { return s.completedTasks() == 1u; }));
    EXPECT_EQ(group->collections(), 1);
    EXPECT_EQ(runsEnded.load(), 0);
    s.stop();
    EXPECT_EQ(runsEnded.load(), 1);
}

TEST_F(SleepingSchedulerTest, AHangIsFoundAtItsDeadlineAndAnOverdueGroupDoesNotSpin) {
    // Due every millisecond, so it is overdue behind its own collection almost at once.
    auto group = blocker("Stuck", millisecond);
    clock->set(at(10, 0));
    SchedulerSettings settings;
    settings.taskTimeoutMs = 300;
    MetricScheduler& s = makeSleepingScheduler(settings, false);
    s.addGroup(group);
    s.start();
    ASSERT_TRUE(group->waitUntilEntered());
    clock->set(at(10, 0) + 5 * millisecond);
    // Setting the fake clock wakes nobody and the sleep may last an hour, so the new time has to
    // be announced.
    s.wake();
    // Overdue and in flight: the scheduler waits for the collection's end or its
    // hang limit and reads the clock a handful of times, not once per poll.
    const std::uint64_t readsBefore = clock->reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A loop that kept retrying the overdue group without sleeping would make far more than four
    // reads in 100 ms.
    EXPECT_LE(clock->reads(), readsBefore + 4);
    // The limit is 300 ms, larger than three intervals of 1 ms, and it runs in real time, as the
    // fake clock stands still. The scheduler has to end its sleep at that limit by itself, since
    // the test no longer wakes it.
    ASSERT_TRUE(eventually([&] { return !s.isHealthy(); }));
    EXPECT_EQ(group->cancels(), 1);
}
