#pragma once
// The supervisor of one program run: a process of the agent's own, started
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
// On x86-64 it shares the agent's memory (CLONE_VM, on a stack of its own,
// as posix_spawn's child does), so that starting it copies no page table
// and leaves no page of the agent's copy-on-write; elsewhere it is a plain
// fork. Either way it makes raw system calls only: no allocation, no lock,
// no library state, not even errno, which is the starting thread's.

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace Platform::Linux {

// What the supervisor needs, all prepared before it starts.
struct RunSetup {
    const char* program = nullptr;  // path, also argv[0]
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int input = -1;   // /dev/null for reading; the program's standard input
    int output = -1;  // write end of the output pipe
    int error = -1;   // write end of the error pipe, or /dev/null for writing
    int status = -1;  // write end of the status pipe: RunReports to the agent
    pid_t agent = 0;  // the process that starts the supervisor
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

// Starts the supervisor of a run on `stack` (`stackSize` bytes, which stay
// mapped until the supervisor has been reaped). The caller blocks every
// signal around the call and keeps `setup` and what it points to unchanged
// until then. Returns the supervisor's pid, or a negative error number.
long startSupervisor(const RunSetup& setup, void* stack, std::size_t stackSize);

// What startSupervisor() wants at least.
inline constexpr std::size_t supervisorStackSize = 256 * 1024;

}  // namespace Platform::Linux
