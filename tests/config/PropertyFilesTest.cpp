/*
 * Tests the one call that gathers the local settings: loadPropertyFiles() migrates an old
 * configuration if there is one, loads the GUID, ZooKeeper and Kafka settings, and returns them
 * together while logging them. Failures come out as MigrationError or PropertyFileError, so that a
 * caller can tell the stage. The log is captured throughout, to check both what it holds and what
 * it must not hold.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "LogCapture.hpp"
#include "config/GuidProperties.hpp"
#include "config/PropertyFiles.hpp"
#include "logging/Log.hpp"

using namespace Common;
using Testing::ScopedEnvironment;
using Testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class LoadPropertyFilesTest : public ::testing::Test {
protected:
    TempDir dir;
    // The settings are logged at debug level. With a higher level the checks for absent secrets
    // would pass without proving anything.
    Testing::LogCapture log{Logging::SeverityLevels::Debug};
    ScopedEnvironment type{"ZEM_GUID_TYPE", std::nullopt};
    ScopedEnvironment connect{"ZEM_ZOOKEEPER_CONNECT", std::nullopt};
    ScopedEnvironment node{"ZEM_ZNODE_PATH", std::nullopt};

    std::string logText() { return log.text(); }
};

}  // namespace

TEST_F(LoadPropertyFilesTest, FreshDirectoryYieldsDefaultsAndLogsThem) {
    const LocalSettings settings = loadPropertyFiles(dir.path(), "");
    // A fresh directory gets a random GUID, so only its form can be checked.
    EXPECT_TRUE(isValidGuid(settings.guid));
    EXPECT_EQ(settings.zooKeeperConnectionString, "localhost:2181");
    EXPECT_EQ(settings.znodePath, "/orbel_master_v2");
    EXPECT_EQ(settings.kafkaSettings, (PropertyList{{"log.connection.close", "false"}, {"compression.codec", "snappy"}}));
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Debug: Guid: " + settings.guid + "\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Zookeeper connection string: localhost:2181\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Zookeeper ZNode: /orbel_master_v2\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Kafka option key: compression.codec value: snappy\n"));
}

TEST_F(LoadPropertyFilesTest, SecretsAreMaskedInTheLog) {
    Testing::writeFile(dir.file("kafka.properties"), "ssl.key.password=hunter2\nsasl.password=letmein\n");
    const LocalSettings settings = loadPropertyFiles(dir.path(), "");
    // The caller still gets the real password, which Kafka needs; masking concerns the log alone.
    EXPECT_EQ(settings.kafkaSettings.front(), (Property{"ssl.key.password", "hunter2"}));
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Kafka option key: ssl.key.password value: *****\n"));
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    EXPECT_THAT(text, Not(HasSubstr("letmein")));
}

TEST_F(LoadPropertyFilesTest, FailuresAreTaggedByStage) {
    {
        TempDir local;
        Testing::writeFile(local.file("collector.conf"), "{ broken");
        EXPECT_THROW(loadPropertyFiles(local.path(), ""), MigrationError);
    }
    {
        TempDir local;
        Testing::writeFile(local.file("guid.properties"), "Other=1\n");
        try {
            loadPropertyFiles(local.path(), "");
            ADD_FAILURE() << "no error";
        } catch (const PropertyFileError& error) {
            EXPECT_STREQ(error.what(), "The guid information is missing.");
        }
    }
    {
        // The blocks above used directories of their own, so this one is fresh and the empty
        // override is the only cause of failure.
        ScopedEnvironment emptyPath("ZEM_ZNODE_PATH", "");
        try {
            loadPropertyFiles(dir.path(), "");
            ADD_FAILURE() << "no error";
        } catch (const PropertyFileError& error) {
            EXPECT_STREQ(error.what(), "The zookeeper node path information is missing.");
        }
    }
}
