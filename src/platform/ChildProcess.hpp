#pragma once
// Runs an external program directly (no shell), in a process group of its
// own, and collects its standard output and, on request, its standard error.
//
// The program gets /dev/null as standard input, a pipe as standard output and
// a second pipe (or /dev/null) as standard error; no other descriptor of the
// agent is inherited.
//
// Nothing of a run outlives run(): every process the program starts, also
// one that leaves its group or session (setsid, a double fork), is killed
// once the program has ended, before run() returns; kill() ends the program
// and all of them. A run therefore lasts as long as the program itself: a
// background child cannot hold it, and a program that keeps running after
// closing its standard output is waited for until kill(). The same holds if
// the agent dies.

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
    std::string output;                // standard output, at most the output limit
    bool outputExceeded = false;       // more than the limit was written; the run was killed
    std::string errorOutput;           // standard error when captured, at most the error limit
    bool errorOutputExceeded = false;  // more than that was written; the rest was read and dropped
    int readError = 0;                 // error number of a failed read of the output (reading stopped)
    bool killed = false;               // kill() ended the run
    bool exited = false;               // the program exited (rather than died by a signal)
    int exitCode = -1;                 // with `exited`
    int signal = 0;                    // the signal that ended the program, or 0
    int waitError = 0;                 // error number when the status could not be read

    bool succeeded() const { return exited && exitCode == 0; }
    // "exit status 3", "signal 9 (Killed)" or "could not read exit status: <reason>".
    std::string statusText() const;
};

enum class StandardError { Discard, Capture };

class ChildProcess {
public:
    static constexpr std::size_t defaultOutputLimit = 16u * 1024u * 1024u;
    static constexpr std::size_t defaultErrorLimit = 64u * 1024u;

    explicit ChildProcess(std::size_t outputLimit = defaultOutputLimit,
                          std::size_t errorLimit = defaultErrorLimit)
        : outputLimit_(outputLimit), errorLimit_(errorLimit) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs `program` (a path, used as it is, also as argv[0]) with the
    // agent's environment and waits for it. Standard error is read and kept
    // up to the error limit with Capture, and goes to /dev/null with
    // Discard. Throws ChildProcessError when the program or its standard
    // streams cannot be set up. One run at a time.
    ChildProcessResult run(const std::string& program, StandardError error = StandardError::Discard);

    // From any thread: ends the run in progress with everything it started.
    // Until rearm(), later runs do not start their program and report
    // `killed`, so a kill that races with the start of a run still ends it.
    void kill();
    void rearm();
    // Whether kill() was called since the last rearm().
    bool killRequested() const;

    // The process (and group) id of the program being run once it has
    // started, or 0.
    pid_t runningPid() const;

    std::size_t outputLimit() const { return outputLimit_; }
    std::size_t errorLimit() const { return errorLimit_; }

private:
    // Asks the run's supervisor to end the run. Caller holds mutex_.
    void stopRunLocked();

    const std::size_t outputLimit_;
    const std::size_t errorLimit_;
    mutable std::mutex mutex_;  // guards supervisor_, program_ and killed_
    // The process that runs the program for us; not reaped while set, so
    // the id cannot belong to anyone else.
    pid_t supervisor_ = 0;
    pid_t program_ = 0;
    bool killed_ = false;
};

}  // namespace Platform
