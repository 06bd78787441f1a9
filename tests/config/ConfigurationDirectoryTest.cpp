/*
 * Checks how the configuration folder is stored, defaulted and validated, and where the host name
 * comes from. The folder is process-wide state behind a setter and a getter, so a test sets it
 * before reading it. Validation is judged by the path it returns or the message it throws. Tests
 * that change the environment or working directory confine that change to the calls that need it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "TestSupport.hpp"
#include "config/ConfigurationDirectory.hpp"
#include "logging/Log.hpp"

using namespace Common;
using Testing::ScopedEnvironment;
using Testing::TempDir;
using ::testing::HasSubstr;

TEST(ConfigurationDirectory, SetterAppendsSlashOnlyWhenMissing) {
    // A closing backslash counts as a separator too, so Windows paths do not get a mixed ending.
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\agent\\conf\\", "C:\\agent\\conf\\"},
        {"/etc/agent/", "/etc/agent/"},
        {"/etc/agent", "/etc/agent/"},
        {"relative", "relative/"},
    };
    for (const auto& [given, stored] : cases) {
        setConfigurationDirectory(given);
        EXPECT_EQ(configurationDirectory(), stored) << given;
    }
}

TEST(ConfigurationDirectory, DefaultIsComputedOnceAndLogged) {
    TempDir logs;
    Logging::getLog().setLogDirectory(logs.path() + "/");
    Logging::getLog().init({Logging::LogSubsystem::TextFile}, Logging::SeverityLevels::Debug);
    Logging::getLogWide().init({Logging::LogSubsystem::TextFile}, Logging::SeverityLevels::Debug);

    // The log must be running before the getter is called, because the first call that computes
    // the default writes the record checked below.
    setConfigurationDirectory("");
    EXPECT_EQ(configurationDirectory(), "/var/lib/orbel/collector/");
    EXPECT_EQ(configurationDirectory(), "/var/lib/orbel/collector/");
    // Shut down before the files are read, so that the records have reached them.
    Logging::getLog().shutdown();

    std::string text;
    for (const auto& name : Testing::listDirectory(logs.path())) {
        text += Testing::readFile(logs.file(name));
    }
    const std::string record = "Debug: Configuration file path: /var/lib/orbel/collector/\n";
    ASSERT_THAT(text, HasSubstr(record));
    // The first and the last match coincide only if there is one. The assertion above rules out
    // that both are merely "not found".
    EXPECT_EQ(text.find(record), text.rfind(record)) << "logged more than once";
}

TEST(ValidateConfigurationDirectory, ResolvesOrExplains) {
    TempDir dir;
    Testing::writeFile(dir.file("collector.conf"), "{}");
    struct Case {
        std::string given;
        std::string result;  // empty: an error is expected
        std::string error;
    };
    // A file stands for the folder that holds it, while a path below a file is reported as
    // missing, not as a wrong type.
    const Case cases[] = {
        {dir.path(), dir.path(), ""},
        {dir.file("collector.conf"), dir.path(), ""},
        {"", "", "Command line argument for configuration directory is not present."},
        {dir.file("missing"), "", "The configuration directory does not exist."},
        {dir.file("collector.conf/below"), "", "The configuration directory does not exist."},
        {"/dev/null", "", "The configuration directory is not a directory."},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_EQ(validateConfigurationDirectory(c.given), c.result) << c.given;
            continue;
        }
        try {
            validateConfigurationDirectory(c.given);
            ADD_FAILURE() << "accepted " << c.given;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error) << c.given;
        }
    }
}

TEST(ValidateConfigurationDirectory, BareFileNameMeansTheWorkingDirectory) {
    TempDir dir;
    Testing::writeFile(dir.file("collector.conf"), "{}");
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const std::string result = validateConfigurationDirectory("collector.conf");
    // The directory is restored before the result is checked, so a mismatch cannot leave later
    // tests in a temporary folder.
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_EQ(result, ".");
}

TEST(HostName, EnvironmentOverridesEvenWhenEmpty) {
    {
        ScopedEnvironment name("ZEM_HOSTNAME", "custom-node");
        EXPECT_EQ(hostName(), "custom-node");
    }
    {
        ScopedEnvironment name("ZEM_HOSTNAME", "");
        EXPECT_EQ(hostName(), "");
    }
    ScopedEnvironment name("ZEM_HOSTNAME", std::nullopt);
    // One byte is held back, so the name stays terminated even if it is cut.
    char buffer[256] = {};
    ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
    std::string expected(buffer);
    // Only the part before the first dot counts: "node1.lan" gives "node1". Without a dot the
    // whole name is kept.
    expected = expected.substr(0, expected.find('.'));
    EXPECT_EQ(hostName(), expected);
    EXPECT_FALSE(hostName().empty());
}
