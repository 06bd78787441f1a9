#include "groups/system/processdata/UserNameCache.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "logging/LogStream.hpp"
#include "platform/System.hpp"

namespace System::Groups {

using Common::Logging::log;
using Common::Logging::SeverityLevels;

namespace {

const std::wstring idProcess = L"ID Process";
const std::wstring elapsedTime = L"Elapsed Time";

struct ParsedPid {
    std::int64_t value = -1;  // what was read before a failure; -1 when nothing
    std::string error;        // empty when the whole text is a number
};

// A signed 32-bit decimal, optionally with a sign.
ParsedPid parsePid(const std::string& text) {
    ParsedPid parsed;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') {
        ++begin;
    }
    std::int32_t value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error == std::errc::result_out_of_range) {
        parsed.error = "process ID out of range: " + text;
        return parsed;
    }
    if (error != std::errc() || stop == begin) {
        parsed.error = "not a decimal process ID: '" + text + "'";
        return parsed;
    }
    parsed.value = value;
    if (stop != end) {
        parsed.error = "not a decimal process ID: '" + text + "'";
    }
    return parsed;
}

}  // namespace

UserNameCache::UserNameCache(Lookup lookup, std::uint64_t cleanupPeriodMs)
    : cleanupPeriodMs_(cleanupPeriodMs), lookup_(std::move(lookup)) {
    if (!lookup_) {
        lookup_ = [](std::int32_t pid) { return Platform::processUserName(pid); };
    }
    try {
        auto object = std::make_unique<PDH::PDHGroupCollector>();
        object->initializeProcess({idProcess, elapsedTime});
        processObject_ = std::move(object);
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Error) << "Initialization failed. " << error.what();
    }
}

UserNameCache::~UserNameCache() { stop(); }

void UserNameCache::start() {
    std::lock_guard lock(threadMutex_);
    if (running_ && cleanupThread_.joinable()) {
        throw std::runtime_error("Attempt to start cache update thread when it was already running");
    }
    if (cleanupThread_.joinable()) {
        // Ended on its own (running_ is clear), so the join returns at once.
        cleanupThread_.join();
    }
    running_ = true;
    cleanupThread_ = std::thread([this] { cleanupLoop(); });
}

bool UserNameCache::isAlive() const {
    std::lock_guard lock(threadMutex_);
    return running_ && cleanupThread_.joinable();
}

void UserNameCache::stop() {
    std::thread thread;
    {
        std::lock_guard lock(threadMutex_);
        running_ = false;
        thread = std::move(cleanupThread_);
    }
    wakeUp_.notify_all();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
            return;
        }
        thread.join();
    }
}

std::size_t UserNameCache::size() const {
    std::lock_guard lock(cacheMutex_);
    return entries_.size();
}

std::string UserNameCache::userName(const std::string& uniqueId, const std::string& pid) {
    std::lock_guard lock(cacheMutex_);
    if (auto found = entries_.find(uniqueId); found != entries_.end()) {
        return found->second.userName;
    }
    log(SeverityLevels::Fine)
        << "Process is not found in user name cache. Requesting process information from system. Process id is: "
        << pid;
    std::string name = lookUp(pid);
    if (name != "N/A") {
        entries_.emplace(uniqueId, Entry{name, pid});
    }
    return name;
}

std::string UserNameCache::lookUp(const std::string& pid) const {
    const ParsedPid parsed = parsePid(pid);
    if (!parsed.error.empty()) {
        log(SeverityLevels::Debug) << "Invalid value for pid " << parsed.value;
        log(SeverityLevels::Debug) << "Exception: " << parsed.error;
        return "N/A";
    }
    std::optional<std::string> name;
    try {
        name = lookup_(static_cast<std::int32_t>(parsed.value));
    } catch (const std::exception& error) {
        log(SeverityLevels::Debug) << "User name lookup failure for pid " << pid << ": " << error.what();
        return "N/A";
    }
    if (!name || name->empty()) {
        // Other users' processes commonly refuse access; it is asked again next time.
        log(SeverityLevels::Fine) << "Unable to read the owner of process " << pid;
        return "N/A";
    }
    return *name;
}

void UserNameCache::cleanupLoop() {
    try {
        std::unique_lock lock(threadMutex_);
        // A new cache is empty, so the first pass waits for a period like the others.
        while (running_) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cleanupPeriodMs_);
            if (wakeUp_.wait_until(lock, deadline) == std::cv_status::no_timeout) {
                log(SeverityLevels::Debug) << "Cache cleanup thread is notified by condition variable.";
            }
            if (!running_) {
                break;
            }
            lock.unlock();
            removeEnded();
            lock.lock();
        }
    } catch (const std::exception& error) {
        // The next look-up request starts a new thread.
        log(SeverityLevels::Error) << "User name cache cleanup failed. Error: " << error.what();
        std::lock_guard lock(threadMutex_);
        running_ = false;
    }
}

void UserNameCache::removeEnded() {
    log(SeverityLevels::Debug) << "Checking for finished processes to remove from cache.";
    std::lock_guard lock(cacheMutex_);
    if (!processObject_ || !processObject_->collect()) {
        return;
    }
    std::set<std::string> current;
    // One pass with each instance's own start time: looking instances up by
    // name would give an unnamed process no start time and drop its owner.
    for (const auto& instance : processObject_->allCumulativeValues({idProcess})) {
        // Totals and an idle process are no process; a process may still call itself "_Total" or "Idle".
        if (instance.kind != Platform::Perf::InstanceKind::Entity || std::isnan(instance.values[0])) {
            continue;
        }
        current.insert(std::to_string(static_cast<std::uint64_t>(instance.values[0])) +
                       std::to_string(instance.startTimeMs));
    }
    std::erase_if(entries_, [&current](const auto& entry) { return current.count(entry.first) == 0; });
}

}  // namespace System::Groups
