/*
 * Checks the client's text forms, watcher events, retrying reads, host list and connect loop
 * without a server. Events enter through the static callback Client::onWatcherEvent, wait in the
 * client's queue and are worked off when a test calls hasConfigurationChanged() or a getter, so
 * the fake's table has to be changed before that call. Read counts then show which events led to a
 * read. The retry tests skip the table and hand scripted library calls straight to readZnode and
 * checkChildren.
 */
#include "zookeeper/ZooKeeperClient.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeZooKeeper.hpp"
#include "KafkaPeer.hpp"

namespace {

using Common::ZooKeeper::Client;
using Common::ZooKeeper::WatchTarget;
using Testing::FakeZnode;
using Testing::FakeZooKeeper;
using ::testing::HasSubstr;
using Testing::LogCapture;
using ::testing::Not;
using Testing::shortSettings;

// Plain character pointers, which cannot be joined with `+`; paths below therefore start with
// std::string(root).
constexpr const char* root = "/orbel_master_v2";
constexpr const char* guid = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string collectorPath() {
    return std::string(root) + "/collectors/" + guid;
}

TEST(ZooKeeperTextForms, NameEveryKnownCodeAndShowUnknownOnes) {
    struct Row {
        std::string actual;
        std::string expected;
    };
    // Unknown numbers keep their value in the text. The targets have a gap: 3 is unknown although
    // 4 is KafkaNode. The descriptions are taken from zerror(), so the test follows the library's
    // wording and pins only the number, the name and the layout.
    const std::vector<Row> rows{
        {Client::stateName(1), "ZOO_CONNECTING_STATE"},
        {Client::stateName(2), "ZOO_ASSOCIATING_STATE"},
        {Client::stateName(3), "ZOO_CONNECTED_STATE"},
        {Client::stateName(-113), "ZOO_AUTH_FAILED_STATE"},
        {Client::stateName(-112), "ZOO_EXPIRED_SESSION_STATE"},
        {Client::stateName(999), "UNKNOWN_STATE(999)"},
        {Client::eventName(1), "ZOO_CREATED_EVENT"},
        {Client::eventName(2), "ZOO_DELETED_EVENT"},
        {Client::eventName(3), "ZOO_CHANGED_EVENT"},
        {Client::eventName(4), "ZOO_CHILD_EVENT"},
        {Client::eventName(-1), "ZOO_SESSION_EVENT"},
        {Client::eventName(-2), "ZOO_NOTWATCHING_EVENT"},
        {Client::eventName(7), "UNKNOWN_EVENT(7)"},
        {Client::targetName(0), "None"},
        {Client::targetName(1), "CurrentConfig"},
        {Client::targetName(2), "CollectorNode"},
        {Client::targetName(3), "UNKNOWN_TARGET(3)"},
        {Client::targetName(4), "KafkaNode"},
        {Client::targetName(5), "UNKNOWN_TARGET(5)"},
        {Client::resultText(-101), std::string("-101 (ZNONODE: ") + zerror(-101) + ")"},
        {Client::resultText(0), std::string("0 (ZOK: ") + zerror(0) + ")"},
        {Client::resultText(-118), std::string("-118 (ZSESSIONMOVED: ") + zerror(-118) + ")"},
        {Client::resultText(-115), std::string("-115 (ZAUTHFAILED: ") + zerror(-115) + ")"},
        {Client::resultText(-999), std::string("-999 (UNKNOWN: ") + zerror(-999) + ")"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.actual, row.expected);
    }
}

// Decides between asking again and accepting an answer. Connection loss (-4) and timeout (-7) are
// worth another try, while a missing node (-101) or bad arguments (-8) would give the same answer
// again.
TEST(ZooKeeperTextForms, TransientCodesAreExactlyTheRetriableOnes) {
    for (int code : {-2, -4, -7, -9, -112, -116, -118}) {
        EXPECT_TRUE(Client::isTransientResult(code)) << code;
    }
    for (int code : {0, -1, -3, -5, -6, -8, -101, -102, -110, -115}) {
        EXPECT_FALSE(Client::isTransientResult(code)) << code;
    }
}

// A client whose current configuration path is `configPath`, assigned through
// the collector node as in production.
std::unique_ptr<Client> assignedClient(FakeZooKeeper& fake, const std::string& configPath) {
    auto client = std::make_unique<Client>("127.0.0.1:1", guid, root, nullptr, shortSettings());
    // The returned client keeps calling into `fake`, so the caller's fake must live longer than
    // the client.
    fake.install(*client);
    fake.nodes[collectorPath()] = {ZOK, R"({"configuration":")" + configPath + R"("})", {}};
    fake.nodes[configPath] = {ZOK, R"({"a":1})", {}};
    // Costs one read of the collector node and one of the configuration, and leaves the change
    // flag raised. Tests that look for a later change call getConfiguration() first.
    client->HandleCollectorNodeChange();
    return client;
}

// The target follows from the path, compared with the collector, kafka and currently assigned
// configuration paths. A session event maps to None even if it carries a tracked path.
TEST(ZooKeeperClassifyEvent, MapsTypeAndPathToTheWatchTarget) {
    FakeZooKeeper fake;
    const std::string config = std::string(root) + "/configs/linux";
    // Needed because CurrentConfig can match only once a configuration has been assigned;
    // "/configs/other" in the table shows that a sibling does not.
    auto client = assignedClient(fake, config);
    struct Row {
        int type;
        std::string path;
        WatchTarget target;
    };
    const std::vector<Row> rows{
        {ZOO_CHANGED_EVENT, config, WatchTarget::CurrentConfig},
        {ZOO_CREATED_EVENT, config, WatchTarget::CurrentConfig},
        {ZOO_CHANGED_EVENT, collectorPath(), WatchTarget::CollectorNode},
        {ZOO_CHILD_EVENT, collectorPath(), WatchTarget::CollectorNode},
        // Other collectors' registrations concern no agent but their own.
        {ZOO_CHILD_EVENT, std::string(root) + "/collectors", WatchTarget::None},
        {ZOO_CREATED_EVENT, std::string(root) + "/collectors/other", WatchTarget::None},
        {ZOO_CHANGED_EVENT, std::string(root) + "/collectors", WatchTarget::None},
        {ZOO_CHANGED_EVENT, std::string(root) + "/kafka", WatchTarget::KafkaNode},
        {ZOO_DELETED_EVENT, config, WatchTarget::CurrentConfig},
        {ZOO_DELETED_EVENT, std::string(root) + "/kafka", WatchTarget::KafkaNode},
        {ZOO_DELETED_EVENT, std::string(root) + "/collectors", WatchTarget::None},
        {ZOO_SESSION_EVENT, config, WatchTarget::None},
        {ZOO_CHANGED_EVENT, std::string(root) + "/configs/other", WatchTarget::None},
        {ZOO_CHANGED_EVENT, root, WatchTarget::None},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(client->classifyEvent(row.type, row.path), row.target) << row.type << " " << row.path;
    }
}

TEST(ZooKeeperWatcher, QueuesOnlyNodeEventsOfAConnectedSession) {
    LogCapture capture;
    Client client("127.0.0.1:1", guid, root, nullptr, shortSettings());
    const std::string path = collectorPath();
    // The callback is static and finds its client through the last argument. With a null context
    // there is no queue to fill, so the event is just logged.
    Client::onWatcherEvent(nullptr, ZOO_CHANGED_EVENT, ZOO_CONNECTED_STATE, path.c_str(), nullptr);
    // This event and the two after it each miss one condition for queueing: a node event type, a
    // connected state, a path.
    Client::onWatcherEvent(nullptr, ZOO_SESSION_EVENT, ZOO_CONNECTED_STATE, nullptr, &client);
    Client::onWatcherEvent(nullptr, ZOO_CHANGED_EVENT, ZOO_CONNECTING_STATE, path.c_str(), &client);
    Client::onWatcherEvent(nullptr, ZOO_CHANGED_EVENT, ZOO_CONNECTED_STATE, nullptr, &client);
    EXPECT_EQ(client.queuedEventCount(), 0u);
    // The same path four times gives four entries, so repeats are not merged on arrival; that
    // happens during processing.
    for (int type : {ZOO_CREATED_EVENT, ZOO_CHANGED_EVENT, ZOO_CHILD_EVENT, ZOO_DELETED_EVENT}) {
        Client::onWatcherEvent(nullptr, type, ZOO_CONNECTED_STATE, path.c_str(), &client);
    }
    EXPECT_EQ(client.queuedEventCount(), 4u);

    const std::string text = capture.text();
    EXPECT_THAT(text, HasSubstr("Debug: Ignoring ZooKeeper watcher event with null client context. "
                                "type=ZOO_CHANGED_EVENT, state=ZOO_CONNECTED_STATE, path=" +
                                path + ".\n"));
    // A null path has to be written as "(null)"; the session event above reaches this message with
    // one.
    EXPECT_THAT(
        text, HasSubstr("Debug: Ignoring ZooKeeper watcher event. type=ZOO_SESSION_EVENT, "
                        "state=ZOO_CONNECTED_STATE, path=(null), connectedState=true, handledType=false.\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Ignoring ZooKeeper watcher event. type=ZOO_CHANGED_EVENT, "
                                "state=ZOO_CONNECTING_STATE, path=" +
                                path + ", connectedState=false, handledType=true.\n"));
}

// Several events for one target lead to a single read, and an event from a session other than the
// stored one leads to none.
TEST(ZooKeeperWatcher, ProcessingRunsEachHandlerOnceAndDropsInactiveSessions) {
    FakeZooKeeper fake;
    const std::string config = std::string(root) + "/configs/linux";
    auto client = assignedClient(fake, config);
    // The baseline left by assignedClient, against which the counts below are read.
    ASSERT_EQ(fake.calls(config), 1);
    LogCapture capture;
    // No session is stored, so events of the null handle count as the active session's.
    for (int i = 0; i < 3; ++i) {
        Client::onWatcherEvent(nullptr, ZOO_CHANGED_EVENT, ZOO_CONNECTED_STATE, config.c_str(), client.get());
    }
    // A handle that differs from the client's stored null one, which is what marks the event as
    // coming from another session.
    auto* otherSession = reinterpret_cast<zhandle_t*>(0x1);
    Client::onWatcherEvent(otherSession, ZOO_CHANGED_EVENT, ZOO_CONNECTED_STATE, collectorPath().c_str(),
                           client.get());
    Client::onWatcherEvent(nullptr, ZOO_CHANGED_EVENT, ZOO_CONNECTED_STATE, "/elsewhere", client.get());
    // The events are still queued, so the read they cause will find this newer document.
    fake.nodes[config].data = R"({"a":2})";

    // This call works the queue off before it answers.
    EXPECT_TRUE(client->hasConfigurationChanged());
    EXPECT_EQ(client->getConfiguration(), nlohmann::json::parse(R"({"a":2})"));
    // One read from the assignment plus one for the three queued changes.
    EXPECT_EQ(fake.calls(config), 2);
    // Still just the assignment's read: the collector event came from the inactive session and was
    // dropped.
    EXPECT_EQ(fake.calls(collectorPath()), 1);
    EXPECT_EQ(client->queuedEventCount(), 0u);
    const std::string text = capture.text();
    EXPECT_THAT(text, HasSubstr("Debug: Ignoring ZooKeeper watcher event from an inactive session. "
                                "type=ZOO_CHANGED_EVENT, state=ZOO_CONNECTED_STATE, path=" +
                                collectorPath() + ".\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Processing queued ZooKeeper watcher event. type=ZOO_CHANGED_EVENT, "
                                "state=ZOO_CONNECTED_STATE, path=" +
                                config + ", target=CurrentConfig, currentConfigPath=" + config + ".\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Ignoring ZooKeeper watcher event for untracked path. "
                                "type=ZOO_CHANGED_EVENT, state=ZOO_CONNECTED_STATE, path=/elsewhere, "
                                "currentConfigPath=" +
                                config + ", fullCollectorPath=" + collectorPath() +
                                ", fullKafkaPath=" + root + "/kafka.\n"));
}

// Events as the library delivers them for the agent's own collector node, in
// the order of a life cycle: missing, created, others registering, deleted,
// created and deleted again before the read, re-created with a new assignment.
TEST(ZooKeeperWatcher, FollowsTheOwnCollectorNodeAndIgnoresOtherCollectors) {
    FakeZooKeeper fake;
    Client client("127.0.0.1:1", guid, root, nullptr, shortSettings());
    fake.install(client);
    const std::string collectors = std::string(root) + "/collectors";
    const std::string configA = std::string(root) + "/configs/a";
    const std::string configB = std::string(root) + "/configs/b";
    fake.nodes[configA] = {ZOK, R"({"v":1})", {}};
    fake.nodes[configB] = {ZOK, R"({"v":2})", {}};
    // Takes the route of a real event, through the static callback with a null handle, which
    // matches the client that stores no session.
    auto deliver = [&](int type, const std::string& path) {
        Client::onWatcherEvent(nullptr, type, ZOO_CONNECTED_STATE, path.c_str(), &client);
    };
    LogCapture capture;

    // Missing at start: one read, then an existence watch on the node itself.
    EXPECT_TRUE(client.checkCollectorNode());
    // The data read answers ZNONODE, then the existence call sets the watch: 2 calls.
    EXPECT_EQ(fake.calls(collectorPath()), 2);
    // peek() and not text(), because the same capture is needed down to the end of the test.
    EXPECT_THAT(capture.peek(), HasSubstr("Debug: The collector node " + collectorPath() +
                                          " did not exist, a watch is now set. Result=" +
                                          Client::resultText(ZNONODE) + "\n"));

    // The node must be in place before the next getter, which is when the created event is
    // processed and the path read.
    fake.nodes[collectorPath()] = {ZOK, R"({"configuration":")" + configA + R"("})", {}};
    deliver(ZOO_CREATED_EVENT, collectorPath());
    EXPECT_TRUE(client.hasConfigurationChanged());
    // Also lowers the flag, so the following steps can show that nothing new is reported.
    EXPECT_EQ(client.getConfiguration(), nlohmann::json::parse(R"({"v":1})"));
    EXPECT_THAT(capture.peek(), HasSubstr("Debug: The collector node " + collectorPath() + " exists.\n"));
    EXPECT_THAT(capture.peek(), HasSubstr("Info: Using configuration: " + configA + "\n"));
    // Later counts are relative to these, which keeps the test free of how many reads a creation
    // costs.
    const int afterCreation = fake.calls(collectorPath());
    const int configReads = fake.calls(configA);

    // 100 events about the parent and other collectors. Were they to trigger reads, each agent
    // would reread its node whenever any other registers.
    for (int i = 0; i < 50; ++i) {
        deliver(ZOO_CHILD_EVENT, collectors);
        deliver(ZOO_CREATED_EVENT, collectors + "/other-" + std::to_string(i));
    }
    EXPECT_FALSE(client.hasConfigurationChanged());
    EXPECT_EQ(client.queuedEventCount(), 0u);
    EXPECT_EQ(fake.calls(collectors), 0);
    EXPECT_EQ(fake.calls(collectorPath()), afterCreation);
    EXPECT_EQ(fake.calls(configA), configReads);

    // Deleted: what it held stays in force, and its creation is watched.
    fake.nodes.erase(collectorPath());
    deliver(ZOO_DELETED_EVENT, collectorPath());
    EXPECT_FALSE(client.hasConfigurationChanged());
    EXPECT_EQ(client.getConfigurationName(), "a");
    // One call more: a deletion leads to an existence check alone, with no data read, since the
    // event already says that the node is gone.
    EXPECT_EQ(fake.calls(collectorPath()), afterCreation + 1);
    EXPECT_THAT(capture.peek(), HasSubstr("Warning: The znode " + collectorPath() +
                                          " was deleted. Keeping what it held until it is created again.\n"));

    // Created and deleted again before the read: still kept, and watched again.
    deliver(ZOO_CREATED_EVENT, collectorPath());
    EXPECT_FALSE(client.hasConfigurationChanged());
    EXPECT_EQ(client.getConfiguration(), nlohmann::json::parse(R"({"v":1})"));
    // Two more than after the deletion: the read that finds no node, then the existence check that
    // sets the watch again.
    EXPECT_EQ(fake.calls(collectorPath()), afterCreation + 3);

    fake.nodes[collectorPath()] = {ZOK, R"({"configuration":")" + configB + R"("})", {}};
    deliver(ZOO_CREATED_EVENT, collectorPath());
    // The creation watch survived the cycle above, so the new assignment is picked up and its
    // differing document raises the flag.
    EXPECT_TRUE(client.hasConfigurationChanged());
    EXPECT_EQ(client.getConfiguration(), nlohmann::json::parse(R"({"v":2})"));
    EXPECT_EQ(client.getConfigurationName(), "b");
    EXPECT_EQ(fake.calls(collectors), 0);
    EXPECT_THAT(capture.text(), HasSubstr("Info: Using configuration: " + configB + "\n"));
}

// A changed-data event whose read finds the node gone leaves an existence watch behind.
TEST(ZooKeeperWatcher, OwnNodeGoneBeforeItsChangeIsReadIsWatchedForCreation) {
    FakeZooKeeper fake;
    auto client = assignedClient(fake, std::string(root) + "/configs/a");
    // Lowers the flag of the assignment, so the one seen below comes from the failed read.
    client->getConfiguration();
    fake.nodes.erase(collectorPath());
    LogCapture capture;
    Client::onWatcherEvent(nullptr, ZOO_CHANGED_EVENT, ZOO_CONNECTED_STATE, collectorPath().c_str(),
                           client.get());
    // Here the outcome differs from a deleted event, which keeps the document quietly. A changed
    // event promises data, so finding no node is an error: the flag goes up and the document is
    // cleared to `{}`, while the name stays "a".
    EXPECT_TRUE(client->hasConfigurationChanged());
    EXPECT_EQ(client->getConfiguration(), nlohmann::json::object());
    EXPECT_EQ(client->getConfigurationName(), "a");
    EXPECT_THAT(capture.text(), HasSubstr("Error: Unable to read the collector node at " + collectorPath() +
                                          ". Result=" + Client::resultText(ZNONODE)));
    // The read and the existence check.
    EXPECT_EQ(fake.calls(collectorPath()), 3);
}

// A read that failed transiently set no watch; the session's next connection brings a fresh check.
TEST(ZooKeeperWatcher, TransientFailureOnTheOwnNodeIsCheckedAgainOnReconnection) {
    FakeZooKeeper fake;
    auto client = assignedClient(fake, std::string(root) + "/configs/a");
    client->getConfiguration();
    // A session event without a path, the form in which a new connection is announced.
    auto connected = [&] {
        Client::onWatcherEvent(nullptr, ZOO_SESSION_EVENT, ZOO_CONNECTED_STATE, nullptr, client.get());
    };
    connected();
    // Nothing has failed yet, so a connection alone asks for no check.
    EXPECT_EQ(client->queuedEventCount(), 0u);

    LogCapture capture;
    fake.nodes[collectorPath()] = {ZCONNECTIONLOSS, "", {}};
    Client::onWatcherEvent(nullptr, ZOO_CHANGED_EVENT, ZOO_CONNECTED_STATE, collectorPath().c_str(),
                           client.get());
    // Processes the changed event, whose read fails. The old document stays, and the client
    // remembers that a check is due.
    EXPECT_FALSE(client->hasConfigurationChanged());
    EXPECT_THAT(capture.peek(), HasSubstr("Warning: Transient ZooKeeper failure reading collector node at " +
                                          collectorPath()));

    const std::string configB = std::string(root) + "/configs/b";
    fake.nodes[configB] = {ZOK, R"({"b":1})", {}};
    fake.nodes[collectorPath()] = {ZOK, R"({"configuration":")" + configB + R"("})", {}};
    // Both nodes were put in place first, because the check queued here reads them as soon as a
    // getter runs.
    connected();
    EXPECT_EQ(client->queuedEventCount(), 1u);
    // The name is already the new one although hasConfigurationChanged() was not called: this
    // getter works the queue off as well.
    EXPECT_EQ(client->getConfigurationName(), "b");
    EXPECT_EQ(client->getConfiguration(), nlohmann::json::parse(R"({"b":1})"));
    // Only once.
    connected();
    // The successful check has cleared the reminder, so this connection queues nothing.
    EXPECT_EQ(client->queuedEventCount(), 0u);
    EXPECT_THAT(capture.text(),
                HasSubstr("Debug: ZooKeeper session connected; checking the collector node again.\n"));
}

// readZnode and checkChildren against scripted library answers.
class ZooKeeperRetries : public ::testing::Test {
protected:
    Client client{"127.0.0.1:1", guid, root, nullptr, shortSettings()};
    // Number of library calls made so far, and at the same time the index into a script. Set it
    // back to 0 before starting another script in the same test.
    std::atomic<int> calls{0};

    // Answers from `codes` in turn (the last one repeats); kNoAnswer never completes.
    static constexpr int kNoAnswer = 1;
    // The returned call owns copies of `codes` and `data` but counts through `this`. `codes` must
    // not be empty, because its size minus one is the last valid index.
    Common::ZooKeeper::DataCall scriptedData(std::vector<int> codes, std::string data = "x") {
        return [this, codes, data](zhandle_t*, const char*, int, data_completion_t completion,
                                   const void* token) {
            const int call = calls++;
            // With three codes, calls 0, 1 and 2 take them in order and call 5 gives min(5, 2) =
            // 2, the last one again.
            const int code = codes[std::min<std::size_t>(static_cast<std::size_t>(call), codes.size() - 1)];
            // Without a completion the request still counts as accepted, so the client has to run
            // into its own timeout.
            if (code != kNoAnswer) {
                Stat stat{};
                // An arbitrary value that lets a test see that the stat reaches the result.
                stat.version = 4;
                completion(code, data.data(), static_cast<int>(data.size()), &stat, token);
            }
            return ZOK;
        };
    }
    // The children counterpart of scriptedData, with the same rule for picking the code.
    Common::ZooKeeper::ChildrenCall scriptedChildren(std::vector<int> codes,
                                                     std::vector<std::string> children) {
        return [this, codes, children](zhandle_t*, const char*, int, strings_completion_t completion,
                                       const void* token) {
            const int call = calls++;
            const int code = codes[std::min<std::size_t>(static_cast<std::size_t>(call), codes.size() - 1)];
            if (code != kNoAnswer) {
                // The name pointers refer to these local copies, so they are valid only until the
                // completion returns.
                std::vector<std::string> copies = children;
                std::vector<char*> names;
                for (auto& name : copies) {
                    names.push_back(name.data());
                }
                String_vector strings{static_cast<int>(names.size()), names.data()};
                completion(code, &strings, token);
            }
            return ZOK;
        };
    }
};

// A transient code costs another attempt within the budget, and the first other code, good or bad,
// ends the read.
TEST_F(ZooKeeperRetries, DataReadRetriesTransientResultsUntilAnAnswerCounts) {
    auto result =
        client.readZnode(nullptr, "/a", 1, 5000, scriptedData({ZCONNECTIONLOSS, ZSESSIONMOVED, ZOK}));
    EXPECT_EQ(result.resultCode, ZOK);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.data, "x");
    EXPECT_EQ(result.stat.version, 4);
    EXPECT_EQ(result.path, "/a");
    // Connection loss, moved session, then the answer that counts.
    EXPECT_EQ(calls, 3);

    // Otherwise the next script would start at index 3 instead of 0.
    calls = 0;
    result = client.readZnode(nullptr, "/a", 1, 5000, scriptedData({ZNONODE}));
    EXPECT_EQ(result.resultCode, ZNONODE);
    EXPECT_TRUE(result.completed);
    // A missing node is an answer, so it is not asked for again.
    EXPECT_EQ(calls, 1);
}

TEST_F(ZooKeeperRetries, DataReadThatKeepsFailingEndsWithTheBudget) {
    // Once the 600 ms are spent, the last transient code is returned as the result.
    auto result = client.readZnode(nullptr, "/a", 1, 600, scriptedData({ZCONNECTIONLOSS}));
    EXPECT_EQ(result.resultCode, ZCONNECTIONLOSS);
    EXPECT_GT(calls, 2);

    calls = 0;
    // Attempts are capped at 200 ms here, so an unanswered read is asked again within its budget.
    result = client.readZnode(nullptr, "/a", 1, 700, scriptedData({kNoAnswer}));
    // No code ever arrived, so the client supplies the timeout itself and leaves `completed` false
    // to tell it from an answer.
    EXPECT_EQ(result.resultCode, ZOPERATIONTIMEOUT);
    EXPECT_FALSE(result.completed);
    // 700 ms hold about three attempts of 200 ms; the looser bound allows for slow scheduling.
    EXPECT_GE(calls, 2);
}

TEST_F(ZooKeeperRetries, RefusedCallCompletesAtOnceWithItsCode) {
    auto refuse = [this](zhandle_t*, const char*, int, data_completion_t, const void*) {
        ++calls;
        // The refusal is the return value; the completion it was given never runs.
        return ZBADARGUMENTS;
    };
    const auto result = client.readZnode(nullptr, "/a", 1, 5000, refuse);
    EXPECT_EQ(result.resultCode, ZBADARGUMENTS);
    // Counts as completed because the library did respond, and with a code that is not transient,
    // so the 5000 ms budget is not used up.
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(calls, 1);
}

TEST_F(ZooKeeperRetries, LateCompletionIsDroppedHarmlessly) {
    data_completion_t lateCompletion = nullptr;
    const void* lateToken = nullptr;
    auto keep = [&](zhandle_t*, const char*, int, data_completion_t completion, const void* token) {
        // Kept beyond the call, so that the test can play the library answering too late.
        lateCompletion = completion;
        lateToken = token;
        return ZOK;
    };
    const auto result = client.readZnode(nullptr, "/a", 1, 150, keep);
    EXPECT_FALSE(result.completed);
    // The pointer is called two lines below, so a null one must stop the test here.
    ASSERT_NE(lateCompletion, nullptr);
    const std::string data = "late";
    // readZnode has already returned, so a token that pointed into its stack frame would dangle
    // now. The client has to recognise the request as finished and ignore the data and the null
    // stat.
    lateCompletion(ZOK, data.data(), 4, nullptr, lateToken);
    // A later request with the next token is unaffected.
    EXPECT_EQ(client.readZnode(nullptr, "/a", 1, 5000, scriptedData({ZOK}, "fresh")).data, "fresh");
}

// One listing of the parent answers for the parent and each asked name: a listed name gets ZOK, an
// absent one ZNONODE, and a failed listing gives its code to all entries.
TEST_F(ZooKeeperRetries, ChildrenCheckReportsEachNameAndRetriesOnlyTransientFailures) {
    struct Row {
        std::vector<int> codes;
        std::vector<std::string> children;
        std::vector<int> expected;  // parent, kafka, collectors
        bool completed;
        int calls;
    };
    // In the second row kafka is not listed, so only that entry is ZNONODE. The last row differs
    // from data reads: a listing without an answer is not asked for again, so the scripted ZOK is
    // never reached and `calls` stays 1.
    const std::vector<Row> rows{
        {{ZOK}, {"collectors", "kafka", "configs"}, {ZOK, ZOK, ZOK}, true, 1},
        {{ZOK}, {"collectors", "configs"}, {ZOK, ZNONODE, ZOK}, true, 1},
        {{ZNONODE}, {}, {ZNONODE, ZNONODE, ZNONODE}, true, 1},
        {{ZCONNECTIONLOSS, ZCONNECTIONLOSS, ZOK}, {"kafka", "collectors"}, {ZOK, ZOK, ZOK}, true, 3},
        {{kNoAnswer, ZOK}, {"kafka"}, {ZOPERATIONTIMEOUT, ZOPERATIONTIMEOUT, ZOPERATIONTIMEOUT}, false, 1},
    };
    for (const auto& row : rows) {
        calls = 0;
        const auto results = client.checkChildren(nullptr, root, {"kafka", "collectors"}, 0, 5000,
                                                  scriptedChildren(row.codes, row.children));
        // Asserted first because the entries are read by index below: the parent, then the names
        // in the order they were asked for.
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[0].path, root);
        EXPECT_EQ(results[1].path, std::string(root) + "/kafka");
        EXPECT_EQ(results[2].path, std::string(root) + "/collectors");
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(results[i].resultCode, row.expected[i])
                << "row " << &row - rows.data() << " entry " << i;
            EXPECT_EQ(results[i].completed, row.completed);
        }
        // `row` refers into the vector, so the pointer difference is its index.
        EXPECT_EQ(calls, row.calls) << "row " << &row - rows.data();
    }
}

// Here each attempt does get an answer, a transient one, so the listing is repeated until 600 ms
// are over and the code reaches both entries.
TEST_F(ZooKeeperRetries, ChildrenCheckStillFailingTransientlyEndsWithTheBudget) {
    const auto results =
        client.checkChildren(nullptr, root, {"kafka"}, 0, 600, scriptedChildren({ZCONNECTIONLOSS}, {}));
    EXPECT_EQ(results[0].resultCode, ZCONNECTIONLOSS);
    EXPECT_EQ(results[1].resultCode, ZCONNECTIONLOSS);
    EXPECT_GT(calls, 2);
}

TEST(ZooKeeperResolveHosts, SkipsPiecesWithoutPortAndResolvesTheRest) {
    LogCapture capture;
    // Splits into an empty piece, a host, another empty piece and a second host. The empty ones
    // are warned about and skipped, and the list still counts as resolved.
    Client valid(",127.0.0.1:2181,,127.0.0.1:2182", guid, root, nullptr);
    EXPECT_TRUE(valid.resolveHosts(true));
    Client invalid("127.0.0.1", guid, root, nullptr);
    // The only piece has no port, so nothing usable is left and the result is false.
    EXPECT_FALSE(invalid.resolveHosts(true));
    const std::string text = capture.text();
    EXPECT_THAT(text, HasSubstr("Warning: Invalid zookeeper host \n"));
    EXPECT_THAT(text, HasSubstr("Warning: Invalid zookeeper host 127.0.0.1\n"));
}

// No fake is installed, so the reads go out with a null handle and come back as ZBADARGUMENTS,
// which is not transient and is therefore not retried.
TEST(ZooKeeperSession, WithoutSessionReadsAreRefusedAndAReconnectIsNeeded) {
    Client client("127.0.0.1:1", guid, root, nullptr, shortSettings());
    EXPECT_TRUE(client.needsReconnect());
    EXPECT_FALSE(client.isConnected());
    LogCapture capture;
    EXPECT_FALSE(client.loadKafkaNode());
    // True although nothing could be read: a lasting refusal with no assignment held leaves the
    // client unassigned instead of waiting.
    EXPECT_TRUE(client.checkCollectorNode());
    // Closing has to work with no session open, and the client needs a reconnect afterwards as
    // before.
    client.close();
    EXPECT_TRUE(client.needsReconnect());
    EXPECT_THAT(capture.text(),
                HasSubstr("Error: Unable to read the kafka node at /orbel_master_v2/kafka. Result=" +
                          Client::resultText(ZBADARGUMENTS) + "\n"));
}

}  // namespace

namespace {

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(ZooKeeperConnect, RetriesAnUnusableHostAndWarnsOncePerHourUntilShutdown) {
    LogCapture capture;
    // Shared with the connecting thread, hence atomic. The client keeps its address, so it has to
    // outlive the client.
    std::atomic<bool> shutdown{false};
    // No port: the pre-check fails, so no session is ever attempted.
    Client client("127.0.0.1", guid, root, &shutdown, shortSettings());
    // connect() keeps trying until it succeeds or the flag is set. Success is impossible with this
    // host, so it needs a thread of its own.
    std::thread connecting([&] { client.connect(); });
    // Three messages mean three attempts. The log is polled with peek(), which leaves it open for
    // the attempts still to come.
    const bool retried = Testing::waitFor(
        [&] { return occurrences(capture.peek(), "Warning: Invalid zookeeper host 127.0.0.1\n") >= 3; },
        std::chrono::seconds(30));
    shutdown = true;
    connecting.join();
    // Checked only after the join: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable would end the whole process.
    ASSERT_TRUE(retried);
    EXPECT_TRUE(client.needsReconnect());
    const std::string text = capture.text();
    // Twice at most, in case the UTC hour turned during the test.
    const std::size_t warnings =
        occurrences(text, "Warning: Unable to connect to Zookeeper at (127.0.0.1) will retry...\n");
    // At least three attempts but one or two of these warnings, which shows that repeats within
    // the hour are held back.
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, 2u);
    EXPECT_THAT(text, HasSubstr("Debug: ZooKeeper host resolution for '127.0.0.1' returned false.\n"));
    EXPECT_THAT(
        text, HasSubstr("Debug: Opening ZooKeeper connection to 127.0.0.1 with session timeout 300000ms and "
                        "connect wait 2s.\n"));
    EXPECT_THAT(text, HasSubstr("Info: Received service shutdown interrupt: signaling shutdown.\n"));
    // The session is never opened, because the host check fails before that point on each attempt.
    EXPECT_THAT(text, Not(HasSubstr("zookeeper_init returned")));
}

}  // namespace
