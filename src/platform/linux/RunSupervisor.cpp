#include "platform/linux/RunSupervisor.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// This file is built without sanitizers and without calls the compiler
// might add on its own (memset for a loop): on x86-64 the supervisor runs in
// the agent's memory with the forking thread's TLS, where neither a
// sanitizer's bookkeeping nor errno may be touched.

namespace Platform::Linux {

namespace {

#if defined(__x86_64__)

// A system call; a negative result is the error number, negated.
long rawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}

// clone() that runs `entry(argument)` on `stackTop` in the child, which then
// exits with what it returned.
long cloneOnStack(unsigned long flags, void* stackTop, int (*entry)(void*), void* argument) {
    register long r10 __asm__("r10") = 0;
    register long r8 __asm__("r8") = 0;
    register void* r12 __asm__("r12") = reinterpret_cast<void*>(entry);
    register void* r13 __asm__("r13") = argument;
    long result;
    __asm__ volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xorl %%ebp, %%ebp\n\t"
        "movq %%r13, %%rdi\n\t"
        "callq *%%r12\n\t"
        "movl %%eax, %%edi\n\t"
        "movl %[exitGroup], %%eax\n\t"
        "syscall\n\t"
        "hlt\n"
        "1:"
        : "=a"(result)
        : "0"(static_cast<long>(SYS_clone)), "D"(flags), "S"(stackTop), "d"(0L), "r"(r10), "r"(r8), "r"(r12),
          "r"(r13), [exitGroup] "i"(SYS_exit_group)
        : "rcx", "r11", "memory", "cc");
    return result;
}

constexpr unsigned long sharedMemory = CLONE_VM;

#else

// A plain fork elsewhere: the child has its own errno.
long rawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    const long result = ::syscall(number, a, b, c, d, e, f);
    return result < 0 ? -errno : result;
}

long cloneOnStack(unsigned long flags, void*, int (*entry)(void*), void* argument) {
    const long pid = rawSyscall(SYS_clone, static_cast<long>(flags), 0, 0, 0, 0);
    if (pid == 0) {
        rawSyscall(SYS_exit_group, entry(argument));
    }
    return pid;
}

constexpr unsigned long sharedMemory = 0;

#endif

// The supervisor's descriptors once it has tidied up.
constexpr int inputSlot = 3;
constexpr int outputSlot = 4;
constexpr int errorSlot = 5;
constexpr int statusSlot = 6;
constexpr int firstFreeSlot = 7;
// In the program's child until the exec: where a start failure is written.
constexpr int startErrorSlot = 3;

// The C library's own real-time signals (thread cancellation, set*id across
// threads) keep their handlers.
constexpr int libraryCancelSignal = 32;
constexpr int librarySetIdSignal = 33;
constexpr int kernelSignalCount = 64;
constexpr int wordBits = 8 * sizeof(unsigned long);

// The kernel's signal set: one bit per signal, 64 signals.
struct KernelSignalSet {
    unsigned long words[kernelSignalCount / wordBits];
    KernelSignalSet() {
        for (auto& word : words) {
            word = 0;
        }
    }
    void add(int signal) { words[(signal - 1) / wordBits] |= 1UL << ((signal - 1) % wordBits); }
};
constexpr long kernelSignalSetSize = sizeof(KernelSignalSet);

// All zero is SIG_DFL with no flags and nothing masked in every layout of
// the kernel's struct sigaction; 8 words cover the largest.
const unsigned long defaultAction[8] = {};

[[noreturn]] void exitNow(int code) {
    for (;;) {
        rawSyscall(SYS_exit_group, code);
    }
}

void closeDescriptor(long fd) {
    rawSyscall(SYS_close, fd);
}

// 0, or a negative error number.
long duplicateTo(int from, int to, int flags = 0) {
    if (from == to) {
        return (flags & O_CLOEXEC) == 0 ? 0 : rawSyscall(SYS_fcntl, to, F_SETFD, FD_CLOEXEC);
    }
    for (;;) {
        const long result = rawSyscall(SYS_dup3, from, to, flags);
        if (result >= 0) {
            return 0;
        }
        if (result != -EINTR && result != -EBUSY) {
            return result;
        }
    }
}

void closeFrom(int first) {
    if (rawSyscall(SYS_close_range, first, ~0U, 0) == 0) {
        return;
    }
    // Kernels before 5.9.
    struct rlimit64 limit;
    long last = 1024;
    if (rawSyscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)) == 0 &&
        limit.rlim_cur != RLIM64_INFINITY) {
        last = static_cast<long>(limit.rlim_cur);
    }
    for (long fd = first; fd < last && fd < (1L << 20); ++fd) {
        closeDescriptor(fd);
    }
}

long readSome(long fd, void* buffer, std::size_t size) {
    for (;;) {
        const long got = rawSyscall(SYS_read, fd, reinterpret_cast<long>(buffer), static_cast<long>(size));
        if (got != -EINTR) {
            return got;
        }
    }
}

void writeAll(long fd, const void* data, std::size_t size) {
    while (rawSyscall(SYS_write, fd, reinterpret_cast<long>(data), static_cast<long>(size)) == -EINTR) {
    }
}

void report(long fd, RunReport::Kind kind, std::int32_t value) {
    RunReport message;
    message.kind = kind;
    message.value = value;
    // Smaller than PIPE_BUF, so written whole.
    writeAll(fd, &message, sizeof message);
}

void resetSignalDispositions() {
    for (int signal = 1; signal <= kernelSignalCount; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP || signal == libraryCancelSignal ||
            signal == librarySetIdSignal) {
            continue;
        }
        rawSyscall(SYS_rt_sigaction, signal, reinterpret_cast<long>(defaultAction), 0, kernelSignalSetSize);
    }
}

// The signal number, or 0 after the time-out (negative: none) or an interruption.
int waitForSignal(const KernelSignalSet& set, long milliseconds) {
    siginfo_t info;
    struct timespec timeout;
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_nsec = (milliseconds % 1000) * 1000000;
    const long got =
        rawSyscall(SYS_rt_sigtimedwait, reinterpret_cast<long>(&set), reinterpret_cast<long>(&info),
                   milliseconds < 0 ? 0 : reinterpret_cast<long>(&timeout), kernelSignalSetSize);
    return got < 0 ? 0 : static_cast<int>(got);
}

// Reaps every child that has ended, noting the program's wait status. False
// once no child is left.
bool reapEnded(long program, int& status, bool& programEnded) {
    for (;;) {
        int childStatus = 0;
        const long pid = rawSyscall(SYS_wait4, -1, reinterpret_cast<long>(&childStatus), WNOHANG, 0);
        if (pid > 0) {
            if (pid == program) {
                status = childStatus;
                programEnded = true;
            }
            continue;
        }
        if (pid == 0) {
            return true;
        }
        if (pid != -EINTR) {
            return false;
        }
    }
}

// Reads decimal numbers out of text that arrives in pieces.
class NumberReader {
public:
    // Calls `each` with every complete number in `text`.
    template <typename Each>
    void feed(const char* text, long size, Each&& each) {
        for (long i = 0; i < size; ++i) {
            const char c = text[i];
            if (c >= '0' && c <= '9') {
                // Nothing on the kernel's side is that long; a longer run is not a pid.
                value_ = value_ > (1L << 40) ? (1L << 40) : value_ * 10 + (c - '0');
                digits_ = true;
            } else {
                finish(each);
            }
        }
    }
    template <typename Each>
    void finish(Each&& each) {
        if (digits_) {
            each(value_);
        }
        value_ = 0;
        digits_ = false;
    }

private:
    long value_ = 0;
    bool digits_ = false;
};

// The parent of a process, from /proc/<name>/stat; 0 when it cannot be read.
long parentOf(const char* name) {
    char path[64];
    std::size_t at = 0;
    for (const char* c = "/proc/"; *c != '\0'; ++c) {
        path[at++] = *c;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (at + 6 >= sizeof path) {
            return 0;
        }
        path[at++] = *c;
    }
    for (const char* c = "/stat"; *c != '\0'; ++c) {
        path[at++] = *c;
    }
    path[at] = '\0';
    const long fd = rawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // "pid (command) state ppid ..."; the command may hold anything, so the
    // fields are counted from its last ')'.
    char text[512];
    const long got = readSome(fd, text, sizeof text);
    closeDescriptor(fd);
    long close = -1;
    for (long i = 0; i < got; ++i) {
        if (text[i] == ')') {
            close = i;
        }
    }
    if (close < 0) {
        return 0;
    }
    long i = close + 1;
    while (i < got && text[i] == ' ') {
        ++i;
    }
    while (i < got && text[i] != ' ') {
        ++i;
    }
    while (i < got && text[i] == ' ') {
        ++i;
    }
    long parent = 0;
    while (i < got && text[i] >= '0' && text[i] <= '9' && parent < (1L << 40)) {
        parent = parent * 10 + (text[i++] - '0');
    }
    return parent;
}

// Without /proc/thread-self/children (a kernel built without it): every
// process whose parent is this one.
template <typename Each>
bool scanForChildren(long self, Each&& each) {
    const long directory =
        rawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return false;
    }
    struct EntryHeader {
        std::uint64_t inode;
        std::int64_t offset;
        unsigned short length;
        unsigned char type;
    };
    constexpr std::size_t nameOffset = offsetof(EntryHeader, type) + 1;
    alignas(8) char entries[4096];
    for (;;) {
        const long got =
            rawSyscall(SYS_getdents64, directory, reinterpret_cast<long>(entries), sizeof entries);
        if (got <= 0) {
            break;
        }
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const EntryHeader*>(entries + at);
            const char* name = entries + at + nameOffset;
            if (entry->length == 0) {
                break;
            }
            at += entry->length;
            long pid = 0;
            bool numeric = *name != '\0';
            for (const char* c = name; *c != '\0' && numeric; ++c) {
                numeric = *c >= '0' && *c <= '9' && pid < (1L << 40);
                pid = pid * 10 + (*c - '0');
            }
            if (numeric && parentOf(name) == self) {
                each(pid);
            }
        }
    }
    closeDescriptor(directory);
    return true;
}

// Calls `each` with the pid of every child of this (single-threaded) process.
template <typename Each>
bool forEachChild(long self, Each&& each) {
    const long fd = rawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/thread-self/children"),
                               O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return scanForChildren(self, each);
    }
    NumberReader reader;
    char text[512];
    for (;;) {
        const long got = readSome(fd, text, sizeof text);
        if (got <= 0) {
            break;
        }
        reader.feed(text, got, each);
    }
    reader.finish(each);
    closeDescriptor(fd);
    return true;
}

void killChildren(long self) {
    forEachChild(self, [self](long pid) {
        // Only real children: never 0 or -1, which would reach whole groups.
        if (pid > 1 && pid != self) {
            rawSyscall(SYS_kill, pid, SIGKILL);
        }
    });
}

// Moves the descriptors of the run to their slots and closes every other
// one, the agent's included: a copy of another run's pipe kept here would
// hold that run open. 0, or a negative error number.
long placeDescriptors(const RunSetup& setup) {
    const int wanted[] = {setup.input, setup.output, setup.error, setup.status};
    // First above everything involved, so that no move overwrites a descriptor still to be moved.
    int above = firstFreeSlot;
    for (int fd : wanted) {
        if (fd >= above) {
            above = fd + 1;
        }
    }
    long moved[4];
    for (int i = 0; i < 4; ++i) {
        moved[i] = rawSyscall(SYS_fcntl, wanted[i], F_DUPFD, above);
        if (moved[i] < 0) {
            return moved[i];
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (const long result = duplicateTo(static_cast<int>(moved[i]), inputSlot + i); result < 0) {
            return result;
        }
    }
    closeFrom(firstFreeSlot);
    // The supervisor's own standard streams: nothing of the agent's.
    for (int fd = 0; fd < 3; ++fd) {
        duplicateTo(inputSlot, fd);
    }
    return 0;
}

struct ProgramStart {
    const RunSetup* setup;
    int startError;  // write end of the close-on-exec pipe for a start failure
};

// The program's child, until the exec: standard streams, its own process
// group, default signal handling, nothing else open.
int startProgram(void* argument) {
    const ProgramStart& start = *static_cast<const ProgramStart*>(argument);
    long errorFd = start.startError;
    long result = rawSyscall(SYS_setpgid, 0, 0);
    if (result == 0) {
        for (int i = 0; i < 3 && result == 0; ++i) {
            result = duplicateTo(inputSlot + i, i);
        }
    }
    if (result == 0) {
        result = duplicateTo(start.startError, startErrorSlot, O_CLOEXEC);
    }
    if (result == 0) {
        errorFd = startErrorSlot;
        closeFrom(startErrorSlot + 1);
        const KernelSignalSet none;
        rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kernelSignalSetSize);
        result =
            rawSyscall(SYS_execve, reinterpret_cast<long>(start.setup->program),
                       reinterpret_cast<long>(start.setup->argv), reinterpret_cast<long>(start.setup->envp));
    }
    const int error = static_cast<int>(-result);
    writeAll(errorFd, &error, sizeof error);
    exitNow(127);
}

[[noreturn]] void superviseRun(const RunSetup& setup) {
    resetSignalDispositions();
    rawSyscall(SYS_prctl, PR_SET_PDEATHSIG, stopSignal, 0, 0, 0);
    // The agent may have died before the request took hold.
    if (rawSyscall(SYS_getppid) != setup.agent) {
        exitNow(0);
    }
    // Orphans below the run become children of this process rather than of init.
    rawSyscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // Out of the agent's group: a terminal's Ctrl-C is the agent's to handle.
    rawSyscall(SYS_setpgid, 0, 0);
    // Told apart from the agent in a process list.
    rawSyscall(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("run-supervisor"), 0, 0, 0);
    const long self = rawSyscall(SYS_getpid);

    if (const long result = placeDescriptors(setup); result < 0) {
        report(setup.status, RunReport::StartFailed, static_cast<std::int32_t>(-result));
        exitNow(0);
    }
    int startError[2];
    if (const long result = rawSyscall(SYS_pipe2, reinterpret_cast<long>(startError), O_CLOEXEC);
        result < 0) {
        report(statusSlot, RunReport::StartFailed, static_cast<std::int32_t>(-result));
        exitNow(0);
    }
    // The program's child shares this memory until its exec, during which
    // this process waits; the space below is its stack.
    alignas(16) char programStack[16 * 1024];
    ProgramStart start{&setup, startError[1]};
    const long program = cloneOnStack(sharedMemory | CLONE_VFORK | SIGCHLD,
                                      programStack + sizeof programStack, startProgram, &start);
    closeDescriptor(startError[1]);
    if (program < 0) {
        report(statusSlot, RunReport::StartFailed, static_cast<std::int32_t>(-program));
        exitNow(0);
    }
    // Set on both sides, so that the group exists whichever runs first.
    rawSyscall(SYS_setpgid, program, program);
    // From now on the output ends when the last process of the run holding it does.
    closeDescriptor(inputSlot);
    closeDescriptor(outputSlot);
    closeDescriptor(errorSlot);

    int error = 0;
    const long got = readSome(startError[0], &error, sizeof error);
    closeDescriptor(startError[0]);
    if (got == static_cast<long>(sizeof error)) {
        int ignored = 0;
        while (rawSyscall(SYS_wait4, program, reinterpret_cast<long>(&ignored), 0, 0) == -EINTR) {
        }
        report(statusSlot, RunReport::StartFailed, error);
        exitNow(0);
    }
    report(statusSlot, RunReport::Started, static_cast<std::int32_t>(program));

    int programStatus = 0;
    bool programEnded = false;
    KernelSignalSet watched;
    watched.add(SIGCHLD);
    watched.add(stopSignal);
    for (;;) {
        if (waitForSignal(watched, -1) == stopSignal) {
            break;
        }
        if (!reapEnded(program, programStatus, programEnded) || programEnded) {
            break;
        }
    }

    if (!programEnded) {
        // Not reaped yet, so both ids are still the run's.
        rawSyscall(SYS_kill, -program, SIGKILL);
        rawSyscall(SYS_kill, program, SIGKILL);
    }
    // A killed process's own children become this one's; so again until none is left.
    KernelSignalSet childEnded;
    childEnded.add(SIGCHLD);
    while (reapEnded(program, programStatus, programEnded)) {
        killChildren(self);
        waitForSignal(childEnded, 100);
    }

    if (programEnded) {
        report(statusSlot, RunReport::Ended, programStatus);
    } else {
        report(statusSlot, RunReport::StatusLost, ECHILD);
    }
    exitNow(0);
}

int supervisorEntry(void* setup) {
    superviseRun(*static_cast<const RunSetup*>(setup));
}

}  // namespace

long startSupervisor(const RunSetup& setup, void* stack, std::size_t stackSize) {
    // The stack grows down from a 16-byte boundary.
    const auto top = (reinterpret_cast<std::uintptr_t>(stack) + stackSize) & ~static_cast<std::uintptr_t>(15);
    return cloneOnStack(sharedMemory | SIGCHLD, reinterpret_cast<void*>(top), supervisorEntry,
                        const_cast<RunSetup*>(&setup));
}

}  // namespace Platform::Linux
