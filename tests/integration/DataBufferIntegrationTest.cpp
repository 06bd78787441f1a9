// The queue, the sender passes and the disk buffer against the local Kafka peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "KafkaPeer.hpp"
#include "TestSupport.hpp"
#include "LogCapture.hpp"
#include "kafka/DataBuffer.hpp"
#include "kafka/KafkaClient.hpp"
#include "logging/Log.hpp"

using namespace Common::Kafka;
using namespace std::chrono_literals;
using Testing::KafkaPeer;
using Testing::TempDir;
using Testing::waitFor;
using ::testing::HasSubstr;

namespace {

// Short linger so that quick passes never see a record still waiting in librdkafka.
const KafkaSettings fastSettings{{"statistics.interval.ms", "200"}, {"queue.buffering.max.ms", "10"}};
// The three 100 ms intervals let the sender thread make many passes within one test, so these
// tests only publish and wait.
const KafkaClientTimings fastSender{100ms, 100ms, 100ms, 3};
// An hour is far longer than any wait in these tests, so no scheduled pass can fall between two
// steps of a test that calls the passes itself.
const KafkaClientTimings manualSender{std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1), 3};

// Produces objects whose "n" values run on from first: Messages(30, 20) gives 30 to 49. Batches
// with adjoining ranges form one unbroken sequence, so a lost, repeated or reordered message shows
// up when the consumed numbers are compared with range().
class Messages : public Common::ISerializeable {
public:
    Messages(int first, int count) : first_(first), count_(count) {}
    // Appends to out without clearing it, and adds nothing when count_ is zero.
    void serialize(std::vector<nlohmann::json>& out) override {
        for (int i = first_; i < first_ + count_; ++i) {
            out.push_back({{"n", i}});
        }
    }

private:
    int first_;
    int count_;
};

// A client whose passes the test drives itself.
class SteppedClient : public KafkaClient {
public:
    // Fixes the timings to manualSender, so passes called by hand cannot be combined with a busy
    // sender thread by mistake.
    explicit SteppedClient(KafkaSettings settings) : KafkaClient(std::move(settings), manualSender) {}
    using KafkaClient::heavyPass;
    using KafkaClient::pollAndApply;

    // Polls inside the condition because nothing else applies the connection events in time with
    // hour-long intervals. A failed ASSERT returns only from this helper; the calling test goes on
    // and fails again at its next expectation.
    void waitConnected() {
        ASSERT_TRUE(waitFor(
            [&] {
                pollAndApply();
                return isKafkaConnected();
            },
            30s));
    }
};

class DataBufferIntegration : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the log capture outlives both the peer and the
    // temporary directory.
    Testing::LogCapture log{Common::Logging::SeverityLevels::Info};
    TempDir buffer;
    KafkaPeer peer{{"metrics"}};

    // DataBuffer is one instance for the whole process. Without disable() the next test would
    // start with this test's directory, which is gone by then. TearDown runs before the members
    // are destroyed, so the directory still exists here.
    void TearDown() override { DataBuffer::instance().disable(); }

    // Works on a copy, so fastSettings stays without a buffer directory for the tests that set it
    // another way or need none.
    KafkaSettings settingsWithBuffer() {
        KafkaSettings settings = fastSettings;
        settings.emplace_back("orbel_data_buffer", buffer.path());
        return settings;
    }
    std::vector<std::string> cacheFiles() {
        std::vector<std::string> names;
        for (const auto& name : Testing::listDirectory(buffer.path())) {
            // rfind with position 0 matches only at the start of the name, so the quarantine
            // directory and stray files such as notes.txt are not counted.
            if (name.rfind("cache_", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }
    std::string logText() { return log.text(); }
    // The "n" values of the messages on "metrics", in arrival order.
    std::vector<int> arrived(std::size_t expected, std::chrono::milliseconds timeout = 30s) {
        std::vector<int> numbers;
        // Each call reads the topic from its beginning: the first test consumes 50 messages and
        // then still expects 0 to 49 from a second read.
        for (const auto& text : Testing::consumeMessages(peer.bootstrap(), "metrics", expected, timeout)) {
            numbers.push_back(nlohmann::json::parse(text).at("n").get<int>());
        }
        return numbers;
    }
    // The second argument is a count, not an end: range(0, 3) is {0, 1, 2}.
    static std::vector<int> range(int first, int count) {
        std::vector<int> numbers;
        for (int i = first; i < first + count; ++i) {
            numbers.push_back(i);
        }
        return numbers;
    }
};

}  // namespace

TEST_F(DataBufferIntegration, PublishedMessagesArriveExactlyOnceWithGuidAndTimestamp) {
    KafkaClient client(fastSettings, fastSender);
    client.setGuid("0f8fad5b-d9cb-469f-a165-70867728950e");
    client.connect(peer.bootstrap());
    client.createTopic("metrics");
    ASSERT_TRUE(waitFor([&] { return client.isKafkaConnected(); }, 30s));

    Messages first(0, 30);
    client.publish("metrics", first, 1714557840123456);  // 2024-05-01 10:04:00.123456 UTC
    // Starts at 30, where the first batch ended, so both batches together must read as range(0,
    // 50).
    Messages second(30, 20);
    client.publish("metrics", second, 1714557840123456);

    const auto texts = Testing::consumeMessages(peer.bootstrap(), "metrics", 50, 30s);
    ASSERT_EQ(texts.size(), 50u);
    // nlohmann::json keeps object keys sorted, so the whole text can be compared: guid, n,
    // timestamp. The microseconds 123456 are cut to .123.
    EXPECT_EQ(texts[0],
              "{\"guid\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"n\":0,\"timestamp\":\"2024-05-01 10:04:00.123 UTC\"}");
    // Nothing is sent twice: several more passes bring no further message.
    std::this_thread::sleep_for(2s);
    // Asking for 51 when 50 are expected makes the read wait out its 3 s, so a duplicate would be
    // picked up as an extra number.
    EXPECT_EQ(arrived(51, 3s), range(0, 50));
    // The queue lets go of a record only once its outcome has been applied, which can be later
    // than its arrival at the peer, hence the wait.
    EXPECT_TRUE(waitFor([&] { return client.bufferStatus().records == 0; }, 10s));
    client.shutdown();
}

TEST_F(DataBufferIntegration, BrokersDownSpillToDiskAndEverythingArrivesInOrderLater) {
    KafkaClient client(settingsWithBuffer(), fastSender);
    client.connect(peer.bootstrap());  // adopts the buffer directory before buffering is switched on
    client.setDataBuffer({true, 100});
    client.createTopic("metrics");
    ASSERT_TRUE(waitFor([&] { return client.isKafkaConnected(); }, 30s));

    peer.brokersDown();
    // Publishing has to wait until the client has noticed the outage; before that the records
    // could be handed to librdkafka instead of going to disk.
    ASSERT_TRUE(waitFor([&] { return !client.isKafkaConnected(); }, 60s));
    for (int batch = 0; batch < 3; ++batch) {
        const std::size_t before = cacheFiles().size();
        Messages messages(batch * 10, 10);
        client.publish("metrics", messages, 0);
        // Waiting for exactly one new file before the next publish gives each batch a file of its
        // own: 0 to 9, 10 to 19 and 20 to 29. Without the wait two batches could share a file and
        // the count of 3 below would not hold.
        ASSERT_TRUE(waitFor([&] { return cacheFiles().size() == before + 1; }, 20s)) << "batch " << batch;
    }
    // Spilled records are moved, not copied: the queue in memory is empty while the three files
    // hold all 30.
    EXPECT_EQ(client.bufferStatus().records, 0u);
    EXPECT_EQ(client.bufferStatus().files, 3u);

    peer.brokersUp();
    EXPECT_EQ(arrived(30, 60s), range(0, 30));
    // Checked with a wait because the messages can reach the peer before the client has removed
    // their files.
    EXPECT_TRUE(waitFor([&] { return cacheFiles().empty(); }, 10s));
    client.shutdown();
}

TEST_F(DataBufferIntegration, TwentyFilesPerReplayThenTheRest) {
    // The directory is set directly: this client's settings name none and setDataBuffer() is not
    // called, yet files found there are replayed.
    setDataBufferDirectory(buffer.path());
    for (int i = 0; i < 25; ++i) {
        char name[64];
        // The zero-padded number makes the order of the names equal the numeric order, 000000 to
        // 000024, which the arrival order is checked against at the end.
        std::snprintf(name, sizeof name, "cache_2024-05-01_10-00-00.%06d.json", i);
        // The escaping is doubled because streamData is itself a string holding JSON text. For i =
        // 7 the file reads [{"streamData": "{\"n\":7}", "topicName": "metrics"}].
        Testing::writeFile(buffer.file(name), "[{\"streamData\": \"{\\\"n\\\":" + std::to_string(i) +
                                                  "}\", \"topicName\": \"metrics\"}]\n");
    }
    SteppedClient client(fastSettings);
    client.connect(peer.bootstrap());
    client.waitConnected();

    // The topic handle is made on demand for replayed records.
    EXPECT_TRUE(client.heavyPass());
    // One pass takes at most 20 files, so 25 - 20 = 5 remain for the second.
    EXPECT_EQ(cacheFiles().size(), 5u);
    EXPECT_TRUE(client.heavyPass());
    EXPECT_TRUE(cacheFiles().empty());
    // With the directory empty the pass returns false; true above meant that there were files to
    // replay.
    EXPECT_FALSE(client.heavyPass());
    EXPECT_EQ(arrived(25), range(0, 25));
    client.shutdown();
}

TEST_F(DataBufferIntegration, UnreadableFilesAreQuarantinedAtTheirThirdFailure) {
    setDataBufferDirectory(buffer.path());
    // Valid JSON, but an object where an array of records is expected, so the replay rejects it on
    // every pass.
    Testing::writeFile(buffer.file("cache_2024-05-01_10-00-00.000001.json"), "{}");
    // A file without the cache_ prefix is not skipped: it collects failures and is quarantined
    // like a broken cache file.
    Testing::writeFile(buffer.file("notes.txt"), "not a cache file");
    SteppedClient client(fastSettings);
    client.connect(peer.bootstrap());
    client.waitConnected();

    for (int pass = 0; pass < 3; ++pass) {
        // Each pass adds one failure per file, so both reach their third failure in the last pass
        // of this loop.
        client.heavyPass();
    }
    EXPECT_EQ(Testing::listDirectory(buffer.path()), std::vector<std::string>{"quarantine"});
    EXPECT_EQ(Testing::listDirectory(buffer.file("quarantine")),
              (std::vector<std::string>{"cache_2024-05-01_10-00-00.000001.json", "notes.txt"}));

    // Uses a name that already exists in quarantine. The second file must get the suffix .1 and
    // not overwrite the first.
    Testing::writeFile(buffer.file("notes.txt"), "again");
    for (int pass = 0; pass < 3; ++pass) {
        client.heavyPass();
    }
    EXPECT_TRUE(Testing::fileExists(buffer.file("quarantine/notes.txt.1")));
    // Two files from the first round and one from the second.
    EXPECT_EQ(client.bufferStatus().quarantined, 3u);
    client.shutdown();

    const std::string text = logText();
    const std::string path = buffer.path() + "/cache_2024-05-01_10-00-00.000001.json";
    EXPECT_THAT(text, HasSubstr("Error: Cached message file is not a JSON array: " + path + " Replay failure count: 1.\n"));
    EXPECT_THAT(text, HasSubstr("Replay failure count: 3.\n"));
    EXPECT_THAT(text, HasSubstr("Error: Quarantined cached message file "));
}

TEST_F(DataBufferIntegration, ShutdownLeavesUnsentMessagesForTheNextStart) {
    {
        // The inner scope destroys this client before the second one opens the same directory. It
        // never waits for a connection or runs a pass, so shutdown() still finds all five messages
        // unsent and writes them to a single file.
        SteppedClient first(settingsWithBuffer());
        first.connect(peer.bootstrap());
        first.setDataBuffer({true, 100});
        first.createTopic("metrics");
        Messages messages(0, 5);
        first.publish("metrics", messages, 0);
        first.shutdown();
    }
    ASSERT_EQ(cacheFiles().size(), 1u);

    SteppedClient second(settingsWithBuffer());
    second.connect(peer.bootstrap());
    second.setDataBuffer({true, 100});
    second.waitConnected();
    // The second client publishes nothing itself, so whatever arrives below comes from the file
    // left by the first.
    EXPECT_TRUE(second.heavyPass());
    EXPECT_EQ(arrived(5), range(0, 5));
    EXPECT_TRUE(cacheFiles().empty());
    second.shutdown();
}
