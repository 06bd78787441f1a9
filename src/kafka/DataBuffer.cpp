/*
 * Stores messages on disk, one file each, and keeps the total size of these files within a limit
 * by deleting the oldest. addMessage writes under a hidden name, renames, and then books the file
 * in files_ and filesBytes_, which enforceLimit compares with maxBytes_. Opening a directory
 * rebuilds the same books from what is on disk and moves counter_ past the highest number found.
 * The public methods that touch this state take mutex_, and the private helpers expect it to be
 * held. The process-wide directory setting is separate and has its own mutex: the buffer reads it
 * once, when constructed, so a later change reaches it through setDirectory.
 */
#include "kafka/DataBuffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "kafka/CacheFile.hpp"
#include "logging/LogStream.hpp"

namespace Common::Kafka {

namespace fs = std::filesystem;
using Logging::SeverityLevels;

namespace {

const char* const defaultDirectory = "/var/lib/orbel/collector/data/";
// Shorter counters are padded with zeros, 42 to 0000000042, so that names of the same second sort
// by counter when compared as text.
constexpr std::size_t counterWidth = 10;

struct DirectorySetting {
    std::mutex mutex;
    std::string value = defaultDirectory;
};

// Built on first use: other static objects may ask for the directory.
DirectorySetting& directorySetting() {
    static DirectorySetting setting;
    return setting;
}

std::string normalized(std::string directory) {
    if (directory.empty()) {
        return defaultDirectory;
    }
    if (directory.back() != '/') {
        directory.push_back('/');
    }
    return directory;
}

// Saturates instead of wrapping: 17592186044416 MB would be 2^64 bytes, which wraps to a limit of
// 0. From that value up the result is the largest 64-bit number.
std::uint64_t megabytesToBytes(std::uint64_t megabytes) {
    constexpr std::uint64_t mebibyte = 1048576;
    if (megabytes > std::numeric_limits<std::uint64_t>::max() / mebibyte) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return megabytes * mebibyte;
}

bool allDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The counter of a cache file name, "cache_DATE_TIME.COUNTER.json".
std::optional<std::uint64_t> counterOf(const std::string& name) {
    // The name must have passed isCacheFileName, which makes it longer than 11 characters; for a
    // shorter text the subtraction could wrap.
    const std::size_t end = name.size() - 5;  // ".json"
    // The search starts before the dot of ".json". For "cache_2024-01-02_03-04-05.0000000042.json"
    // end is 36, the dot is found at 25 and the ten digits between them give 42.
    const std::size_t dot = name.rfind('.', end - 1);
    if (dot == std::string::npos) {
        return std::nullopt;
    }
    const std::string digits = name.substr(dot + 1, end - dot - 1);
    // Any number of 19 digits is below 2^64, so std::stoull cannot throw for being out of range.
    if (!allDigits(digits) || digits.size() > 19) {
        return std::nullopt;
    }
    return std::stoull(digits);
}

std::string utcStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    // gmtime_r fills the caller's struct, where gmtime would use a static one shared by all
    // threads.
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &utc);
    return buffer;
}

std::string errnoText(int error) { return std::system_category().message(error); }

// Writes the whole text to a new file and flushes it to the disk; a short write
// (a full disk, a file size limit) is an error, never a shorter file. Errors
// name the directory, not the file, so that a lasting fault reads the same
// every time.
void writeNewFile(const std::string& path, const std::string& directory, const std::string& text) {
    // O_EXCL turns a name that already exists into an error instead of writing over that file.
    // Mode 0600 leaves the messages readable to the owner alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // errno is copied first, because building the text or closing the file may change it.
        const int error = errno;
        throw std::runtime_error("unable to create a file in " + directory + ": " + errnoText(error));
    }
    std::size_t written = 0;
    while (written < text.size()) {
        // write may take just a part of the text, so the loop goes on from the bytes already
        // written until nothing is left.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            throw std::runtime_error("unable to write a file in " + directory + ": " + errnoText(error));
        }
        if (n == 0) {
            ::close(fd);
            throw std::runtime_error("unable to write a file in " + directory + ": no progress");
        }
        written += static_cast<std::size_t>(n);
    }
    // The caller renames after this function has returned, so the content is flushed before the
    // file gets its final name.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("unable to flush a file in " + directory + ": " + errnoText(error));
    }
    // Some file systems report a failed write as late as close, so its result counts too. The
    // descriptor is not closed a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        throw std::runtime_error("unable to close a file in " + directory + ": " + errnoText(error));
    }
}

}  // namespace

std::string dataBufferDirectory() {
    DirectorySetting& setting = directorySetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    return setting.value;
}

void setDataBufferDirectory(const std::string& directory) {
    DirectorySetting& setting = directorySetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    setting.value = normalized(directory);
}

// At least one character must stand between prefix and ending: "cache_.json" has 11 characters and
// is refused. counterOf relies on this minimum length.
bool DataBuffer::isCacheFileName(const std::string& name) {
    const std::string prefix = filePrefix;
    return name.size() > prefix.size() + 5 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - 5, 5, ".json") == 0;
}

DataBuffer& DataBuffer::instance() {
    static DataBuffer buffer;
    return buffer;
}

DataBuffer::DataBuffer() : directory_(dataBufferDirectory()) {}

DataBuffer::~DataBuffer() = default;

void DataBuffer::setDirectory(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string directory = normalized(path);
    // Setting the same directory again must not cost a new scan.
    if (directory == directory_) {
        return;
    }
    directory_ = directory;
    // When the new directory cannot be used, open leaves buffering off; it does not go back to the
    // former directory.
    if (enabled_.load()) {
        open();
    }
}

std::string DataBuffer::directory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return directory_;
}

void DataBuffer::enable(std::uint64_t maxSizeMb) {
    Logging::log(SeverityLevels::Debug) << "Setting disk space size " << maxSizeMb << "MB for data buffering";
    std::lock_guard<std::mutex> lock(mutex_);
    // The limit is set before open, but open does not apply it: files already above the limit are
    // deleted after the next message is written.
    maxBytes_ = megabytesToBytes(maxSizeMb);
    open();
}

void DataBuffer::disable() {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_.store(false);
}

bool DataBuffer::open() {
    // Switched off first, so that every failure below leaves the buffer disabled. It goes on again
    // once the books match the directory.
    enabled_.store(false);
    try {
        // Here rather than at the first write, so that an unusable directory leaves buffering off.
        fs::create_directories(directory_);
        if (!fs::is_directory(directory_)) {
            throw std::runtime_error("not a directory");
        }
    } catch (const std::exception& error) {
        Logging::log(SeverityLevels::Error)
            << "Unable to enable data buffering in directory " << directory_ << ". Reason: " << error.what();
        return false;
    }
    rescan();
    enabled_.store(true);
    return true;
}

// Rebuilds files_ and filesBytes_ from the directory. counter_ is not reset and can just rise, so
// moving to an emptier directory does not give out earlier numbers again.
void DataBuffer::rescan() {
    files_.clear();
    filesBytes_ = 0;
    std::error_code error;
    for (fs::directory_iterator entries(directory_, error), end; !error && entries != end;
         entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        std::error_code ignored;
        if (name.rfind(writingPrefix, 0) == 0) {
            // Left by a write that never finished: no cache file, and nobody else's.
            fs::remove(entries->path(), ignored);
            continue;
        }
        if (!isCacheFileName(name) || !entries->is_regular_file(ignored)) {
            continue;
        }
        const std::uintmax_t size = entries->file_size(ignored);
        if (ignored) {
            continue;
        }
        files_[name] = size;
        filesBytes_ += size;
        // With 41 as the highest counter found, the next file gets 42. A name without a usable
        // counter still counts towards the size.
        if (const auto counter = counterOf(name); counter && *counter >= counter_) {
            counter_ = *counter + 1;
        }
    }
    if (error) {
        Logging::log(SeverityLevels::Warning) << "Scanning the data buffer directory " << directory_
                                              << " for cache files failed. Reason: " << error.message();
    }
}

void DataBuffer::enforceLimit(const std::string& newest) {
    if (filesBytes_ <= maxBytes_) {
        return;
    }
    // Replay and quarantine remove files too; count what is really there before deleting anything.
    rescan();
    while (filesBytes_ > maxBytes_ && !files_.empty()) {
        // The map is ordered by name, which is creation order, so its first entry is the oldest
        // file.
        const auto oldest = files_.begin();
        if (oldest->first == newest) {
            break;  // the message just written stays, even alone above the limit
        }
        const std::string path = directory_ + oldest->first;
        // Read before the removal, since the number of lost messages is known from the content
        // alone. A file that cannot be read counts as 0 messages.
        const CacheFileRead read = readCacheFile(path);
        std::error_code error;
        // remove returns false without an error when the file is already gone; a real error takes
        // the other branch.
        if (fs::remove(path, error) || !error) {
            const std::uint64_t messages = read.ok ? read.entries.size() : 0;
            deletedMessages_ += messages;
            if (limitLog_.allowNow()) {
                Logging::log(SeverityLevels::Warning)
                    << "Deleted the oldest cache file " << path << " (" << messages << " messages, "
                    << oldest->second << " bytes) to keep the data buffer within " << maxBytes_ / 1048576
                    << " MiB.";
            }
        } else {
            logFailure("Removing the file " + path + " failed. Reason: " + error.message());
        }
        // The entry leaves the books even when the removal failed, so that the loop reaches its
        // end; the next rescan finds such a file again. The minimum keeps the total from wrapping
        // below zero.
        filesBytes_ -= std::min(filesBytes_, oldest->second);
        files_.erase(oldest);
    }
}

void DataBuffer::logFailure(const std::string& reason) {
    // A directory that stays unwritable would otherwise repeat this at every pass.
    const bool newReason = reason != lastFailure_;
    // A reason that differs from the last one logged is written at once, even while the throttle
    // holds back repeats.
    if (failureLog_.allowNow() || newReason) {
        Logging::log(SeverityLevels::Error) << "Add message to cache failed. Reason: " << reason;
        lastFailure_ = reason;
    }
}

bool DataBuffer::addMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_.load()) {
        return false;
    }
    std::string counter = std::to_string(counter_);
    if (counter.size() < counterWidth) {
        counter.insert(0, counterWidth - counter.size(), '0');
    }
    const std::string name = filePrefix + utcStamp() + "." + counter + ".json";
    // The hidden name lies in the same directory, so the rename stays within one file system and
    // shows the finished file in one step.
    const std::string writing = directory_ + writingPrefix + name;
    const std::string content = text.empty() || text.back() != '\n' ? text + "\n" : text;
    try {
        writeNewFile(writing, directory_, content);
        if (::rename(writing.c_str(), (directory_ + name).c_str()) != 0) {
            const int error = errno;
            throw std::runtime_error("unable to rename a file in " + directory_ + ": " + errnoText(error));
        }
    } catch (const std::exception& error) {
        std::error_code ignored;
        // Removes what a failed write left. counter_ has not moved yet, so the next attempt uses
        // the same number.
        fs::remove(writing, ignored);
        logFailure(error.what());
        return false;
    }
    // The file is booked after the rename has succeeded. Its name goes to enforceLimit so that the
    // new message is not the one deleted.
    ++counter_;
    files_[name] = content.size();
    filesBytes_ += content.size();
    enforceLimit(name);
    return true;
}

}  // namespace Common::Kafka
