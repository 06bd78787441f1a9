/*
 * Gives test programs throwaway directories, environment changes that undo themselves, small file
 * helpers and a way to run a child process to its end. runProgram sends the child's output to
 * files in a TempDir of its own and reads them back once the child has been reaped, so no pipe can
 * fill up and stall it. eventually is the polling loop under processGone and pidIn, which wait a
 * limited time for something another process does at its own pace.
 */
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string; path_ takes the name
    // only after success.
    std::string pattern = (fs::temp_directory_path() / "orbel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overloads report failure without throwing, which a destructor must not do.
    std::error_code ignored;
    // Tests may leave read-only directories behind.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before setenv or unsetenv can invalidate getenv's pointer. An empty
    // previous_ means the variable was not set, which differs from set to "".
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream content;
    // For an empty file this sets the stream's fail bit, but str() still returns "", so an empty
    // file is no error.
    content << file.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
    file << content;
}

bool fileExists(const std::string& path) { return fs::exists(path); }

unsigned fileMode(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    // st_mode also holds the file type: a regular file's 0100600 becomes 0600. The mask keeps
    // setuid, setgid and sticky bits too.
    return status.st_mode & 07777;
}

std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order; sorting makes results comparable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

ProgramResult runProgram(const std::string& executable, const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment,
                         std::optional<std::chrono::milliseconds> terminateAfter) {
    TempDir outputs;
    const std::string outPath = outputs.file("out");
    const std::string errPath = outputs.file("err");

    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "ZEM_", 4) != 0) {
            envStrings.emplace_back(*entry);
        }
    }
    for (const auto& [name, value] : environment) {
        envStrings.push_back(name + "=" + value);
    }
    // Pointers are taken only after envStrings is complete: a later push_back could move the
    // strings and leave these dangling. The same holds for args and argp.
    std::vector<char*> envp;
    for (auto& text : envStrings) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& text : args) {
        argp.push_back(text.data());
    }
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        throw std::runtime_error("cannot start " + executable + ": " + std::strerror(rc));
    }
    int status = 0;
    // The wait must poll here, because a blocking waitpid could not watch the clock. With 500 ms,
    // SIGTERM goes out on the first pass at or after 500 ms and SIGKILL from 30500 ms on; the loop
    // still ends only when waitpid has reaped the child.
    if (terminateAfter) {
        const auto start = std::chrono::steady_clock::now();
        bool signalled = false;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                break;
            }
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (!signalled && elapsed >= *terminateAfter) {
                ::kill(pid, SIGTERM);
                signalled = true;
            } else if (elapsed >= *terminateAfter + std::chrono::seconds(30)) {
                ::kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } else {
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                throw std::runtime_error("waitpid failed");
            }
        }
    }
    ProgramResult result;
    // A child killed by SIGTERM gives -1, while one that handles the signal and exits with 0 gives
    // 0.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look after the deadline, so a condition that came true during the final
            // sleep still counts.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool processGone(pid_t pid) {
    return eventually([pid] {
        // Signal 0 is not delivered and only tests whether the process exists. An error other than
        // ESRCH, such as EPERM, means it does, so polling goes on.
        if (::kill(pid, 0) != 0) {
            return errno == ESRCH;
        }
        std::string stat;
        try {
            stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        } catch (const std::exception&) {
            return true;  // ended between the two looks
        }
        // The program name stands in parentheses and may itself contain ")" or spaces, so the
        // state letter is looked for after the last one: "812 (a) b) Z 1" matches at ") Z ".
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
    });
}

pid_t pidIn(const std::string& path) {
    // Waiting for the newline keeps a half-written number, such as "81" of "812", from being
    // parsed. EXPECT_TRUE records a failure but lets the function go on to the read below.
    EXPECT_TRUE(eventually([&] { return fileExists(path) && readFile(path).find('\n') != std::string::npos; }))
        << path;
    return static_cast<pid_t>(std::stol(readFile(path)));
}

}  // namespace Testing
