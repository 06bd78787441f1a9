/*
 * Tests the key=value layer from the bottom up: parsing text into an ordered list of pairs,
 * writing such a list with owner-only access, and the ZooKeeper and Kafka readers. The list keeps
 * order and duplicates, and the readers decide what these mean: ZooKeeper keys ignore case and the
 * last one wins, while Kafka keeps them all and appends missing defaults. A reader is loaded first
 * and asked for its values afterwards. An unreadable file is reported by load(), a missing value
 * when it is asked for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestSupport.hpp"
#include "config/KafkaProperties.hpp"
#include "config/PropertyFile.hpp"
#include "config/ZooKeeperProperties.hpp"

using namespace Common;
using Testing::ScopedEnvironment;
using Testing::TempDir;

TEST(PropertySyntax, SplitsLinesAsSpecifiedByTheFormat) {
    struct Case {
        std::string text;
        PropertyList expected;
    };
    // A line is split at its equals signs, empty parts are dropped, and it counts only if two
    // parts remain. So "a==b" and "=a=b=" both give a and b, while "a=b=c" leaves three parts,
    // "key=" leaves one, and both are ignored. A hash sign does not start a comment, and blanks
    // around the separator are kept.
    const Case cases[] = {
        {"a=b", {{"a", "b"}}},
        {"a==b", {{"a", "b"}}},
        {"key=", {}},
        {"=value", {}},
        {"a=b=c", {}},
        {"=a=b=", {{"a", "b"}}},
        {"#x=y", {{"#x", "y"}}},
        {"key = v", {{"key ", " v"}}},
        {"no separator", {}},
        {"", {}},
        {"a=1\nb=2\n\nc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"dup=1\ndup=2", {{"dup", "1"}, {"dup", "2"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseProperties(c.text), c.expected) << c.text;
    }
    // A lone carriage return ends a line only where the caller asks for it.
    EXPECT_EQ(parseProperties("a=1\rb=2"), (PropertyList{}));
    EXPECT_EQ(parseProperties("a=1\rb=2", LineEnds::LineFeedOrCarriageReturn),
              (PropertyList{{"a", "1"}, {"b", "2"}}));
}

TEST(WriteSettings, WritesOwnerOnlyLinesAndNothingForAnEmptyList) {
    TempDir dir;
    writeSettings(dir.file("a.properties"), {{"k1", "v1"}, {"k2", "v=2"}});
    EXPECT_EQ(Testing::readFile(dir.file("a.properties")), "k1=v1\nk2=v=2\n");
    EXPECT_EQ(Testing::fileMode(dir.file("a.properties")), 0600u);

    // An existing world-readable file is narrowed too.
    Testing::writeFile(dir.file("b.properties"), "old\n");
    ::chmod(dir.file("b.properties").c_str(), 0644);
    // The mode passed to open() counts only when the file is created, so an existing file with
    // mode 0644 has to be narrowed separately.
    writeSettings(dir.file("b.properties"), {{"k", "v"}});
    EXPECT_EQ(Testing::fileMode(dir.file("b.properties")), 0600u);

    // With nothing to record, not even an empty file may appear.
    writeSettings(dir.file("empty.properties"), {});
    EXPECT_FALSE(Testing::fileExists(dir.file("empty.properties")));
}

TEST(WriteSettings, FailureNamesThePathAndTheReason) {
    TempDir dir;
    // The parent directory is never created, so opening the file fails.
    const std::string path = dir.file("missing/x.properties");
    try {
        writeSettings(path, {{"k", "v"}});
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to write settings to " + path + ". Error: No such file or directory");
    }
}

TEST(MaskedValue, HidesSecrets) {
    // The mask is five stars whatever the length of the secret: "p" and "hunter2" look alike in
    // the log. Ordinary options pass through unchanged.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"ssl.key.password", "hunter2", "*****"},
        {"sasl.password", "p", "*****"},
        {"client.secret", "s", "*****"},
        {"sasl.oauthbearer.config", "c", "*****"},
        {"ssl.key.pem", "pem", "*****"},
        {"compression.codec", "lz4", "lz4"},
        {"batch.size", "100", "100"},
    };
    for (const auto& [key, value, shown] : cases) {
        EXPECT_EQ(maskedValue(key, value), shown) << key;
    }
}

class ZooKeeperPropertiesTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnvironment connect{"ZEM_ZOOKEEPER_CONNECT", std::nullopt};
    ScopedEnvironment node{"ZEM_ZNODE_PATH", std::nullopt};

    // Without content no file is written, so load() meets a missing one. Tests that need an
    // environment override set it before calling this.
    ZooKeeperProperties loaded(const std::optional<std::string>& content) {
        if (content) {
            Testing::writeFile(dir.file("zookeeper.properties"), *content);
        }
        ZooKeeperProperties properties(dir.path());
        properties.load();
        return properties;
    }
};

TEST_F(ZooKeeperPropertiesTest, KeysIgnoreCaseAndRootPathDefaults) {
    // Row three shows the old standard path being replaced by the new one, which is also the
    // default when no path is given. In row four the later connection string wins and the unknown
    // key is ignored.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"zookeeperconnectionstring=zk1:2181,zk2:2181\n", "zk1:2181,zk2:2181", "/orbel_master_v2"},
        {"ZooKeeperConnectionString=zk:1\nZNodePath=/custom\n", "zk:1", "/custom"},
        {"ZooKeeperConnectionString=zk:1\nznodepath=/orbel_master\n", "zk:1", "/orbel_master_v2"},
        {"ZooKeeperConnectionString=old:1\nZooKeeperConnectionString=new:2\nOther=x\n", "new:2",
         "/orbel_master_v2"},
    };
    for (const auto& [content, connection, path] : cases) {
        auto properties = loaded(content);
        EXPECT_EQ(properties.connectionString(), connection) << content;
        EXPECT_EQ(properties.znodePath(), path) << content;
    }
}

TEST_F(ZooKeeperPropertiesTest, MissingFileIsCreatedWithTheDefault) {
    auto properties = loaded(std::nullopt);
    EXPECT_EQ(properties.connectionString(), "localhost:2181");
    // The path is not written along with the connection string, so it goes on coming from the
    // default in the code.
    EXPECT_EQ(Testing::readFile(dir.file("zookeeper.properties")), "ZooKeeperConnectionString=localhost:2181\n");
    EXPECT_EQ(Testing::fileMode(dir.file("zookeeper.properties")), 0600u);
}

TEST_F(ZooKeeperPropertiesTest, MissingConnectionStringIsAnErrorUnlessOverridden) {
    // load() accepts this file; the missing value is reported by connectionString().
    auto properties = loaded("ZNodePath=/custom\n");
    // EXPECT_THROW looks only at the type, so the inner handler compares the text and throws
    // again. Without the second throw the macro would see no exception and fail.
    EXPECT_THROW(
        {
            try {
                properties.connectionString();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "The zookeeper connection information is missing.");
                throw;
            }
        },
        std::runtime_error);

    ScopedEnvironment override("ZEM_ZOOKEEPER_CONNECT", "env:2181");
    // The same file content is accepted once the override supplies the value, so the error is
    // about the resulting setting and not about the file.
    EXPECT_EQ(loaded("ZNodePath=/custom\n").connectionString(), "env:2181");
}

TEST_F(ZooKeeperPropertiesTest, EmptyPathOverrideIsAnError) {
    // A variable that is set but empty still replaces /custom from the file. It does not fall back
    // to the file or to the default.
    ScopedEnvironment override("ZEM_ZNODE_PATH", "");
    auto properties = loaded("ZooKeeperConnectionString=zk:1\nZNodePath=/custom\n");
    try {
        properties.znodePath();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The zookeeper node path information is missing.");
    }
}

TEST_F(ZooKeeperPropertiesTest, UnreadableFileIsReportedNotReplaced) {
    // A directory under this name exists but cannot be read as a file, even by root, whom
    // permission bits would not stop. Only a missing file may be replaced by the default.
    std::filesystem::create_directory(dir.file("zookeeper.properties"));
    ZooKeeperProperties properties(dir.path());
    EXPECT_THROW(properties.load(), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("zookeeper.properties")));
}

TEST(KafkaPropertiesTest, SettingsKeepFileOrderAndGainMissingDefaults) {
    TempDir dir;
    KafkaProperties none(dir.path());
    none.load();
    // Unlike the ZooKeeper file, a missing Kafka file is not created; the defaults apply without
    // it.
    EXPECT_EQ(none.settings(), defaultKafkaSettings());
    EXPECT_FALSE(Testing::fileExists(dir.file("kafka.properties")));

    // The line for batch.size has no value and is dropped. Acks and acks stay two settings, since
    // Kafka keys keep their case here. The lz4 entry keeps the default codec from being added,
    // while log.connection.close is absent and goes to the end.
    Testing::writeFile(dir.file("kafka.properties"),
                       "ssl.key.password=hunter2\ncompression.codec=lz4\nbatch.size=\nAcks=all\nacks=1\n");
    KafkaProperties some(dir.path());
    some.load();
    EXPECT_EQ(some.settings(), (PropertyList{{"ssl.key.password", "hunter2"},
                                             {"compression.codec", "lz4"},
                                             {"Acks", "all"},
                                             {"acks", "1"},
                                             {"log.connection.close", "false"}}));
}
