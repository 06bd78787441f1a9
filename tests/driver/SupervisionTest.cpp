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
    EXPECT_EQ(repeatSpacing(-1, 300s), 300s);
    EXPECT_EQ(repeatSpacing(7000000000, 300s), 7s);

    // "Connection to zookeeper has been lost." once per spacing, not on every 10 ms pass.
    RepeatThrottle throttle;
    int allowed = 0;
    for (auto now = 0ms; now <= 12000ms; now += 10ms) {
        allowed += throttle.allow(at(now), repeatSpacing(0, 5s)) ? 1 : 0;
    }
    EXPECT_EQ(allowed, 3);  // at 0, just after 5 s and just after 10 s
}

TEST(Supervision, ProductionWaitsAreTheDocumentedOnes) {
    const CollectorSettings settings;
    EXPECT_EQ(settings.kafkaRecoveryThreshold, 120s);
    EXPECT_EQ(settings.zooKeeperRetryWait, 30s);
    EXPECT_EQ(settings.loopPeriod, 10ms);
    EXPECT_EQ(settings.unconfiguredRepeatSpacing, 300s);
}

TEST(Supervision, KafkaIsRecoveredAfterTheThresholdAndOncePerSpacing) {
    KafkaRecoveryTimer timer(120s);
    const auto spacing = 60s;
    EXPECT_FALSE(timer.due(at(0ms), false, true, spacing));
    EXPECT_FALSE(timer.due(at(119s), false, true, spacing));
    EXPECT_FALSE(timer.due(at(120s), false, true, spacing));  // strictly more than the threshold
    EXPECT_TRUE(timer.due(at(121s), false, true, spacing));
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
        for (const auto& pass : c.passes) {
            EXPECT_EQ(timer.due(at(pass.at), pass.kafka, pass.zooKeeper, 60s), pass.due) << pass.at.count();
        }
    }
}
