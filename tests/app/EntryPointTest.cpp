// Runs the built agent as a child process: exit status, standard output and
// standard error are what operators see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "TestSupport.hpp"

using Testing::ProgramResult;
using Testing::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Starts the agent with different command lines and checks its exit status, both output streams
// and the files it leaves behind. AgentRun gives each start its own configuration and log folders,
// fills in placeholders and sets an environment that points network access at loopback ports. A
// table covers the modes, their precedence and the messages for bad arguments. The tests after it
// look more closely at plugin validation, help and version, the files of the first start, and
// local settings that cannot be used. Runs that would wait for ZooKeeper are ended with SIGTERM
// after a time limit.
constexpr int failed = 255;  // exit status -1
// Distinct from `failed`: an exit status keeps only the low 8 bits, so a program that returns -1
// is seen as 255, while -1 here stands for a child that did not exit by itself.
constexpr int killed = -1;   // ended by the SIGTERM of the run

// Both folders belong to this object and go with it, so files and logs have to be read while it is
// alive.
struct AgentRun {
    TempDir config;
    TempDir logs;
    ProgramResult result;

    // Replaces {cfg}, {log}, {missing} and {file} in the arguments.
    std::string expand(std::string text) const {
        // "{missing}" is a path that nothing creates. "{file}" names agent.conf, which exists only
        // if the test writes it before the start.
        const std::pair<std::string, std::string> names[] = {
            {"{cfg}", config.path()}, {"{log}", logs.path()}, {"{missing}", config.file("missing")},
            {"{file}", config.file("agent.conf")}};
        for (const auto& [name, value] : names) {
            // Each search begins at the start of the text again, so repeated placeholders are all
            // replaced. This ends only because the inserted paths do not contain the placeholder
            // themselves.
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
                text.replace(at, name.size(), value);
            }
        }
        return text;
    }

    // The collector mode runs until it is stopped: `terminateAfter` sends it SIGTERM.
    void start(const std::vector<std::string>& args, std::map<std::string, std::string> environment = {},
               std::optional<std::chrono::milliseconds> terminateAfter = std::nullopt) {
        std::vector<std::string> argv{"orbel-collector"};
        for (const auto& arg : args) {
            argv.push_back(expand(arg));
        }
        // emplace leaves an existing key alone, so a value passed in by a test wins over this
        // default and those that follow.
        environment.emplace("ZEM_HOSTNAME", "testhost");
        // Nothing listens there, so a collector run waits for ZooKeeper until it is stopped.
        environment.emplace("ZEM_ZOOKEEPER_CONNECT", "127.0.0.1:1");
        // Closed loopback ports, for the cloud probes of a metric dump.
        for (const char* name :
             {"ZEM_EC2_METADATA_ENDPOINT", "ZEM_AZURE_METADATA_ENDPOINT", "ZEM_GCE_METADATA_ENDPOINT"}) {
            environment.emplace(name, "127.0.0.1:9");
        }
        // The service modes stay inside the run's folders: the unit goes to the configuration folder, and
        // the service reads a configuration below the log folder (absent there, so its driver returns at once).
        environment.emplace("ORBEL_SYSTEMD_UNIT_DIR", config.path());
        environment.emplace("ORBEL_PROGRAM_DATA", logs.path());
        // Without `terminateAfter` no SIGTERM is planned, so such a run must be one that ends by
        // itself.
        result = Testing::runProgram(ORBEL_COLLECTOR_BINARY, argv, environment, terminateAfter);
    }

    // Joins the text of the log files in the order of the listing. If the agent wrote none the
    // result is empty: expected lines then fail, but checks for absent lines pass.
    std::string logText() const {
        std::string text;
        for (const auto& name : Testing::listDirectory(logs.path())) {
            if (name.ends_with(".log")) {
                text += Testing::readFile(logs.file(name));
            }
        }
        return text;
    }
};

// One command line with the texts expected from it. The rows are positional, in the order name,
// arguments, exit status, output, errors, log, and last what the log must not hold.
struct Case {
    std::string name;
    std::vector<std::string> args;
    int exitCode;  // runs that reach the collector are stopped with SIGTERM and end with 0
    // These texts and `errHas` may contain placeholders, which are expanded with the paths of the
    // run. The two log lists are compared as they stand.
    std::vector<std::string> outHas;
    std::vector<std::string> errHas;
    std::vector<std::string> logHas;
    std::vector<std::string> logLacks;
};

// Begins the message for a refused command line, both for errors in the syntax and for options
// that do not go together.
const std::string parseFailure = "Unable to parse command line Arguments. Reason: ";
// Begins with a line break, which is part of the output: the help test requires the text to start
// with exactly this.
const std::string usageStart = "\nProgram Usage:\nOptions:\n";

}  // namespace

TEST(EntryPoint, ModesAndMessages) {
    // When several modes are given, install wins over service, and both win over the plugin mode;
    // the log lines that must be absent prove that the losing mode did not run. For the dump
    // interval the rows stand on both sides of the limit: 4294967295 is accepted and waits until
    // it is stopped, 4294967296 is refused.
    const Case cases[] = {
        {"version", {"--version"}, 0, {"orbel-collector Version 2.26.0\n"}, {}, {}, {}},
        {"unknown option", {"--bogus"}, failed, {usageStart, parseFailure + "unrecognised option '--bogus'\n"}, {}, {}, {}},
        {"dump file without dump", {"--metricdump-file", "x.csv"}, failed,
         {parseFailure + "Metric dump options require --metricdump.\n"}, {}, {}, {}},
        {"raw with interval", {"-m", "--metricdump-raw", "--metricdump-interval", "5"}, failed,
         {parseFailure + "--metricdump-raw cannot be combined with --metricdump-interval.\n"}, {}, {}, {}},
        {"interval zero", {"-m", "--metricdump-interval", "0"}, failed,
         {parseFailure + "--metricdump-interval must be between 1 and 4294967295 seconds.\n"}, {}, {}, {}},
        {"interval too large", {"-m", "--metricdump-interval=4294967296"}, failed,
         {parseFailure + "--metricdump-interval must be between 1 and 4294967295 seconds.\n"}, {}, {}, {}},
        {"empty dump file", {"-m", "--metricdump-file", ""}, failed,
         {parseFailure + "--metricdump-file cannot be empty.\n"}, {}, {}, {}},
        {"negative run time", {"-r", "-1", "-c", "{cfg}"}, failed,
         {parseFailure + "the argument ('-1') for option 'runfor' is invalid\n"}, {}, {}, {}},
        {"ambiguous prefix", {"--metricdump-", "-c", "{cfg}"}, failed, {parseFailure}, {}, {}, {}},
        // Accepted: the dump starts and waits out its interval until it is stopped.
        {"largest interval, no config", {"-m", "--metricdump-interval", "4294967295", "-l", "{log}"}, killed,
         {"Dumping metric groups to MetricDump.csv.\n"},
         {"Configuration directory error: Command line argument for configuration directory is not present.\n"},
         {},
         {"running on"}},
        {"install wins over service", {"--install", "--runAsService", "-c", "{cfg}", "-l", "{log}"}, 0, {}, {},
         {"Info: orbel-collector version 2.26.0 running on testhost\n", "Info: Installing service.\n",
          "Info: Service \"orbel-collector\" installed successfully.\n"},
         {"Orbel Collector shutting down."}},
        {"install wins over plugin", {"--install", "-p", "probe", "-c", "{cfg}", "-l", "{log}"}, 0, {}, {},
         {"Info: Installing service.\n"}, {"PluginValidation"}},
        {"service wins over plugin", {"--runAsService", "-p", "probe", "-c", "{cfg}", "-l", "{log}"}, 0, {}, {}, {},
         {"Installing service.", "PluginValidation"}},
        {"plugin without config", {"-p", "probe", "-l", "{log}"}, failed, {},
         {"Configuration directory error: Command line argument for configuration directory is not present.\n"},
         {"running on testhost"}, {"Plugin validation"}},
        {"plugin echoes", {"-p", "probe", "-c", "{cfg}", "-l", "{log}"}, failed,
         {"Error: Data collection has failed for plugin with name PluginValidation and definition file probe. "
          "Error: not found.\n",
          "Plugin test validation complete\n    Valid message count: 0\n  Invalid message count: 0\n"},
         {}, {}, {}},
        {"severity in capitals", {"-c", "{cfg}", "-l", "{log}", "-s", "WARNING"}, 0, {}, {}, {}, {"Info:"}},
        {"invalid severity", {"-c", "{cfg}", "-l", "{log}", "-s", "information"}, failed, {}, {},
         {"Error: information is not a valid severity level\n"}, {"running on"}},
        {"echo", {"-e", "--conf", "{cfg}", "-l", "{log}"}, 0,
         {"Info: orbel-collector version 2.26.0 running on testhost\n"}, {}, {}, {}},
        {"missing config directory", {"-c", "{missing}", "-l", "{log}"}, failed,
         {usageStart, "Configuration directory error: The configuration directory does not exist.\n"},
         {"Configuration directory error: The configuration directory does not exist.\n"},
         {"Fatal: Configuration directory error: The configuration directory does not exist.\n"}, {}},
        {"config not a directory", {"-c", "/dev/null", "-l", "{log}"}, failed,
         {"Configuration directory error: The configuration directory is not a directory.\n"}, {}, {}, {}},
        {"log directory missing", {"-c", "{cfg}", "-l", "{missing}"}, failed,
         {"Fatal: Unable to initialize the logger. Reason: The specified directory '{missing}/' does not exist.\n"},
         {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row, so that an identity or log file from one command line cannot
        // influence the next.
        AgentRun run;
        // Every row gets the same limit. Refused command lines end long before it; a collector
        // that waits for ZooKeeper is stopped by it and ends with 0, while the waiting dump is
        // killed by the signal.
        run.start(c.args, {}, std::chrono::milliseconds(1500));
        EXPECT_EQ(run.result.exitCode, c.exitCode) << run.result.out << run.result.err;
        for (const auto& text : c.outHas) {
            // The expected text is expanded as well, because the message about the log directory
            // contains a path that is known only now.
            EXPECT_THAT(run.result.out, HasSubstr(run.expand(text)));
        }
        for (const auto& text : c.errHas) {
            EXPECT_THAT(run.result.err, HasSubstr(run.expand(text)));
        }
        // Read once the child has ended, so the lines of its shutdown are included.
        const std::string log = run.logText();
        for (const auto& text : c.logHas) {
            EXPECT_THAT(log, HasSubstr(text));
        }
        for (const auto& text : c.logLacks) {
            EXPECT_THAT(log, Not(HasSubstr(text)));
        }
    }
}

TEST(EntryPoint, PluginModeValidatesAgainstTheInstalledMessageSchema) {
    AgentRun run;
    // Only the schema for messages is put in place. The plugin is named by its path on the command
    // line, so no definition file is needed.
    std::filesystem::create_directories(run.config.file("plugin/schema"));
    Testing::writeFile(run.config.file("plugin/schema/userMessageSchema.json"),
                       Testing::readFile(std::string(ORBEL_PLUGIN_DIR) + "/schema/userMessageSchema.json"));
    run.start({"-p", std::string(ORBEL_PLUGIN_DIR) + "/samples/sample-plugin.sh", "-c", "{cfg}", "-l", "{log}"});
    // The status follows from the counts: two valid messages give 0 here, while the table's row
    // with no valid message at all expects `failed`.
    EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_THAT(run.result.out,
                EndsWith("Plugin test validation complete\n    Valid message count: 2\n  Invalid message count: 0\n"));
}

TEST(EntryPoint, InformationalModesTouchNothing) {
    AgentRun help;
    // Help is given together with version and a configuration directory that does not exist. It
    // has to win over the first and must not look at the second, which is why standard error stays
    // empty.
    help.start({"-h", "-v", "-c", "{missing}"});
    EXPECT_EQ(help.result.exitCode, 0);
    EXPECT_THAT(help.result.out, StartsWith(usageStart));
    EXPECT_THAT(help.result.out, HasSubstr("--metricdump-file arg"));
    // The install and service options work, as the table above shows, but are left out of the
    // usage text.
    EXPECT_THAT(help.result.out, Not(HasSubstr("install")));
    EXPECT_THAT(help.result.out, Not(HasSubstr("runAsService")));
    EXPECT_THAT(help.result.out, Not(HasSubstr("orbel-collector Version")));
    EXPECT_EQ(help.result.err, "");

    AgentRun version;
    version.start({"-v", "-c", "{cfg}"});
    // The whole output is compared, so a banner or usage text beside the version would fail. The
    // directory given with -c has to stay empty too: this mode creates no identity.
    EXPECT_EQ(version.result.out, "orbel-collector Version 2.26.0\n");
    EXPECT_TRUE(Testing::listDirectory(version.config.path()).empty());
}

TEST(EntryPoint, CollectorStartUpCreatesIdentityAndLogsTheBanner) {
    AgentRun run;
    run.start({"-c", "{cfg}", "-l", "{log}"}, {}, std::chrono::milliseconds(1500));
    EXPECT_EQ(run.result.exitCode, 0);  // stopped while it waits for ZooKeeper
    // The complete listing is compared, so any further file in the configuration folder fails the
    // test. The logs do not appear because they go to a folder of their own.
    EXPECT_EQ(Testing::listDirectory(run.config.path()),
              (std::vector<std::string>{"guid.properties", "zookeeper.properties"}));
    const std::string guid = Testing::readFile(run.config.file("guid.properties"));
    // The fixed 4 and the choice of 8, 9, a or b are the version and variant digits of a random
    // UUID. The match covers the whole file, including its one line break.
    EXPECT_TRUE(std::regex_match(guid, std::regex("GUID=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")))
        << guid;
    // Read and write for the owner and nothing for anybody else, for the identity and the
    // ZooKeeper settings alike.
    EXPECT_EQ(Testing::fileMode(run.config.file("guid.properties")), 0600u);
    EXPECT_EQ(Testing::fileMode(run.config.file("zookeeper.properties")), 0600u);
    const auto logFiles = Testing::listDirectory(run.logs.path());
    ASSERT_EQ(logFiles.size(), 1u);
    // The name consists of year, month and day followed by a counter, which is 000 for the first
    // file. The single entry also shows that one start opens one log file.
    EXPECT_TRUE(std::regex_match(logFiles[0], std::regex(R"(\d{4}_\d{2}_\d{2}_000\.log)"))) << logFiles[0];
    EXPECT_THAT(run.logText(), HasSubstr("Info: orbel-collector version 2.26.0 running on testhost\n"));
    // The operating system line follows the banner.
    EXPECT_TRUE(std::regex_search(run.logText(), std::regex(R"(running on testhost\n\[[^\]]+\] Info: (32|64)-bit .+ version .+\n)")))
        << run.logText();

    // The same identity at the next start.
    AgentRun again;
    // Uses the first run's configuration folder but its own log folder. The path contains no
    // placeholder, so expand leaves it as it is.
    again.start({"-c", run.config.path(), "-l", "{log}"}, {}, std::chrono::milliseconds(1500));
    EXPECT_EQ(Testing::readFile(run.config.file("guid.properties")), guid);
}

TEST(EntryPoint, ConfigFileStandsForItsDirectoryAndLogsGoThereByDefault) {
    AgentRun run;
    // The content does not matter, only that the path names a regular file: the agent then takes
    // the folder around it as the configuration directory.
    Testing::writeFile(run.config.file("agent.conf"), "");
    run.start({"-c", "{file}"}, {}, std::chrono::milliseconds(1500));
    EXPECT_TRUE(Testing::fileExists(run.config.file("guid.properties")));
    // No log directory is given, so the log must appear beside the configuration. Only the suffix
    // is checked, as the name depends on the day.
    bool logged = false;
    for (const auto& name : Testing::listDirectory(run.config.path())) {
        logged = logged || name.ends_with(".log");
    }
    EXPECT_TRUE(logged);
}

TEST(EntryPoint, LocalSettingsFailuresAreReported) {
    {
        // Each block has its own AgentRun, so a broken file in one cannot be the cause of the
        // failure in the next.
        AgentRun run;
        Testing::writeFile(run.config.file("collector.conf"), "{ broken");
        run.start({"-c", "{cfg}", "-l", "{log}"}, {}, std::chrono::milliseconds(5000));
        // Also shows that the agent gave up by itself, since a collector stopped by the time limit
        // would end with 0.
        EXPECT_EQ(run.result.exitCode, failed);
        EXPECT_THAT(run.result.out, StartsWith("Conversion error: "));
        EXPECT_THAT(run.result.out, Not(HasSubstr("Program Usage")));
        EXPECT_THAT(run.logText(), HasSubstr("Fatal: Conversion error: "));
        // The unreadable settings file must keep its content and not be replaced by defaults.
        EXPECT_EQ(Testing::readFile(run.config.file("collector.conf")), "{ broken");
    }
    {
        AgentRun run;
        // The file exists but has no GUID entry. That is an error, unlike an absent file, for
        // which the agent creates a new identity.
        Testing::writeFile(run.config.file("guid.properties"), "Other=1\n");
        run.start({"-c", "{cfg}", "-l", "{log}"}, {}, std::chrono::milliseconds(5000));
        EXPECT_EQ(run.result.exitCode, failed);
        EXPECT_EQ(run.result.out, "Configuration file error: The guid information is missing.\n");
    }
    {
        AgentRun run;
        // The values given here reach the child beside the defaults of start. The invalid GUID is
        // reported and no random one takes its place.
        run.start({"-c", "{cfg}", "-l", "{log}"}, {{"ZEM_GUID_TYPE", "preset"}, {"ZEM_GUID", "not-a-guid"}},
                  std::chrono::milliseconds(5000));
        EXPECT_EQ(run.result.out, "Configuration file error: An invalid GUID was specified using ZEM_GUID\n");
    }
}

TEST(EntryPoint, WithoutConfigTheCollectorReportsTheMissingDirectory) {
    // Only the log directory is given, so that nothing is written to the host's default directory.
    AgentRun run;
    // The limit is only a backstop, as the expected status is that of a run which ends by itself.
    run.start({"-l", "{log}"}, {}, std::chrono::milliseconds(5000));
    EXPECT_EQ(run.result.exitCode, failed);
    EXPECT_THAT(run.result.err, StartsWith("Configuration directory error: Command line argument for configuration "
                                           "directory is not present.\n"));
    EXPECT_THAT(run.result.out, HasSubstr("Configuration directory error: Command line argument for configuration "
                                          "directory is not present.\n"));
    // The log directory was given, so the log is already open when the configuration directory
    // turns out to be absent: the banner comes first and the fatal line is logged as well as
    // printed.
    EXPECT_THAT(run.logText(), HasSubstr("Info: orbel-collector version 2.26.0 running on testhost\n"));
    EXPECT_THAT(run.logText(), HasSubstr("Fatal: Configuration directory error: "));
}
