#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "logging/HourlyThrottle.hpp"

namespace Common::Kafka {

// The process-wide data buffer directory, ending with "/".
std::string dataBufferDirectory();

// Stores the directory, appending "/" when missing. An empty text restores the
// default, "/var/lib/orbel/collector/data/".
void setDataBufferDirectory(const std::string& directory);

// The process-wide writer of cache files, one file per message, named
// "cache_%Y-%m-%d_%H-%M-%S.%10N.json" in UTC with a counter that goes on above
// the highest one found, so names sort in creation order whatever the time
// zone does. A file is written under a hidden name and renamed when complete,
// so a crash or a full disk never leaves a partial cache file. While the cache
// files on disk exceed the size limit, the oldest are deleted (and their
// messages counted as dropped).
class DataBuffer {
public:
    static constexpr const char* filePrefix = "cache_";
    // Prefix of files being written; never replayed, removed at enable.
    static constexpr const char* writingPrefix = ".writing-";

    static DataBuffer& instance();

    DataBuffer(const DataBuffer&) = delete;
    DataBuffer& operator=(const DataBuffer&) = delete;
    ~DataBuffer();

    // Appends "/" when missing; an empty text means the default directory.
    // While enabled the writer moves to the new directory at once.
    void setDirectory(const std::string& path);
    std::string directory() const;

    // Limits the cache files to maxSizeMb MiB, creating the directory when
    // needed; the files already there count. When the directory cannot be
    // used, logs an error and stays disabled.
    void enable(std::uint64_t maxSizeMb);
    // Stops writing; existing files stay.
    void disable();
    bool enabled() const { return enabled_.load(); }

    // Writes the text, plus a line end when it lacks one, as one new file.
    // False when disabled or when the write fails (logged once per reason and hour).
    bool addMessage(const std::string& text);

    // Messages in cache files the size limit deleted since start.
    std::uint64_t deletedMessages() const { return deletedMessages_.load(); }

    // Whether a file name is one this writer gives ("cache_...json", in
    // either time zone of earlier versions).
    static bool isCacheFileName(const std::string& name);

private:
    DataBuffer();

    // Callers hold mutex_.
    bool open();
    void rescan();
    void enforceLimit(const std::string& newest);
    void logFailure(const std::string& reason);

    mutable std::mutex mutex_;  // one message, one file: writes never interleave
    std::string directory_;
    std::uint64_t maxBytes_ = 0;
    std::atomic<bool> enabled_{false};
    std::uint64_t counter_ = 0;
    // Cache files on disk by name (creation order) with their sizes, and their total.
    std::map<std::string, std::uint64_t> files_;
    std::uint64_t filesBytes_ = 0;
    std::atomic<std::uint64_t> deletedMessages_{0};
    std::string lastFailure_;
    Logging::HourlyThrottle failureLog_;
    Logging::HourlyThrottle limitLog_;
};

}  // namespace Common::Kafka
