// The launcher script and the znode editor of tools/zookeeper.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <optional>
#include <sstream>

#include "TestSupport.hpp"
#include "ZooKeeperServer.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Testing::runProgram;

TEST(ZooKeeperTools, LauncherStartsAServerAndStopsItAtEndOfInput) {
    // runProgram gives the launcher an empty standard input, so it stops right after starting.
    const auto result =
        runProgram(ORBEL_ZOOKEEPER_LAUNCHER, {"orbel-zookeeper", "--max-session-timeout", "4000"});
    // A failed launch ends the test here with its error output, before the empty fields below
    // could produce misleading failures.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string connect;
    long pid = 0;
    std::string dataDir;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 matches only at the start of the line. The 8 passed to substr is
        // the length of "CONNECT ", so what remains is host and port.
        if (line.rfind("CONNECT ", 0) == 0) {
            connect = line.substr(8);
        } else if (line.rfind("PID ", 0) == 0) {
            pid = std::stol(line.substr(4));
        } else if (line.rfind("DATADIR ", 0) == 0) {
            dataDir = line.substr(8);
        }
    }
    EXPECT_THAT(connect, MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
    // This has to stop the test, because kill with a pid of 0 or below addresses process groups
    // instead of one process.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only checks that the process exists. A result of -1 with ESRCH
    // means the server is gone, not merely out of reach.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(dataDir.empty());
    EXPECT_FALSE(Testing::fileExists(dataDir));
}

TEST(ZooKeeperTools, TreeToolEditsZnodesAndReportsFailures) {
    Testing::ZooKeeperServer server;
    const std::string address = server.connectString();
    // The arguments are taken by value so that the program name and server address can be put in
    // front of them.
    auto tree = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"orbel-zk-tree", "--server", address});
        return runProgram(ORBEL_ZK_TREE_BINARY, args);
    };
    const std::string kafka = R"({"properties":[{"name":"kafkaConnection","value":"127.0.0.1:9092"}]})";
    ASSERT_EQ(tree({"set", "/orbel_master_v2/kafka", kafka}).exitCode, 0);
    EXPECT_EQ(server.get("/orbel_master_v2/kafka"), kafka);
    ASSERT_EQ(tree({"set", "/orbel_master_v2/kafka", "replaced"}).exitCode, 0);
    ASSERT_EQ(tree({"mkdir", "/orbel_master_v2/collectors"}).exitCode, 0);
    EXPECT_EQ(tree({"get", "/orbel_master_v2/kafka"}).out, "replaced\n");
    EXPECT_EQ(tree({"ls", "/orbel_master_v2"}).out, "collectors\nkafka\n");
    // The node still has the children kafka and collectors, so this delete has to remove a whole
    // subtree.
    ASSERT_EQ(tree({"delete", "/orbel_master_v2"}).exitCode, 0);
    EXPECT_EQ(server.get("/orbel_master_v2/kafka"), std::nullopt);

    const auto missing = tree({"get", "/orbel_master_v2"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_THAT(missing.err, HasSubstr("/orbel_master_v2 does not exist"));
    // A refused path ends with 1, like a missing node, while an unknown command ends with 2.
    EXPECT_EQ(tree({"set", "relative", "x"}).exitCode, 1);
    EXPECT_EQ(tree({"bogus", "/x"}).exitCode, 2);
    server.stop();
    // The address was copied before the stop, so it still names the port where nothing answers
    // now. The timeout option comes before the command.
    const auto down = runProgram(ORBEL_ZK_TREE_BINARY,
                                 {"orbel-zk-tree", "--server", address, "--timeout", "500", "ls", "/"});
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_THAT(down.err, HasSubstr("no ZooKeeper session with " + address));
}

}  // namespace
