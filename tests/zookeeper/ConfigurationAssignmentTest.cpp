/*
 * Drives a ZooKeeper client through its kafka, collector and configuration reads and checks the
 * return value, change flag, held value and log text after each. A test writes the answers it
 * wants into `fake.nodes`, calls a load, check or handle method, then collects the outcome through
 * the getters. Order matters there: fetching the connection string or the document lowers its
 * change flag, so the flag has to be read first. Two tables cover the single-step cases; the later
 * tests walk one client through several answers in a row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeZooKeeper.hpp"
#include "zookeeper/ZooKeeperClient.hpp"

namespace {

using Common::ZooKeeper::Client;
using nlohmann::json;
using Testing::FakeZnode;
using Testing::FakeZooKeeper;
using ::testing::HasSubstr;
using Testing::LogCapture;
using ::testing::Not;
using Testing::shortSettings;

const std::string root = "/orbel_master_v2";
const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kafkaPath = root + "/kafka";
const std::string collectorsPath = root + "/collectors";
const std::string collectorPath = collectorsPath + "/" + guid;
const std::string configA = root + "/configs/a";
const std::string configB = root + "/configs/b";
// An assignment to this path means that no configuration is assigned; the client recognises it by
// path, so the tables need no znode for it.
const std::string unassigned = root + "/configs/unassigned";

// `elements` is raw JSON text, comma separated and pasted in without a check. Passing
// `5,{"value":"x"}` gives `{"properties":[5,{"value":"x"}]}`, which lets a row put elements of the
// wrong shape into the list.
std::string kafkaNode(const std::string& elements) {
    return R"({"properties":[)" + elements + "]}";
}
// The path is not escaped, so it must hold no quote or backslash. `/x/a` becomes
// `{"configuration":"/x/a"}`.
std::string collectorNode(const std::string& path) {
    return R"({"configuration":")" + path + R"("})";
}

// One case of the kafka table: an optional earlier adoption, the answer to the load under test,
// and what the client must show afterwards.
struct KafkaRow {
    std::string name;
    bool held;  // "a:1,b:2" adopted before
    // Answer to the load under test; it replaces the one used for the earlier adoption.
    FakeZnode node;
    bool result;
    std::string string;
    // Expected change flag after that load, before the string is fetched.
    bool flag;
    std::string logged;  // empty: nothing checked
    // Text that must be absent from the log; empty: nothing checked.
    std::string notLogged;
};

// The outcome depends on what is already held. Bad content or a transient failure keeps a held
// string, returns true and leaves the flag down; with nothing held the same answers return false
// and raise the flag. A missing node is different: it drops even a held string.
TEST(ZooKeeperKafkaNode, AdoptsKeepsOrClearsTheConnectionString) {
    // Also the content of the earlier adoption, so the "same again" row loads exactly what is
    // already held and must raise no flag.
    const std::string brokers = R"({"name":"kafkaConnection","value":"a:1,b:2"})";
    const std::string prefix = "Unable to read the kafka node at " + kafkaPath + ". Result=";
    // Two pairs are easy to confuse. A list without a kafkaConnection element is valid content, so
    // with nothing held it returns false without raising the flag; an element lacking its value is
    // invalid and raises it. `properties` may also be an object, whose member values are then
    // searched like list elements.
    const std::vector<KafkaRow> rows{
        {"first adoption",
         false,
         {ZOK, kafkaNode(R"({"name":"other","value":"x"},)" + brokers), {}},
         true,
         "a:1,b:2",
         true,
         "Info: Found kafka connection string: a:1,b:2\n",
         ""},
        {"same again", true, {ZOK, kafkaNode(brokers), {}}, true, "a:1,b:2", false, "", "Found kafka"},
        {"no element, string held",
         true,
         {ZOK, kafkaNode(R"({"name":"other","value":"x"})"), {}},
         true,
         "a:1,b:2",
         false,
         "",
         ""},
        {"no element, nothing held",
         false,
         {ZOK, kafkaNode(R"(5,{"value":"x"})"), {}},
         false,
         "",
         false,
         "",
         ""},
        // Invalid content never drops a string that works.
        {"element without value, string held",
         true,
         {ZOK, kafkaNode(R"({"name":"kafkaConnection"})"), {}},
         true,
         "a:1,b:2",
         false,
         "Error: The kafka node " + kafkaPath +
             R"( has invalid or missing json data. Json: {"properties":[{"name":"kafkaConnection"}]})",
         ""},
        {"element without value, nothing held",
         false,
         {ZOK, kafkaNode(R"({"name":"kafkaConnection"})"), {}},
         false,
         "",
         true,
         "has invalid or missing json data",
         ""},
        {"not json, string held",
         true,
         {ZOK, "not json", {}},
         true,
         "a:1,b:2",
         false,
         "Warning: Keeping the last good Kafka connection string: a:1,b:2\n",
         ""},
        {"nested too deeply, string held",
         true,
         {ZOK, std::string(100000, '[') + std::string(100000, ']'), {}},
         true,
         "a:1,b:2",
         false,
         "Json: {}\n",
         ""},
        {"no properties", false, {ZOK, R"({"x":1})", {}}, false, "", true, "Json: {\"x\":1}\n", ""},
        {"properties as an object",
         false,
         {ZOK, R"({"properties":{"k":{"name":"kafkaConnection","value":"c:3"}}})", {}},
         true,
         "c:3",
         true,
         "",
         ""},
        {"value of the wrong type",
         true,
         {ZOK, kafkaNode(R"({"name":"kafkaConnection","value":7})"), {}},
         true,
         "a:1,b:2",
         false,
         "has invalid or missing json data",
         ""},
        {"name of the wrong type",
         true,
         {ZOK, kafkaNode(R"({"name":7,"value":"x"})"), {}},
         true,
         "a:1,b:2",
         false,
         "has invalid or missing json data",
         ""},
        {"transient failure, string held",
         true,
         {ZCONNECTIONLOSS, "", {}},
         true,
         "a:1,b:2",
         false,
         "Warning: " + prefix + Client::resultText(ZCONNECTIONLOSS) +
             ". Keeping the current Kafka connection string.\n",
         ""},
        {"transient failure, nothing held",
         false,
         {ZCONNECTIONLOSS, "", {}},
         false,
         "",
         true,
         "Error: " + prefix + Client::resultText(ZCONNECTIONLOSS) + "\n",
         ""},
        {"missing node, string held",
         true,
         {ZNONODE, "", {}},
         false,
         "",
         true,
         "Error: " + prefix + Client::resultText(ZNONODE) + "\n",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fake and client for each row, so that no held string or raised flag reaches the
        // next one.
        FakeZooKeeper fake;
        // connect() is not called in these tests. The client has no session and its reads reach
        // the fake through the calls that install() puts in place.
        Client client("127.0.0.1:1", guid, root, nullptr, shortSettings());
        fake.install(client);
        if (row.held) {
            fake.nodes[kafkaPath] = {ZOK, kafkaNode(brokers), {}};
            ASSERT_TRUE(client.loadKafkaNode());
            // Besides checking the adoption, this fetch lowers the flag. Without it the "same
            // again" row would still see the flag of the first load and fail.
            ASSERT_EQ(client.getKafkaConnectionString(), "a:1,b:2");
        }
        fake.nodes[kafkaPath] = row.node;
        // Started after the adoption, whose "Found kafka connection string" line would otherwise
        // break the "same again" row.
        LogCapture capture;
        EXPECT_EQ(client.loadKafkaNode(), row.result);
        EXPECT_EQ(client.hasKafkaConnectionChanged(), row.flag);
        EXPECT_EQ(client.getKafkaConnectionString(), row.string);
        // The fetch on the line before must have lowered the flag, so one change is reported once.
        EXPECT_FALSE(client.hasKafkaConnectionChanged());
        // text() shuts the log down, so it has to follow the last client call whose output
        // matters.
        const std::string text = capture.text();
        if (!row.logged.empty()) {
            EXPECT_THAT(text, HasSubstr(row.logged));
        }
        // The guard is needed here: an empty string is a substring of any text, so
        // Not(HasSubstr("")) would fail for each row that leaves the field empty.
        if (!row.notLogged.empty()) {
            EXPECT_THAT(text, Not(HasSubstr(row.notLogged)));
        }
    }
}

// Two errors come from one load: the parser's, quoting the raw text, and then the node's, which
// shows `{}` because nothing could be parsed.
TEST(ZooKeeperKafkaNode, UnparsableTextIsLoggedBeforeTheInvalidDataError) {
    FakeZooKeeper fake;
    Client client("127.0.0.1:1", guid, root, nullptr, shortSettings());
    fake.install(client);
    fake.nodes[kafkaPath] = {ZOK, "{broken", {}};
    LogCapture capture;
    EXPECT_FALSE(client.loadKafkaNode());
    const std::string text = capture.text();
    const auto parse = text.find("Error: Error parsing JSON. JSON: {broken\n");
    const auto invalid = text.find("has invalid or missing json data. Json: {}");
    ASSERT_NE(parse, std::string::npos);
    // Must be asserted before the comparison. A missing second message would give npos, the
    // largest value, and EXPECT_LT would pass without it.
    ASSERT_NE(invalid, std::string::npos);
    EXPECT_LT(parse, invalid);
}

// One case of the collector table. `nodes` is laid over the answers of the optional first
// assignment, then a single checkCollectorNode() is judged by the remaining fields.
struct CollectorRow {
    std::string name;
    bool assignedFirst;                      // to configA with text {"v":1}, flags cleared afterwards
    std::map<std::string, FakeZnode> nodes;  // replaces these after the first assignment
    bool result;
    // Just the last segment is compared, by way of getConfigurationName().
    std::string path;  // currentConfigPath afterwards
    // "null" stands for a client that never held a document, "{}" for one whose document was
    // cleared by unassignment.
    std::string text;  // configuration document afterwards, dumped
    bool flag;
    std::string logged;
    // Part of the expected message; when empty, the reported error must be empty too. The default
    // lets rows without an error leave it out.
    std::string error = {};  // the configuration error reported with the document
};

// An unusable configuration never replaces the document: the old one stays, the flag goes up and
// the error text travels with it. A transient failure keeps the document as well, but with neither
// flag nor error.
TEST(ZooKeeperCollectorNode, FollowsTheAssignmentAndKeepsTheLastGoodDocumentOverBadOnes) {
    // Rows that move to configB with this same text show that a new path alone raises no flag; the
    // text has to differ.
    const std::string a = R"({"v":1})";
    const FakeZnode notRegistered{ZNONODE, "", {}};
    // The return value is not plain success. False appears for a transient failure with nothing
    // held and for an unregistered collector that keeps its assignment, while a refused collector
    // node with nothing assigned returns true. In the "configuration znode missing" row the path
    // moves on to configB although the document is still the one from configA, because configB is
    // absent from the table and answers ZNONODE.
    const std::vector<CollectorRow> rows{
        {"first assignment",
         false,
         {{collectorPath, {ZOK, collectorNode(configA), {}}}, {configA, {ZOK, a, {}}}},
         true,
         configA,
         a,
         true,
         "Info: Using configuration: " + configA + "\n"},
        {"not registered, nothing assigned",
         false,
         {{collectorPath, notRegistered}},
         true,
         "unassigned",
         "null",
         false,
         "Debug: The collector node " + collectorPath +
             " did not exist, a watch is now set. Result=" + Client::resultText(ZNONODE) + "\n"},
        {"not registered, assignment kept",
         true,
         {{collectorPath, notRegistered}},
         false,
         configA,
         a,
         false,
         ""},
        {"collector node refused for good, nothing assigned",
         false,
         {{collectorPath, {ZNOAUTH, "", {}}}},
         true,
         "unassigned",
         "null",
         true,
         "Error: Unable to read the collector node at " + collectorPath +
             ". Result=" + Client::resultText(ZNOAUTH) + ", completed=true"},
        {"unassigned",
         true,
         {{collectorPath, {ZOK, collectorNode(unassigned), {}}}},
         true,
         unassigned,
         "{}",
         true,
         "Info: Collector configuration is not assigned.\n"},
        {"re-assigned to an identical text",
         true,
         {{collectorPath, {ZOK, collectorNode(configB), {}}}, {configB, {ZOK, a, {}}}},
         true,
         configB,
         a,
         false,
         "Debug: HandleCollectorNodeChange config assignment change:" + configA + " -> " + configB + "\n"},
        {"re-assigned to another text",
         true,
         {{collectorPath, {ZOK, collectorNode(configB), {}}}, {configB, {ZOK, R"({"v":2})", {}}}},
         true,
         configB,
         R"({"v":2})",
         true,
         "Debug: HandleCollectorNodeChange: Configuration did change\n"},
        {"same assignment, same text",
         true,
         {},
         true,
         configA,
         a,
         false,
         "Debug: HandleCollectorNodeChange: Configuration did not change\n"},
        {"configuration znode missing",
         true,
         {{collectorPath, {ZOK, collectorNode(configB), {}}}},
         true,
         configB,
         a,
         true,
         "Error: The configuration znode " + configB + " does not exist.\n",
         "The configuration znode " + configB + " does not exist."},
        {"configuration znode unreadable",
         true,
         {{configA, {ZNOAUTH, "", {}}}},
         true,
         configA,
         a,
         true,
         "Error: Unable to load required configuration znode " + configA +
             ". Result=" + Client::resultText(ZNOAUTH) + "\n",
         "Unable to load required configuration znode " + configA + ". Result=" + Client::resultText(ZNOAUTH)},
        {"configuration text not json",
         true,
         {{configA, {ZOK, R"({"v":)", {}}}},
         true,
         configA,
         a,
         true,
         "Error: Error parsing JSON. JSON: {\"v\":\n",
         "The configuration znode " + configA + " does not hold a valid JSON document: "},
        {"configuration text not utf-8",
         true,
         {{configA, {ZOK, "{\"v\":\"\xFF\"}", {}}}},
         true,
         configA,
         a,
         true,
         "",
         "does not hold a valid JSON document: "},
        {"configuration nested too deeply",
         true,
         {{configA, {ZOK, std::string(300000, '[') + std::string(300000, ']'), {}}}},
         true,
         configA,
         a,
         true,
         "",
         "nesting deeper than 64 levels"},
        {"configuration znode transient, kept",
         true,
         {{configA, {ZCONNECTIONLOSS, "", {}}}},
         true,
         configA,
         a,
         false,
         "Warning: Transient ZooKeeper failure reading configuration znode " + configA +
             ". Keeping the current configuration. Result=" + Client::resultText(ZCONNECTIONLOSS) + "\n"},
        {"configuration znode transient, nothing held",
         false,
         {{collectorPath, {ZOK, collectorNode(configA), {}}}, {configA, {ZCONNECTIONLOSS, "", {}}}},
         false,
         configA,
         "null",
         false,
         "Warning: Unable to load required configuration znode " + configA + ". Result="},
        {"collector node transient, kept",
         true,
         {{collectorPath, {ZCONNECTIONLOSS, "", {}}}},
         true,
         configA,
         a,
         false,
         "Warning: Transient ZooKeeper failure reading collector node at " + collectorPath +
             ". Keeping the current configuration assignment. Result=" + Client::resultText(ZCONNECTIONLOSS) +
             "\n"},
        {"collector node transient, nothing held",
         false,
         {{collectorPath, {ZCONNECTIONLOSS, "", {}}}},
         false,
         "unassigned",
         "null",
         false,
         "Warning: Unable to read the collector node at " + collectorPath +
             ". Result=" + Client::resultText(ZCONNECTIONLOSS) +
             ", completed=true, currentConfigPath=unassigned, hasCurrentConfig=false, "
             "sessionState=NO_ZOOKEEPER_HANDLE, readTimeoutMs=1000\n"},
        {"collector node not json",
         true,
         {{collectorPath, {ZOK, "nope", {}}}},
         true,
         configA,
         a,
         true,
         "Error: The collector node " + collectorPath + " has invalid or missing json data. Json: {}\n",
         "The collector node " + collectorPath + " has invalid or missing json data. Json: {}"},
        {"configuration of the wrong type",
         true,
         {{collectorPath, {ZOK, R"({"configuration":3})", {}}}},
         true,
         configA,
         a,
         true,
         R"(has invalid or missing json data. Json: {"configuration":3})",
         R"(has invalid or missing json data. Json: {"configuration":3})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeZooKeeper fake;
        Client client("127.0.0.1:1", guid, root, nullptr, shortSettings());
        fake.install(client);
        if (row.assignedFirst) {
            fake.nodes[collectorPath] = {ZOK, collectorNode(configA), {}};
            fake.nodes[configA] = {ZOK, a, {}};
            ASSERT_TRUE(client.checkCollectorNode());
            // Fetching the document lowers the flag, so `row.flag` describes the second check
            // alone.
            ASSERT_EQ(client.getConfiguration(), json::parse(a));
        }
        // Paths a row does not name keep their first answers. An empty map therefore repeats the
        // check against unchanged nodes.
        for (const auto& [path, node] : row.nodes) {
            fake.nodes[path] = node;
        }
        LogCapture capture;
        EXPECT_EQ(client.checkCollectorNode(), row.result);
        // Has to come before getConfiguration(), which lowers the flag.
        EXPECT_EQ(client.hasConfigurationChanged(), row.flag);
        std::string error;
        // Both sides are dumped from parsed JSON, so spacing in the row's text plays no part.
        // Dumping also keeps null and `{}` apart.
        EXPECT_EQ(client.getConfiguration(error).dump(), json::parse(row.text).dump());
        if (row.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_THAT(error, HasSubstr(row.error));
        }
        // For "/orbel_master_v2/configs/a" this yields "a". For plain "unassigned" rfind returns
        // npos, adding 1 wraps to 0, and the whole word is compared.
        EXPECT_EQ(client.getConfigurationName(), row.path.substr(row.path.rfind('/') + 1));
        if (!row.logged.empty()) {
            EXPECT_THAT(capture.text(), HasSubstr(row.logged));
        }
        // The count covers data, children and existence calls alike, so the client must not touch
        // the parent of all collectors in any way.
        EXPECT_EQ(fake.calls(collectorsPath), 0);
    }
}

// An error has to be followed by a change report once the znode is good again, even if its text
// never changed; a comparison of texts alone would miss that.
TEST(ZooKeeperCollectorNode, AnUnusableConfigurationIsReportedUntilItIsUsableAgain) {
    FakeZooKeeper fake;
    Client client("127.0.0.1:1", guid, root, nullptr, shortSettings());
    fake.install(client);
    fake.nodes[collectorPath] = {ZOK, collectorNode(configA), {}};
    fake.nodes[configA] = {ZOK, R"({"v":1})", {}};
    ASSERT_TRUE(client.checkCollectorNode());
    std::string error;
    client.getConfiguration(error);

    // Deleted, then created again with the very same text: the driver must hear that it is usable.
    fake.nodes.erase(configA);
    EXPECT_TRUE(client.HandleConfigNodeChange());
    // A refresh that finds the znode missing just keeps the document. The full collector check
    // after it loads the assigned path anew, fails, and records the error read below.
    EXPECT_TRUE(client.HandleCollectorNodeChange());
    // The old document is handed out together with the error, so a caller has to look at both.
    EXPECT_EQ(client.getConfiguration(error), json::parse(R"({"v":1})"));
    EXPECT_EQ(error, "The configuration znode " + configA + " does not exist.");
    fake.nodes[configA] = {ZOK, R"({"v":1})", {}};
    EXPECT_TRUE(client.HandleConfigNodeChange());
    // Identical text normally leaves the flag down; here the recorded error makes the recovery
    // count as a change.
    EXPECT_TRUE(client.hasConfigurationChanged());
    EXPECT_EQ(client.getConfiguration(error), json::parse(R"({"v":1})"));
    EXPECT_EQ(error, "");

    // Unassignment still clears, and takes the error with it.
    fake.nodes[configA] = {ZOK, "{", {}};
    // Unlike a missing znode, text that does not parse is recorded as an error by the refresh
    // itself.
    EXPECT_TRUE(client.HandleConfigNodeChange());
    client.getConfiguration(error);
    EXPECT_NE(error, "");
    fake.nodes[collectorPath] = {ZOK, collectorNode(unassigned), {}};
    EXPECT_TRUE(client.HandleCollectorNodeChange());
    // An empty object rather than null, since a document was held before the unassignment.
    EXPECT_EQ(client.getConfiguration(error), json::object());
    EXPECT_EQ(error, "");
}

// The flag does not depend on a transition: a second check that finds the same unassigned path
// reports again.
TEST(ZooKeeperCollectorNode, UnassignedRaisesTheFlagOnEveryRun) {
    FakeZooKeeper fake;
    Client client("127.0.0.1:1", guid, root, nullptr, shortSettings());
    fake.install(client);
    fake.nodes[collectorPath] = {ZOK, collectorNode(unassigned), {}};
    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(client.HandleCollectorNodeChange());
        EXPECT_TRUE(client.hasConfigurationChanged());
        // Null here, because this client never held a document that could be cleared to `{}`.
        EXPECT_TRUE(client.getConfiguration().is_null());
        EXPECT_FALSE(client.hasConfigurationChanged());
    }
    EXPECT_EQ(client.getConfigurationName(), "unassigned");
    EXPECT_TRUE(client.isUnassignedPath(unassigned));
    // The path is compared as a whole; a longer name that merely starts with "unassigned" is an
    // ordinary configuration.
    EXPECT_FALSE(client.isUnassignedPath(root + "/configs/unassigned2"));
}

// A refresh rereads the current configuration path without looking at the collector node. It
// returns true even when the read fails, because the document in hand remains in force.
TEST(ZooKeeperConfigNode, RefreshKeepsTheConfigurationOnFailureAndFlagsNewText) {
    FakeZooKeeper fake;
    Client client("127.0.0.1:1", guid, root, nullptr, shortSettings());
    fake.install(client);
    fake.nodes[collectorPath] = {ZOK, collectorNode(configA), {}};
    fake.nodes[configA] = {ZOK, R"({"v":1})", {}};
    ASSERT_TRUE(client.HandleCollectorNodeChange());
    // Lowers the flag of the assignment, so that the checks below see what the refreshes do.
    client.getConfiguration();

    LogCapture capture;
    fake.nodes[configA] = {ZNONODE, "", {}};
    EXPECT_TRUE(client.HandleConfigNodeChange());
    fake.nodes[configA] = {ZCONNECTIONLOSS, "", {}};
    EXPECT_TRUE(client.HandleConfigNodeChange());
    // Covers both failures above: neither the missing znode nor the lost connection raised the
    // flag.
    EXPECT_FALSE(client.hasConfigurationChanged());
    fake.nodes[configA] = {ZOK, R"({"v":1})", {}};
    EXPECT_TRUE(client.HandleConfigNodeChange());
    EXPECT_FALSE(client.hasConfigurationChanged());
    // The same document in other bytes still counts as a change.
    fake.nodes[configA] = {ZOK, R"({ "v":1})", {}};
    EXPECT_TRUE(client.HandleConfigNodeChange());
    EXPECT_TRUE(client.hasConfigurationChanged());
    // The extra space changes the text but not the parsed value, so the change is visible through
    // the flag alone.
    EXPECT_EQ(client.getConfiguration(), json::parse(R"({"v":1})"));

    const std::string text = capture.text();
    EXPECT_THAT(
        text, HasSubstr("Error: Unable to refresh configuration znode " + configA +
                        ". Keeping the current configuration. Result=" + Client::resultText(ZNONODE) + "\n"));
    EXPECT_THAT(
        text,
        HasSubstr("Warning: Unable to refresh configuration znode " + configA +
                  " after transient ZooKeeper read failure. Keeping the current configuration. Result=" +
                  Client::resultText(ZCONNECTIONLOSS) + "\n"));
    EXPECT_THAT(text, HasSubstr("Debug: HandleConfigNodeChange: Configuration did not change\n"));
    EXPECT_THAT(text, HasSubstr("Debug: HandleConfigNodeChange: Configuration did change\n"));
}

TEST(ZooKeeperConfigNode, NameIsTheLastPathSegment) {
    FakeZooKeeper fake;
    Client client("127.0.0.1:1", guid, root, nullptr, shortSettings());
    fake.install(client);
    // The name before any check has run.
    EXPECT_EQ(client.getConfigurationName(), "unassigned");
    fake.nodes[collectorPath] = {ZOK, collectorNode(root + "/configs/"), {}};
    // No znode exists at this path, so loading the configuration fails; the assigned path is
    // adopted all the same.
    client.HandleCollectorNodeChange();
    // Nothing follows the last slash, hence the empty name.
    EXPECT_EQ(client.getConfigurationName(), "");
}

}  // namespace
