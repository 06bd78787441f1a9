// The Kafka client against the local Kafka peer over real TCP on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KafkaPeer.hpp"
#include "TestSupport.hpp"
#include "kafka/KafkaClient.hpp"
#include "logging/Log.hpp"

using namespace Common::Kafka;
using namespace std::chrono_literals;
using Testing::KafkaPeer;
using Testing::waitFor;

namespace {

// The sender thread stays out of the way; tests poll themselves.
const KafkaClientTimings testPolls{std::chrono::hours(1), std::chrono::hours(1)};

// Hands over prepared objects unchanged, so any difference between them and the consumed text was
// made by the client.
class FixedObjects : public Common::ISerializeable {
public:
    explicit FixedObjects(std::vector<nlohmann::json> objects) : objects_(std::move(objects)) {}
    void serialize(std::vector<nlohmann::json>& out) override { out.insert(out.end(), objects_.begin(), objects_.end()); }

private:
    std::vector<nlohmann::json> objects_;
};

}  // namespace

TEST(KafkaClientIntegration, PublishDirectDeliversObjectsWithTheClientGuid) {
    KafkaPeer peer({"Heartbeat"});
    KafkaClient client({}, testPolls);
    client.setGuid("0f8fad5b-d9cb-469f-a165-70867728950e");
    client.connect(peer.bootstrap());
    client.createTopic("Heartbeat");

    // The first object brings a guid of its own and the second has none. Both must arrive with the
    // client's guid: it replaces an existing value and is added where missing.
    FixedObjects heartbeat({
        {{"guid", "someone-else"}, {"kafka_connected", true}, {"host", "n\u00f6de"}, {"uptime", 12.5}},
        {{"version", "2.26.0"}, {"count", 3}},
    });
    client.publishDirect("Heartbeat", heartbeat);

    const auto messages = Testing::consumeMessages(peer.bootstrap(), "Heartbeat", 2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0],
              "{\"guid\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"host\":\"n\xC3\xB6" "de\",\"kafka_connected\":true,"
              "\"uptime\":12.5}");
    EXPECT_EQ(messages[1], "{\"count\":3,\"guid\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"version\":\"2.26.0\"}");
    client.shutdown();
}

TEST(KafkaClientIntegration, QueuedRecordsReportTheirOutcomeById) {
    KafkaPeer peer({"metrics"});
    KafkaClient client({}, testPolls);
    client.connect(peer.bootstrap());
    client.createTopic("metrics");
    // The records are built by hand and already marked InFlight, so the test exercises producing
    // and reporting without the queue. The ids 41 and 42 are what poll() has to give back.
    MessageRecord first{41, "metrics", "{\"n\":1}", RecordStatus::InFlight, 0};
    MessageRecord second{42, "metrics", "{\"n\":2}", RecordStatus::InFlight, 0};
    client.produceRecord(first);
    client.produceRecord(second);

    // Collects across calls, since one poll() may return both outcomes, one or none. A repeated id
    // does not enlarge the map, so size 2 means that both records have reported.
    std::map<std::uint64_t, int> outcomes;
    EXPECT_TRUE(waitFor(
        [&] {
            for (const auto& [id, status] : client.poll()) {
                outcomes[id] = status;
            }
            return outcomes.size() == 2;
        },
        20s));
    EXPECT_EQ(outcomes, (std::map<std::uint64_t, int>{{41, RecordStatus::Done}, {42, RecordStatus::Done}}));
    EXPECT_EQ(Testing::consumeMessages(peer.bootstrap(), "metrics", 2),
              (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));

    // Undeliverable records come back as ready.
    peer.brokersDown();
    MessageRecord third{43, "metrics", "{\"n\":3}", RecordStatus::InFlight, 0};
    client.produceRecord(third);
    // A vector and not a map, so that a second report for the same record in one poll() would show
    // in the comparison.
    std::vector<std::pair<std::uint64_t, int>> late;
    EXPECT_TRUE(waitFor(
        [&] {
            auto more = client.poll();
            late.insert(late.end(), more.begin(), more.end());
            return !late.empty();
        },
        60s));
    // Ready instead of Done tells the caller that the record was not delivered and can be sent
    // again.
    EXPECT_EQ(late, (std::vector<std::pair<std::uint64_t, int>>{{43, RecordStatus::Ready}}));
    client.shutdown();
}

TEST(KafkaClientIntegration, ConnectedFollowsTheBrokersThroughTheSenderThread) {
    KafkaPeer peer;
    // Here the sender thread polls every 50 ms, because the test never calls poll() and only
    // watches the state change from outside.
    KafkaClient client({{"statistics.interval.ms", "200"}}, KafkaClientTimings{50ms, 50ms});
    client.connect(peer.bootstrap());
    client.createTopic("probe");  // makes the producer talk to the broker

    ASSERT_TRUE(waitFor([&] { return client.isKafkaConnected(); }, 30s));
    // Read only once connected, so it holds the time of the change to connected and serves as the
    // lower bound for the next change.
    const std::int64_t upAt = client.kafkaStatus().stateChangedAt;
    EXPECT_GT(upAt, 0);

    peer.brokersDown();
    EXPECT_TRUE(waitFor([&] { return !client.isKafkaConnected(); }, 60s));
    // Compared with >= because two changes may carry the same time; the stamp must only not go
    // backwards.
    EXPECT_GE(client.kafkaStatus().stateChangedAt, upAt);

    peer.brokersUp();
    EXPECT_TRUE(waitFor([&] { return client.isKafkaConnected(); }, 60s));
    // The client is shut down while the peer still runs, so the peer is stopped with no client
    // attached.
    client.shutdown();
    EXPECT_EQ(peer.stop(), 0);
}
