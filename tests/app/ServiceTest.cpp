// The service modes. Installation writes into a temporary unit folder; the
// service run is the built agent with a notification socket of the test's own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "app/Service.hpp"
#include "platform/ServiceControl.hpp"

// POSIX leaves the declaration of environ to the program. ServiceProcess walks it to build the
// child's environment.
extern char** environ;

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using Testing::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// Generous: these bound waits for things that happen within milliseconds.
constexpr auto deadline = std::chrono::seconds(60);

// One test demands this warning and two others forbid it. Sharing the text means a changed wording
// fails the first test rather than quietly satisfying the other two.
const std::string earlyStop = "Service stop requested before driver tools were registered.";

// A datagram socket standing in for the service manager's.
class NotifySocket {
public:
    // `abstractName` empty: a socket file in a temporary folder.
    explicit NotifySocket(const std::string& abstractName = {}) {
        // Close-on-exec keeps this descriptor out of the spawned agent, which has to reach the
        // socket through its address.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            throw std::runtime_error("socket failed");
        }
        // Zeroing the address also supplies the leading zero byte in sun_path that marks an
        // abstract name.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t size = 0;
        if (abstractName.empty()) {
            address_ = dir_.file("notify");
            std::strcpy(address.sun_path, address_.c_str());
            // The length of a file address counts the closing zero byte of the path.
            size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
        } else {
            // In NOTIFY_SOCKET a leading "@" stands for the zero byte that starts an abstract
            // address.
            address_ = "@" + abstractName;
            std::memcpy(address.sun_path + 1, abstractName.data(), abstractName.size());
            // Every byte within the length belongs to an abstract name, so no closing zero is
            // counted. For the name "ab" this is the offset of sun_path plus 3. One byte more
            // would bind a different name, and the agent's reports would not arrive.
            size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
        }
        // No destructor runs for an object whose constructor throws, so the descriptor is closed
        // by hand on this path.
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind failed");
        }
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The value for NOTIFY_SOCKET.
    const std::string& address() const { return address_; }

    // The next report, or nothing when none came in time.
    std::optional<std::string> next() {
        pollfd entry{fd_, POLLIN, 0};
        // The wait is 60,000 ms for one report. The clock starts anew with each call.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(deadline).count()));
        // Zero means the time ran out and a negative value means poll failed. Callers see both as
        // a missing report.
        if (ready <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        // A datagram arrives whole in one call, so reports do not run together. One longer than
        // the buffer would be cut at 4096 bytes.
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        return count < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, count));
    }

    // Reports until one that contains `text` (included), or nothing when it never came.
    std::optional<std::vector<std::string>> until(const std::string& text) {
        std::vector<std::string> reports;
        // The deadline applies to each report separately, so a steady stream of other reports can
        // keep this loop going beyond 60 seconds. It gives up when next() returns nothing, and the
        // reports read until then are dropped.
        while (auto report = next()) {
            reports.push_back(*report);
            if (report->find(text) != std::string::npos) {
                return reports;
            }
        }
        return std::nullopt;
    }

private:
    TempDir dir_;
    int fd_ = -1;
    std::string address_;
};

// The agent in service mode, as a child the test talks to.
class ServiceProcess {
public:
    // Spawns the agent with a controlled environment, its log in `logDir` and its standard streams
    // redirected. Without `notifySocket` the child gets no NOTIFY_SOCKET at all. A failed start
    // throws, so a constructed object has a child to signal and to reap.
    ServiceProcess(const std::string& logDir, const std::string& programData,
                   const std::optional<std::string>& notifySocket) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            // Inherited settings with these prefixes could steer the agent differently on each
            // machine. An inherited NOTIFY_SOCKET would send its reports to the manager of
            // whatever service the tests themselves run under.
            if (!text.starts_with("ZEM_") && !text.starts_with("ORBEL_") &&
                !text.starts_with("NOTIFY_SOCKET=")) {
                environment.push_back(text);
            }
        }
        environment.push_back("ORBEL_PROGRAM_DATA=" + programData);
        environment.push_back("ZEM_HOSTNAME=testhost");
        if (notifySocket) {
            environment.push_back("NOTIFY_SOCKET=" + *notifySocket);
        }
        std::vector<std::string> arguments{"orbel-collector", "--runAsService", "-l", logDir, "-s", "debug"};
        // The spawn call takes arrays of mutable pointers closed by a null. These pointers refer
        // into `arguments`, and those in `envp` into `environment`, so neither vector may change
        // once its pointers have been collected.
        std::vector<char*> argv;
        for (auto& text : arguments) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& text : environment) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // What the service writes to standard error lands in the journal.
        errorOutput_ = logDir + "/stderr.txt";
        // The name ends in .txt so that logText(), which reads names ending in .log, leaves it out
        // although it lies in the same folder. The folder must exist before the spawn.
        posix_spawn_file_actions_addopen(&actions, 2, errorOutput_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns the error number itself instead of setting errno, so any value but
        // zero is a failure. The binary is given as a path and PATH is not searched.
        const int failed =
            ::posix_spawn(&pid_, ORBEL_COLLECTOR_BINARY, &actions, nullptr, argv.data(), envp.data());
        // Released before the result is checked, so the throwing path does not leak the actions.
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            throw std::runtime_error("cannot start the agent");
        }
    }
    // While no exit status is stored the child has not been reaped, so its process id cannot have
    // passed to another process and the kill hits the right one. SIGKILL cannot be ignored, which
    // keeps the waitpid after it from hanging on an agent that refuses to stop.
    ~ServiceProcess() {
        if (!exitStatus_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Only sends the request and returns at once; waitForExit() then collects the result. Call it
    // before the exit has been collected, since a reaped process id may be reused.
    void terminate() { ::kill(pid_, SIGTERM); }

    // The text is final only after waitForExit() has returned a status. Before that the child may
    // still be writing.
    std::string errorOutput() const { return Testing::readFile(errorOutput_); }

    // Besides answering, this reaps the child. With WNOHANG waitpid returns 0 while the child
    // lives and its id once it has ended. That result can be collected just once, so it is stored
    // and later calls answer from the stored value without another system call.
    bool running() {
        if (!exitStatus_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Regular exit statuses lie between 0 and 255, so -1 cannot be mistaken for one.
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return !exitStatus_.has_value();
    }

    // The exit status (-1 when killed by a signal), or nothing when it did not end in time.
    std::optional<int> waitForExit() {
        const auto until = Clock::now() + deadline;
        // waitpid has no timeout of its own, so the child is polled every 20 ms. When time runs
        // out the status stays empty, which compares unequal to the expected 0 and fails the
        // calling test.
        while (running() && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exitStatus_;
    }

private:
    pid_t pid_ = 0;
    // Empty until running() has reaped the child. The destructor relies on this to decide whether
    // a process is left to kill.
    std::optional<int> exitStatus_;
    std::string errorOutput_;
};

// Joins the log files in the order of the folder listing. The result is empty while no log file
// exists yet, which waitForLog() takes as "keep waiting".
std::string logText(const std::string& dir) {
    std::string text;
    for (const auto& name : Testing::listDirectory(dir)) {
        if (name.ends_with(".log")) {
            text += Testing::readFile(dir + "/" + name);
        }
    }
    return text;
}

// Reads the logs afresh in each round, so it also finds text in a file created after the wait
// began, and a record that was half written is seen whole in a later round.
bool waitForLog(const std::string& dir, const std::string& text) {
    const auto until = Clock::now() + deadline;
    while (logText(dir).find(text) == std::string::npos) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A program-data folder whose configuration points ZooKeeper at a closed port,
// so the driver waits at start-up until it is stopped.
struct ServiceFolders {
    TempDir logs;
    TempDir programData;
    // Members are initialised in the order of their declaration, so this must stay below
    // `programData`, whose path it uses.
    std::string configDir = programData.file("orbel/collector");

    // Passing false leaves `configDir` uncreated, not merely without its settings file. The driver
    // then stops with a configuration error instead of waiting for ZooKeeper.
    explicit ServiceFolders(bool withConfiguration = true) {
        if (withConfiguration) {
            std::filesystem::create_directories(configDir);
            Testing::writeFile(configDir + "/zookeeper.properties",
                               "ZooKeeperConnectionString=127.0.0.1:1\n");
        }
    }
};

}  // namespace

TEST(ServiceUnit, ExecutablePathsAreQuotedOrRefused) {
    // This path makes the command line exactly as long as allowed. With the limit of 4096 named in
    // the message below, the path has 1 + 4078 = 4079 characters; two quotes, a space and the 14
    // characters of "--runAsService" add 17, giving 4096. The row with one more "a" must be
    // refused.
    const std::string longest = "/" + std::string(Common::Service::maxCommandLineLength - 18, 'a');
    struct Case {
        std::string path;
        std::string execStart;  // empty: refused
        std::string reason;
    };
    // systemd expands "%" as a specifier, so a literal one must be doubled. A space needs no
    // escape inside the quotes. The refused characters are ones with a meaning of their own in a
    // unit file or its command line.
    const Case cases[] = {
        {"/opt/orbel collector/bin/agent", "ExecStart=\"/opt/orbel collector/bin/agent\" --runAsService\n",
         ""},
        {"/opt/100%/agent", "ExecStart=\"/opt/100%%/agent\" --runAsService\n", ""},
        {longest, "ExecStart=\"" + longest + "\" --runAsService\n", ""},
        {longest + "a", "", "longer than 4096 characters"},
        {"bin/agent", "", "not absolute"},
        {"", "", "not absolute"},
        {"/opt/new\nline/agent", "", "control character"},
        {"/opt/tab\there/agent", "", "control character"},
        {"/opt/\"quoted\"/agent", "", "the character \""},
        {"/opt/$HOME/agent", "", "the character $"},
        {"/opt/a\\b/agent", "", "the character \\"},
        {"/opt/o'clock/agent", "", "the character '"},
    };
    for (const auto& c : cases) {
        // Cut short because the longest paths would bury a failure message under 4,000 letters.
        SCOPED_TRACE(c.path.substr(0, 40));
        if (c.execStart.empty()) {
            try {
                Common::Service::unitFileText(c.path);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& error) {
                // An exception of another type is not caught here and fails the test too, so the
                // type is part of what is checked.
                EXPECT_THAT(error.what(), HasSubstr(c.reason));
            }
        } else {
            // The leading newline ties the setting to the start of a line and the one at the end
            // of `execStart` closes it, so neither a commented-out line nor an extra argument
            // would match.
            EXPECT_THAT(Common::Service::unitFileText(c.path), HasSubstr("\n" + c.execStart));
        }
    }
}

namespace {

// The unit's settings, each key with its values in order (a key may repeat).
std::multimap<std::string, std::string> unitSettings(const std::string& text) {
    std::multimap<std::string, std::string> settings;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        // Blank lines, comments, section headers and lines without "=" carry no setting. Since the
        // headers are dropped, equal keys from different sections end up in one group.
        if (line.empty() || line.front() == '#' || line.front() == '[' || equals == std::string::npos) {
            continue;
        }
        // The split is at the first "=", so a value may contain more of them. A key with nothing
        // behind it is kept with an empty value and still counts as present.
        settings.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return settings;
}

// A multimap keeps equal keys in the order of insertion, so the values come out as the unit lists
// them. An absent key gives an empty vector, which is how the table below expresses that a setting
// must be missing.
std::vector<std::string> valuesOf(const std::multimap<std::string, std::string>& settings, const std::string& key) {
    std::vector<std::string> values;
    const auto [first, last] = settings.equal_range(key);
    for (auto it = first; it != last; ++it) {
        values.push_back(it->second);
    }
    return values;
}

}  // namespace

TEST(ServiceUnit, TheInstallModeWritesTheShippedUnit) {
    // The package ships the unit the build wrote; the install mode must write the same text.
    EXPECT_EQ(Common::Service::unitFileText(ORBEL_INSTALLED_BINARY), Testing::readFile(ORBEL_SHIPPED_UNIT));
}

TEST(ServiceUnit, KeepsThePrivilegesTheFiguresNeedAndNoMore) {
    const auto settings = unitSettings(Common::Service::unitFileText("/usr/bin/orbel-collector"));
    using Values = std::vector<std::string>;
    struct Case {
        const char* key;
        Values values;  // empty: the key must be absent
        const char* why;
    };
    // The order within SystemCallFilter matters: the first entry allows a group of calls, and the
    // one with "~" takes some away again.
    const Case cases[] = {
        {"Type", {"notify"}, "active only once the agent reports ready"},
        {"User", {"orbel-collector"}, "not root"},
        {"Group", {"orbel-collector"}, "not root's group"},
        {"StateDirectory", {"orbel/collector"}, "the one writable folder, made by systemd"},
        {"CapabilityBoundingSet", {"CAP_SYS_PTRACE CAP_DAC_READ_SEARCH"},
         "other users' IO figures and executables, root-only firmware files; nothing else"},
        {"AmbientCapabilities", {"CAP_SYS_PTRACE CAP_DAC_READ_SEARCH"}, "the same, for a non-root user"},
        {"NoNewPrivileges", {"yes"}, "a plugin cannot gain privileges"},
        {"ProtectSystem", {"strict"}, "read-only system"},
        {"ProtectHome", {"read-only"}, "a file system below /home keeps its disk space figures"},
        {"PrivateTmp", {"yes"}, "private temporary files"},
        {"RestrictAddressFamilies", {"AF_UNIX AF_INET AF_INET6"}, "ZooKeeper, Kafka, notify socket, log"},
        {"SystemCallFilter", {"@system-service", "~@privileged"}, "system call filter"},
        {"SystemCallErrorNumber", {"EPERM"}, "a refused call fails, it does not kill a plugin"},
        {"Restart", {"on-failure"}, "a killed agent comes back"},
        // Each of these would change a figure or break a plugin.
        {"ProtectProc", {}, "other users' processes must stay visible"},
        {"ProcSubset", {}, "system-wide /proc files feed CPU, memory, disks and network"},
        {"PrivateUsers", {}, "capabilities must act on the host's processes"},
        {"PrivateNetwork", {}, "ZooKeeper and Kafka are on the network, and so are the interface figures"},
        {"MemoryDenyWriteExecute", {}, "plugins written in JIT-compiled languages must run"},
        {"DynamicUser", {}, "the state folder keeps one owner across restarts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + ": " + c.why);
        // Whole lists are compared, so an additional value fails as surely as a missing one.
        // Extending a capability or address family therefore means changing this table as well.
        EXPECT_EQ(valuesOf(settings, c.key), c.values);
    }
}

TEST(ServiceUnit, RatesAsWellExposedAsPlanned) {
    // systemd's own rating of the unit: at most 2.5 of 10 (the threshold counts tenths).
    TempDir folder;
    // systemd-analyze tells the kind of a unit from its file name, so the temporary file needs the
    // .service ending.
    const std::string unit = folder.file("orbel-collector.service");
    Testing::writeFile(unit, Common::Service::unitFileText("/usr/bin/orbel-collector"));
    int error = 0;
    const int status =
        Platform::runAndWait({"systemd-analyze", "security", "--offline=yes", "--threshold=25", "--no-pager", unit}, error);
    // Only a missing tool skips the test. Any other failure to start it leaves a status other than
    // 0 and fails below.
    if (status < 0 && error == ENOENT) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    EXPECT_EQ(status, 0) << "systemd-analyze security --offline=yes " << unit << " rates the unit above 2.5";
}

TEST(ServiceInstall, RefusedPathWritesNothing) {
    TempDir units;
    Testing::LogCapture capture;
    // unitFileText() throws for such a path, but installService() must turn that into a log
    // record: an exception escaping from here would fail the test.
    Common::Service::installService("/opt/new\nline/agent", units.path(), false);
    EXPECT_THAT(capture.text(),
                HasSubstr("Error: Unable to install \"orbel-collector\": the executable path"));
    // The refusal has to come before the unit file is created, otherwise an empty or partial unit
    // would remain.
    EXPECT_TRUE(Testing::listDirectory(units.path()).empty());
}

TEST(ServiceInstall, WritesTheUnitOnceAndAlwaysExitsZero) {
    TempDir units;
    const std::string unitPath = units.file("orbel-collector.service");
    // Each run logs to a folder of its own, so the returned text belongs to that run alone. The
    // exit code is expected to be 0 for the two refused installations as well; success and failure
    // are told apart by the log.
    auto install = [](const std::string& unitDir) {
        TempDir logs;
        const auto result =
            Testing::runProgram(ORBEL_COLLECTOR_BINARY, {"orbel-collector", "--install", "-l", logs.path()},
                                {{"ORBEL_SYSTEMD_UNIT_DIR", unitDir}});
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        return logText(logs.path());
    };

    const std::string first = install(units.path());
    EXPECT_THAT(first, HasSubstr("Info: Service \"orbel-collector\" installed successfully.\n"));
    // An overridden unit folder is never handed to systemctl.
    EXPECT_THAT(first, HasSubstr("was not handed to a service manager"));
    // Comparing the full listing also catches temporary files left beside the unit. It is an
    // assertion because the steps below read the file.
    ASSERT_EQ(Testing::listDirectory(units.path()), std::vector<std::string>{"orbel-collector.service"});
    EXPECT_EQ(Testing::fileMode(unitPath), 0644u);
    const std::string unit = Testing::readFile(unitPath);
    // The agent writes its own path with symbolic links resolved, so the expected path is resolved
    // the same way.
    const std::string executable = std::filesystem::canonical(ORBEL_COLLECTOR_BINARY).string();
    for (const std::string& line :
         std::vector<std::string>{"[Unit]\n", "Description=Orbel Collector\n", "[Service]\n", "Type=notify\n",
                                  "NotifyAccess=main\n", "ExecStart=\"" + executable + "\" --runAsService\n",
                                  "Restart=on-failure\n", "StateDirectory=orbel/collector\n", "[Install]\n",
                                  "WantedBy=multi-user.target\n"}) {
        EXPECT_THAT(unit, HasSubstr(line));
    }

    // The same folder again: the existing unit must be reported and left byte for byte as it was,
    // so changes made by an administrator survive a repeated installation.
    const std::string second = install(units.path());
    EXPECT_THAT(second, HasSubstr("Error: CreateService failed: File exists (" + unitPath + ")"));
    EXPECT_THAT(second, Not(HasSubstr("installed successfully")));
    EXPECT_EQ(Testing::readFile(unitPath), unit);
    EXPECT_EQ(Testing::listDirectory(units.path()), std::vector<std::string>{"orbel-collector.service"});

    // The unit folder itself is not created by the installation; a missing one is an error.
    const std::string missingFolder = install(units.file("missing"));
    EXPECT_THAT(missingFolder, HasSubstr("Error: CreateService failed: No such file or directory"));
}

TEST(ServiceInstall, HandsTheUnitToARunningServiceManager) {
    // A stand-in systemctl on PATH records every command the installation issues.
    struct Case {
        const char* what;
        int daemonReloadStatus;
        std::string issued;
        const char* logged;
    };
    // A host that already has the account (the package was installed here) is asked for no new one.
    const bool accountKnown = Platform::accountExists(Common::Service::serviceAccount);
    const std::string useradd =
        accountKnown ? ""
                     : "useradd --system --user-group --home-dir /var/lib/orbel/collector --no-create-home "
                       "--shell /usr/sbin/nologin --comment Orbel Collector orbel-collector\n";
    // The record fixes the order: account, reload, enable. A failed reload must end the sequence,
    // so no enable is expected in the second row.
    std::vector<Case> cases{
        {"both succeed", 0, useradd + "daemon-reload\nenable orbel-collector.service\n",
         "Service \"orbel-collector\" enabled; start it with \"systemctl start orbel-collector\"."},
        {"reload fails", 5, useradd + "daemon-reload\n", "\"systemctl daemon-reload\" failed: exit status 5"},
    };
    // On a host that has the account useradd is not called, so its failure could not be provoked
    // there.
    if (!accountKnown) {
        cases.push_back({"the account cannot be made", 0, useradd,
                         "Unable to install \"orbel-collector\": the system account \"orbel-collector\" could "
                         "not be created: useradd exit status 9"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir bin;
        TempDir units;
        const std::string record = bin.file("issued");
        // The command is recorded before the exit status is chosen, so a failing call shows up
        // too. In the second case "daemon-reload" ends with 5, while other commands would end with
        // 0.
        Testing::writeFile(bin.file("systemctl"), "#!/bin/sh\necho \"$*\" >> '" + record +
                                                      "'\n[ \"$1\" = daemon-reload ] && exit " +
                                                      std::to_string(c.daemonReloadStatus) + "\nexit 0\n");
        ASSERT_EQ(::chmod(bin.file("systemctl").c_str(), 0755), 0);
        // The row whose expected record is the useradd line alone is the one where the account
        // fails, so it gets status 9. In the others more commands follow and useradd must succeed.
        Testing::writeFile(bin.file("useradd"), "#!/bin/sh\necho \"useradd $*\" >> '" + record + "'\nexit " +
                                                    (c.issued == useradd ? "9" : "0") + "\n");
        ASSERT_EQ(::chmod(bin.file("useradd").c_str(), 0755), 0);
        const char* path = std::getenv("PATH");
        Testing::ScopedEnvironment searchPath("PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin"));
        Testing::LogCapture capture;
        Common::Service::installService("/opt/orbel/orbel-collector", units.path(), true);
        // No record file means that no command was issued at all, which is compared as an empty
        // text.
        EXPECT_EQ(Testing::fileExists(record) ? Testing::readFile(record) : std::string(), c.issued);
        EXPECT_THAT(capture.text(), HasSubstr(c.logged));
        // The unit stays in its folder in each case, even when the reload or the account failed.
        EXPECT_TRUE(Testing::fileExists(units.file("orbel-collector.service")));
    }
}

TEST(ServiceInstall, WithoutTheDefaultFolderLogsToTheWorkingDirectory) {
    // A host where the agent was never installed: no -l, no -c, no program-data folder.
    TempDir work;
    TempDir units;
    const auto previous = std::filesystem::current_path();
    // The child inherits the working directory, so the test process has to change its own for the
    // run. It is put back before the checks and before `work` goes out of scope.
    std::filesystem::current_path(work.path());
    const auto result = Testing::runProgram(
        ORBEL_COLLECTOR_BINARY, {"orbel-collector", "--install"},
        {{"ORBEL_SYSTEMD_UNIT_DIR", units.path()}, {"ORBEL_PROGRAM_DATA", work.file("no-such-folder")}});
    std::filesystem::current_path(previous);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_THAT(result.err, HasSubstr("logging to the working directory"));
    EXPECT_TRUE(Testing::fileExists(units.file("orbel-collector.service")));
    EXPECT_THAT(logText(work.path()),
                HasSubstr("Info: Service \"orbel-collector\" installed successfully.\n"));
}

TEST(ServiceRun, ReportsItsStatesAndStopsOnTerm) {
    for (const bool abstractAddress : {false, true}) {
        SCOPED_TRACE(abstractAddress ? "abstract address" : "socket file");
        ServiceFolders folders;
        // Abstract names have no folder to keep them apart, so the process id prevents a clash
        // between test runs going on at the same time.
        NotifySocket socket(abstractAddress ? "orbel-service-test-" + std::to_string(::getpid()) : "");
        // The socket is bound before the agent starts, so the first report cannot be missed. Being
        // declared last, the process is also ended before its socket and folders go away.
        ServiceProcess service(folders.logs.path(), folders.programData.path(), socket.address());

        // Two plain next() calls pin the sequence: the starting report comes first and the ready
        // report directly after it. Searching with until() would let other reports slip in
        // between.
        const auto starting = socket.next();
        ASSERT_TRUE(starting);
        EXPECT_THAT(*starting, HasSubstr("STATUS=Starting"));
        // This asks the service manager for more start-up time.
        EXPECT_THAT(*starting, HasSubstr("EXTEND_TIMEOUT_USEC="));
        const auto running = socket.next();
        ASSERT_TRUE(running);
        EXPECT_THAT(*running, HasSubstr("READY=1"));

        // The driver runs with the fixed configuration folder and is waiting for ZooKeeper.
        ASSERT_TRUE(waitForLog(folders.logs.path(), "Initialize zookeeper."));
        EXPECT_TRUE(Testing::fileExists(folders.configDir + "/guid.properties"));
        service.terminate();
        EXPECT_TRUE(socket.until("STOPPING=1"));
        EXPECT_EQ(service.waitForExit(), std::optional<int>(0));

        // Read after the exit, so the shutdown records are complete.
        const std::string log = logText(folders.logs.path());
        EXPECT_THAT(log, HasSubstr("Termination has been requested with signal 15"));
        EXPECT_THAT(log, HasSubstr("Info: Orbel Collector shutting down.\n"));
        EXPECT_THAT(log, Not(HasSubstr(earlyStop)));
        // The service reads its program-data folder without -c: that is no error.
        EXPECT_THAT(log, Not(HasSubstr("Configuration directory error")));
        // Anything here would appear in the journal in addition to the log file.
        EXPECT_EQ(service.errorOutput(), "");
    }
}

TEST(ServiceRun, StopBeforeTheDriverRegisteredStillStopsIt) {
    ServiceFolders folders;
    // The service blocks reading this pipe until the test writes the settings: a stop sent
    // meanwhile arrives before the driver exists.
    const std::string settings = folders.configDir + "/zookeeper.properties";
    // The regular settings file must go first, because mkfifo fails on an existing name.
    std::filesystem::remove(settings);
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    NotifySocket socket;
    ServiceProcess service(folders.logs.path(), folders.programData.path(), socket.address());
    ASSERT_TRUE(socket.until("READY=1"));

    int writer = -1;
    // A non-blocking open for writing fails on a pipe nobody reads. Once it succeeds, the service
    // has opened its settings and is held there, which is the moment this test needs.
    for (const auto until = Clock::now() + deadline; writer < 0 && Clock::now() < until;) {
        writer =
            ::open(settings.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails until the service reads
        if (writer < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_GE(writer, 0);
    service.terminate();
    // Waiting for this report before writing proves that the stop was handled while the settings
    // were still outstanding. Writing first would let the driver register and turn this into an
    // ordinary stop.
    EXPECT_TRUE(socket.until("STOPPING=1"));
    const std::string content = "ZooKeeperConnectionString=127.0.0.1:1\n";
    // Clears the non-blocking flag so that the write waits for room instead of failing. The close
    // after it gives the reader its end of file and lets the start-up go on.
    ASSERT_EQ(::fcntl(writer, F_SETFL, 0), 0);
    EXPECT_EQ(::write(writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(writer);

    EXPECT_EQ(service.waitForExit(), std::optional<int>(0));
    const std::string log = logText(folders.logs.path());
    // Both records are required: the warning shows that the stop came early, the one below that it
    // was kept and acted on later.
    EXPECT_THAT(log, HasSubstr("Warning: " + earlyStop + "\n"));
    // The driver took the stop over once it registered.
    EXPECT_THAT(log, HasSubstr("Termination has been requested with signal 15"));
    EXPECT_THAT(log, HasSubstr("Info: Orbel Collector shutting down.\n"));
}

TEST(ServiceRun, StaysUpAfterTheCollectorReturnedUntilStopped) {
    // No configuration folder: the driver gives up at once.
    ServiceFolders folders(false);
    NotifySocket socket;
    ServiceProcess service(folders.logs.path(), folders.programData.path(), socket.address());
    const auto reports = socket.until("waiting for the stop request");
    ASSERT_TRUE(reports);
    // until() returns the earlier reports as well, so this covers everything sent since the start.
    // A stopping report here would tell the service manager that the service is ending by itself.
    EXPECT_THAT(*reports, Each(Not(HasSubstr("STOPPING=1"))));
    const std::string log = logText(folders.logs.path());
    EXPECT_THAT(
        log, HasSubstr("Fatal: Configuration directory error: The configuration directory does not exist."));
    // The collector has already shut down at this point although its process has not: the end of
    // the work and the end of the service are separate.
    EXPECT_THAT(log, HasSubstr("Info: Orbel Collector shutting down.\n"));

    // A process that ends on its own does so within moments; this one must still be up after a while.
    for (const auto until = Clock::now() + std::chrono::seconds(1);
         service.running() && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(service.running());
    service.terminate();
    EXPECT_TRUE(socket.until("STOPPING=1"));
    EXPECT_EQ(service.waitForExit(), std::optional<int>(0));
    // A stop after the driver has come and gone is not an early one, so the warning must stay
    // away.
    EXPECT_THAT(logText(folders.logs.path()), Not(HasSubstr(earlyStop)));
}
