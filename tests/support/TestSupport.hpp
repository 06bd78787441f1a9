#pragma once
// Helpers shared by the test programs: temporary directories, environment
// variables restored on scope exit, running the agent as a child process.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Testing {

// A fresh directory under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or with nullopt unsets) an environment variable and restores it on destruction.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
// Permission bits of a file (for example 0600).
unsigned fileMode(const std::string& path);
// Names of the entries of a directory, sorted.
std::vector<std::string> listDirectory(const std::string& path);

struct ProgramResult {
    int exitCode = -1;  // 0..255, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a program with the given argv (argv[0] included) and waits for it.
// The child sees the current environment without any ZEM_ variable, plus
// `environment`. With `terminateAfter`, the child gets SIGTERM once that much
// time has passed (and SIGKILL 30 s later if it still runs).
ProgramResult runProgram(const std::string& executable, const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment = {},
                         std::optional<std::chrono::milliseconds> terminateAfter = std::nullopt);

// Polls `condition` every 10 ms until it holds or `limit` has passed; returns its last value.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Waits (as eventually) until no process `pid` exists, or only a zombie left for init to reap.
bool processGone(pid_t pid);
// Waits until `path` holds a whole line and returns the number on it; fails the test when it never does.
pid_t pidIn(const std::string& path);

}  // namespace Testing
