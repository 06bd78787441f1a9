#include "platform/linux/RunSupervisor.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Every call below goes straight to the kernel through syscall(): the C
// library's wrappers may take locks another thread of the agent held at the
// fork, and the sanitizers intercept them.

namespace Platform::Linux {

static_assert(sizeof(long) == 8, "the kernel structures below are laid out for 64-bit Linux");

namespace {

// The supervisor's descriptors once it has tidied up.
constexpr int inputSlot = 3;
constexpr int outputSlot = 4;
constexpr int errorSlot = 5;
constexpr int statusSlot = 6;
constexpr int firstFreeSlot = 7;
// In the program's child until the exec: where a start failure is written.
constexpr int startErrorSlot = 3;

// The C library's own real-time signals (thread cancellation, set*id across
// threads) keep its handlers.
constexpr int libraryCancelSignal = 32;
constexpr int librarySetIdSignal = 33;
constexpr int kernelSignalCount = 64;

// The kernel's signal set: one bit per signal, 64 signals.
struct KernelSignalSet {
    unsigned long words[kernelSignalCount / (8 * sizeof(unsigned long))] = {};
    void add(int signal) {
        const int bit = signal - 1;
        words[bit / (8 * sizeof(unsigned long))] |= 1UL << (bit % (8 * sizeof(unsigned long)));
    }
};
constexpr long kernelSignalSetSize = sizeof(KernelSignalSet);

[[noreturn]] void exitNow(int code) {
    for (;;) {
        ::syscall(SYS_exit_group, code);
    }
}

void closeDescriptor(int fd) { ::syscall(SYS_close, fd); }

bool duplicateTo(int from, int to, int flags = 0) {
    if (from == to) {
        return (flags & O_CLOEXEC) == 0 || ::syscall(SYS_fcntl, to, F_SETFD, FD_CLOEXEC) == 0;
    }
    for (;;) {
        if (::syscall(SYS_dup3, from, to, flags) >= 0) {
            return true;
        }
        if (errno != EINTR && errno != EBUSY) {
            return false;
        }
    }
}

void closeFrom(int first) {
    if (::syscall(SYS_close_range, first, ~0U, 0) == 0) {
        return;
    }
    // Kernels before 5.9.
    struct rlimit64 limit {};
    long last = 1024;
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0 && limit.rlim_cur != RLIM64_INFINITY) {
        last = static_cast<long>(limit.rlim_cur);
    }
    for (long fd = first; fd < last && fd < (1L << 20); ++fd) {
        closeDescriptor(static_cast<int>(fd));
    }
}

void writeAll(int fd, const void* data, std::size_t size) {
    while (::syscall(SYS_write, fd, data, size) < 0 && errno == EINTR) {
    }
}

void report(int fd, RunReport::Kind kind, std::int32_t value) {
    RunReport message;
    message.kind = kind;
    message.value = value;
    // Smaller than PIPE_BUF, so written whole.
    writeAll(fd, &message, sizeof message);
}

void resetSignalDispositions() {
    // All zero is SIG_DFL with no flags and nothing masked in every layout of
    // the kernel's struct sigaction; 8 words cover the largest.
    const unsigned long defaultAction[8] = {};
    for (int signal = 1; signal <= kernelSignalCount; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP || signal == libraryCancelSignal ||
            signal == librarySetIdSignal) {
            continue;
        }
        ::syscall(SYS_rt_sigaction, signal, defaultAction, nullptr, kernelSignalSetSize);
    }
}

// The signal number, or 0 after the time-out (negative: none) or an interruption.
int waitForSignal(const KernelSignalSet& set, long milliseconds) {
    siginfo_t info;
    struct timespec timeout {
        milliseconds / 1000, (milliseconds % 1000) * 1000000
    };
    const long got = ::syscall(SYS_rt_sigtimedwait, &set, &info, milliseconds < 0 ? nullptr : &timeout,
                               kernelSignalSetSize);
    return got < 0 ? 0 : static_cast<int>(got);
}

// Reaps every child that has ended, noting the program's wait status. False
// once no child is left.
bool reapEnded(long program, int& status, bool& programEnded) {
    for (;;) {
        int childStatus = 0;
        const long pid = ::syscall(SYS_wait4, -1L, &childStatus, WNOHANG, nullptr);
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
        if (errno != EINTR) {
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

long readSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const long got = ::syscall(SYS_read, fd, buffer, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// The parent of a process, from /proc/<name>/stat; 0 when it cannot be read.
long parentOf(const char* name) {
    char path[64] = "/proc/";
    std::size_t at = 6;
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
    const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // "pid (command) state ppid ..."; the command may hold anything, so the
    // fields are counted from its last ')'.
    char text[512];
    const long got = readSome(static_cast<int>(fd), text, sizeof text);
    closeDescriptor(static_cast<int>(fd));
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
    for (int field = 0; field < 2; ++field) {
        while (i < got && text[i] == ' ') {
            ++i;
        }
        if (field == 1) {
            break;
        }
        while (i < got && text[i] != ' ') {
            ++i;
        }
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
    const long directory = ::syscall(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        const long got = ::syscall(SYS_getdents64, directory, entries, sizeof entries);
        if (got <= 0) {
            break;
        }
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const EntryHeader*>(entries + at);
            const char* name = entries + at + nameOffset;
            at += entry->length;
            if (entry->length == 0) {
                break;
            }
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
    closeDescriptor(static_cast<int>(directory));
    return true;
}

// Calls `each` with the pid of every child of this (single-threaded) process.
template <typename Each>
bool forEachChild(long self, Each&& each) {
    const long fd = ::syscall(SYS_openat, AT_FDCWD, "/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return scanForChildren(self, each);
    }
    NumberReader reader;
    char text[512];
    for (;;) {
        const long got = readSome(static_cast<int>(fd), text, sizeof text);
        if (got <= 0) {
            break;
        }
        reader.feed(text, got, each);
    }
    reader.finish(each);
    closeDescriptor(static_cast<int>(fd));
    return true;
}

void killChildren(long self) {
    forEachChild(self, [self](long pid) {
        // Only real children: never 0 or -1, which would reach whole groups.
        if (pid > 1 && pid != self) {
            ::syscall(SYS_kill, pid, SIGKILL);
        }
    });
}

// Moves the descriptors of the run to their slots and closes every other
// one, the agent's included: a copy of another run's pipe kept here would
// hold that run open. Returns the descriptor to report to, or -1 with errno.
int placeDescriptors(const RunSetup& setup) {
    const int wanted[] = {setup.input, setup.output, setup.error, setup.status};
    // First above everything involved, so that no move overwrites a descriptor still to be moved.
    int above = firstFreeSlot;
    for (int fd : wanted) {
        if (fd >= above) {
            above = fd + 1;
        }
    }
    int moved[4];
    for (int i = 0; i < 4; ++i) {
        moved[i] = static_cast<int>(::syscall(SYS_fcntl, wanted[i], F_DUPFD, above));
        if (moved[i] < 0) {
            return -1;
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (!duplicateTo(moved[i], inputSlot + i)) {
            return -1;
        }
    }
    closeFrom(firstFreeSlot);
    // The supervisor's own standard streams: nothing of the agent's.
    for (int fd = 0; fd < 3; ++fd) {
        duplicateTo(inputSlot, fd);
    }
    return statusSlot;
}

// In the program's child: standard streams, its own process group, default
// signal handling, nothing else open, then the program.
[[noreturn]] void startProgram(const RunSetup& setup, int startError) {
    int error = 0;
    int errorFd = startError;
    if (::syscall(SYS_setpgid, 0, 0) != 0) {
        error = errno;
    } else if (!duplicateTo(inputSlot, 0) || !duplicateTo(outputSlot, 1) || !duplicateTo(errorSlot, 2) ||
               !duplicateTo(startError, startErrorSlot, O_CLOEXEC)) {
        error = errno;
    } else {
        errorFd = startErrorSlot;
        closeFrom(startErrorSlot + 1);
        const KernelSignalSet none;
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kernelSignalSetSize);
        ::syscall(SYS_execve, setup.program, setup.argv, setup.envp);
        error = errno;
    }
    writeAll(errorFd, &error, sizeof error);
    exitNow(127);
}

}  // namespace

void superviseRun(const RunSetup& setup) noexcept {
    resetSignalDispositions();
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, stopSignal, 0L, 0L, 0L);
    // The agent may have died before the request took hold.
    if (::syscall(SYS_getppid) != setup.agent) {
        exitNow(0);
    }
    // Orphans below the run become children of this process rather than of init.
    ::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
    // Out of the agent's group: a terminal's Ctrl-C is the agent's to handle.
    ::syscall(SYS_setpgid, 0, 0);
    // Told apart from the agent in a process list.
    ::syscall(SYS_prctl, PR_SET_NAME, "run-supervisor", 0L, 0L, 0L);
    const long self = ::syscall(SYS_getpid);

    const int status = placeDescriptors(setup);
    if (status < 0) {
        report(setup.status, RunReport::StartFailed, errno);
        exitNow(0);
    }
    int startError[2];
    if (::syscall(SYS_pipe2, startError, O_CLOEXEC) != 0) {
        report(status, RunReport::StartFailed, errno);
        exitNow(0);
    }
    const long program = ::syscall(SYS_clone, SIGCHLD, 0L, 0L, 0L, 0L);
    if (program == 0) {
        startProgram(setup, startError[1]);
    }
    const int forkError = errno;
    closeDescriptor(startError[1]);
    if (program < 0) {
        report(status, RunReport::StartFailed, forkError);
        exitNow(0);
    }
    // Set on both sides, so that the group exists whichever runs first.
    ::syscall(SYS_setpgid, program, program);
    // From now on the output ends when the last process of the run holding it does.
    closeDescriptor(inputSlot);
    closeDescriptor(outputSlot);
    closeDescriptor(errorSlot);

    int error = 0;
    const long got = readSome(startError[0], reinterpret_cast<char*>(&error), sizeof error);
    closeDescriptor(startError[0]);
    if (got == static_cast<long>(sizeof error)) {
        int ignored = 0;
        while (::syscall(SYS_wait4, program, &ignored, 0, nullptr) < 0 && errno == EINTR) {
        }
        report(status, RunReport::StartFailed, error);
        exitNow(0);
    }
    report(status, RunReport::Started, static_cast<std::int32_t>(program));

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
        ::syscall(SYS_kill, -program, SIGKILL);
        ::syscall(SYS_kill, program, SIGKILL);
    }
    // A killed process's own children become this one's; so again until none is left.
    KernelSignalSet childEnded;
    childEnded.add(SIGCHLD);
    while (reapEnded(program, programStatus, programEnded)) {
        killChildren(self);
        waitForSignal(childEnded, 100);
    }

    if (programEnded) {
        report(status, RunReport::Ended, programStatus);
    } else {
        report(status, RunReport::StatusLost, ECHILD);
    }
    exitNow(0);
}

}  // namespace Platform::Linux
