#pragma once
// The cache files of the disk buffer: their content, reading them back,
// quarantine, and the checks of the data buffer directory. Directories passed
// here end with "/".

#include <cstddef>
#include <string>
#include <vector>

namespace Common::Kafka {

// One message of a cache file.
struct CacheEntry {
    std::string topicName;
    std::string payload;
};

// The content of a cache file without its final line end: a JSON array
// (indent 2) of {"streamData": payload, "topicName": topic} objects. Throws
// nlohmann::json::type_error when a text is not valid UTF-8.
std::string cacheFileText(const std::vector<CacheEntry>& entries);

// Outcome of reading a cache file. On failure `entries` is empty and `error`
// holds the text to log.
struct CacheFileRead {
    bool ok = false;
    std::vector<CacheEntry> entries;
    std::string error;
};

// Reads a cache file; entries keep their array order.
CacheFileRead readCacheFile(const std::string& path);

// {directory}quarantine/{fileName}, or the first of {fileName}.1, .2, ... that
// is not taken there. Creates nothing; throws std::filesystem::filesystem_error
// when a name cannot be checked.
std::string quarantineTarget(const std::string& directory, const std::string& fileName);

// Moves a file into {directory}quarantine (created when missing) under its
// quarantine name and returns that path. Throws std::filesystem::filesystem_error.
std::string quarantineFile(const std::string& directory, const std::string& path);

// Whether a file can be created in the directory; the probe file is removed.
bool writeProbe(const std::string& directory);

// True only when the file system reports no space available in the directory;
// a failing check counts as not full.
bool diskFull(const std::string& directory);

// Number of regular files directly in the directory; 0 when it does not exist.
std::size_t countRegularFiles(const std::string& directory);

}  // namespace Common::Kafka
