#include "platform/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/System.hpp"

extern char** environ;

namespace Platform {

namespace {

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Keeps the descriptors that become the child's standard streams clear of
// 0..2, so that one dup2 cannot overwrite another when the agent runs with
// a standard stream closed.
int aboveStandardStreams(int fd) {
    if (fd > 2) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawnattr_init(&attributes);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
};

[[noreturn]] void fail(const std::string& context, int error) {
    throw ChildProcessError(context.empty() ? systemErrorText(error) : context + systemErrorText(error), error);
}

// True once the process has ended; it stays unreaped.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

std::string ChildProcessResult::statusText() const {
    if (waitError != 0) {
        return "could not read exit status: " + systemErrorText(waitError);
    }
    if (exited) {
        return "exit status " + std::to_string(exitCode);
    }
    if (signal != 0) {
        const char* description = ::sigdescr_np(signal);
        return "signal " + std::to_string(signal) + " (" + (description ? description : "unknown signal") + ")";
    }
    return "unknown status";
}

void ChildProcess::killGroupLocked() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        // In case the program moved itself to another group.
        ::kill(pid_, SIGKILL);
    }
}

void ChildProcess::kill() {
    std::lock_guard lock(mutex_);
    killed_ = true;
    killGroupLocked();
}

void ChildProcess::rearm() {
    std::lock_guard lock(mutex_);
    killed_ = false;
}

pid_t ChildProcess::runningPid() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

ChildProcessResult ChildProcess::run(const std::string& program, const std::string& stderrPath) {
    ChildProcessResult result;

    Descriptor errorFile;
    if (!stderrPath.empty()) {
        errorFile.reset(::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
        if (!errorFile.valid()) {
            fail("Unable to create the standard error file " + stderrPath + ": ", errno);
        }
        errorFile.reset(aboveStandardStreams(errorFile.release()));
        if (!errorFile.valid()) {
            fail("", errno);
        }
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail("", errno);
    }
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);
    readEnd.reset(aboveStandardStreams(readEnd.release()));
    writeEnd.reset(aboveStandardStreams(writeEnd.release()));
    if (!readEnd.valid() || !writeEnd.valid()) {
        fail("", errno);
    }

    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
    if (errorFile.valid()) {
        ::posix_spawn_file_actions_adddup2(&setup.actions, errorFile.get(), 2);
    } else {
        ::posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Descriptors the agent's libraries opened without close-on-exec stay here too.
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The program starts with default dispositions and nothing blocked,
    // whatever the agent's threads ignore or block.
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::sigdelset(&all, SIGKILL);
    ::sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
    ::posix_spawnattr_setpgroup(&setup.attributes, 0);
    ::posix_spawnattr_setflags(&setup.attributes,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string argument0 = program;
    char* argv[] = {argument0.data(), nullptr};

    pid_t pid = 0;
    {
        // Spawning under the lock makes a concurrent kill() wait for the pid.
        std::lock_guard lock(mutex_);
        if (killed_) {
            result.killed = true;
            return result;
        }
        const int error = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environ);
        if (error != 0) {
            fail("", error);
        }
        pid_ = pid;
    }
    writeEnd.reset();
    errorFile.reset();

    // Reaps the program after killing what is left of its group; runs on every
    // way out of this function.
    struct Reaper {
        ChildProcess& owner;
        ChildProcessResult& result;
        pid_t pid;
        ~Reaper() {
            std::lock_guard lock(owner.mutex_);
            owner.killGroupLocked();
            int status = 0;
            pid_t reaped;
            do {
                reaped = ::waitpid(pid, &status, 0);
            } while (reaped < 0 && errno == EINTR);
            if (reaped < 0) {
                result.waitError = errno;
            } else if (WIFEXITED(status)) {
                result.exited = true;
                result.exitCode = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                result.signal = WTERMSIG(status);
            }
            result.killed = owner.killed_;
            owner.pid_ = 0;
        }
    };

    // Readable once the program has ended; without it the end is polled for.
    const Descriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool programEnded = false;
    std::string buffer(64 * 1024, '\0');

    const auto stopReading = [&] { readEnd.reset(); };
    // One read; false when reading is over (end of file, error or limit).
    const auto readOnce = [&]() -> bool {
        const ssize_t got = ::read(readEnd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                return errno == EINTR;
            }
            result.readError = errno;
            return false;
        }
        if (got == 0) {
            return false;
        }
        const std::size_t room = outputLimit_ - result.output.size();
        if (static_cast<std::size_t>(got) > room) {
            result.output.append(buffer.data(), room);
            result.outputExceeded = true;
            std::lock_guard lock(mutex_);
            killGroupLocked();
            return false;
        }
        // Grown by doubling but never past the limit, so 16 MiB of output
        // does not take a 32 MiB buffer.
        const std::size_t needed = result.output.size() + static_cast<std::size_t>(got);
        if (needed > result.output.capacity()) {
            result.output.reserve(std::min(std::max(needed, 2 * result.output.capacity()), outputLimit_));
        }
        result.output.append(buffer.data(), static_cast<std::size_t>(got));
        return true;
    };

    {
        Reaper reaper{*this, result, pid};

        // Output first; the end of the program is only looked at while the pipe is quiet.
        while (readEnd.valid() && !programEnded) {
            pollfd watched[2] = {{readEnd.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
            const int ready = ::poll(watched, ended.valid() ? 2 : 1, ended.valid() ? -1 : 100);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                result.readError = errno;
                stopReading();
                break;
            }
            if (watched[0].revents != 0) {
                if (!readOnce()) {
                    stopReading();
                }
                continue;
            }
            programEnded = hasEnded(pid);
        }

        // What the program wrote before it ended is in the pipe now; anything
        // else would come from processes of its group that are about to be killed.
        if (readEnd.valid()) {
            ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
            while (readOnce()) {
            }
            stopReading();
        }

        if (!programEnded) {
            siginfo_t info{};
            int rc;
            do {
                rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            } while (rc < 0 && errno == EINTR);
        }
    }
    return result;
}

}  // namespace Platform
