#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Common::Kafka {

// The process-wide data buffer directory, ending with "/".
std::string dataBufferDirectory();

// Stores the directory, appending "/" when missing. An empty text restores the
// default, "/var/lib/orbel/collector/data/".
void setDataBufferDirectory(const std::string& directory);

// The process-wide writer of cache files. While enabled, a Boost.Log file sink
// takes the records of the "MessageCache" channel, one file per message, and
// its collector deletes the oldest cache files once together they exceed the
// configured size. Files are named "cache_%Y-%m-%d_%H-%M-%S.%10N.json" in
// local time; the counter is padded to the full width of Boost's unsigned
// counter so that files of the same second still sort in creation order.
class DataBuffer {
public:
    static constexpr const char* filePrefix = "cache_";
    static constexpr const char* channelName = "MessageCache";

    static DataBuffer& instance();

    DataBuffer(const DataBuffer&) = delete;
    DataBuffer& operator=(const DataBuffer&) = delete;
    ~DataBuffer();

    // Appends "/" when missing; an empty text means the default directory.
    // While enabled the sink moves to the new directory at once.
    void setDirectory(const std::string& path);
    std::string directory() const;

    // Replaces any sink by one limited to maxSizeMb MiB, creating the directory
    // when needed. When the sink cannot be set up, logs an error and stays
    // disabled.
    void enable(std::uint64_t maxSizeMb);
    // Drops the sink; existing files stay.
    void disable();
    bool enabled() const { return enabled_.load(); }

    // Writes the text, plus a line end when it lacks one, as one new file.
    // False when disabled or when the write fails (logged).
    bool addMessage(const std::string& text);

private:
    DataBuffer();

    // Callers hold mutex_.
    void openSink();
    void closeSink();
    void discardOpenFile();

    struct State;
    mutable std::mutex mutex_;  // one message, one file: writes never interleave
    std::string directory_;
    std::uint64_t maxSizeMb_ = 0;
    std::atomic<bool> enabled_{false};
    std::unique_ptr<State> state_;
};

}  // namespace Common::Kafka
