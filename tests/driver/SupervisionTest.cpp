/*
 * Checks the time-based decisions of a supervision loop without sleeping: every call is handed its
 * own moment, built by at() as an offset from a fixed start. The first tests cover the spacing
 * rule and the default settings. The later ones drive a RepeatThrottle or a KafkaRecoveryTimer
 * through successive passes. Both objects remember earlier passes, so the order of calls within a
 * test matters.
 */
#include <gtest/gtest.h>

#include "driver/CollectorOptions.hpp"
#include "driver/Supervision.hpp"

using namespace Common;
using namespace std::chrono_literals;

namespace {

const SupervisionClock::time_point start{};

SupervisionClock::time_point at(std::chrono::milliseconds offset) { return start + offset; }

}  // namespace

TEST(Supervision, RepeatsAreSpacedByTheHeartbeatIntervalOrADefaultWhileThereIsNone) {
    EXPECT_EQ(repeatSpacing(0, 300s), 300s);
    // Zero and negative intervals both count as having none, so the fallback is used. A positive
    // interval is in nanoseconds: 7000000000 gives 7 s.
    EXPECT_EQ(repeatSpacing(-1, 300s), 300s);
    EXPECT_EQ(repeatSpacing(7000000000, 300s), 7s);

    // "Connection to zookeeper has been lost." once per spacing, not on every 10 ms pass.
    RepeatThrottle throttle;
    int allowed = 0;
    // The range stops at 12 s because a fourth line could not come before 15 s.
    for (auto now = 0ms; now <= 12000ms; now += 10ms) {
        allowed += throttle.allow(at(now), repeatSpacing(0, 5s)) ? 1 : 0;
    }
    EXPECT_EQ(allowed, 3);  // at 0, just after 5 s and just after 10 s
}

TEST(Supervision, ProductionWaitsAreTheDocumentedOnes) {
    const CollectorSettings settings;
    EXPECT_EQ(settings.kafkaRecoveryThreshold, 120s);
    EXPECT_EQ(settings.zooKeeperRetryWait, 30s);
    EXPECT_EQ(settings.longestSleep, 60000ms);
    EXPECT_EQ(settings.unconfiguredRepeatSpacing, 300s);
}

TEST(Supervision, KafkaIsRecoveredAfterTheThresholdAndOncePerSpacing) {
    KafkaRecoveryTimer timer(120s);
    const auto spacing = 60s;
    // The arguments after the time are Kafka up, ZooKeeper up and the repeat spacing. This first
    // pass with Kafka down starts the count.
    EXPECT_FALSE(timer.due(at(0ms), false, true, spacing));
    EXPECT_FALSE(timer.due(at(119s), false, true, spacing));
    EXPECT_FALSE(timer.due(at(120s), false, true, spacing));  // strictly more than the threshold
    EXPECT_TRUE(timer.due(at(121s), false, true, spacing));
    // Only 29 s after the attempt at 121 s, while 182 s is 61 s after it and so beyond the 60 s
    // spacing.
    EXPECT_FALSE(timer.due(at(150s), false, true, spacing));
    EXPECT_TRUE(timer.due(at(182s), false, true, spacing));
    timer.recovered();
    EXPECT_FALSE(timer.due(at(183s), false, true, spacing));  // a new outage starts its own count
}

TEST(Supervision, KafkaOutagesAreTimedWhileZooKeeperIsAway) {
    struct Pass {
        std::chrono::milliseconds at;
        bool kafka;
        bool zooKeeper;
        bool due;
    };
    const struct {
        const char* name;
        std::vector<Pass> passes;
    } cases[] = {
        {"no recovery without ZooKeeper, but one as soon as it is back",
         {{0ms, false, true, false}, {10s, false, false, false}, {130s, false, false, false}, {131s, false, true, true}}},
        {"Kafka back while ZooKeeper is away ends the outage",
         {{0ms, false, true, false},
          {10s, false, false, false},
          {20s, true, false, false},
          {200s, false, false, false},
          {210s, false, true, false},
          {321s, false, true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KafkaRecoveryTimer timer(120s);
        // In the second case Kafka is seen up at 20 s, so the count restarts at 200 s. Were the
        // first outage still running, 210 s would already be due; instead 321 s is, 121 s into the
        // new one.
        for (const auto& pass : c.passes) {
            EXPECT_EQ(timer.due(at(pass.at), pass.kafka, pass.zooKeeper, 60s), pass.due) << pass.at.count();
        }
    }
}

// The loop sleeps until these deadlines, so each must be exactly the first
// moment the decision it predicts changes: later would delay a line or a
// recovery, earlier would only cost a pass.
TEST(Supervision, DeadlinesAreTheFirstMomentTheDecisionChanges) {
    const auto spacing = 60s;
    RepeatThrottle throttle;
    EXPECT_FALSE(throttle.nextAllowed(spacing).has_value());
    ASSERT_TRUE(throttle.allow(at(5s), spacing));
    const auto next = throttle.nextAllowed(spacing);
    ASSERT_TRUE(next.has_value());
    // Asking changes the throttle's state, so each probe works on a copy and both start from the
    // same history.
    EXPECT_FALSE(RepeatThrottle(throttle).allow(*next - 1ns, spacing));
    EXPECT_TRUE(RepeatThrottle(throttle).allow(*next, spacing));

    const struct {
        const char* name;
        std::vector<std::chrono::milliseconds> passes;  // Kafka down, ZooKeeper up at each
    } cases[] = {
        {"outage just started", {0ms}},
        {"outage timed for a while", {0ms, 50s}},
        {"after a first attempt", {0ms, 121s}},
        {"attempt long after the threshold", {0ms, 500s}},
    };
    // With no attempt yet the deadline lies just past 120 s, however many passes came before.
    // After an attempt it counts from that attempt: just past 181 s for one at 121 s, just past
    // 560 s for one at 500 s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KafkaRecoveryTimer timer(120s);
        for (const auto pass : c.passes) {
            timer.due(at(pass), false, true, spacing);
        }
        const auto check = timer.nextCheck(spacing);
        ASSERT_TRUE(check.has_value());
        EXPECT_FALSE(KafkaRecoveryTimer(timer).due(*check - 1ns, false, true, spacing));
        EXPECT_TRUE(KafkaRecoveryTimer(timer).due(*check, false, true, spacing));
    }
    // With Kafka up there is no outage to time, so there is no deadline to wake for.
    KafkaRecoveryTimer up(120s);
    up.due(at(0ms), true, true, spacing);
    EXPECT_FALSE(up.nextCheck(spacing).has_value());
}
