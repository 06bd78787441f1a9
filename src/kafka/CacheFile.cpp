/*
 * Turns queued messages into the JSON text of a cache file and back, and looks after the directory
 * that holds such files. cacheFileText and readCacheFile must agree on the two member names. To
 * set a file aside, quarantineFile asks quarantineTarget for a free name in a subdirectory and
 * then renames the file. The probe, space and count functions show file system errors in their
 * result, whereas quarantining throws filesystem_error.
 */
#include "kafka/CacheFile.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json/BoundedJson.hpp"
#include "logging/LogStream.hpp"

namespace Common::Kafka {

namespace fs = std::filesystem;
using Logging::SeverityLevels;

std::string cacheFileText(const std::vector<CacheEntry>& entries) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& entry : entries) {
        array.push_back({{"streamData", entry.payload}, {"topicName", entry.topicName}});
    }
    // Invalid UTF-8 is replaced in the dump, so one bad payload doesn't keep the others from being
    // written.
    return Json::dump(array, 2);
}

CacheFileRead readCacheFile(const std::string& path) {
    CacheFileRead result;
    auto fail = [&](std::string error) {
        result.error = std::move(error);
        return result;
    };

    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return fail("Unable to open file: " + path);
    }
    nlohmann::json document;
    try {
        document = Json::parse(file);
    } catch (const std::exception& error) {
        return fail("Unable to parse file: " + path + " Reason: " + error.what());
    }
    if (!document.is_array()) {
        return fail("Cached message file is not a JSON array: " + path);
    }

    std::vector<CacheEntry> entries;
    entries.reserve(document.size());
    for (auto& element : document) {
        if (!element.is_object()) {
            return fail("Cached message entry is not a JSON object in file: " + path);
        }
        auto topic = element.find("topicName");
        auto payload = element.find("streamData");
        if (topic == element.end() || payload == element.end()) {
            return fail("Cached message entry is missing topicName or streamData in file: " + path);
        }
        if (!topic->is_string() || !payload->is_string()) {
            return fail("Cached message topicName and streamData must be strings in file: " + path);
        }
        entries.push_back(
            {std::move(topic->get_ref<std::string&>()), std::move(payload->get_ref<std::string&>())});
    }
    // Set after the whole array has passed, so one bad entry refuses the file and no partial list
    // is returned; an empty array succeeds with no entries.
    result.ok = true;
    result.entries = std::move(entries);
    return result;
}

namespace {

// A dangling symbolic link takes a name too: renaming onto it would replace it.
bool nameTaken(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    // Tested before error, because a missing path can set the error code as well and still means
    // that the name is free.
    if (status.type() == fs::file_type::not_found) {
        return false;
    }
    // Answering "taken" instead would make quarantineTarget try suffixes without end if each check
    // failed.
    if (error) {
        throw fs::filesystem_error("Unable to check the quarantine name", path, error);
    }
    return true;
}

}  // namespace

// The directory must end in a separator, as the names are joined as plain text. With a.json and
// a.json.1 taken, the result for a.json is a.json.2.
std::string quarantineTarget(const std::string& directory, const std::string& fileName) {
    const std::string base = directory + "quarantine/" + fileName;
    if (!nameTaken(base)) {
        return base;
    }
    for (unsigned long suffix = 1;; ++suffix) {
        std::string candidate = base + "." + std::to_string(suffix);
        if (!nameTaken(candidate)) {
            return candidate;
        }
    }
}

std::string quarantineFile(const std::string& directory, const std::string& path) {
    fs::create_directories(fs::path(directory) / "quarantine");
    const std::string target = quarantineTarget(directory, fs::path(path).filename().string());
    fs::rename(path, target);
    return target;
}

bool writeProbe(const std::string& directory) {
    const std::string path = directory + "orbel-write-probe-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                             ".tmp";
    bool created = false;
    {
        // The inner scope closes the file before it is removed, which Windows refuses while the
        // stream is open.
        std::ofstream probe(path, std::ios::out | std::ios::trunc);
        created = probe.is_open();
    }
    if (created) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    return created;
}

bool diskFull(const std::string& directory) {
    std::error_code error;
    const fs::space_info space = fs::space(directory, error);
    if (error) {
        Logging::log(SeverityLevels::Debug) << "Disk space check failed: " << error.message();
        // When the space can't be determined, the disk counts as not full.
        return false;
    }
    return space.available == 0;
}

std::size_t countRegularFiles(const std::string& directory) {
    std::size_t count = 0;
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error == std::errc::no_such_file_or_directory) {
        return 0;
    }
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        // Follows symbolic links, so a link to a file counts, while a subdirectory such as
        // quarantine does not and is not entered.
        const bool regular = entries->is_regular_file(error);
        if (error == std::errc::no_such_file_or_directory) {
            error.clear();  // removed meanwhile, or a dangling link
            continue;
        }
        if (error) {
            // Leaves error set, so the failure is logged below and the count reached so far is
            // returned.
            break;
        }
        if (regular) {
            ++count;
        }
    }
    if (error) {
        Logging::log(SeverityLevels::Debug) << "Cached message count failed: " << error.message();
    }
    return count;
}

}  // namespace Common::Kafka
