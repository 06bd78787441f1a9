/*
 * Lets tests run the ZooKeeper client without a server and read back what it logs.
 * FakeZooKeeper::install replaces the client's library calls with lambdas that look a path up, run
 * the completion on the calling thread and then return, so an answer is there before the call
 * ends. LogCapture points the process-wide log at a temporary directory, so captures must not
 * overlap.
 */
#pragma once
// Stand-ins for zoo_aget, zoo_aget_children and zoo_aexists that answer from a table, and a
// capture of the main log.

#include <zookeeper/zookeeper.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "logging/Log.hpp"
#include "zookeeper/ZooKeeperClient.hpp"

namespace Testing {

// `rc` is what the completion receives; the library call itself still returns ZOK, as for an
// accepted request.
struct FakeZnode {
    int rc = ZOK;
    std::string data;
    std::vector<std::string> children;
};

// Answers at once from `nodes` (a missing path answers ZNONODE); every call
// is counted per path.
class FakeZooKeeper {
public:
    // Tests write here without the lock, so it may change only while no client call is running on
    // another thread.
    std::map<std::string, FakeZnode> nodes;

    // The lambdas hold `this`, so the fake has to outlive the client's last read. Declare it
    // before the client.
    void install(Common::ZooKeeper::Client& client) {
        client.setLibraryCalls(
            [this](zhandle_t*, const char* path, int, data_completion_t completion, const void* token) {
                // A copy, so the lock is already released when the completion runs.
                const FakeZnode node = answer(path);
                Stat stat{};
                stat.dataLength = static_cast<int>(node.data.size());
                completion(node.rc, node.data.data(), static_cast<int>(node.data.size()), &stat, token);
                return ZOK;
            },
            [this](zhandle_t*, const char* path, int, strings_completion_t completion, const void* token) {
                const FakeZnode node = answer(path);
                std::vector<char*> names;
                // String_vector wants writable char pointers. They point into these copies, which
                // live until the completion has returned.
                std::vector<std::string> copies = node.children;
                for (auto& name : copies) {
                    names.push_back(name.data());
                }
                String_vector strings{static_cast<int>(names.size()), names.data()};
                completion(node.rc, &strings, token);
                return ZOK;
            });
        client.setExistsCall(
            [this](zhandle_t*, const char* path, int, stat_completion_t completion, const void* token) {
                // Existence checks share the table and the counter: a read followed by a check of
                // the same path counts 2.
                const FakeZnode node = answer(path);
                Stat stat{};
                completion(node.rc, &stat, token);
                return ZOK;
            });
    }

    // Data, children and existence calls together; 0 for a path that was never asked for.
    int calls(const std::string& path) {
        std::lock_guard lock(mutex_);
        return calls_[path];
    }

private:
    FakeZnode answer(const std::string& path) {
        std::lock_guard lock(mutex_);
        ++calls_[path];
        auto found = nodes.find(path);
        return found == nodes.end() ? FakeZnode{ZNONODE, "", {}} : found->second;
    }

    std::mutex mutex_;
    std::map<std::string, int> calls_;
};

// The main log at debug level in a directory of its own.
class LogCapture {
public:
    LogCapture() {
        auto& log = Common::Logging::getLog();
        // The directory has to be set before init() starts the log.
        log.setLogDirectory(dir_.path() + "/");
        log.init({Common::Logging::LogSubsystem::TextFile}, Common::Logging::SeverityLevels::Debug);
    }
    // Runs before `dir_` is destroyed, so the log stops before its directory object goes. After
    // text() it is a second shutdown.
    ~LogCapture() { Common::Logging::getLog().shutdown(); }
    // Ends the capture and returns everything written.
    std::string text() {
        Common::Logging::getLog().shutdown();
        return peek();
    }
    // What was written so far; the capture goes on.
    std::string peek() const {
        std::string text;
        for (const auto& name : listDirectory(dir_.path())) {
            text += readFile(dir_.file(name));
        }
        return text;
    }

private:
    TempDir dir_;
};

// A 200 ms attempt cap within a 1000 ms budget leaves room for about five unanswered attempts,
// which keeps failing reads short.
inline Common::ZooKeeper::ClientSettings shortSettings() {
    Common::ZooKeeper::ClientSettings settings;
    settings.connectWait = std::chrono::seconds(2);
    settings.requiredZnodeBudget = std::chrono::milliseconds(1000);
    settings.childrenBudget = std::chrono::milliseconds(1000);
    settings.readBudget = std::chrono::milliseconds(1000);
    settings.attemptCap = std::chrono::milliseconds(200);
    settings.connectFailurePause = std::chrono::milliseconds(200);
    settings.requiredZnodeFailureWait = std::chrono::milliseconds(500);
    settings.startupDataFailureWait = std::chrono::milliseconds(300);
    return settings;
}

}  // namespace Testing
