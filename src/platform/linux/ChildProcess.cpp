#include "platform/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/System.hpp"
#include "platform/linux/RunSupervisor.hpp"

extern char** environ;

namespace Platform {

namespace {

using Linux::RunReport;

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(other.release());
        return *this;
    }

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

[[noreturn]] void fail(const std::string& context, int error) {
    throw ChildProcessError(context.empty() ? systemErrorText(error) : context + systemErrorText(error),
                            error);
}

// Keeps the descriptors the run hands on clear of 0..2, so that one move
// into a standard stream cannot overwrite another when the agent runs with a
// standard stream closed.
Descriptor aboveStandardStreams(int fd) {
    if (fd < 0) {
        fail("", errno);
    }
    if (fd > 2) {
        return Descriptor(fd);
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    if (moved < 0) {
        fail("", error);
    }
    return Descriptor(moved);
}

Descriptor openNull(int flags) {
    return aboveStandardStreams(::open("/dev/null", flags | O_CLOEXEC | O_NOCTTY));
}

struct Pipe {
    Descriptor readEnd;
    Descriptor writeEnd;
};

Pipe makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail("", errno);
    }
    Descriptor first(ends[0]);
    Descriptor second(ends[1]);
    Pipe pipe;
    pipe.readEnd = aboveStandardStreams(first.release());
    pipe.writeEnd = aboveStandardStreams(second.release());
    return pipe;
}

void setNonBlocking(const Descriptor& fd) {
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// Text read from a pipe, kept up to a limit.
class BoundedText {
public:
    BoundedText(std::string& text, std::size_t limit) : text_(text), limit_(limit) {}

    // Appends what fits; false when `size` bytes did not.
    bool append(const char* data, std::size_t size) {
        const std::size_t room = limit_ - text_.size();
        if (size > room) {
            text_.append(data, room);
            return false;
        }
        // Grown by doubling but never past the limit, so 16 MiB of output
        // does not take a 32 MiB buffer.
        const std::size_t needed = text_.size() + size;
        if (needed > text_.capacity()) {
            text_.reserve(std::min(std::max(needed, 2 * text_.capacity()), limit_));
        }
        text_.append(data, size);
        return true;
    }

private:
    std::string& text_;
    const std::size_t limit_;
};

enum class ReadOutcome { More, Drained, Ended, Failed };

// One read into `buffer`; `got` holds the byte count with More.
ReadOutcome readOnce(const Descriptor& fd, std::string& buffer, std::size_t& got, int& error) {
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count > 0) {
            got = static_cast<std::size_t>(count);
            return ReadOutcome::More;
        }
        if (count == 0) {
            return ReadOutcome::Ended;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return ReadOutcome::Drained;
        }
        error = errno;
        return ReadOutcome::Failed;
    }
}

// The supervisor's stack, with a guard page below it.
class SupervisorStack {
public:
    SupervisorStack() {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        size_ = (Linux::supervisorStackSize + page - 1) / page * page + page;
        base_ =
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base_ == MAP_FAILED) {
            fail("", errno);
        }
        ::mprotect(base_, page, PROT_NONE);
    }
    ~SupervisorStack() { ::munmap(base_, size_); }
    SupervisorStack(const SupervisorStack&) = delete;
    SupervisorStack& operator=(const SupervisorStack&) = delete;

    void* base() const { return base_; }
    std::size_t size() const { return size_; }

private:
    void* base_ = nullptr;
    std::size_t size_ = 0;
};

void applyStatus(int status, ChildProcessResult& result) {
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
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

void ChildProcess::stopRunLocked() {
    if (supervisor_ > 0) {
        ::kill(supervisor_, Linux::stopSignal);
    }
}

void ChildProcess::kill() {
    std::lock_guard lock(mutex_);
    killed_ = true;
    stopRunLocked();
}

void ChildProcess::rearm() {
    std::lock_guard lock(mutex_);
    killed_ = false;
}

bool ChildProcess::killRequested() const {
    std::lock_guard lock(mutex_);
    return killed_;
}

pid_t ChildProcess::runningPid() const {
    std::lock_guard lock(mutex_);
    return program_;
}

ChildProcessResult ChildProcess::run(const std::string& program, StandardError error) {
    ChildProcessResult result;

    Descriptor input = openNull(O_RDONLY);
    Pipe output = makePipe();
    Pipe errorPipe;
    Descriptor errorSink;
    if (error == StandardError::Capture) {
        errorPipe = makePipe();
    } else {
        errorSink = openNull(O_WRONLY);
    }
    Pipe status = makePipe();

    std::string argument0 = program;
    char* argv[] = {argument0.data(), nullptr};
    Linux::RunSetup setup;
    setup.program = program.c_str();
    setup.argv = argv;
    setup.envp = environ;
    setup.input = input.get();
    setup.output = output.writeEnd.get();
    setup.error = errorPipe.writeEnd.valid() ? errorPipe.writeEnd.get() : errorSink.get();
    setup.status = status.writeEnd.get();
    setup.agent = ::getpid();

    SupervisorStack stack;

    pid_t supervisor = 0;
    {
        // Started under the lock, so that a concurrent kill() waits for the pid.
        std::lock_guard lock(mutex_);
        if (killed_) {
            result.killed = true;
            return result;
        }
        // The supervisor starts with every signal blocked, so none reaches a
        // handler of the agent's before it has reset them.
        sigset_t all;
        sigset_t previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        const long started = Linux::startSupervisor(setup, stack.base(), stack.size());
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (started < 0) {
            fail("", static_cast<int>(-started));
        }
        supervisor = static_cast<pid_t>(started);
        supervisor_ = supervisor;
    }
    input.reset();
    output.writeEnd.reset();
    errorPipe.writeEnd.reset();
    errorSink.reset();
    status.writeEnd.reset();

    // Reaps the supervisor on every way out of this function, before its
    // stack and `setup` go; one that is left early (an exception) ends the
    // run first.
    struct Reaper {
        ChildProcess& owner;
        ChildProcessResult& result;
        pid_t supervisor;
        bool finished = false;
        ~Reaper() {
            if (!finished) {
                std::lock_guard lock(owner.mutex_);
                owner.stopRunLocked();
            }
            // Waited for without the lock, so that kill() is never held up;
            // it stays unreaped, so its id stays ours.
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(supervisor), &info, WEXITED | WNOWAIT) < 0 &&
                   errno == EINTR) {
            }
            std::lock_guard lock(owner.mutex_);
            int ignored = 0;
            while (::waitpid(supervisor, &ignored, 0) < 0 && errno == EINTR) {
            }
            result.killed = owner.killed_;
            owner.supervisor_ = 0;
            owner.program_ = 0;
        }
    } reaper{*this, result, supervisor};

    // Reports come whole: each is smaller than PIPE_BUF.
    std::string reportBytes;
    bool answered = false;
    RunReport first;
    bool statusKnown = false;
    const auto takeReports = [&](const char* data, std::size_t size) {
        reportBytes.append(data, size);
        std::size_t at = 0;
        for (; reportBytes.size() - at >= sizeof(RunReport); at += sizeof(RunReport)) {
            RunReport report;
            ::memcpy(&report, reportBytes.data() + at, sizeof report);
            if (!answered) {
                first = report;
                answered = true;
            } else if (report.kind == RunReport::Ended) {
                applyStatus(report.value, result);
                statusKnown = true;
            } else if (report.kind == RunReport::StatusLost) {
                result.waitError = report.value;
                statusKnown = true;
            }
        }
        reportBytes.erase(0, at);
    };

    std::string buffer(64 * 1024, '\0');
    // One read from the status pipe; false once it has ended.
    const auto readStatus = [&]() -> bool {
        std::size_t got = 0;
        int ignored = 0;
        if (readOnce(status.readEnd, buffer, got, ignored) != ReadOutcome::More) {
            return false;
        }
        takeReports(buffer.data(), got);
        return true;
    };

    // The program has started, or failed to, before anything else comes.
    while (!answered) {
        if (!readStatus()) {
            fail("The program's supervisor ended before starting it: ", ECHILD);
        }
    }
    if (first.kind != RunReport::Started) {
        reaper.finished = true;
        fail("", first.kind == RunReport::StartFailed && first.value != 0 ? first.value : ECHILD);
    }
    {
        std::lock_guard lock(mutex_);
        program_ = static_cast<pid_t>(first.value);
    }

    BoundedText outputText(result.output, outputLimit_);
    BoundedText errorText(result.errorOutput, errorLimit_);
    // One read from the output pipe. Past the limit the run is ended, and
    // what still comes is read and dropped: a closed pipe would end the
    // program by SIGPIPE before the stop does.
    const auto readOutput = [&]() -> ReadOutcome {
        std::size_t got = 0;
        const ReadOutcome outcome = readOnce(output.readEnd, buffer, got, result.readError);
        if (outcome == ReadOutcome::More && !result.outputExceeded &&
            !outputText.append(buffer.data(), got)) {
            result.outputExceeded = true;
            std::lock_guard lock(mutex_);
            stopRunLocked();
        }
        return outcome;
    };
    const auto readError = [&]() -> ReadOutcome {
        std::size_t got = 0;
        int ignored = 0;
        const ReadOutcome outcome = readOnce(errorPipe.readEnd, buffer, got, ignored);
        // The rest is read and dropped, so the program never blocks on a full pipe.
        if (outcome == ReadOutcome::More && !result.errorOutputExceeded &&
            !errorText.append(buffer.data(), got)) {
            result.errorOutputExceeded = true;
        }
        return outcome;
    };
    const auto done = [](ReadOutcome outcome) {
        return outcome == ReadOutcome::Ended || outcome == ReadOutcome::Failed;
    };

    while (status.readEnd.valid()) {
        pollfd watched[3];
        nfds_t count = 0;
        int outputAt = -1;
        int errorAt = -1;
        if (output.readEnd.valid()) {
            outputAt = static_cast<int>(count);
            watched[count++] = {output.readEnd.get(), POLLIN, 0};
        }
        if (errorPipe.readEnd.valid()) {
            errorAt = static_cast<int>(count);
            watched[count++] = {errorPipe.readEnd.get(), POLLIN, 0};
        }
        const int statusAt = static_cast<int>(count);
        watched[count++] = {status.readEnd.get(), POLLIN, 0};
        if (::poll(watched, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without poll, only the end of the run is waited for.
            result.readError = errno;
            output.readEnd.reset();
            errorPipe.readEnd.reset();
            while (readStatus()) {
            }
            status.readEnd.reset();
            break;
        }
        if (outputAt >= 0 && watched[outputAt].revents != 0 && done(readOutput())) {
            output.readEnd.reset();
        }
        if (errorAt >= 0 && watched[errorAt].revents != 0 && done(readError())) {
            errorPipe.readEnd.reset();
        }
        if (watched[statusAt].revents != 0 && !readStatus()) {
            status.readEnd.reset();
        }
    }
    // The supervisor has ended, and with it every process of the run: what
    // they wrote is in the pipes now, and nothing more can come.
    if (output.readEnd.valid()) {
        setNonBlocking(output.readEnd);
        while (readOutput() == ReadOutcome::More) {
        }
    }
    if (errorPipe.readEnd.valid()) {
        setNonBlocking(errorPipe.readEnd);
        while (readError() == ReadOutcome::More) {
        }
    }
    if (!statusKnown) {
        result.waitError = ECHILD;
    }
    reaper.finished = true;
    return result;
}

}  // namespace Platform
