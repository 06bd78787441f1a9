// The paths a queued record takes (delivery, retry, spill, replay, shutdown)
// against a stand-in broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "kafka/CacheFile.hpp"
#include "kafka/DataBuffer.hpp"
#include "kafka/KafkaClient.hpp"
#include "logging/Log.hpp"

using namespace Common::Kafka;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using Testing::TempDir;

namespace fs = std::filesystem;

namespace {

// Stands in for librdkafka: keeps every produced record in flight until the
// test reports its delivery.
class FakeBrokerClient : public KafkaClient {
public:
    // The one-hour timings keep periodic work out of the way, so that passes and polls happen when
    // a test calls them.
    FakeBrokerClient() : KafkaClient({}, KafkaClientTimings{std::chrono::hours(1), std::chrono::hours(1)}) {}
    using KafkaClient::decidePass;
    using KafkaClient::heavyPass;
    using KafkaClient::PassAction;
    using KafkaClient::pollAndApply;
    using KafkaClient::removeDone;
    using KafkaClient::replayCacheFiles;
    using KafkaClient::saveUnsent;
    using KafkaClient::spill;

    // Every attempt is noted, refused ones included. The id is kept because delivery reports name
    // records by id, while the tests know them by payload.
    void produceRecord(MessageRecord& record) override {
        produced_.emplace_back(record.id, record.payload);
        if (refused.count(record.payload) != 0) {
            record.status = RecordStatus::Ready;  // as an immediate produce error does
        }
    }

    // Hands over each report once: the swap leaves reports_ empty, so a second poll does not
    // repeat an outcome.
    std::vector<std::pair<std::uint64_t, int>> poll() override {
        std::vector<std::pair<std::uint64_t, int>> reports;
        reports.swap(reports_);
        return reports;
    }

    bool isKafkaConnected() const override { return connected; }

    // Only queues the report. The record changes when the test next calls pollAndApply.
    void confirm(const std::string& payload) { reports_.emplace_back(lastIdOf(payload), RecordStatus::Done); }
    // A failed delivery is reported as Ready, which makes the record eligible to be produced
    // again.
    void fail(const std::string& payload) { reports_.emplace_back(lastIdOf(payload), RecordStatus::Ready); }

    int timesProduced(const std::string& payload) const {
        int count = 0;
        for (const auto& entry : produced_) {
            count += entry.second == payload ? 1 : 0;
        }
        return count;
    }
    std::size_t producedCount() const { return produced_.size(); }

    bool connected = false;
    std::set<std::string> refused;

private:
    // Searches from the newest attempt backwards, so that a payload produced more than once
    // resolves to its latest attempt. An unknown payload fails the test, and the 0 returned merely
    // lets it run on.
    std::uint64_t lastIdOf(const std::string& payload) const {
        for (auto it = produced_.rbegin(); it != produced_.rend(); ++it) {
            if (it->second == payload) {
                return it->first;
            }
        }
        ADD_FAILURE() << "never produced: " << payload;
        return 0;
    }

    // Only ever grows, so timesProduced covers the whole life of the client.
    std::vector<std::pair<std::uint64_t, std::string>> produced_;
    std::vector<std::pair<std::uint64_t, int>> reports_;
};

// Lowers the soft file size limit so that writes past it fail as on a full
// disk; SIGXFSZ would otherwise end the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The signal is ignored before the limit is lowered. In this order no write can meet the
        // low limit while the signal would still end the process; it fails with an error instead.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit lowered = previous_;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may
        // raise the soft one again without special rights.
        lowered.rlim_cur = bytes;
        // Tests assert applied() before going on, since without the limit the write would succeed
        // and the fault they need would not occur.
        applied_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    // Undoes the steps in reverse: the limit goes back up first, and only then does the signal get
    // its old handler.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // A copy would restore the limit a second time, possibly while another instance still needs it
    // lowered.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool applied() const { return applied_; }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
    bool applied_ = false;
};

// A window starting two hours from now: still closed if the hour turns during the test.
StreamingSettings windowExcludingNow() {
    StreamingSettings settings;
    settings.kind = StreamingKind::Scheduled;
    settings.kindText = "Scheduled";
    const int now = currentLocalHour();
    // The modulo carries the window over midnight: at hour 23 it starts at 1 and ends at 2.
    settings.startHour = static_cast<std::uint8_t>((now + 2) % 24);
    settings.endHour = static_cast<std::uint8_t>((now + 3) % 24);
    return settings;
}

// Reduces the entries to pairs in file order, so that a test can compare contents and order in one
// ElementsAre.
std::vector<std::pair<std::string, std::string>> topicsAndPayloads(const std::vector<CacheEntry>& entries) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& entry : entries) {
        result.emplace_back(entry.topicName, entry.payload);
    }
    return result;
}

class QueuePathsTest : public ::testing::Test {
protected:
    Testing::LogCapture log{Common::Logging::SeverityLevels::Error};
    TempDir root;
    // Built from root, so it must stay declared after it: members are initialized in the order of
    // their declaration.
    const std::string directory = root.path() + "/buffer";

    void SetUp() override {
        // The data buffer is one instance shared by the whole process, so whatever an earlier test
        // left enabled is switched off first.
        DataBuffer::instance().disable();
        useDirectory(directory);
    }
    void TearDown() override { DataBuffer::instance().disable(); }

    // Tests with several cases call this again for each case, to give every case an empty
    // directory of its own. The directory is created first, and both places that hold the path get
    // it with a trailing slash.
    static void useDirectory(const std::string& path) {
        fs::create_directories(path);
        setDataBufferDirectory(path + "/");
        DataBuffer::instance().setDirectory(path + "/");
    }

    static std::vector<std::string> cacheFiles(const std::string& path) {
        std::vector<std::string> names;
        for (const auto& name : Testing::listDirectory(path)) {
            // With start position 0, rfind can match only at the beginning, so this is a test for
            // the prefix.
            if (name.rfind(DataBuffer::filePrefix, 0) == 0) {
                names.push_back(path + "/" + name);
            }
        }
        return names;
    }

    // The entries of the only cache file in the directory.
    static std::vector<std::pair<std::string, std::string>> onlyCacheFile(const std::string& path) {
        const auto files = cacheFiles(path);
        // Reports the failure and returns an empty list, so the caller's comparison fails too
        // instead of files[0] being read when there is none.
        if (files.size() != 1) {
            ADD_FAILURE() << files.size() << " cache files in " << path;
            return {};
        }
        const CacheFileRead read = readCacheFile(files[0]);
        EXPECT_TRUE(read.ok) << read.error;
        return topicsAndPayloads(read.entries);
    }
};

}  // namespace

TEST_F(QueuePathsTest, DeliveryOutcomesDecideWhetherARecordIsProducedAgain) {
    enum class Report { None, Delivered, Failed };
    struct Case {
        const char* name;
        bool refusedAtOnce;
        Report report;
        // Rounds of poll and pass after the first pass. The expected timesProduced includes that
        // first attempt, so 1 means never repeated and 2 means produced once more.
        int furtherPasses;
        int timesProduced;
        bool stillQueued;
    };
    const Case cases[] = {
        {"delivered", false, Report::Delivered, 1, 1, false},
        {"failed report", false, Report::Failed, 1, 2, true},
        {"refused at produce", true, Report::None, 1, 2, true},
        {"no report, one pass later", false, Report::None, 1, 1, true},      // no duplicate while awaited
        {"no report, three passes later", false, Report::None, 3, 2, true},  // given up on after two
    };
    const std::string topic = "metrics";
    const std::string payload = "{\"cpu\":1}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBrokerClient client;
        client.connected = true;
        if (c.refusedAtOnce) {
            client.refused.insert(payload);
        }
        ASSERT_TRUE(client.enqueue(topic, payload, true));
        client.heavyPass();
        ASSERT_EQ(client.timesProduced(payload), 1);
        // Refusal applies to the first attempt only; the next one goes through and stays in
        // flight.
        client.refused.clear();
        if (c.report == Report::Delivered) {
            client.confirm(payload);
        } else if (c.report == Report::Failed) {
            client.fail(payload);
        }
        for (int pass = 0; pass < c.furtherPasses; ++pass) {
            // Reports are applied before the pass, so a record that has just been confirmed is
            // gone and one that has just failed is ready when the pass looks at the queue.
            client.pollAndApply();
            client.heavyPass();
        }
        EXPECT_EQ(client.timesProduced(payload), c.timesProduced);
        const BufferStatus status = client.bufferStatus();
        EXPECT_EQ(status.records, c.stillQueued ? 1u : 0u);
        // A record costs its topic plus its payload: 7 + 9 = 16 bytes here. A record that is
        // produced again is still one record and is not charged twice.
        EXPECT_EQ(status.bytes, c.stillQueued ? topic.size() + payload.size() : 0u);
        EXPECT_EQ(status.dropped, 0u);
    }
}

TEST_F(QueuePathsTest, RemovedRecordsGiveTheirBytesBack) {
    FakeBrokerClient client;
    client.connected = true;
    // Sizes of different magnitude make it obvious when the bytes of the wrong record are given
    // back.
    const std::string a(10, 'a');
    const std::string b(100, 'b');
    const std::string c(1000, 'c');
    client.enqueue("t", a, true);
    client.enqueue("t", b, true);
    client.heavyPass();
    // Queued after the pass, so c is still ready while a and b are in flight.
    client.enqueue("t", c, true);

    client.confirm(a);
    client.pollAndApply();
    EXPECT_EQ(client.bufferStatus().records, 2u);
    // With a gone, 1 + 100 + 1 + 1000 = 1102 bytes remain.
    EXPECT_EQ(client.bufferStatus().bytes, 1u + b.size() + 1u + c.size());

    // Spilling takes the ready record only; b is still awaited.
    client.connected = false;
    client.setDataBuffer({true, 100});
    // Without a connection but with buffering on, this pass spills. Writing b as well would store
    // a record whose delivery may still be confirmed, so 101 bytes stay queued.
    client.heavyPass();
    EXPECT_EQ(client.bufferStatus().records, 1u);
    EXPECT_EQ(client.bufferStatus().bytes, 1u + b.size());

    // A report that arrives after the connection was lost still counts and empties the queue.
    client.confirm(b);
    client.pollAndApply();
    EXPECT_EQ(client.bufferStatus().records, 0u);
    EXPECT_EQ(client.bufferStatus().bytes, 0u);
}

TEST_F(QueuePathsTest, HeavyPassFollowsTheStreamingWindowEvenWhenConnected) {
    using Action = FakeBrokerClient::PassAction;
    struct Case {
        const char* name;
        bool inWindow;
        bool buffering;
        Action action;
        std::size_t produced;
        std::size_t queued;
        bool spilled;
        std::uint64_t dropped;
    };
    // The client is connected in all three rows, so only the window and the buffering setting
    // differ. Sending leaves both records queued, since they await their reports; spilling and
    // discarding empty the queue, and only discarding counts as dropped.
    const Case cases[] = {
        {"inside the window", true, false, Action::Send, 2, 2, false, 0},
        {"outside, buffering on", false, true, Action::Spill, 0, 0, true, 0},
        {"outside, buffering off", false, false, Action::Discard, 0, 0, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        useDirectory(own.path());
        FakeBrokerClient client;
        client.connected = true;
        client.setDataBuffer({c.buffering, 100});
        // The default streaming settings impose no window, so the first row needs none set.
        if (!c.inWindow) {
            client.setDataStreaming(windowExcludingNow());
        }
        client.enqueue("a", "1", true);
        client.enqueue("b", "2", true);
        // Asks for the decision on its own first, then lets heavyPass act on it, so a failure
        // shows which of the two went wrong.
        EXPECT_EQ(client.decidePass(), c.action);
        client.heavyPass();
        EXPECT_EQ(client.producedCount(), c.produced);
        const BufferStatus status = client.bufferStatus();
        EXPECT_EQ(status.records, c.queued);
        EXPECT_EQ(status.dropped, c.dropped);
        if (c.spilled) {
            EXPECT_THAT(onlyCacheFile(own.path()), ElementsAre(Pair("a", "1"), Pair("b", "2")));
        } else {
            EXPECT_THAT(cacheFiles(own.path()), IsEmpty());
        }
        // Stops the shared buffer from using this case's directory before own goes out of scope.
        DataBuffer::instance().disable();
    }
}

TEST_F(QueuePathsTest, SpillThatCannotWriteKeepsTheRecordsReady) {
    enum class Fault { DirectoryIsAFile, DiskFills };
    const std::pair<const char*, Fault> cases[] = {
        {"directory replaced by a file", Fault::DirectoryIsAFile},
        {"disk fills mid-write", Fault::DiskFills},
    };
    // Larger than the file size limit below, so the write stops part way.
    const std::string first(1536 * 1024, 'f');
    const std::string second = "{\"n\":2}";
    for (const auto& [name, fault] : cases) {
        SCOPED_TRACE(name);
        TempDir own;
        const std::string path = own.path() + "/buffer";
        useDirectory(path);
        FakeBrokerClient client;
        // The client is never connected, so with buffering on each heavy pass tries to spill.
        client.setDataBuffer({true, 100});
        client.enqueue("a", first, true);
        client.enqueue("b", second, true);
        const std::uint64_t bytes = client.bufferStatus().bytes;
        {
            // Optional because only the full-disk case lowers the limit, and because it has to be
            // lifted before the end of the block.
            std::optional<FileSizeLimit> limit;
            if (fault == Fault::DirectoryIsAFile) {
                // Puts a plain file where the directory was, so that no cache file can be created
                // under that path.
                fs::remove_all(path);
                Testing::writeFile(path, "not a directory");
            } else {
                // 1 MiB against a first payload of 1.5 MiB: the file can be opened and partly
                // written before the write fails.
                limit.emplace(1024 * 1024);
                ASSERT_TRUE(limit->applied());
            }
            // The failed spill must leave both records queued with the same byte count, as if the
            // pass had not run.
            client.heavyPass();
            limit.reset();
            EXPECT_EQ(client.bufferStatus().records, 2u);
            EXPECT_EQ(client.bufferStatus().bytes, bytes);
            if (fault == Fault::DirectoryIsAFile) {
                // Gives the directory back, so that the next pass finds nothing in its way.
                fs::remove(path);
                fs::create_directory(path);
            }
        }
        EXPECT_THAT(cacheFiles(path), IsEmpty()) << "a partial file was left";

        // With the fault gone, the same records are written in their original order. The earlier
        // failure was only a delay, so nothing counts as dropped.
        client.heavyPass();
        EXPECT_EQ(client.bufferStatus().records, 0u);
        EXPECT_EQ(client.bufferStatus().dropped, 0u);
        EXPECT_THAT(onlyCacheFile(path), ElementsAre(Pair("a", first), Pair("b", second)));
        DataBuffer::instance().disable();
    }
}

TEST_F(QueuePathsTest, AWriteCutShortByAFullDiskFailsAndLeavesNoFile) {
    DataBuffer& writer = DataBuffer::instance();
    writer.enable(100);
    {
        // The message of 256 KiB is four times the limit, so the write is cut off after it has
        // begun.
        FileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(limit.applied());
        EXPECT_FALSE(writer.addMessage(std::string(256 * 1024, 'x')));
    }
    // Looks at the whole directory and not just at cache files, so a leftover under a temporary
    // name would be noticed too.
    EXPECT_THAT(Testing::listDirectory(directory), IsEmpty());
    // The limit ended with the block above. The failed write must not have left the buffer
    // unusable.
    ASSERT_TRUE(writer.addMessage("after"));
    const auto files = cacheFiles(directory);
    ASSERT_EQ(files.size(), 1u);
    // The writer adds a newline after the message, which is why tests that build a cache file by
    // hand append one as well.
    EXPECT_EQ(Testing::readFile(files[0]), "after\n");
}

TEST_F(QueuePathsTest, ReplayLeavesAFileOnDiskWhenTheQueueCannotTakeAllOfIt) {
    // The filler leaves room for exactly one more record or exactly ten more bytes.
    const std::size_t roomBytes = 10;
    // The extra 1 is the filler's topic "t": topic and payload together leave exactly ten bytes of
    // the limit free.
    const std::size_t bigPayload = maxQueuedBytes - roomBytes - 1;
    struct Case {
        const char* name;
        std::size_t fillerRecords;
        std::size_t fillerPayload;
        std::vector<CacheEntry> entries;
        bool replayed;
    };
    // With ten bytes free, "t" plus nine characters fits and "t" plus ten does not. In the last
    // row each entry would fit alone, but 1 + 10 = 11 bytes do not. A file is therefore taken
    // whole or not at all; taking part of it would duplicate those records when the file is
    // replayed later.
    const Case cases[] = {
        {"the last free record", maxQueuedRecords - 1, 1, {{"t", "x"}}, true},
        {"one record too many", maxQueuedRecords - 1, 1, {{"t", "x"}, {"t", "y"}}, false},
        {"exactly the bytes left", 1, bigPayload, {{"t", std::string(roomBytes - 1, 'z')}}, true},
        {"one byte too many", 1, bigPayload, {{"t", std::string(roomBytes, 'z')}}, false},
        {"only the later entry overflows",
         1,
         bigPayload,
         {{"t", ""}, {"t", std::string(roomBytes - 1, 'z')}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        useDirectory(own.path());
        FakeBrokerClient client;
        const std::string filler(c.fillerPayload, 'f');
        for (std::size_t i = 0; i < c.fillerRecords; ++i) {
            // Passing false keeps the filler in memory: a record that did not fit would be
            // refused, not written to disk.
            ASSERT_TRUE(client.enqueue("t", filler, false));
        }
        const BufferStatus before = client.bufferStatus();
        std::uint64_t entryBytes = 0;
        for (const auto& entry : c.entries) {
            entryBytes += entry.topicName.size() + entry.payload.size();
        }
        const std::string file = own.file("cache_2020-01-01_00-00-00.0000000001.json");
        // Kept for the comparison at the end, where a file that was not taken must still have
        // exactly this content.
        const std::string content = cacheFileText(c.entries) + "\n";
        Testing::writeFile(file, content);

        client.replayCacheFiles();
        const BufferStatus after = client.bufferStatus();
        if (c.replayed) {
            EXPECT_EQ(after.records, before.records + c.entries.size());
            EXPECT_EQ(after.bytes, before.bytes + entryBytes);
            // Once its records are queued, the file must no longer go by this name, or the next
            // replay would queue them again.
            EXPECT_FALSE(Testing::fileExists(file));
        } else {
            EXPECT_EQ(after.records, before.records);
            EXPECT_EQ(after.bytes, before.bytes);
            EXPECT_TRUE(Testing::fileExists(file) && Testing::readFile(file) == content)
                << "the file must wait, unchanged, under its name";
        }
    }
}

TEST_F(QueuePathsTest, ShutdownSavesReadyAndInFlightRecordsToOneFile) {
    FakeBrokerClient client;
    client.connected = true;
    client.setDataBuffer({true, 100});
    // Sets up every state a record can be in at shutdown: confirmed, still in flight, ready again
    // after a refusal, and never produced.
    client.refused.insert("refused");
    client.enqueue("t1", "delivered", true);
    client.enqueue("t2", "awaited", true);
    client.enqueue("t3", "refused", true);
    client.heavyPass();
    client.confirm("delivered");
    // Applies the confirmation, which removes the record from the queue; otherwise shutdown would
    // save a delivered message.
    client.pollAndApply();
    client.enqueue("t4", "queued", true);

    client.shutdown();
    // The record in flight is saved too, because without a report it cannot be taken as delivered.
    // Queue order is kept across the different states.
    EXPECT_THAT(onlyCacheFile(directory),
                ElementsAre(Pair("t2", "awaited"), Pair("t3", "refused"), Pair("t4", "queued")));
    EXPECT_EQ(client.bufferStatus().records, 0u);
    EXPECT_EQ(client.bufferStatus().dropped, 0u);
}

TEST_F(QueuePathsTest, AShutdownThatCannotSaveCountsOnlyRecordsThatAreNowhereElse) {
    // Records replayed from a file are still in that file, which the next start
    // replays: losing the shutdown's own file loses only the others.
    struct Case {
        const char* name;
        bool buffering;   // the data buffer at shutdown
        bool writesFail;  // a full disk, here a file size limit
    };
    const Case cases[] = {
        {"buffering turned off", false, false},
        {"the save cannot be written", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir own;
        useDirectory(own.path());
        const std::string file = own.file("cache_2020-01-01_00-00-00.0000000001.json");
        const std::string content = cacheFileText({{"t", "replayed-1"}, {"t", "replayed-2"}}) + "\n";
        Testing::writeFile(file, content);
        FakeBrokerClient client;
        client.setDataBuffer({true, 100});
        // Queues both records of the file. They count as held on disk, unlike the fresh record
        // added next.
        client.replayCacheFiles();
        ASSERT_EQ(client.bufferStatus().records, 2u);
        ASSERT_TRUE(client.enqueue("t", "fresh", false));
        if (!c.buffering) {
            // Turned off only now, because the replay above ran with buffering on.
            client.setDataBuffer({false, 100});
        }
        {
            std::optional<FileSizeLimit> limit;
            if (c.writesFail) {
                // Eight bytes are fewer than any cache file needs, so the save is bound to fail.
                limit.emplace(8);
                ASSERT_TRUE(limit->applied());
            }
            client.shutdown();
        }
        // Three records are queued at shutdown, but two can still be read from their file, so the
        // count is 1 and not 3.
        EXPECT_EQ(client.bufferStatus().dropped, 1u) << "only the fresh record is lost";
        // The replayed file is on disk, whole, for the next start.
        std::vector<std::string> left;
        for (const auto& name : Testing::listDirectory(own.path())) {
            // Accepts the prefix anywhere in the name, since a file whose records were queued may
            // be stored under a changed name.
            if (name.find("cache_") != std::string::npos) {
                left.push_back(name);
            }
        }
        // Exactly one file also means that the failed save left no partial file behind.
        ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
        EXPECT_EQ(Testing::readFile(own.file(left.front())), content);
    }
}
