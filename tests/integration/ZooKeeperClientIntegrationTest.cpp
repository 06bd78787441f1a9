// The ZooKeeper client against a real server started by the tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "../zookeeper/FakeZooKeeper.hpp"
#include "KafkaPeer.hpp"
#include "ZooKeeperServer.hpp"
#include "zookeeper/ZooKeeperClient.hpp"

namespace {

using Common::ZooKeeper::Client;
using Common::ZooKeeper::ClientSettings;
using nlohmann::json;
using ::testing::HasSubstr;
using Testing::LogCapture;
using Testing::waitFor;
using Testing::ZooKeeperServer;
using namespace std::chrono_literals;

const std::string root = "/orbel_master_v2";
const std::string guid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kafkaPath = root + "/kafka";
const std::string collectorPath = root + "/collectors/" + guid;
const std::string configA = root + "/configs/a";
const std::string configB = root + "/configs/b";
const std::string documentA = R"({"groups":["cpu"]})";

std::string kafkaNode(const std::string& brokers) {
    return R"({"properties":[{"name":"kafkaConnection","value":")" + brokers + R"("}]})";
}
std::string collectorNode(const std::string& path) {
    return R"({"configuration":")" + path + R"("})";
}

// Short waits so that retries happen within seconds; budgets stay generous.
ClientSettings testSettings() {
    ClientSettings settings;
    settings.connectWait = 10s;
    settings.connectFailurePause = 500ms;
    settings.requiredZnodeFailureWait = 500ms;
    settings.startupDataFailureWait = 500ms;
    settings.readBudget = 10000ms;
    return settings;
}

class ZooKeeperClientIntegration : public ::testing::Test {
protected:
    explicit ZooKeeperClientIntegration(Testing::ZooKeeperServerOptions options = {}) : server(options) {}

    ~ZooKeeperClientIntegration() override {
        shutdown = true;
        if (connecting.valid()) {
            connecting.wait();
        }
    }

    void seedTree(bool withKafka = true, bool registered = true) {
        if (withKafka) {
            server.set(kafkaPath, kafkaNode("127.0.0.1:9092"));
        }
        server.mkdir(root + "/collectors");
        server.mkdir(root + "/configs");
        server.set(configA, documentA);
        if (registered) {
            server.set(collectorPath, collectorNode(configA));
        }
    }

    void startConnect() {
        connecting = std::async(std::launch::async, [this] { client->connect(); });
    }
    // True when connect() returned within the time.
    bool connectFinished(std::chrono::seconds timeout = 60s) {
        return connecting.wait_for(timeout) == std::future_status::ready;
    }

    LogCapture capture;
    ZooKeeperServer server;
    std::atomic<bool> shutdown{false};
    std::unique_ptr<Client> client =
        std::make_unique<Client>(server.connectString(), guid, root, &shutdown, testSettings());
    std::future<void> connecting;
};

TEST_F(ZooKeeperClientIntegration, FollowsTheAssignmentThroughItsWatches) {
    seedTree();
    startConnect();
    ASSERT_TRUE(connectFinished());
    EXPECT_TRUE(client->isConnected());
    EXPECT_FALSE(client->needsReconnect());
    EXPECT_TRUE(client->hasKafkaConnectionChanged());
    EXPECT_EQ(client->getKafkaConnectionString(), "127.0.0.1:9092");
    EXPECT_TRUE(client->hasConfigurationChanged());
    EXPECT_EQ(client->getConfiguration(), json::parse(documentA));
    EXPECT_EQ(client->getConfigurationName(), "a");
    EXPECT_FALSE(client->hasConfigurationChanged());

    // A new text in the assigned znode.
    server.set(configA, R"({"groups":["memory"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(), json::parse(R"({"groups":["memory"]})"));

    // Re-assignment to a znode with the same text changes the name only.
    server.set(configB, R"({"groups":["memory"]})");
    server.set(collectorPath, collectorNode(configB));
    ASSERT_TRUE(waitFor([&] { return client->getConfigurationName() == "b"; }, 20s));
    EXPECT_FALSE(client->hasConfigurationChanged());

    // The watch on the new znode is set.
    server.set(configB, R"({"groups":["disk"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(), json::parse(R"({"groups":["disk"]})"));

    server.set(collectorPath, collectorNode(root + "/configs/unassigned"));
    ASSERT_TRUE(waitFor([&] { return client->getConfigurationName() == "unassigned"; }, 20s));
    EXPECT_TRUE(client->hasConfigurationChanged());
    EXPECT_EQ(client->getConfiguration(), json::object());

    server.set(collectorPath, collectorNode(root + "/configs/missing"));
    ASSERT_TRUE(waitFor([&] { return client->getConfigurationName() == "missing"; }, 20s));
    EXPECT_EQ(client->getConfiguration(), json::object());

    server.set(kafkaPath, kafkaNode("127.0.0.1:9093,127.0.0.1:9094"));
    ASSERT_TRUE(waitFor([&] { return client->hasKafkaConnectionChanged(); }, 20s));
    EXPECT_EQ(client->getKafkaConnectionString(), "127.0.0.1:9093,127.0.0.1:9094");

    const std::string text = capture.text();
    EXPECT_THAT(text, HasSubstr("Debug: All required ZooKeeper znodes exist.\n"));
    EXPECT_THAT(text, HasSubstr("Info: Using configuration: " + configB + "\n"));
    EXPECT_THAT(text, HasSubstr("Info: Collector configuration is not assigned.\n"));
    EXPECT_THAT(text,
                HasSubstr("Error: The configuration znode " + root + "/configs/missing does not exist.\n"));
}

TEST_F(ZooKeeperClientIntegration, DeletedOrNotYetCreatedZnodesAreFollowedWhenTheyAppear) {
    seedTree();
    startConnect();
    ASSERT_TRUE(connectFinished());
    client->getKafkaConnectionString();
    client->getConfiguration();

    // The data watch fired on the deletion; edits after the re-creation must still be seen.
    server.remove(configA);
    ASSERT_TRUE(waitFor([&] {
        client->hasConfigurationChanged();
        return capture.peek().find("The znode " + configA + " was deleted.") != std::string::npos;
    }, 20s));
    std::string error;
    EXPECT_EQ(client->getConfiguration(error), json::parse(documentA));
    server.set(configA, R"({"groups":["memory"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(error), json::parse(R"({"groups":["memory"]})"));
    server.set(configA, R"({"groups":["disk"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(error), json::parse(R"({"groups":["disk"]})"));

    server.remove(kafkaPath);
    ASSERT_TRUE(waitFor([&] {
        client->hasKafkaConnectionChanged();
        return capture.peek().find("The znode " + kafkaPath + " was deleted.") != std::string::npos;
    }, 20s));
    server.set(kafkaPath, kafkaNode("127.0.0.1:9095"));
    ASSERT_TRUE(waitFor([&] { return client->hasKafkaConnectionChanged(); }, 20s));
    EXPECT_EQ(client->getKafkaConnectionString(), "127.0.0.1:9095");
    server.set(kafkaPath, kafkaNode("127.0.0.1:9096"));
    ASSERT_TRUE(waitFor([&] { return client->hasKafkaConnectionChanged(); }, 20s));
    EXPECT_EQ(client->getKafkaConnectionString(), "127.0.0.1:9096");

    // Assigned to a configuration that does not exist yet: reported, then read when it appears.
    const std::string later = root + "/configs/later";
    server.set(collectorPath, collectorNode(later));
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(error), json::parse(R"({"groups":["disk"]})"));
    EXPECT_EQ(error, "The configuration znode " + later + " does not exist.");
    server.set(later, R"({"groups":["net"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(error), json::parse(R"({"groups":["net"]})"));
    EXPECT_EQ(error, "");
}

TEST_F(ZooKeeperClientIntegration, OnlyOneConnectRunsAtATime) {
    seedTree();
    // The supervision loop's reconnect task and a start-up connect on one client.
    auto second = std::async(std::launch::async, [this] { client->connect(); });
    startConnect();
    ASSERT_TRUE(connectFinished());
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(client->isConnected());
    const std::string text = capture.text();
    const std::string opening = "Opening ZooKeeper connection to ";
    EXPECT_EQ(text.find(opening), text.rfind(opening)) << text;
}

TEST_F(ZooKeeperClientIntegration, MissingKafkaNodeIsWaitedFor) {
    seedTree(false);
    startConnect();
    const std::string warning = " must exist in zookeeper for collector to run. Will Retry...";
    ASSERT_TRUE(waitFor([&] { return capture.peek().find(warning) != std::string::npos; }, 30s));
    // Retried every 500 ms here, but warned about once an hour.
    const std::string attempt = "Checking required znodes under";
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string text = capture.peek();
            return text.find(attempt) != text.rfind(attempt);
        },
        30s));
    {
        const std::string text = capture.peek();
        EXPECT_EQ(text.find(warning), text.rfind(warning));
    }
    EXPECT_FALSE(connectFinished(0s));
    EXPECT_TRUE(client->needsReconnect());
    server.set(kafkaPath, kafkaNode("127.0.0.1:9092"));
    ASSERT_TRUE(connectFinished());
    EXPECT_EQ(client->getKafkaConnectionString(), "127.0.0.1:9092");
    EXPECT_EQ(client->getConfigurationName(), "a");
    EXPECT_THAT(capture.text(),
                HasSubstr("Warning: " + root + ", " + root + "/collectors, " + root + "/configs, and " +
                          root + "/kafka" + warning + " Results: root=" + Client::resultText(ZOK) +
                          ", collectors=" + Client::resultText(ZOK) + ", configs=" + Client::resultText(ZOK) +
                          ", kafka=" + Client::resultText(ZNONODE) + ".\n"));
}

TEST_F(ZooKeeperClientIntegration, UnregisteredCollectorStartsAndRegistrationLoadsTheAssignment) {
    seedTree(true, false);
    startConnect();
    ASSERT_TRUE(connectFinished());
    EXPECT_TRUE(client->getConfiguration().is_null());
    EXPECT_EQ(client->getConfigurationName(), "unassigned");
    server.set(collectorPath, collectorNode(configA));
    ASSERT_TRUE(waitFor([&] { return client->getConfigurationName() == "a"; }, 20s));
    EXPECT_TRUE(client->hasConfigurationChanged());
    EXPECT_EQ(client->getConfiguration(), json::parse(documentA));
}

TEST_F(ZooKeeperClientIntegration, SessionSurvivesAServerRestart) {
    seedTree();
    startConnect();
    ASSERT_TRUE(connectFinished());
    client->getConfiguration();
    server.stop();
    ASSERT_TRUE(waitFor([&] { return !client->isConnected(); }, 20s));
    // The library is recovering the session; it is not dead.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(client->needsReconnect());
    server.start();
    // The library reconnects the stored session by itself; connect() is not called again.
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }, 30s));
    EXPECT_FALSE(client->needsReconnect());
    // The watches came back with the session.
    server.set(configA, R"({"groups":["net"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(), json::parse(R"({"groups":["net"]})"));
}

TEST_F(ZooKeeperClientIntegration, ShutdownEndsConnectDuringItsWaits) {
    // No tree at all: connect() waits between attempts, and a real 30 s wait ends early.
    ClientSettings settings = testSettings();
    settings.requiredZnodeFailureWait = 30s;
    client = std::make_unique<Client>(server.connectString(), guid, root, &shutdown, settings);
    startConnect();
    ASSERT_TRUE(waitFor([&] { return capture.peek().find("Will Retry...") != std::string::npos; }, 30s));
    shutdown = true;
    ASSERT_TRUE(connectFinished(10s));
    EXPECT_TRUE(client->needsReconnect());
}

TEST_F(ZooKeeperClientIntegration, ShutdownEndsConnectWithoutAServer) {
    server.stop();
    ClientSettings settings = testSettings();
    settings.connectWait = 1s;
    client = std::make_unique<Client>(server.connectString(), guid, root, &shutdown, settings);
    startConnect();
    ASSERT_TRUE(waitFor([&] { return capture.peek().find("will retry...") != std::string::npos; }, 30s));
    shutdown = true;
    ASSERT_TRUE(connectFinished(20s));
    EXPECT_TRUE(client->needsReconnect());
    const std::string text = capture.text();
    EXPECT_THAT(text, HasSubstr("Warning: Unable to connect to Zookeeper at (" + server.connectString() +
                                ") will retry...\n"));
    EXPECT_THAT(text, HasSubstr("Info: Received service shutdown interrupt: signaling shutdown.\n"));
    EXPECT_THAT(text, HasSubstr("Debug: ZooKeeper connection did not reach connected state before timeout."));
}

class ZooKeeperSessionExpiry : public ZooKeeperClientIntegration {
protected:
    // The server grants at most 2 s, so a session expires soon after its client is cut off.
    ZooKeeperSessionExpiry() : ZooKeeperClientIntegration({500, 2000}) {}
};

TEST_F(ZooKeeperSessionExpiry, ExpiredSessionIsRebuiltAndReloaded) {
    seedTree();
    Testing::ZooKeeperRelay relay(server.port());
    client = std::make_unique<Client>(relay.connectString(), guid, root, &shutdown, testSettings());
    startConnect();
    ASSERT_TRUE(connectFinished());
    client->getConfiguration();
    client->getKafkaConnectionString();

    relay.cut();
    ASSERT_TRUE(waitFor([&] { return !client->isConnected(); }, 20s));
    // Unreachable for well past the granted time-out: the server ends the session meanwhile.
    std::this_thread::sleep_for(6s);
    server.set(configA, R"({"groups":["rebuilt"]})");
    relay.restore();
    ASSERT_TRUE(waitFor([&] { return client->sessionState() == ZOO_EXPIRED_SESSION_STATE; }, 30s))
        << "state " << client->sessionState().value_or(-1000);
    EXPECT_TRUE(client->needsReconnect());
    EXPECT_FALSE(client->isConnected());

    startConnect();
    ASSERT_TRUE(connectFinished());
    EXPECT_TRUE(client->isConnected());
    EXPECT_FALSE(client->needsReconnect());
    EXPECT_TRUE(client->hasConfigurationChanged());
    EXPECT_TRUE(client->hasKafkaConnectionChanged());
    EXPECT_EQ(client->getConfiguration(), json::parse(R"({"groups":["rebuilt"]})"));
    EXPECT_EQ(client->getKafkaConnectionString(), "127.0.0.1:9092");
}

}  // namespace
