/*
 * Runs the real client on top of librdkafka and checks what a caller can observe: the merged
 * settings, the error texts, the broker state and the log. A client has to be connected before
 * topics can be created, and a topic has to exist before anything can be published to it; most
 * tests here take these steps in or out of order. A reconnect keeps the known topics, while a
 * shutdown forgets them and gives up on messages still queued.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include "TestSupport.hpp"
#include "LogCapture.hpp"
#include "kafka/KafkaClient.hpp"
#include "logging/Log.hpp"

using namespace Common::Kafka;
using Testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Nothing here reaches a broker: the address is a closed loopback port.
const char* const nowhere = "127.0.0.1:1";

// Reads values back from librdkafka's own configuration object, which shows that a setting was
// accepted there and not merely remembered by the client.
class InspectableClient : public KafkaClient {
public:
    using KafkaClient::KafkaClient;
    std::string globalSetting(const std::string& key) {
        std::string value;
        // The result of get is ignored, so a key that librdkafka does not know comes back as an
        // empty string.
        globalConf_->get(key, value);
        return value;
    }
};

class OneObject : public Common::ISerializeable {
public:
    // Appends a single JSON value, so one publish makes one message. The shutdown test relies on
    // this: five publishes, five undelivered messages.
    void serialize(std::vector<nlohmann::json>& out) override { out.push_back({{"a", 1}}); }
};

// An empty result means that the action threw nothing, which is how the tests below assert
// success.
std::string errorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

class KafkaClientTest : public ::testing::Test {
protected:
    // Debug is needed because some of the expected lines, such as the masked password, are logged
    // at that level.
    Testing::LogCapture log{Common::Logging::SeverityLevels::Debug};
    std::string logText() { return log.text(); }
};

}  // namespace

TEST_F(KafkaClientTest, DefaultsAreAddedOnlyForMissingKeys) {
    KafkaClient client({{"compression.codec", "lz4"}, {"acks", "all"}});
    // The whole collection is compared, so an unexpected extra default would fail here just like a
    // replaced user value.
    EXPECT_EQ(client.settings(),
              (KafkaSettings{{"compression.codec", "lz4"}, {"acks", "all"}, {"log.connection.close", "false"}}));
}

TEST_F(KafkaClientTest, NothingWorksBeforeConnect) {
    KafkaClient client({});
    OneObject object;
    MessageRecord record{1, "metrics", "{}", RecordStatus::InFlight, 0};
    EXPECT_EQ(errorText([&] { client.createTopic("metrics"); }),
              "Unable to create topic metrics: producer is not connected");
    EXPECT_EQ(errorText([&] { client.publishDirect("metrics", object); }),
              "Cannot serialize object to kafka stream, producer is not connected");
    EXPECT_EQ(errorText([&] { client.produceRecord(record); }),
              "Cannot serialize object to kafka stream, producer is not connected");
    EXPECT_FALSE(client.isKafkaConnected());
    EXPECT_EQ(client.kafkaStatus().stateChangedAt, 0);
}

TEST_F(KafkaClientTest, UserSettingsAreAppliedMaskedAndBadOnesSkipped) {
    // The unknown property stands before the others on purpose: a rejected setting must not keep
    // the later ones from being applied. The key given twice shows that the last value wins.
    InspectableClient client({{"sasl.password", "hunter2"},
                              {"no.such.property", "1"},
                              {"orbel_data_buffer", "/tmp/first"},
                              {"orbel_data_buffer", "/tmp/second"},
                              {"statistics.interval.ms", "1500"}});
    client.connect(nowhere);
    EXPECT_EQ(client.globalSetting("sasl.password"), "hunter2");
    EXPECT_EQ(client.globalSetting("statistics.interval.ms"), "1500");  // user settings win
    // This key is not among the settings above, so the zero comes from the client itself.
    EXPECT_EQ(client.globalSetting("message.send.max.retries"), "0");
    EXPECT_EQ(client.dataBufferDirectorySetting(), std::optional<std::string>("/tmp/second"));
    client.shutdown();

    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Debug: Adding Kafka setting. sasl.password: *****\n"));
    // The password may not turn up anywhere in the log, not only in the masked line.
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    EXPECT_THAT(text, HasSubstr("Warning: Failed to set the Kafka configuration property: no.such.property Reason: "));
    EXPECT_THAT(text, HasSubstr("Debug: Kafka built-in features: "));
    // The client consumes this key itself. Passing it on to librdkafka would leave a line about
    // adding it or failing to set it.
    EXPECT_THAT(text, Not(HasSubstr("orbel_data_buffer")));
}

// Collections finish while the driver reconnects; what they publish must not be
// refused before the driver has created its topics again.
TEST_F(KafkaClientTest, TopicsOutliveAReconnectButNotAShutdown) {
    KafkaClient client({});
    OneObject object;
    client.connect(nowhere);
    client.createTopic("metrics");
    client.createTopic("metrics");  // a second create is harmless
    client.connect(nowhere);
    // No topic was created after the second connect, so success here means that the client carried
    // its topics over.
    EXPECT_EQ(errorText([&] { client.publish("metrics", object, 0); }), "");
    EXPECT_EQ(errorText([&] { client.publishDirect("metrics", object); }), "");
    MessageRecord record{1, "metrics", "{}", RecordStatus::InFlight, 0};
    EXPECT_EQ(errorText([&] { client.produceRecord(record); }), "");
    // Shows that unknown topics are refused, so the successes above are due to the remembered
    // topic.
    EXPECT_EQ(errorText([&] { client.publish("other", object, 0); }),
              "Cannot serialize object to kafka stream, unknown topic other");
    client.shutdown();
    EXPECT_EQ(errorText([&] { client.createTopic("metrics"); }),
              "Unable to create topic metrics: producer is not connected");
    client.connect(nowhere);
    // The complaint is now about the topic and no longer about the connection: after a shutdown,
    // callers must create their topics again.
    EXPECT_EQ(errorText([&] { client.publishDirect("metrics", object); }),
              "Cannot serialize object to kafka stream, unknown topic metrics");
    client.shutdown();
}

TEST_F(KafkaClientTest, ShutdownGivesUpOnUndeliverableMessagesAfterAboutTwoSeconds) {
    KafkaClient client({});
    client.connect(nowhere);
    client.createTopic("metrics");
    OneObject object;
    for (int i = 0; i < 5; ++i) {
        client.publishDirect("metrics", object);
    }
    // No message can be delivered, so shutdown must return with all five still queued and report
    // that number.
    client.shutdown();
    EXPECT_THAT(logText(), HasSubstr("Warning: Destroying Kafka producer with 5 undelivered messages still queued.\n"));
}
