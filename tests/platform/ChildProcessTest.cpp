/*
 * Runs small shell scripts through ChildProcess and checks the captured output, the reported
 * ending, the size limits and that no process is left behind. Tests write their scripts into a
 * temporary directory, call run() and compare the ChildProcessResult. Scripts that start further
 * processes leave pids in files, which the tests read with pidIn() and then probe with gone() or
 * goneNow(). run() blocks until the program has ended, so a kill comes from another thread or
 * beforehand, and it then stays in force until rearm().
 */
#include "platform/ChildProcess.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "platform/System.hpp"

namespace {

namespace fs = std::filesystem;
using Platform::ChildProcess;
using Platform::ChildProcessError;
using Platform::ChildProcessResult;
using Testing::fileExists;
using Testing::readFile;
using Testing::TempDir;
using Testing::writeFile;

// The mode replaces the file's permissions rather than adding to them, so owner_read leaves a
// script that cannot be executed.
std::string script(const TempDir& dir, const std::string& name, const std::string& body,
                   fs::perms mode = fs::perms::owner_all) {
    const std::string path = dir.file(name);
    writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, mode);
    return path;
}

using Testing::eventually;
using Testing::pidIn;

bool gone(pid_t pid) { return Testing::processGone(pid); }

// Whether `pid` is gone at this moment, without waiting; one that is not is
// killed, since it is one the test started.
bool goneNow(pid_t pid) {
    // Signal 0 sends nothing and only looks the process up. An ended process that nobody has
    // waited for still exists to kill(), so true also means that it was reaped. The pid must be
    // positive, since 0 would address the caller's own group.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    ::kill(pid, SIGKILL);
    // The test still fails; the kill above just keeps the leftover from outliving it.
    return false;
}

struct StatusCase {
    const char* label;
    const char* body;
    const char* output;
    bool succeeded;
    const char* status;
};

TEST(ChildProcess, ReportsOutputAndHowTheProgramEnded) {
    // The script that terminates itself must lose "after" but keep what it wrote before. In the
    // stdin case cat ends at once only because its input is empty; an inherited terminal would
    // hold the run.
    const StatusCase cases[] = {
        {"exit 0", "printf 'one\\ntwo\\n'\n", "one\ntwo\n", true, "exit status 0"},
        {"exit 3", "echo partial\nexit 3\n", "partial\n", false, "exit status 3"},
        {"terminated", "echo before\nkill -TERM $$\necho after\n", "before\n", false, "signal 15 (Terminated)"},
        {"killed", "kill -KILL $$\n", "", false, "signal 9 (Killed)"},
        {"stdin is empty", "cat\necho read-all\n", "read-all\n", true, "exit status 0"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ChildProcess child;
        const ChildProcessResult result = child.run(script(dir, "p.sh", c.body));
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.succeeded(), c.succeeded);
        EXPECT_EQ(result.statusText(), c.status);
        EXPECT_FALSE(result.outputExceeded);
        EXPECT_FALSE(result.killed);
        EXPECT_EQ(child.runningPid(), 0);
    }
}

struct ErrorCase {
    const char* label;
    const char* body;
    Platform::StandardError mode;
    std::string errorOutput;
    bool exceeded;
};

TEST(ChildProcess, StandardErrorIsKeptUpToItsLimitOrDiscarded) {
    // Exactly 100 bytes is within the limit, so exceeded stays false. The flood sends 104,857,600
    // bytes, of which 100 are kept and the flag is set.
    const ErrorCase cases[] = {
        {"captured", "echo err >&2\necho out\n", Platform::StandardError::Capture, "err\n", false},
        {"exactly the limit", "head -c 100 /dev/zero | tr '\\0' e >&2\necho out\n",
         Platform::StandardError::Capture, std::string(100, 'e'), false},
        // Far more than a pipe holds: the rest is read and dropped, so the program never blocks.
        {"a flood", "head -c 104857600 /dev/zero | tr '\\0' e >&2\necho out\n",
         Platform::StandardError::Capture, std::string(100, 'e'), true},
        {"discarded", "echo err >&2\necho out\n", Platform::StandardError::Discard, "", false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ChildProcess child(1000, 100);
        const ChildProcessResult result = child.run(script(dir, "p.sh", c.body), c.mode);
        EXPECT_EQ(result.output, "out\n");
        // Too much standard error is dropped without harm to the run, unlike too much output,
        // which kills the program.
        EXPECT_TRUE(result.succeeded()) << result.statusText();
        EXPECT_EQ(result.errorOutput, c.errorOutput);
        EXPECT_EQ(result.errorOutputExceeded, c.exceeded);
    }
    // Nothing of it went to a file.
    EXPECT_THAT(Testing::listDirectory(dir.path()), ::testing::ElementsAre("p.sh"));
}

TEST(ChildProcess, RunsInItsOwnGroupWithoutTheAgentsDescriptors) {
    TempDir dir;
    const std::string marker = dir.file("marker");
    writeFile(marker, "");
    const int leaked = ::open(marker.c_str(), O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    // The command name in /proc/PID/stat stands in parentheses and may hold spaces, so the script
    // cuts everything through the last ") " before splitting. What is left starts with state,
    // parent and process group, which makes $3 the group. readlink fails if the descriptor number
    // is not open in the program, and "closed" is printed.
    const std::string program = script(dir, "p.sh",
                                       "stat=$(cat /proc/$$/stat)\n"
                                       "set -- ${stat##*) }\n"
                                       "echo \"$$ $3\"\n"
                                       "readlink /proc/$$/fd/" + std::to_string(leaked) + " || echo closed\n");
    ChildProcess child;
    const ChildProcessResult result = child.run(program);
    ::close(leaked);

    const auto space = result.output.find(' ');
    const auto newline = result.output.find('\n');
    ASSERT_NE(newline, std::string::npos) << result.output;
    EXPECT_EQ(result.output.substr(0, space), result.output.substr(space + 1, newline - space - 1))
        << "process id and group id differ: " << result.output;
    // In a shared group, a signal sent to the program's group would hit the agent as well.
    EXPECT_NE(result.output.substr(0, space), std::to_string(::getpgrp()));
    EXPECT_EQ(result.output.substr(newline + 1), "closed\n");
}

TEST(ChildProcess, APathIsRunAsItIsWithoutAShell) {
    TempDir dir;
    // A shell would split this path at the spaces and act on the semicolon, $(id) and the
    // ampersand. The directory comes first because the script is written inside it.
    fs::create_directories(dir.file("a b;echo injected"));
    const std::string program = script(dir, "a b;echo injected/run $(id) 'x'&.sh", "echo ran\n");
    ChildProcess child;
    const ChildProcessResult result = child.run(program);
    EXPECT_EQ(result.output, "ran\n");
    EXPECT_TRUE(result.succeeded());
}

struct SpawnFailureCase {
    const char* label;
    int error;
};

TEST(ChildProcess, AProgramThatCannotStartGivesTheSystemsErrorText) {
    // Matched by index with paths below, so both lists must keep the same order.
    const SpawnFailureCase cases[] = {{"missing", ENOENT}, {"not executable", EACCES}, {"not a program", ENOEXEC}};
    TempDir dir;
    const std::string notExecutable = script(dir, "plain.sh", "echo never\n", fs::perms::owner_read);
    const std::string notAProgram = dir.file("data");
    // Executable, but with neither a #! line nor a binary format, which execve() refuses with
    // ENOEXEC. A shell, or execvp(), would run it as a script instead.
    writeFile(notAProgram, "just some text\n");
    fs::permissions(notAProgram, fs::perms::owner_all);
    const std::string paths[] = {dir.file("missing"), notExecutable, notAProgram};

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        ChildProcess child;
        try {
            child.run(paths[i]);
            ADD_FAILURE() << "started";
        } catch (const ChildProcessError& error) {
            EXPECT_EQ(error.errorNumber(), cases[i].error);
            EXPECT_EQ(std::string(error.what()), Platform::systemErrorText(cases[i].error));
        }
        EXPECT_EQ(child.runningPid(), 0);
    }
}

struct LimitCase {
    const char* label;
    const char* body;
    bool exceeded;
};

TEST(ChildProcess, OutputBeyondTheLimitKillsTheProgram) {
    // Reaching the limit of 1000 bytes is allowed; byte 1001 brings the kill, without which the
    // sleep would hold the run for 1000 seconds. exec keeps the shell's pid, so the pid file also
    // names the yes process.
    const LimitCase cases[] = {
        {"exactly the limit", "head -c 1000 /dev/zero\n", false},
        {"one byte more", "head -c 1001 /dev/zero\nsleep 1000\n", true},
        {"endless", "exec yes\n", true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string pidFile = dir.file(std::string(c.label) + ".pid");
        const std::string program = script(dir, "p.sh", "echo $$ > '" + pidFile + "'\n" + c.body);
        ChildProcess child(1000);
        const ChildProcessResult result = child.run(program);
        EXPECT_EQ(result.output.size(), 1000u);
        EXPECT_EQ(result.outputExceeded, c.exceeded);
        EXPECT_EQ(result.succeeded(), !c.exceeded);
        if (c.exceeded) {
            EXPECT_EQ(result.signal, SIGKILL);
        }
        EXPECT_TRUE(gone(pidIn(pidFile)));
    }
}

TEST(ChildProcess, BackgroundChildrenDoNotHoldTheRunAndDoNotOutliveIt) {
    TempDir dir;
    const std::string background = dir.file("background.pid");
    // The background child keeps the output pipe open.
    const std::string program = script(dir, "p.sh", "sleep 1000 &\necho $! > '" + background + "'\necho done\n");
    ChildProcess child;
    // Waiting for the end of the output would take 1000 seconds, as sleep holds the pipe; the run
    // has to end with the program itself.
    const ChildProcessResult result = child.run(program);
    EXPECT_EQ(result.output, "done\n");
    EXPECT_TRUE(result.succeeded());
    EXPECT_TRUE(gone(pidIn(background)));
}

struct KillCase {
    const char* label;
    const char* body;
};

TEST(ChildProcess, KillFromAnotherThreadEndsTheRunAndItsGroup) {
    // The background pid is written before the program's own, so once the killer thread has read
    // the second file the first is complete. With its output closed, the program still lives after
    // the run has met the end of the output, and the kill must work then too. setsid takes its
    // child out of the program's group, where a signal to the group does not reach it.
    const KillCase cases[] = {
        {"reading", "sleep 1000 &\necho $! > \"$0.bg\"\necho $$ > \"$0.pid\"\nwait\n"},
        {"output closed",
         "sleep 1000 >/dev/null &\necho $! > \"$0.bg\"\nexec >&-\necho $$ > \"$0.pid\"\nwait\n"},
        {"a child in its own session",
         "setsid sleep 1000 &\necho $! > \"$0.bg\"\necho $$ > \"$0.pid\"\nwait\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string program = script(dir, c.label, c.body);
        ChildProcess child;
        // run() blocks this thread, so the kill has to come from another. That thread refers to
        // child and program and is joined before they go out of scope.
        std::thread killer([&] {
            const pid_t pid = pidIn(program + ".pid");
            // The run learns the pid just after the program has started.
            EXPECT_TRUE(eventually([&] { return child.runningPid() == pid; }));
            child.kill();
        });
        const ChildProcessResult result = child.run(program);
        killer.join();
        EXPECT_TRUE(result.killed);
        EXPECT_EQ(result.statusText(), "signal 9 (Killed)");
        EXPECT_TRUE(goneNow(pidIn(program + ".pid")));
        EXPECT_TRUE(goneNow(pidIn(program + ".bg")));
    }
}

struct EscapeCase {
    const char* label;
    const char* body;  // leaves the pid of a process that should not outlive the run in "$0.gc"
};

TEST(ChildProcess, NothingTheProgramStartedOutlivesTheRun) {
    // setsid puts these processes outside the program's group, and a daemon whose parent has
    // exited is no longer among the program's descendants. The third case ignores HUP, TERM and
    // INT, but KILL cannot be ignored. The loops wait for a non-empty pid file, as the script
    // could otherwise end before the pid is written.
    const EscapeCase cases[] = {
        {"a child in its own session", "setsid sleep 999 &\necho $! > \"$0.gc\"\n"},
        {"a double-forked daemon",
         "(setsid sh -c 'sleep 999 & echo $! > \"$1\"' sh \"$0.gc\" &)\n"
         "while [ ! -s \"$0.gc\" ]; do sleep 0.01; done\n"},
        {"a child ignoring hang-up and termination",
         "setsid sh -c 'trap \"\" HUP TERM INT; echo $$ > \"$1\"; while :; do sleep 1; done' sh \"$0.gc\" &\n"
         "while [ ! -s \"$0.gc\" ]; do sleep 0.01; done\n"},
        {"a child of a child in its own session",
         "sh -c 'setsid sh -c \"sleep 999 & echo \\$! > \\\"\\$1\\\"; wait\" sh \"$1\" &' sh \"$0.gc\"\n"
         "while [ ! -s \"$0.gc\" ]; do sleep 0.01; done\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string program = script(dir, c.label, std::string(c.body) + "echo done\n");
        ChildProcess child;
        const ChildProcessResult result = child.run(program);
        EXPECT_EQ(result.output, "done\n");
        EXPECT_TRUE(result.succeeded()) << result.statusText();
        EXPECT_TRUE(goneNow(pidIn(program + ".gc")));
    }
}

TEST(ChildProcess, ConcurrentRunsKeepTheirOwnOutputAndProcesses) {
    constexpr int runners = 4;
    constexpr int runsEach = 5;
    TempDir dir;
    std::vector<std::thread> threads;
    for (int i = 0; i < runners; ++i) {
        // Each runner has its own script and thus its own pid file. The short sleep helps the runs
        // overlap.
        const std::string program = script(
            dir, "p" + std::to_string(i) + ".sh",
            "setsid sleep 999 &\necho $! > \"$0.gc\"\nsleep 0.05\necho run " + std::to_string(i) + "\n");
        // Captured by copy, because both variables end with this turn of the loop while the thread
        // may still be running.
        threads.emplace_back([program, i] {
            ChildProcess child;
            for (int run = 0; run < runsEach; ++run) {
                const ChildProcessResult result = child.run(program);
                EXPECT_EQ(result.output, "run " + std::to_string(i) + "\n");
                EXPECT_TRUE(result.succeeded()) << result.statusText();
                EXPECT_TRUE(goneNow(pidIn(program + ".gc")));
                // Otherwise the next run's check could read this run's pid.
                fs::remove(program + ".gc");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST(ChildProcess, ARunEndsWhenTheAgentDies) {
    TempDir dir;
    const std::string program = script(dir, "p.sh",
                                       "setsid sleep 999 &\n"
                                       "echo $! > \"$0.gc\"\n"
                                       "echo $$ > \"$0.pid\"\n"
                                       "sleep 999\n");
    // A process of its own stands for the agent.
    const pid_t agent = ::fork();
    // The forked copy must not return into the test framework, hence _exit(), which also skips
    // destructors, so the shared temporary directory is not removed from here.
    if (agent == 0) {
        ChildProcess child;
        child.run(program);
        ::_exit(0);
    }
    // A failed fork gives -1, which kill() takes as every process it may signal, so the test stops
    // before that.
    ASSERT_GT(agent, 0);
    // Reading both pids first makes sure that the script is under way before the agent is killed.
    // SIGKILL leaves the agent no chance to clean up, so the processes have to end without its
    // help.
    const pid_t pid = pidIn(program + ".pid");
    const pid_t grandchild = pidIn(program + ".gc");
    ::kill(agent, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(agent, &status, 0), agent);
    for (const pid_t left : {pid, grandchild}) {
        EXPECT_TRUE(gone(left)) << left;
        goneNow(left);
    }
}

TEST(ChildProcess, AKillBeforeTheRunHoldsUntilRearmed) {
    TempDir dir;
    const std::string marker = dir.file("started");
    const std::string program = script(dir, "p.sh", "touch '" + marker + "'\necho ran\n");
    ChildProcess child;
    // The kill is remembered although nothing is running: the next run returns as killed without
    // starting the program, which the absent marker file shows.
    child.kill();
    const ChildProcessResult refused = child.run(program);
    EXPECT_TRUE(refused.killed);
    EXPECT_FALSE(fileExists(marker));

    // Clears the earlier kill, after which the same object can run programs again.
    child.rearm();
    const ChildProcessResult result = child.run(program);
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.output, "ran\n");
}

}  // namespace
