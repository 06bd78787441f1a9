#pragma once
// The supervisor of one program run: a process of the agent's own, forked
// for the run, that starts the program and makes sure nothing the program
// started outlives the run.
//
// It is the child subreaper of the program, so every process below it whose
// parent ends (a child put into a session of its own, a double-forked
// daemon) becomes its child. When the program has ended, or the agent asks
// for it, it kills its children again and again until none is left, and only
// then reports how the program ended. Should the agent die, the kernel sends
// it the stop request.
//
// It runs in the child of fork() of a multithreaded process, so it makes
// system calls only: no allocation, no lock, no library state.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

namespace Platform::Linux {

// What the supervisor needs, all prepared before the fork.
struct RunSetup {
    const char* program = nullptr;  // path, also argv[0]
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int input = -1;   // /dev/null for reading; the program's standard input
    int output = -1;  // write end of the output pipe
    int error = -1;   // write end of the error pipe, or /dev/null for writing
    int status = -1;  // write end of the status pipe: RunReports to the agent
    pid_t agent = 0;  // the process that forked the supervisor
};

// The supervisor writes one report with `Started` or `StartFailed`, then,
// after a start, one `Ended` or `StatusLost`, then closes the pipe.
struct RunReport {
    enum Kind : std::int32_t { Started = 1, StartFailed = 2, Ended = 3, StatusLost = 4 };
    std::int32_t kind = 0;
    // Started: the program's pid; StartFailed, StatusLost: an error number;
    // Ended: the program's wait status.
    std::int32_t value = 0;
};

// The agent's request to end the run; also what the supervisor gets when the
// agent dies.
inline constexpr int stopSignal = SIGTERM;

// Called in the child of fork(), with every signal blocked; never returns.
[[noreturn]] void superviseRun(const RunSetup& setup) noexcept;

}  // namespace Platform::Linux
