// The ZooKeeper client against a real server started by the tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "../zookeeper/FakeZooKeeper.hpp"
#include "KafkaPeer.hpp"
#include "ZkTree.hpp"
#include "ZooKeeperServer.hpp"
#include "zookeeper/ZooKeeperClient.hpp"

namespace {

using Common::ZooKeeper::Client;
using Common::ZooKeeper::ClientSettings;
using nlohmann::json;
using ::testing::HasSubstr;
using Testing::LogCapture;
using ::testing::Not;
using Testing::waitFor;
using Testing::ZooKeeperServer;
using namespace std::chrono_literals;

// The tests seed their znodes below this path and pass the same value to the Client, so both sides
// use one tree. The name the client reports for a configuration is the last part of its path:
// configs/a becomes "a".
const std::string root = "/orbel_master_v2";
const std::string guid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kafkaPath = root + "/kafka";
const std::string collectorPath = root + "/collectors/" + guid;
const std::string configA = root + "/configs/a";
const std::string configB = root + "/configs/b";
const std::string documentA = R"({"groups":["cpu"]})";
const std::string documentB = R"({"groups":["memory","disk"]})";

std::string kafkaNode(const std::string& brokers) {
    return R"({"properties":[{"name":"kafkaConnection","value":")" + brokers + R"("}]})";
}
// Takes the full path of a configuration znode, not just its name.
std::string collectorNode(const std::string& path) {
    return R"({"configuration":")" + path + R"("})";
}

// Every request the client makes through its injectable library calls, by path.
class RequestCounter {
public:
    using Counts = std::map<std::string, int>;

    // Replaces the client's library calls with ones that count and then forward. Each lambda holds
    // the shared pointer, so the counter lives as long as the client keeps the calls, even if the
    // test drops its own. Install it before connect(), so that no request runs while the calls are
    // being replaced.
    static std::shared_ptr<RequestCounter> installOn(Client& client) {
        auto counter = std::make_shared<RequestCounter>();
        client.setLibraryCalls(
            [counter](zhandle_t* handle, const char* path, int watch, data_completion_t completion,
                      const void* token) {
                // Counted before the handle is checked, so a request attempted without a session
                // shows up too.
                counter->add(path);
                return handle == nullptr ? ZBADARGUMENTS : zoo_aget(handle, path, watch, completion, token);
            },
            [counter](zhandle_t* handle, const char* path, int watch, strings_completion_t completion,
                      const void* token) {
                counter->add(path);
                return handle == nullptr ? ZBADARGUMENTS
                                         : zoo_aget_children(handle, path, watch, completion, token);
            });
        client.setExistsCall([counter](zhandle_t* handle, const char* path, int watch,
                                       stat_completion_t completion, const void* token) {
            counter->add(path);
            return handle == nullptr ? ZBADARGUMENTS : zoo_aexists(handle, path, watch, completion, token);
        });
        return counter;
    }
    // Returns a copy made under the lock, which a test can keep as a baseline while other threads
    // go on counting.
    Counts counts() {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    // What was asked since `earlier`, without the paths asked no more often.
    Counts since(const Counts& earlier) {
        Counts made;
        // counts() takes the lock itself. Holding mutex_ here as well would deadlock, because
        // std::mutex is not recursive.
        for (const auto& [path, count] : counts()) {
            const auto found = earlier.find(path);
            // With {a: 2} earlier and {a: 3, b: 1} now, the result is {a: 1, b: 1}; a path that
            // was not in the baseline counts from zero.
            const int delta = count - (found == earlier.end() ? 0 : found->second);
            if (delta != 0) {
                made[path] = delta;
            }
        }
        return made;
    }

private:
    void add(const char* path) {
        // Requests come from whichever thread drives the client, such as the one running connect()
        // or a polling loop, so the map needs the lock.
        std::lock_guard lock(mutex_);
        // A null path gets a key of its own, because building a std::string from a null pointer is
        // undefined.
        ++counts_[path != nullptr ? path : "(null)"];
    }
    std::mutex mutex_;
    Counts counts_;
};

struct ConnectionCounters {
    long received = 0;
    long sent = 0;
};

// The server's own per-connection counts, from the "stat" command's client
// list (" /127.0.0.1:PORT[1](queued=0,recved=N,sent=M)"), by client address.
std::map<std::string, ConnectionCounters> serverConnectionCounters(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stays empty when the socket, the connect or the send fails. The function then returns an
    // empty map, which the caller notices when it finds no connection to compare.
    std::string answer;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // would end the test process.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, "stat", 4, MSG_NOSIGNAL) == 4) {
        char buffer[4096];
        pollfd entry{fd, POLLIN, 0};
        // Reads until the server closes the connection, an error occurs or 5 s pass without data.
        // The size limit is checked before each read, so the answer can exceed it by less than one
        // buffer.
        while (answer.size() < 1000000 && ::poll(&entry, 1, 5000) > 0) {
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(count));
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    // Parses the digits right after key. from_chars stops at the first other character, so
    // "recved=12,sent=9" gives 12 for "recved=". Returns false when the key is absent or no number
    // follows it.
    auto number = [](const std::string& line, const std::string& key, long& value) {
        const auto at = line.find(key);
        if (at == std::string::npos) {
            return false;
        }
        const char* first = line.data() + at + key.size();
        return std::from_chars(first, line.data() + line.size(), value).ec == std::errc{};
    };
    std::map<std::string, ConnectionCounters> connections;
    std::size_t start = 0;
    while (start < answer.size()) {
        // The last line may lack a newline: find() then gives npos, min() turns it into the end of
        // the text, and end + 1 finishes the loop.
        const std::size_t end = std::min(answer.find('\n', start), answer.size());
        const std::string line = answer.substr(start, end - start);
        start = end + 1;
        const auto bracket = line.find('[');
        ConnectionCounters counters;
        // Only client lines begin with a blank and a slash, so the summary lines of the answer
        // drop out here, as does a line without both counters.
        if (line.rfind(" /", 0) == 0 && bracket != std::string::npos &&
            number(line, "recved=", counters.received) && number(line, "sent=", counters.sent)) {
            connections[line.substr(2, bracket - 2)] = counters;
        }
    }
    return connections;
}

std::string otherCollector(int index) {
    // Adding the index to a twelve-digit number keeps the last group at twelve digits, so the name
    // has the shape of a guid: index 7 ends in 100000000007.
    return root + "/collectors/00000000-0000-4000-8000-" + std::to_string(100000000000 + index);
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

// Gives each test its own server, log capture and client, and runs connect() on a second thread so
// that the test can change the tree, or request shutdown, while connect() is still waiting.
class ZooKeeperClientIntegration : public ::testing::Test {
protected:
    // Derived fixtures pass other server options here, because the server is built before a
    // derived constructor body could change anything.
    explicit ZooKeeperClientIntegration(Testing::ZooKeeperServerOptions options = {}) : server(options) {}

    ~ZooKeeperClientIntegration() override {
        // Set before waiting: a connect() that is still retrying leaves its loop only on this
        // flag, and wait() would otherwise block for good.
        shutdown = true;
        // A test that never called startConnect() has a future without state, and waiting on that
        // is undefined.
        if (connecting.valid()) {
            connecting.wait();
        }
    }

    // Without withKafka a required znode is missing and connect() keeps retrying. Without
    // registered only the collector's own node is missing, which does not hold connect() up.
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
        // The async policy forces a real thread; a deferred task would not start until someone
        // waited for it. Assigning over a future whose task still runs blocks until that task
        // ends, so call this again only after the previous connect() has returned.
        connecting = std::async(std::launch::async, [this] { client->connect(); });
    }
    // True when connect() returned within the time.
    bool connectFinished(std::chrono::seconds timeout = 60s) {
        // A timeout of zero only asks whether it has returned already.
        return connecting.wait_for(timeout) == std::future_status::ready;
    }

    LogCapture capture;
    ZooKeeperServer server;
    // Declared before the client, which is given its address: the flag has to exist first and be
    // destroyed later.
    std::atomic<bool> shutdown{false};
    // Default initialisers run in order of declaration, so the server can already give its connect
    // string here. Tests that need other settings or another address replace this client before
    // their first startConnect().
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
    // A value loaded at start-up counts as a change, so a caller that only acts on changes also
    // picks up the first one.
    EXPECT_TRUE(client->hasKafkaConnectionChanged());
    EXPECT_EQ(client->getKafkaConnectionString(), "127.0.0.1:9092");
    EXPECT_TRUE(client->hasConfigurationChanged());
    EXPECT_EQ(client->getConfiguration(), json::parse(documentA));
    EXPECT_EQ(client->getConfigurationName(), "a");
    // Reading the configuration took the change, so the flag is down until something new arrives.
    EXPECT_FALSE(client->hasConfigurationChanged());

    // A new text in the assigned znode.
    server.set(configA, R"({"groups":["memory"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(), json::parse(R"({"groups":["memory"]})"));

    // Re-assignment to a znode with the same text changes the name only.
    server.set(configB, R"({"groups":["memory"]})");
    server.set(collectorPath, collectorNode(configB));
    // Waits on the name because the change flag must stay down here: configs/b holds the same text
    // as the one in force.
    ASSERT_TRUE(waitFor([&] { return client->getConfigurationName() == "b"; }, 20s));
    EXPECT_FALSE(client->hasConfigurationChanged());

    // The watch on the new znode is set.
    server.set(configB, R"({"groups":["disk"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(), json::parse(R"({"groups":["disk"]})"));

    // No znode of this name is created. The client treats the name itself as having no assignment:
    // it yields an empty object, raises the change flag and logs at Info level.
    server.set(collectorPath, collectorNode(root + "/configs/unassigned"));
    ASSERT_TRUE(waitFor([&] { return client->getConfigurationName() == "unassigned"; }, 20s));
    EXPECT_TRUE(client->hasConfigurationChanged());
    EXPECT_EQ(client->getConfiguration(), json::object());

    // An assignment to an absent znode is logged as an error, unlike "unassigned". The empty
    // object read below is also what was in force before.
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
    // Reading both values takes the start-up changes, so the waits below can only be satisfied by
    // later ones.
    client->getKafkaConnectionString();
    client->getConfiguration();

    // The data watch fired on the deletion; edits after the re-creation must still be seen.
    server.remove(configA);
    ASSERT_TRUE(waitFor([&] {
        // The result is not needed. The call gives the client the chance to act on the
        // notification, and the log line then proves that it did.
        client->hasConfigurationChanged();
        return capture.peek().find("The znode " + configA + " was deleted.") != std::string::npos;
    }, 20s));
    std::string error;
    // The document stays in force while its znode is gone.
    EXPECT_EQ(client->getConfiguration(error), json::parse(documentA));
    server.set(configA, R"({"groups":["memory"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(error), json::parse(R"({"groups":["memory"]})"));
    // ZooKeeper watches fire once. The re-creation above was seen through the watch on the absent
    // node; this second edit shows that a data watch has been set again since.
    server.set(configA, R"({"groups":["disk"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(error), json::parse(R"({"groups":["disk"]})"));

    server.remove(kafkaPath);
    // The deletion must be handled before the node is created again; otherwise the client might
    // see both steps as one plain edit.
    ASSERT_TRUE(waitFor([&] {
        client->hasKafkaConnectionChanged();
        return capture.peek().find("The znode " + kafkaPath + " was deleted.") != std::string::npos;
    }, 20s));
    server.set(kafkaPath, kafkaNode("127.0.0.1:9095"));
    ASSERT_TRUE(waitFor([&] { return client->hasKafkaConnectionChanged(); }, 20s));
    EXPECT_EQ(client->getKafkaConnectionString(), "127.0.0.1:9095");
    // As with the configuration, the second edit is the one that proves the watch was renewed
    // after the re-creation.
    server.set(kafkaPath, kafkaNode("127.0.0.1:9096"));
    ASSERT_TRUE(waitFor([&] { return client->hasKafkaConnectionChanged(); }, 20s));
    EXPECT_EQ(client->getKafkaConnectionString(), "127.0.0.1:9096");

    // Assigned to a configuration that does not exist yet: reported, then read when it appears.
    const std::string later = root + "/configs/later";
    server.set(collectorPath, collectorNode(later));
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    // A missing configuration raises the change flag but keeps the last good document, and the
    // reason is returned through error.
    EXPECT_EQ(client->getConfiguration(error), json::parse(R"({"groups":["disk"]})"));
    EXPECT_EQ(error, "The configuration znode " + later + " does not exist.");
    server.set(later, R"({"groups":["net"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(error), json::parse(R"({"groups":["net"]})"));
    // A successful read empties error, so an old message does not stick to a good document.
    EXPECT_EQ(error, "");
}

TEST_F(ZooKeeperClientIntegration, OnlyOneConnectRunsAtATime) {
    seedTree();
    // The supervision loop's reconnect task and a start-up connect on one client.
    auto second = std::async(std::launch::async, [this] { client->connect(); });
    // Which of the two calls gets there first is left open; the checks hold either way.
    startConnect();
    ASSERT_TRUE(connectFinished());
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(client->isConnected());
    const std::string text = capture.text();
    const std::string opening = "Opening ZooKeeper connection to ";
    // The first and the last occurrence are at the same place, so the line was not logged twice.
    // Together with isConnected() above this shows one opening for two calls.
    EXPECT_EQ(text.find(opening), text.rfind(opening)) << text;
}

TEST_F(ZooKeeperClientIntegration, MissingKafkaNodeIsWaitedFor) {
    seedTree(false);
    startConnect();
    const std::string warning = " must exist in zookeeper for collector to run. Will Retry...";
    ASSERT_TRUE(waitFor([&] { return capture.peek().find(warning) != std::string::npos; }, 30s));
    // Retried every 500 ms here, but warned about once an hour.
    const std::string attempt = "Checking required znodes under";
    // Two different positions mean at least two attempts. Only after a real retry does the check
    // for a single warning below prove anything.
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
    // The session itself is up, but the client does not count as usable until the required znodes
    // are there.
    EXPECT_TRUE(client->needsReconnect());
    server.set(kafkaPath, kafkaNode("127.0.0.1:9092"));
    // The connect() started at the top finishes by its own retry; it is not called a second time.
    ASSERT_TRUE(connectFinished());
    EXPECT_EQ(client->getKafkaConnectionString(), "127.0.0.1:9092");
    EXPECT_EQ(client->getConfigurationName(), "a");
    // The warning gives a result per znode, so the log shows which one is absent: three are ZOK
    // and only kafka is ZNONODE.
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
    // A collector without a node has a null document, while one assigned to "unassigned" has an
    // empty object. Callers can tell the two apart.
    EXPECT_TRUE(client->getConfiguration().is_null());
    EXPECT_EQ(client->getConfigurationName(), "unassigned");
    // Creating the node is enough: the client left a watch on the absent path, so connect() need
    // not run again.
    server.set(collectorPath, collectorNode(configA));
    ASSERT_TRUE(waitFor([&] { return client->getConfigurationName() == "a"; }, 20s));
    EXPECT_TRUE(client->hasConfigurationChanged());
    EXPECT_EQ(client->getConfiguration(), json::parse(documentA));
    // Watched from then on.
    server.set(configB, documentB);
    // The watch on the absent node was used up by the creation, so this second change is seen only
    // if the client set a new one when it read the node.
    server.set(collectorPath, collectorNode(configB));
    ASSERT_TRUE(waitFor([&] { return client->getConfigurationName() == "b"; }, 20s));
    EXPECT_EQ(client->getConfiguration(), json::parse(documentB));
    const std::string text = capture.text();
    EXPECT_THAT(
        text, HasSubstr("Debug: The collector node " + collectorPath +
                        " did not exist, a watch is now set. Result=" + Client::resultText(ZNONODE) + "\n"));
    EXPECT_THAT(text, HasSubstr("Debug: The collector node " + collectorPath + " exists.\n"));
    EXPECT_THAT(text, HasSubstr("Info: Using configuration: " + configA + "\n"));
    EXPECT_THAT(text, HasSubstr("Info: Using configuration: " + configB + "\n"));
}

TEST_F(ZooKeeperClientIntegration, OwnNodeDeletedAndCreatedAgainIsFollowed) {
    seedTree();
    server.set(configB, documentB);
    startConnect();
    ASSERT_TRUE(connectFinished());
    client->getConfiguration();

    // What it held stays in force while it is gone.
    server.remove(collectorPath);
    // Waits for the logged deletion so that the checks below run after it was handled, not before
    // it was noticed.
    ASSERT_TRUE(waitFor(
        [&] {
            client->hasConfigurationChanged();
            return capture.peek().find("The znode " + collectorPath + " was deleted.") != std::string::npos;
        },
        20s));
    // Losing the node is not a configuration change, so a caller has no reason to reload.
    EXPECT_FALSE(client->hasConfigurationChanged());
    EXPECT_EQ(client->getConfigurationName(), "a");
    EXPECT_EQ(client->getConfiguration(), json::parse(documentA));

    server.set(collectorPath, collectorNode(configB));
    ASSERT_TRUE(waitFor([&] { return client->getConfigurationName() == "b"; }, 20s));
    EXPECT_TRUE(client->hasConfigurationChanged());
    EXPECT_EQ(client->getConfiguration(), json::parse(documentB));

    // Its watch is set again, and so is the new configuration's.
    server.set(collectorPath, collectorNode(configA));
    ASSERT_TRUE(waitFor([&] { return client->getConfigurationName() == "a"; }, 20s));
    EXPECT_EQ(client->getConfiguration(), json::parse(documentA));
    // The client had left configs/a for configs/b in between, so this edit is noticed only if
    // coming back set the watch on configs/a again.
    server.set(configA, R"({"groups":["net"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(), json::parse(R"({"groups":["net"]})"));

    const std::string text = capture.text();
    EXPECT_THAT(text, HasSubstr("Warning: The znode " + collectorPath +
                                " was deleted. Keeping what it held until it is created again.\n"));
    EXPECT_THAT(text, HasSubstr("Debug: The collector node " + collectorPath + " exists.\n"));
    EXPECT_THAT(text, HasSubstr("Info: Using configuration: " + configB + "\n"));
    EXPECT_THAT(text, HasSubstr("Debug: HandleCollectorNodeChange config assignment change:" + configB +
                                " -> " + configA + "\n"));
    // A deletion is expected operation here: it is logged as a warning, and following the node
    // must not produce an error at any step.
    EXPECT_THAT(text, Not(HasSubstr("Error:")));
}

// A ping would add to the server's received and sent counts, so the exact numbers expected below
// hold only if none falls between the two measurements.
class ZooKeeperQuietFleet : public ZooKeeperClientIntegration {
protected:
    // Sessions of 300 s: the client pings every 100 s, not within one measurement.
    ZooKeeperQuietFleet() : ZooKeeperClientIntegration({15000, 0}) {}
};

TEST_F(ZooKeeperQuietFleet, OtherCollectorsComingAndGoingCostTheAgentNoRequest) {
    seedTree();
    server.set(configB, documentB);
    // Installed before connect(), and the baseline is taken after it, so the reads made at
    // start-up cancel out.
    const auto counter = RequestCounter::installOn(*client);
    startConnect();
    ASSERT_TRUE(connectFinished());
    client->getConfiguration();
    client->getKafkaConnectionString();
    const auto atStart = counter->counts();
    const auto serverBefore = serverConnectionCounters(server.port());

    // Like the driver's loop, which asks the client again after every watcher callback.
    std::atomic<bool> stopAsking{false};
    // Asks constantly while the fleet changes, so a client that sent a request on each question,
    // or for each change among its siblings, would show up in the counts.
    std::thread asking([&] {
        while (!stopAsking) {
            client->hasConfigurationChanged();
            std::this_thread::sleep_for(5ms);
        }
    });
    {
        // The edits go through a session of their own, closed at the end of this block, so that
        // they do not add to the client's connection counters.
        OrbelZkTree::Session editor(server.connectString());
        for (int i = 0; i < 50; ++i) {
            editor.set(otherCollector(i), collectorNode(configA));
        }
        for (int i = 0; i < 50; ++i) {
            editor.remove(otherCollector(i));
        }
    }
    // Notifications reach a client in order: once this change is followed, any earlier one has arrived.
    server.set(collectorPath, collectorNode(configB));
    // The result is kept rather than asserted at once: a failing ASSERT would return with the
    // thread still joinable, and destroying such a thread ends the process.
    const bool followed = waitFor([&] { return client->getConfigurationName() == "b"; }, 20s);
    stopAsking = true;
    asking.join();
    ASSERT_TRUE(followed);
    EXPECT_EQ(client->getConfiguration(), json::parse(documentB));

    // Only the two reads the own node's change needs.
    const auto made = counter->since(atStart);
    // One read of the own node to learn the new assignment and one of the configuration it names.
    // The 100 changes of other collectors must add nothing.
    const RequestCounter::Counts expected{{collectorPath, 1}, {configB, 1}};
    EXPECT_EQ(made, expected);
    int requests = 0;
    for (const auto& [path, count] : made) {
        requests += count;
    }

    // The server's view of the same connection: the only one open before and after.
    const auto serverAfter = serverConnectionCounters(server.port());
    std::vector<std::string> kept;
    for (const auto& [address, counters] : serverAfter) {
        // Connections that come and go, such as the editor's, appear in one list at most. What
        // appears in both is the client's.
        if (serverBefore.count(address) != 0) {
            kept.push_back(address);
        }
    }
    ASSERT_EQ(kept.size(), 1u) << "connections before: " << serverBefore.size()
                               << ", after: " << serverAfter.size();
    // The counters run from the start of the connection, so only the difference belongs to the
    // measured period.
    const long received = serverAfter.at(kept[0]).received - serverBefore.at(kept[0]).received;
    const long sent = serverAfter.at(kept[0]).sent - serverBefore.at(kept[0]).sent;
    std::cout << "[ requests ] client calls " << requests << ", server recved " << received << ", sent "
              << sent << " for 50 collectors created and deleted and one own-node change\n";
    // Matches the two counted reads, which shows that the client sent nothing past the injected
    // calls either.
    EXPECT_EQ(received, 2);
    // The own node's notification and the two answers.
    EXPECT_EQ(sent, 3);
}

TEST_F(ZooKeeperClientIntegration, SessionSurvivesAServerRestart) {
    seedTree();
    startConnect();
    ASSERT_TRUE(connectFinished());
    // Takes the start-up change, so that the wait after the restart can only end on the new edit.
    client->getConfiguration();
    server.stop();
    ASSERT_TRUE(waitFor([&] { return !client->isConnected(); }, 20s));
    // The library is recovering the session; it is not dead.
    std::this_thread::sleep_for(1s);
    // This is what separates a lost connection from a lost session: the supervising code must not
    // start a new connect() while the library is still recovering.
    EXPECT_FALSE(client->needsReconnect());
    server.start();
    // The library reconnects the stored session by itself; connect() is not called again.
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }, 30s));
    EXPECT_FALSE(client->needsReconnect());
    // The watches came back with the session.
    server.set(configA, R"({"groups":["net"]})");
    ASSERT_TRUE(waitFor([&] { return client->hasConfigurationChanged(); }, 20s));
    EXPECT_EQ(client->getConfiguration(), json::parse(R"({"groups":["net"]})"));
    // The own collector node's too.
    server.set(configB, documentB);
    server.set(collectorPath, collectorNode(configB));
    ASSERT_TRUE(waitFor([&] { return client->getConfigurationName() == "b"; }, 20s));
    EXPECT_EQ(client->getConfiguration(), json::parse(documentB));
}

TEST_F(ZooKeeperClientIntegration, ShutdownEndsConnectDuringItsWaits) {
    // No tree at all: connect() waits between attempts, and a real 30 s wait ends early.
    ClientSettings settings = testSettings();
    // Longer than the 10 s allowed below, so connect() can only finish in time if shutdown cuts
    // the wait short.
    settings.requiredZnodeFailureWait = 30s;
    client = std::make_unique<Client>(server.connectString(), guid, root, &shutdown, settings);
    startConnect();
    ASSERT_TRUE(waitFor([&] { return capture.peek().find("Will Retry...") != std::string::npos; }, 30s));
    shutdown = true;
    ASSERT_TRUE(connectFinished(10s));
    // connect() returned because of the shutdown and not because it succeeded, so the client still
    // reports that it needs a connection.
    EXPECT_TRUE(client->needsReconnect());
}

TEST_F(ZooKeeperClientIntegration, ShutdownEndsConnectWithoutAServer) {
    server.stop();
    ClientSettings settings = testSettings();
    // Shortens the wait for a connection that cannot come, so that the first failure is logged
    // soon.
    settings.connectWait = 1s;
    client = std::make_unique<Client>(server.connectString(), guid, root, &shutdown, settings);
    startConnect();
    // The lower-case text belongs to a failed connection; the capitalised "Will Retry..." in the
    // test above is about missing znodes.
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
    // The client connects through the relay, so its link can be cut while the server keeps
    // running, ends the session and still accepts the test's own edits.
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
    // Written while the client is cut off and its session is ending. No watch of the old session
    // can report it, so it becomes visible only through the reload by the next connect().
    server.set(configA, R"({"groups":["rebuilt"]})");
    relay.restore();
    // A client learns of the expiry from the server when it reaches it again, so the relay has to
    // be restored first. Until then the library only reports that it is trying to connect.
    ASSERT_TRUE(waitFor([&] { return client->sessionState() == ZOO_EXPIRED_SESSION_STATE; }, 30s))
        << "state " << client->sessionState().value_or(-1000);
    EXPECT_TRUE(client->needsReconnect());
    EXPECT_FALSE(client->isConnected());

    // The library cannot revive an expired session, so connect() has to be called again, unlike
    // after a server restart.
    startConnect();
    ASSERT_TRUE(connectFinished());
    EXPECT_TRUE(client->isConnected());
    EXPECT_FALSE(client->needsReconnect());
    EXPECT_TRUE(client->hasConfigurationChanged());
    // The broker list is the same as before the cut, yet it is flagged: after a rebuild both
    // values count as new, as they do at the first start.
    EXPECT_TRUE(client->hasKafkaConnectionChanged());
    EXPECT_EQ(client->getConfiguration(), json::parse(R"({"groups":["rebuilt"]})"));
    EXPECT_EQ(client->getKafkaConnectionString(), "127.0.0.1:9092");
    // The new session watches the own collector node again.
    server.set(configB, documentB);
    // Watches belong to a session and ended with the old one, so this change is followed only if
    // the reload set them anew.
    server.set(collectorPath, collectorNode(configB));
    ASSERT_TRUE(waitFor([&] { return client->getConfigurationName() == "b"; }, 20s));
    EXPECT_EQ(client->getConfiguration(), json::parse(documentB));
}

}  // namespace
