#pragma once
// Runs an external program directly (no shell), in a process group of its
// own, and collects its standard output.
//
// The program gets /dev/null as standard input, a pipe as standard output and
// either a new owner-only file or /dev/null as standard error; no other
// descriptor of the agent is inherited.
//
// A run lasts as long as the program itself: once it has ended, whatever it
// left in the pipe is read, and then every other process still in its group
// (background children that may hold the pipe open) is killed before the
// program is reaped. So no process of a run outlives run(), and a background
// child cannot keep a run waiting for end of file. A program that keeps
// running after closing its standard output is waited for until kill().

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace Platform {

// The program could not be started; what() is the system's text for the error.
class ChildProcessError : public std::runtime_error {
public:
    ChildProcessError(const std::string& text, int errorNumber) : std::runtime_error(text), error_(errorNumber) {}
    int errorNumber() const { return error_; }

private:
    int error_;
};

struct ChildProcessResult {
    std::string output;            // standard output, at most the output limit
    bool outputExceeded = false;   // more than the limit was written; the group was killed
    int readError = 0;             // error number of a failed read of the output (reading stopped)
    bool killed = false;           // kill() ended the run
    bool exited = false;           // the program exited (rather than died by a signal)
    int exitCode = -1;             // with `exited`
    int signal = 0;                // the signal that ended the program, or 0
    int waitError = 0;             // error number when the status could not be read

    bool succeeded() const { return exited && exitCode == 0; }
    // "exit status 3", "signal 9 (Killed)" or "could not read exit status: <reason>".
    std::string statusText() const;
};

class ChildProcess {
public:
    static constexpr std::size_t defaultOutputLimit = 16u * 1024u * 1024u;

    explicit ChildProcess(std::size_t outputLimit = defaultOutputLimit) : outputLimit_(outputLimit) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs `program` (a path, used as it is, also as argv[0]) with the
    // agent's environment and waits for it. Standard error goes to a file
    // created at `stderrPath` (which must not exist), or to /dev/null when
    // the path is empty; the file is the caller's to remove, also when the
    // run fails. Throws ChildProcessError when the program or its standard
    // streams cannot be set up. One run at a time.
    ChildProcessResult run(const std::string& program, const std::string& stderrPath = {});

    // From any thread: SIGKILL to the process group of the run in progress.
    // Until rearm(), later runs do not start their program and report
    // `killed`, so a kill that races with the start of a run still ends it.
    void kill();
    void rearm();

    // The process (and group) id of the program being run, or 0.
    pid_t runningPid() const;

private:
    // Signals the group while its leader is not yet reaped, so the id cannot
    // have been reused by an unrelated group. Caller holds mutex_.
    void killGroupLocked();

    const std::size_t outputLimit_;
    mutable std::mutex mutex_;  // guards pid_ and killed_
    pid_t pid_ = 0;
    bool killed_ = false;
};

}  // namespace Platform
