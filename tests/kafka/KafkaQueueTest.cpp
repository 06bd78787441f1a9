// The in-memory queue and the pass decisions, without a broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "LogCapture.hpp"
#include "kafka/DataBuffer.hpp"
#include "kafka/KafkaClient.hpp"
#include "logging/Log.hpp"

using namespace Common::Kafka;
using Testing::TempDir;
using ::testing::HasSubstr;

namespace {

// Keeps the real connection check, unlike a client with a faked broker. Since no test here
// connects, the passes choose between keeping, spilling and discarding.
class QueueClient : public KafkaClient {
public:
    // One-hour timings, so that no periodic pass empties the queue while a test is filling it.
    QueueClient() : KafkaClient({}, KafkaClientTimings{std::chrono::hours(1), std::chrono::hours(1)}) {}
    using KafkaClient::decidePass;
    using KafkaClient::heavyPass;
    using KafkaClient::PassAction;
    using KafkaClient::removeDone;
};

class KafkaQueueTest : public ::testing::Test {
protected:
    Testing::LogCapture log{Common::Logging::SeverityLevels::Info};
    TempDir buffer;
    // Each test gets its own directory, while the data buffer itself is shared by the process.
    // TearDown disables it so that no later test writes into this one.
    void SetUp() override {
        setDataBufferDirectory(buffer.path() + "/");
        DataBuffer::instance().setDirectory(buffer.path() + "/");
    }
    void TearDown() override { DataBuffer::instance().disable(); }
    std::string logText() { return log.text(); }
    std::vector<std::string> cacheFiles() {
        std::vector<std::string> names;
        for (const auto& name : Testing::listDirectory(buffer.path())) {
            // Matches at the beginning of the name only, so files under any other name are not
            // counted.
            if (name.rfind("cache_", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }
};

StreamingSettings scheduleExcludingNow() {
    StreamingSettings settings;
    settings.kind = StreamingKind::Scheduled;
    settings.kindText = "Scheduled";
    const int now = currentLocalHour();
    // Wraps at midnight: at hour 23 the window runs from 0 to 1.
    settings.startHour = static_cast<std::uint8_t>((now + 1) % 24);
    settings.endHour = static_cast<std::uint8_t>((now + 2) % 24);
    return settings;
}

}  // namespace

TEST_F(KafkaQueueTest, QueueHoldsTenThousandRecordsThenDropsTheNewOne) {
    QueueClient client;
    for (int i = 0; i < 10000; ++i) {
        // Buffering is off, so although these records are allowed on disk, memory is the only
        // place for them.
        ASSERT_TRUE(client.enqueue("t", "m" + std::to_string(i), true));
    }
    EXPECT_FALSE(client.enqueue("t", "one too many", true));
    // A second drop raises the counter to 2 but must not log again. The logged line therefore says
    // 1, the count at the time it was written.
    EXPECT_FALSE(client.enqueue("t", "and another", true));
    const BufferStatus status = client.bufferStatus();
    EXPECT_EQ(status.records, 10000u);
    EXPECT_EQ(status.dropped, 2u);
    const std::string expected =
        "Error: Dropped 1 buffered Kafka messages because the in-memory queue limit was reached and disk buffering "
        "is unavailable.\n";
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr(expected));
    // The first and the last occurrence are at the same place, so the line appears exactly once.
    EXPECT_EQ(text.find(expected), text.rfind(expected)) << "logged more than once in the hour";
}

TEST_F(KafkaQueueTest, ByteLimitCountsTopicAndPayload) {
    QueueClient client;
    const std::string big(40 * 1024 * 1024, 'x');
    EXPECT_TRUE(client.enqueue("metrics", big, true));
    // The first record takes 41943040 + 7 bytes. A second one would double that and pass the
    // limit, although the record count is far from its own.
    EXPECT_FALSE(client.enqueue("metrics", big, true));
    EXPECT_EQ(client.bufferStatus().bytes, big.size() + 7);
    // Exactly at the limit still fits.
    const std::string rest(maxQueuedBytes - big.size() - 7 - 1, 'y');
    EXPECT_TRUE(client.enqueue("m", rest, true));
    EXPECT_EQ(client.bufferStatus().bytes, maxQueuedBytes);
    // An empty payload still costs the one byte of its topic, which is one too many.
    EXPECT_FALSE(client.enqueue("m", "", true));
}

TEST_F(KafkaQueueTest, FullQueueWritesTheNewMessageToItsOwnFileWhenBuffering) {
    QueueClient client;
    client.setDataBuffer({true, 100});
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(client.enqueue("t", "m", true));
    }
    // The queue is full, so this record goes straight to disk. It counts as accepted, and the
    // records already in memory stay where they are.
    EXPECT_TRUE(client.enqueue("overflow-topic", "{\"n\":1}", true));
    // The last argument forbids the way to disk, so the record is dropped even though buffering is
    // on. It is the one drop counted below.
    EXPECT_FALSE(client.enqueue("overflow-topic", "{\"n\":2}", false));  // not allowed to disk
    ASSERT_EQ(cacheFiles().size(), 1u);
    const std::string content = Testing::readFile(buffer.file(cacheFiles()[0]));
    // The payload is stored as a string and not as nested JSON, hence the escaped quotes. The keys
    // appear in alphabetical order.
    EXPECT_EQ(content, "[\n  {\n    \"streamData\": \"{\\\"n\\\":1}\",\n    \"topicName\": \"overflow-topic\"\n  }\n]\n");
    EXPECT_EQ(client.bufferStatus().dropped, 1u);
    EXPECT_EQ(client.bufferStatus().files, 1u);
}

TEST_F(KafkaQueueTest, PassDecisionTable) {
    QueueClient client;  // never connected
    // Without a connection or a buffer the records stay in memory, in the hope of a later
    // connection.
    EXPECT_EQ(client.decidePass(), QueueClient::PassAction::Keep);
    client.setDataBuffer({true, 100});
    EXPECT_EQ(client.decidePass(), QueueClient::PassAction::Spill);
    client.setDataStreaming(scheduleExcludingNow());
    // Being outside the window does not change the outcome while buffering is on; it matters once
    // buffering is off, where Keep turns into Discard.
    EXPECT_EQ(client.decidePass(), QueueClient::PassAction::Spill);
    client.setDataBuffer({false, 100});
    EXPECT_EQ(client.decidePass(), QueueClient::PassAction::Discard);
}

TEST_F(KafkaQueueTest, OutsideTheWindowWithoutBufferingTheQueueIsDiscarded) {
    QueueClient client;
    client.setDataStreaming(scheduleExcludingNow());
    for (int i = 0; i < 3; ++i) {
        client.enqueue("t", "m", true);
    }
    client.heavyPass();
    EXPECT_EQ(client.bufferStatus().records, 0u);
    EXPECT_EQ(client.bufferStatus().bytes, 0u);
    EXPECT_EQ(client.bufferStatus().dropped, 3u);
    // The whole pass is reported in one line with the total, not once for each record.
    EXPECT_THAT(logText(), HasSubstr("Error: Dropped 3 buffered Kafka messages because data streaming is outside "
                                     "its configured schedule and disk buffering is disabled.\n"));
}

TEST_F(KafkaQueueTest, SpillWritesReadyRecordsToOneFilePerPass) {
    QueueClient client;
    client.setDataBuffer({true, 100});
    client.enqueue("a", "1", true);
    client.enqueue("b", "2", true);
    // Both records go into one file, and the queue is empty afterwards because they are now on
    // disk.
    client.heavyPass();
    EXPECT_EQ(client.bufferStatus().records, 0u);
    client.enqueue("c", "3", true);
    client.heavyPass();
    client.heavyPass();  // nothing ready: no empty file
    const auto files = cacheFiles();
    ASSERT_EQ(files.size(), 2u);
    // The second record of the first pass is in the first file and the record of the second pass
    // in the other, so a file holds what its pass found ready.
    EXPECT_THAT(Testing::readFile(buffer.file(files[0])), HasSubstr("\"topicName\": \"b\""));
    EXPECT_THAT(Testing::readFile(buffer.file(files[1])), HasSubstr("\"streamData\": \"3\""));
}

TEST_F(KafkaQueueTest, ShutdownSavesUnsentMessagesOrCountsThem) {
    {
        // The block ends this client before the second one starts, since both would share the same
        // data buffer.
        QueueClient client;
        client.setDataBuffer({true, 100});
        client.enqueue("a", "1", true);
        client.enqueue("b", "2", true);
        client.shutdown();
        ASSERT_EQ(cacheFiles().size(), 1u);
        EXPECT_EQ(client.bufferStatus().dropped, 0u);
    }
    // Switches the buffer off, so that the second client has nowhere to save its record and must
    // count it as dropped.
    DataBuffer::instance().disable();
    {
        QueueClient client;
        client.enqueue("a", "1", true);
        client.shutdown();
        EXPECT_EQ(client.bufferStatus().dropped, 1u);
        // Still the single file of the first client: the second one wrote nothing.
        EXPECT_EQ(cacheFiles().size(), 1u);
    }
    EXPECT_THAT(logText(), HasSubstr("Error: Dropped 1 buffered Kafka messages because the collector stopped before "
                                     "they could be sent and disk buffering is unavailable.\n"));
}
