// Replay of cache files under faults: files that cannot be renamed or deleted,
// a crash while replayed records are in flight, messages no broker takes, and
// a new producer while the sender runs.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KafkaPeer.hpp"
#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "kafka/CacheFile.hpp"
#include "kafka/DataBuffer.hpp"
#include "kafka/KafkaClient.hpp"

using namespace Common::Kafka;
using Testing::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Paths below this directory behave as on a file system remounted read-only.
std::string readOnlyDirectory;
std::mutex readOnlyMutex;

bool readOnly(const char* path) {
    std::lock_guard lock(readOnlyMutex);
    return !readOnlyDirectory.empty() && path != nullptr &&
           std::strncmp(path, readOnlyDirectory.c_str(), readOnlyDirectory.size()) == 0;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The C library's calls behind std::filesystem::rename and remove.
extern "C" int rename(const char* from, const char* to) {
    if (readOnly(from) || readOnly(to)) {
        errno = EROFS;
        return -1;
    }
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

extern "C" int remove(const char* path) {
    if (readOnly(path)) {
        errno = EROFS;
        return -1;
    }
    static const auto real = next<int (*)(const char*)>("remove");
    return real(path);
}

extern "C" int unlink(const char* path) {
    if (readOnly(path)) {
        errno = EROFS;
        return -1;
    }
    static const auto real = next<int (*)(const char*)>("unlink");
    return real(path);
}

namespace {

// A broker stand-in: takes every record and confirms what the test says.
class ReplayClient : public KafkaClient {
public:
    ReplayClient() : KafkaClient({}, KafkaClientTimings{std::chrono::hours(1), std::chrono::hours(1)}) {}
    using KafkaClient::heavyPass;
    using KafkaClient::pollAndApply;
    using KafkaClient::replayFile;

    void produceRecord(MessageRecord& record) override {
        std::lock_guard lock(mutex);
        produced.push_back(record.payload);
        inFlight.push_back(record.id);
    }
    std::vector<std::pair<std::uint64_t, int>> poll() override {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::uint64_t, int>> outcomes;
        if (confirm) {
            for (auto id : inFlight) {
                outcomes.emplace_back(id, outcome);
            }
            inFlight.clear();
        }
        return outcomes;
    }
    bool isKafkaConnected() const override { return true; }

    std::mutex mutex;
    std::vector<std::string> produced;
    std::vector<std::uint64_t> inFlight;
    bool confirm = true;
    int outcome = RecordStatus::Done;
};

class CacheReplayTest : public ::testing::Test {
protected:
    Testing::LogCapture log{Common::Logging::SeverityLevels::Info};
    TempDir buffer;

    void SetUp() override {
        setDataBufferDirectory(buffer.path() + "/");
        DataBuffer::instance().setDirectory(buffer.path() + "/");
    }
    void TearDown() override {
        {
            std::lock_guard lock(readOnlyMutex);
            readOnlyDirectory.clear();
        }
        DataBuffer::instance().disable();
    }
    void writeCache(const std::string& name, const std::vector<CacheEntry>& entries) {
        Testing::writeFile(buffer.file(name), cacheFileText(entries) + "\n");
    }
    std::vector<std::string> files() { return Testing::listDirectory(buffer.path()); }
};

}  // namespace

TEST_F(CacheReplayTest, AFileThatCannotBeDeletedIsReplayedOnlyOnce) {
    writeCache("cache_2024-01-01_00-00-00.0000000001.json", {{"t", "one"}, {"t", "two"}});
    {
        std::lock_guard lock(readOnlyMutex);
        readOnlyDirectory = buffer.path();
    }
    ReplayClient client;
    for (int pass = 0; pass < 5; ++pass) {
        client.heavyPass();
        client.pollAndApply();
    }
    EXPECT_EQ(client.produced, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(client.bufferStatus().records, 0u);
    const std::string text = log.text();
    const std::string failure = "Error: Removing the file " + buffer.path() + "/cache_2024-01-01_00-00-00.0000000001.json failed.";
    ASSERT_THAT(text, HasSubstr(failure));
    EXPECT_EQ(text.find(failure), text.rfind(failure));
}

TEST_F(CacheReplayTest, ReplayedRecordsStayOnDiskUntilDeliveredAndComeBackFirstAfterACrash) {
    writeCache("cache_2024-01-01_00-00-00.0000000001.json", {{"t", "a1"}, {"t", "a2"}});
    writeCache("cache_2024-01-01_00-00-00.0000000002.json", {{"t", "b1"}});
    {
        ReplayClient crashed;
        crashed.confirm = false;
        crashed.heavyPass();
        // In flight, not delivered: still on disk, under the name that marks them taken.
        EXPECT_EQ(files(), (std::vector<std::string>{"replaying_cache_2024-01-01_00-00-00.0000000001.json",
                                                     "replaying_cache_2024-01-01_00-00-00.0000000002.json"}));
        // Delivered in part: the file of "b1" stays until it is through as well.
        std::lock_guard lock(crashed.mutex);
        crashed.inFlight.erase(crashed.inFlight.begin() + 2);  // b1 never confirmed
        crashed.confirm = true;
    }
    // The crash: the files stay. The next run takes them first, before newer ones.
    writeCache("cache_2024-01-01_00-00-01.0000000003.json", {{"t", "c1"}});
    ReplayClient next;
    next.heavyPass();
    EXPECT_EQ(next.produced, (std::vector<std::string>{"a1", "a2", "b1", "c1"}));
    next.pollAndApply();
    EXPECT_TRUE(files().empty());
    EXPECT_THAT(log.text(), HasSubstr("Warning: Replaying 2 messages of " + buffer.path() +
                                      "/replaying_cache_2024-01-01_00-00-00.0000000001.json, taken before the last "
                                      "stop; those delivered before it may arrive twice."));
}

TEST_F(CacheReplayTest, DeliveredRecordsFreeTheirFileAndSpilledOnesMoveToANewOne) {
    writeCache("cache_2024-01-01_00-00-00.0000000001.json", {{"t", "a1"}, {"t", "a2"}});
    ReplayClient client;
    client.heavyPass();
    client.pollAndApply();
    EXPECT_TRUE(files().empty());

    writeCache("cache_2024-01-01_00-00-00.0000000002.json", {{"t", "b1"}});
    client.confirm = false;
    client.setDataBuffer({true, 100});
    client.heavyPass();  // taken, in flight
    client.inFlight.clear();
    // Two passes without a report make it ready again; a spill then writes it anew.
    client.heavyPass();
    client.heavyPass();
    ASSERT_EQ(client.bufferStatus().records, 1u);
    client.setDataStreaming([] {
        StreamingSettings settings;
        settings.kind = StreamingKind::Scheduled;
        settings.kindText = "Scheduled";
        const int now = currentLocalHour();
        settings.startHour = static_cast<std::uint8_t>((now + 1) % 24);
        settings.endHour = static_cast<std::uint8_t>((now + 2) % 24);
        return settings;
    }());
    client.inFlight.clear();
    client.heavyPass();  // outside the window: spill
    client.pollAndApply();
    const auto left = files();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("cache_", 0), 0u) << left[0];
    const CacheFileRead read = readCacheFile(buffer.file(left[0]));
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].payload, "b1");
}

TEST_F(CacheReplayTest, MessagesNoBrokerOrQueueCanTakeAreDroppedAndCountedOnce) {
    // Larger than message.max.bytes: refused by the producer at once, for good.
    {
        KafkaClient client({{"message.max.bytes", "1000"}},
                           KafkaClientTimings{std::chrono::hours(1), std::chrono::hours(1)});
        client.connect("127.0.0.1:1");
        client.createTopic("metrics");
        MessageRecord record{7, "metrics", R"({"groupName":"Process_Data","x":")" + std::string(2000, 'x') + "\"}",
                             RecordStatus::InFlight, 0, 0};
        client.produceRecord(record);
        EXPECT_EQ(record.status, RecordStatus::Done);
        EXPECT_EQ(client.bufferStatus().dropped, 1u);
        client.shutdown();
    }
    // Refused by the broker: the delivery outcome says so, and it is not produced again.
    ReplayClient client;
    ASSERT_TRUE(client.enqueue("metrics", R"({"groupName":"CPU"})", true));
    client.outcome = RecordStatus::Refused;
    for (int pass = 0; pass < 4; ++pass) {
        client.heavyPass();
        client.pollAndApply();
    }
    EXPECT_EQ(client.produced.size(), 1u);
    EXPECT_EQ(client.bufferStatus().records, 0u);
    EXPECT_EQ(client.bufferStatus().dropped, 1u);
    client.outcome = RecordStatus::Done;
    // Larger than the queue: never written to a file that could not be replayed.
    client.setDataBuffer({true, 1000});
    EXPECT_FALSE(client.enqueue("metrics", std::string(maxQueuedBytes, 'x'), true));
    EXPECT_TRUE(files().empty());
    // A file no queue can take is quarantined at once instead of being re-read at every pass.
    std::vector<CacheEntry> many(maxQueuedRecords + 1, CacheEntry{"t", "m"});
    writeCache("cache_2024-01-01_00-00-00.0000000001.json", many);
    client.heavyPass();
    EXPECT_EQ(client.bufferStatus().quarantined, 1u);
    EXPECT_TRUE(fs::exists(buffer.path() + "/quarantine/cache_2024-01-01_00-00-00.0000000001.json"));
    EXPECT_EQ(client.bufferStatus().dropped, 2u);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Warning: Dropped a message of group CPU on topic metrics (26 bytes) because Kafka "
                                "refuses messages of this size."));
    EXPECT_THAT(text, HasSubstr("Warning: Dropped a message of group (unknown) on topic metrics (67108871 bytes) "
                                "because the message is larger than the in-memory queue can hold."));
}

namespace {

// Counts the sender's passes; the producer is real but reaches no broker.
class PassCountingClient : public KafkaClient {
public:
    PassCountingClient()
        : KafkaClient({}, KafkaClientTimings{std::chrono::milliseconds(50), std::chrono::milliseconds(20),
                                             std::chrono::milliseconds(20), 3}) {}
    std::vector<std::pair<std::uint64_t, int>> poll() override {
        ++polls;
        return KafkaClient::poll();
    }
    void lengthenFirstWait() { timings_.senderFirstWait = std::chrono::hours(1); }
    std::atomic<int> polls{0};
};

}  // namespace

TEST_F(CacheReplayTest, ANewProducerKeepsTheSenderGoing) {
    // A Kafka recovery builds a new producer; restarting the sender would wait its first wait again.
    PassCountingClient client;
    client.connect("127.0.0.1:1");
    ASSERT_TRUE(Testing::waitFor([&] { return client.polls.load() >= 3; }, std::chrono::seconds(20)));
    client.lengthenFirstWait();
    client.connect("127.0.0.1:1");
    const int before = client.polls.load();
    EXPECT_TRUE(Testing::waitFor([&] { return client.polls.load() >= before + 3; }, std::chrono::seconds(20)));
    client.shutdown();
}
