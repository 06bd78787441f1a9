/*
 * Tests the one-time move from a JSON configuration, collector.conf or its .rpmsave copy, to
 * separate property files for the GUID, ZooKeeper and Kafka. The new files are written first, with
 * guid.properties as the marker that the work is done, and the old file then becomes
 * collector-2.3.conf. A failure before the marker must leave the old file in place, so that the
 * next start tries again. The tests prepare a temporary directory, run the migration and compare
 * what is on disk afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "TestSupport.hpp"
#include "config/LegacyConfiguration.hpp"

using Common::migrateLegacyConfiguration;
using Testing::ScopedEnvironment;
using Testing::TempDir;
using ::testing::HasSubstr;

namespace {

// The Kafka options cover four cases: a changed default, a pair equal to the default, an option
// without a default, and an entry without a value. Only the first and third may reach
// kafka.properties, and the incomplete entry must not stop the migration.
const char* const fullLegacy = R"({
  "GUID": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "ZooKeeperConnectionString": "zk1:2181,zk2:2181",
  "ZNodePath": "/custom",
  "Kafka": {"Options": [
     {"key": "compression.codec", "value": "lz4"},
     {"key": "log.connection.close", "value": "false"},
     {"key": "ssl.key.password", "value": "hunter2"},
     {"key": "incomplete"}
  ]},
  "Other": 1
})";

// Both ZooKeeper variables start absent because the migration would write their values into the
// new files in place of the legacy ones.
class MigrationTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnvironment connect{"ZEM_ZOOKEEPER_CONNECT", std::nullopt};
    ScopedEnvironment node{"ZEM_ZNODE_PATH", std::nullopt};

    std::string read(const std::string& name) { return Testing::readFile(dir.file(name)); }
    bool has(const std::string& name) { return Testing::fileExists(dir.file(name)); }
    void migrate() { migrateLegacyConfiguration(dir.path(), ""); }
};

}  // namespace

TEST_F(MigrationTest, MovesEverySettingIntoPrivatePropertyFiles) {
    Testing::writeFile(dir.file("collector.conf"), fullLegacy);
    migrate();
    EXPECT_EQ(read("guid.properties"), "GUID=0f8fad5b-d9cb-469f-a165-70867728950e\n");
    EXPECT_EQ(read("zookeeper.properties"), "ZooKeeperConnectionString=zk1:2181,zk2:2181\nZNodePath=/custom\n");
    // The default pair is not repeated; a changed default value is kept.
    EXPECT_EQ(read("kafka.properties"), "compression.codec=lz4\nssl.key.password=hunter2\n");
    // Owner-only access matters because kafka.properties holds a password in plain text.
    for (const char* name : {"guid.properties", "zookeeper.properties", "kafka.properties"}) {
        EXPECT_EQ(Testing::fileMode(dir.file(name)), 0600u) << name;
    }
    EXPECT_FALSE(has("collector.conf"));
    // This GUID was usable, so nothing had to be added and the old text is kept byte for byte.
    EXPECT_EQ(read("collector-2.3.conf"), fullLegacy);
}

TEST_F(MigrationTest, LegacyFileWithoutAUsableGuidGetsANewOneBeforeItMoves) {
    // Missing, or a value guid.properties could not carry (the start would then fail every time).
    for (const char* guidMember : {"", R"("GUID": "", )", R"("GUID": "  ", )", R"("GUID": "a\nb", )",
                                   R"("GUID": 7, )", R"("GUID": null, )"}) {
        // Each round needs its own directory, since the guid.properties of the round before would
        // count as already migrated.
        TempDir local;
        // The member brings its own trailing comma, so the empty one still gives valid JSON. In
        // "a\nb" the raw string hands the backslash to the JSON parser, which makes it a line
        // feed, and that would break a property line in two.
        Testing::writeFile(local.file("collector.conf"),
                           std::string("{") + guidMember + R"("ZooKeeperConnectionString": "zk:2181"})");
        migrateLegacyConfiguration(local.path(), "");
        const std::string movedText = Testing::readFile(local.file("collector-2.3.conf"));
        const auto moved = nlohmann::json::parse(movedText);
        const std::string guid = moved.at("GUID").get<std::string>();
        // Blocks of 8 and 4 digits with their dashes fill indexes 0 to 13, so index 14 holds the
        // version digit of a 36-character GUID.
        EXPECT_EQ(guid.size(), 36u) << guidMember;
        EXPECT_EQ(guid[14], '4') << guidMember;
        // Both files must name the same GUID; two separate random ones would leave the host with
        // two identities on record.
        EXPECT_EQ(Testing::readFile(local.file("guid.properties")), "GUID=" + guid + "\n") << guidMember;
        EXPECT_THAT(movedText, HasSubstr("\n   \"GUID\"")) << guidMember;  // indent of three
    }
}

TEST_F(MigrationTest, DefaultsOnlyWriteNoKafkaFileAndStandardPathsAreNotWritten) {
    // The older standard path is left out as well, because ZooKeeperProperties reads /orbel_master
    // as /orbel_master_v2 anyway.
    for (const char* path : {R"("/orbel_master")", R"("/orbel_master_v2")"}) {
        TempDir local;
        Testing::writeFile(local.file("collector.conf"),
                           std::string(R"({"GUID": "g", "ZooKeeperConnectionString": "zk:1", "ZNodePath": )") + path +
                               R"(, "Kafka": {"Options": [{"key": "compression.codec", "value": "snappy"}]}})");
        migrateLegacyConfiguration(local.path(), "");
        EXPECT_EQ(Testing::readFile(local.file("zookeeper.properties")), "ZooKeeperConnectionString=zk:1\n");
        EXPECT_FALSE(Testing::fileExists(local.file("kafka.properties")));
    }
}

TEST_F(MigrationTest, NullOptionsAndRpmsaveAreAccepted) {
    // RPM uses this suffix when it sets a locally changed configuration file aside, so the
    // settings of an earlier installation may be found only there.
    Testing::writeFile(dir.file("collector.conf.rpmsave"),
                       R"({"GUID": "g", "ZooKeeperConnectionString": "zk:1", "Kafka": {"Options": null}})");
    migrate();
    EXPECT_EQ(read("guid.properties"), "GUID=g\n");
    EXPECT_FALSE(has("kafka.properties"));
    EXPECT_FALSE(has("collector.conf.rpmsave"));
    EXPECT_TRUE(has("collector-2.3.conf"));
}

TEST_F(MigrationTest, EnvironmentOverridesAreWrittenIntoTheNewFiles) {
    ScopedEnvironment connectValue("ZEM_ZOOKEEPER_CONNECT", "env:2181");
    ScopedEnvironment nodeValue("ZEM_ZNODE_PATH", "/from-env");
    Testing::writeFile(dir.file("collector.conf"), fullLegacy);
    migrate();
    // The overrides become permanent: a later start without the variables still reads env:2181 and
    // /from-env from the file.
    EXPECT_EQ(read("zookeeper.properties"), "ZooKeeperConnectionString=env:2181\nZNodePath=/from-env\n");
}

TEST_F(MigrationTest, NothingHappensWhenAlreadyMigratedOrNothingToMigrate) {
    migrate();
    EXPECT_TRUE(Testing::listDirectory(dir.path()).empty());

    // guid.properties alone decides that the work is done, even though zookeeper.properties does
    // not exist. The legacy file is then left under its old name.
    Testing::writeFile(dir.file("guid.properties"), "GUID=kept\n");
    Testing::writeFile(dir.file("collector.conf"), fullLegacy);
    migrate();
    EXPECT_EQ(read("guid.properties"), "GUID=kept\n");
    EXPECT_TRUE(has("collector.conf"));
    EXPECT_FALSE(has("zookeeper.properties"));
}

TEST_F(MigrationTest, FailedMigrationKeepsTheOldFileAndIsRetried) {
    struct Case {
        std::string content;
        std::string error;  // expected text, or empty for the JSON library's own
    };
    // The cases are broken JSON, a missing required key, a connection string of the wrong type and
    // a Kafka value that is a number. The last one is refused, whereas an option with no value at
    // all is skipped.
    const Case cases[] = {
        {"{ not json", ""},
        {R"({"GUID": "g"})", "The key ZooKeeperConnectionString does not exist in the configuration file."},
        {R"({"GUID": "g", "ZooKeeperConnectionString": 5})", ""},
        {R"({"GUID": "g", "ZooKeeperConnectionString": "zk:1", "Kafka": {"Options": [{"key": "a", "value": 1}]}})",
         ""},
    };
    for (const auto& c : cases) {
        TempDir local;
        Testing::writeFile(local.file("collector.conf"), c.content);
        try {
            migrateLegacyConfiguration(local.path(), "");
            ADD_FAILURE() << "accepted " << c.content;
        } catch (const std::exception& error) {
            if (!c.error.empty()) {
                EXPECT_EQ(error.what(), c.error);
            }
        }
        EXPECT_EQ(Testing::readFile(local.file("collector.conf")), c.content);
        // The old file must be alone in the directory. A guid.properties left behind would make
        // the next start skip the migration, and the legacy settings would never be taken over.
        EXPECT_EQ(Testing::listDirectory(local.path()), std::vector<std::string>{"collector.conf"}) << c.content;
    }
}

TEST_F(MigrationTest, WriteFailureBeforeTheMarkerLeadsToAFullRetry) {
    Testing::writeFile(dir.file("collector.conf"), fullLegacy);
    // A directory in the way of kafka.properties makes the second write fail.
    std::filesystem::create_directory(dir.file("kafka.properties"));
    EXPECT_THROW(migrate(), std::runtime_error);
    // The marker is written after kafka.properties, and its absence is what lets the second
    // migrate() below do the whole job.
    EXPECT_FALSE(has("guid.properties"));
    EXPECT_TRUE(has("collector.conf"));

    std::filesystem::remove(dir.file("kafka.properties"));
    migrate();
    EXPECT_EQ(read("guid.properties"), "GUID=0f8fad5b-d9cb-469f-a165-70867728950e\n");
    EXPECT_EQ(read("kafka.properties"), "compression.codec=lz4\nssl.key.password=hunter2\n");
    EXPECT_TRUE(has("collector-2.3.conf"));
}
