#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pdh/PDHGroupCollector.hpp"

namespace System::Groups {

// The account each process runs as, asked from the system once per process
// lifetime: keyed by the process's unique identifier (PID followed by its start
// time in milliseconds), so a reused PID is a new key. A cleanup thread drops
// the entries of processes that have ended.
class UserNameCache {
public:
    // The owner's account name, or nullopt when it cannot be read.
    using Lookup = std::function<std::optional<std::string>(std::int32_t pid)>;

    explicit UserNameCache(Lookup lookup = {}, std::uint64_t cleanupPeriodMs = 600000);
    ~UserNameCache();
    UserNameCache(const UserNameCache&) = delete;
    UserNameCache& operator=(const UserNameCache&) = delete;

    // Throws std::runtime_error when the cleanup thread is already running.
    void start();
    bool isAlive() const;
    void stop();

    // The cached or newly found name, or "N/A"; "N/A" is not cached.
    std::string userName(const std::string& uniqueId, const std::string& pid);

    std::size_t size() const;

private:
    struct Entry {
        std::string userName;
        std::string pid;
    };

    std::string lookUp(const std::string& pid) const;
    void cleanupLoop();
    void removeEnded();

    std::thread cleanupThread_;
    bool running_ = false;  // guarded by threadMutex_
    std::uint64_t cleanupPeriodMs_;
    mutable std::mutex cacheMutex_;
    std::map<std::string, Entry> entries_;
    std::unique_ptr<PDH::PDHGroupCollector> processObject_;
    mutable std::mutex threadMutex_;
    std::condition_variable wakeUp_;
    Lookup lookup_;
};

}  // namespace System::Groups
