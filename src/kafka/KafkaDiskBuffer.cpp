// The disk side of the Kafka client's queue: spilling records to cache files,
// replaying them, and saving what is left at shutdown.

#include <algorithm>
#include <filesystem>

#include "kafka/BufferReasons.hpp"
#include "kafka/CacheFile.hpp"
#include "kafka/DataBuffer.hpp"
#include "kafka/KafkaClient.hpp"
#include "logging/LogStream.hpp"

namespace Common::Kafka {

using Logging::SeverityLevels;
using namespace BufferReasons;

// Collects every record that is not Done, including those handed to the producer whose outcome is
// still unknown. The source files are released only after the new file has been written, so a
// crash in between leaves a message on disk twice rather than not at all. The queue and its index
// are emptied whether or not the write succeeded.
void KafkaClient::saveUnsent() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    std::vector<CacheEntry> entries;
    for (const auto& record : queue_) {
        if (record.status != RecordStatus::Done) {
            entries.push_back({record.topicName, record.payload});
        }
    }
    if (!entries.empty()) {
        bool saved = false;
        if (dataBufferEnabled_.load() && !diskFull(dataBufferDirectory())) {
            try {
                const std::string text = cacheFileText(entries);
                saved = DataBuffer::instance().addMessage(text);
            } catch (const std::exception& error) {
                Logging::log(SeverityLevels::Error) << "Add message to cache failed. Reason: " << error.what();
            }
        }
        if (saved) {
            Logging::log(SeverityLevels::Info)
                << "Saved " << entries.size() << " unsent Kafka messages to the data buffer for the next start.";
        } else {
            // Records replayed from a file are still in it: the next start replays that file.
            std::uint64_t lost = 0;
            for (const auto& record : queue_) {
                // Only records with source 0 exist nowhere but in memory. With five unsent
                // records, two of them replayed, a failed save counts three as dropped.
                if (record.status != RecordStatus::Done && record.source == 0) {
                    ++lost;
                }
            }
            if (lost > 0) {
                recordDrop(lost, stopped);
            }
        }
        if (saved) {
            for (auto& record : queue_) {
                releaseSource(record);
            }
        }
    } else {
        // Only Done records can be left here. Releasing them lets a cache file go once nothing in
        // it is outstanding.
        for (auto& record : queue_) {
            releaseSource(record);
        }
    }
    queue_.clear();
    queueIndex_.clear();
    queuedBytes_ = 0;
}

// Counts down the records still tied to a cache file and deletes the file with the last one: a
// file of three records goes on the third call.
void KafkaClient::releaseSource(MessageRecord& record) {
    if (record.source == 0) {
        return;
    }
    auto found = replaySources_.find(record.source);
    // Cleared before the countdown, so releasing the same record again returns at the top and
    // cannot count it twice.
    record.source = 0;
    if (found == replaySources_.end() || --found->second.pending > 0) {
        return;
    }
    // Copied because erasing the map entry destroys both strings, which the deletion and the log
    // still need.
    const std::string path = found->second.path;
    const std::string original = found->second.original;
    replaySources_.erase(found);
    std::error_code error;
    // remove returns false without an error when the file is already gone, and that counts as
    // success too. On a real failure both names stay in takenFiles_, which keeps the replay from
    // queuing the same messages again.
    if (std::filesystem::remove(path, error) || !error) {
        takenFiles_.erase(path);
        takenFiles_.erase(original);
    } else {
        // Taken files are never taken again in this run, so this is said once per file.
        Logging::log(SeverityLevels::Error) << "Removing the file " << path << " failed. Reason: " << error.message();
    }
}

// Writes all Ready records into one cache file. Records in any other state are left alone, and
// nothing is erased here: marking a record Done leaves its removal to removeDone.
void KafkaClient::spill() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    std::vector<CacheEntry> entries;
    std::vector<MessageRecord*> spilled;
    for (auto& record : queue_) {
        if (record.status == RecordStatus::Ready) {
            entries.push_back({record.topicName, record.payload});
            // The pointers stay valid because list nodes do not move and the lock is held until
            // the end.
            spilled.push_back(&record);
        }
    }
    if (entries.empty() || diskFull(dataBufferDirectory())) {
        return;
    }
    try {
        const std::string text = cacheFileText(entries);
        if (!DataBuffer::instance().addMessage(text)) {
            return;
        }
        // Reached only once the file is written. After a full disk, a refused write or an
        // exception the records are still Ready and stay in the queue.
        for (MessageRecord* record : spilled) {
            record->status = RecordStatus::Done;
        }
        noteDiskWrite(text.size());
    } catch (const std::exception& error) {
        if (cacheFailureLog_.allowNow()) {
            Logging::log(SeverityLevels::Error) << "Add message to cache failed. Reason: " << error.what();
        }
    }
}

void KafkaClient::discardQueue(const std::string& reason) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (!queue_.empty()) {
        recordDrop(queue_.size(), reason);
    }
    // Releasing the sources also removes the cache files behind replayed records, so discarded
    // messages do not return with a later replay.
    for (auto& record : queue_) {
        releaseSource(record);
    }
    queue_.clear();
    queueIndex_.clear();
    queuedBytes_ = 0;
}

bool KafkaClient::replayCacheFiles() {
    namespace fs = std::filesystem;
    const std::string directory = dataBufferDirectory();
    std::vector<fs::directory_entry> entries;
    try {
        // The listing is completed before any file is handled, because replaying renames, deletes
        // and moves files in this same directory.
        for (const auto& entry : fs::directory_iterator(directory)) {
            entries.push_back(entry);
        }
    } catch (const std::exception& error) {
        Logging::log(SeverityLevels::Debug) << "Cached message check failed: " << error.what();
        return false;
    }
    // Files an earlier run had taken but not finished go first; then the rest in creation order.
    auto rank = [](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().string();
        // Pairs compare by the number first and by name second, so a prefixed file precedes every
        // other file whatever its name.
        return std::make_pair(name.rfind(replayingPrefix, 0) == 0 ? 0 : 1, name);
    };
    std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    int handled = 0;
    // Stays false when each file tried had to wait for room. In the loop replayFile must remain
    // the left operand of the "or": on the right it would be skipped as soon as one file had made
    // progress.
    bool progress = false;
    for (const auto& entry : entries) {
        const std::string path = entry.path().string();
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.' || takenFiles_.count(path) != 0) {
            continue;  // being written, or already in the queue
        }
        std::error_code error;
        const bool regular = entry.is_regular_file(error);
        if (error) {
            Logging::log(SeverityLevels::Error)
                << "Unable to inspect cached message path " << path << ". Reason: " << error.message();
            continue;
        }
        if (!regular) {
            continue;
        }
        // Skipped entries do not count towards the limit. Of 25 eligible files, 20 are tried now
        // and five are left for a later call.
        if (handled >= replayFilesPerPass) {
            break;
        }
        ++handled;
        // A file that waits for room in the queue is no reason to come back within seconds.
        progress = replayFile(path) || progress;
    }
    return progress;
}

// A file ends in one of three ways: its records are queued, it waits untouched because the queue
// lacks room, or it falls through to the failure count at the end.
bool KafkaClient::replayFile(const std::string& path) {
    namespace fs = std::filesystem;
    const CacheFileRead read = readCacheFile(path);
    std::string failure = read.error;
    if (read.ok) {
        std::uint64_t total = 0;
        for (const auto& entry : read.entries) {
            total += entry.topicName.size() + entry.payload.size();
        }
        if (read.entries.size() > maxQueuedRecords || total > maxQueuedBytes) {
            // Not even an empty queue could take it: retrying would re-read it at every pass.
            failure = "Cached message file " + path + " holds more than the in-memory queue can take.";
            // The increment below turns this 2 into 3, so an oversized file is quarantined at its
            // first attempt.
            replayFailures_[path] = 2;
        } else {
            std::lock_guard<std::mutex> lock(queueMutex_);
            // The file is taken whole or not at all. With 9,990 records queued, a file of 20 would
            // make 10,010 and has to wait; nothing has been renamed or recorded yet, so the next
            // try starts afresh.
            if (queue_.size() + read.entries.size() > maxQueuedRecords || queuedBytes_ + total > maxQueuedBytes) {
                Logging::log(SeverityLevels::Warning)
                    << "Cached message file " << path
                    << " could not be replayed because the in-memory queue limit would be exceeded.";
                return false;
            }
            const std::string name = fs::path(path).filename().string();
            // Follows the name the file really has on disk. If the rename fails, the records are
            // still queued and the file is later deleted under its old name.
            std::string heldAt = path;
            takenFiles_.insert(path);
            if (name.rfind(replayingPrefix, 0) == 0) {
                if (!read.entries.empty()) {
                    Logging::log(SeverityLevels::Warning)
                        << "Replaying " << read.entries.size() << " messages of " << path
                        << ", taken before the last stop; those delivered before it may arrive twice.";
                }
            } else {
                // Renamed before its records are queued: a crash from now on leaves it to be replayed first.
                const std::string renamed = (fs::path(path).parent_path() / (replayingPrefix + name)).string();
                std::error_code error;
                fs::rename(path, renamed, error);
                if (!error) {
                    heldAt = renamed;
                    takenFiles_.insert(renamed);
                }
            }
            std::uint64_t source = 0;
            // An empty file gets no source, since no record would ever bring its pending count to
            // zero; it is deleted directly below instead.
            if (!read.entries.empty()) {
                source = nextSourceId_++;
                replaySources_[source] = ReplaySource{heldAt, path, read.entries.size()};
            }
            for (const auto& entry : read.entries) {
                const std::uint64_t id = nextRecordId_++;
                queue_.push_back(MessageRecord{id, entry.topicName, entry.payload, RecordStatus::Ready, 0, source});
                // List iterators survive insertions and the removal of other records, which is
                // what lets the index keep them.
                queueIndex_.emplace(id, std::prev(queue_.end()));
            }
            queuedBytes_ += total;
            replayFailures_.erase(path);
            if (source == 0) {
                std::error_code error;
                if (!fs::remove(heldAt, error) && error) {
                    Logging::log(SeverityLevels::Error)
                        << "Removing the file " << heldAt << " failed. Reason: " << error.message();
                }
            }
            return true;
        }
    }
    const unsigned count = ++replayFailures_[path];
    Logging::log(SeverityLevels::Error) << failure << " Replay failure count: " << count << ".";
    // An unreadable file is left in place after failures one and two and quarantined at the third.
    // If the move itself throws, the count is kept, so the next failure tries the move again.
    if (count > 2) {
        try {
            const std::string target = quarantineFile(dataBufferDirectory(), path);
            ++quarantinedCount_;
            replayFailures_.erase(path);
            if (quarantineLog_.allowNow()) {
                Logging::log(SeverityLevels::Error) << "Quarantined cached message file " << path << " to " << target
                                                    << ". Reason: " << failure;
            }
        } catch (const std::exception& error) {
            Logging::log(SeverityLevels::Error)
                << "Unable to quarantine cached message file " << path << ". Reason: " << error.what();
        }
    }
    return true;
}

// Writes a cache file holding just this message. False means it was not stored; the drop is not
// counted here, so that is up to the caller.
bool KafkaClient::writeSingleMessage(const std::string& topicName, const std::string& payload) {
    if (diskFull(dataBufferDirectory())) {
        return false;
    }
    try {
        const std::string text = cacheFileText({CacheEntry{topicName, payload}});
        if (!DataBuffer::instance().addMessage(text)) {
            return false;
        }
        // Records the size of the whole file text, not just that of the payload.
        noteDiskWrite(text.size());
        return true;
    } catch (const std::exception& error) {
        Logging::log(SeverityLevels::Error) << "Add message to cache failed. Reason: " << error.what();
        return false;
    }
}

}  // namespace Common::Kafka
