#include "plugin/IdentifierRegistry.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "json/BoundedJson.hpp"
#include "logging/LogStream.hpp"

namespace Common::Plugin {

namespace fs = std::filesystem;
using Logging::SeverityLevels;

namespace {

// Registries of several plugin groups share one cache file; reading, merging
// and replacing it must not interleave, or one group's identifiers are lost.
std::mutex& cacheFileMutex() {
    static std::mutex mutex;
    return mutex;
}

std::int64_t systemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// 8-4-4-4-12 hexadecimal digits.
bool isGuidText(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string newGuid() {
    // The generator reads the system's random source and sets the version 4
    // and RFC 4122 variant bits; a failing source throws its entropy error.
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string reasonText(int error) {
    return std::generic_category().message(error);
}

// Readers see the old or the new file, never a partial one.
void replaceFile(const std::string& path, const std::string& content) {
    const std::string temporary = path + ".tmp";
    std::error_code error;
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("Unable to open file: " + temporary + " Reason: " + reasonText(errno));
    }
    const auto fail = [&](const std::string& reason) {
        out.close();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::runtime_error("Failed to write identifier manager cache file " + path + " Reason: " + reason);
    };
    // Set before any content is written, so the content is never readable by others.
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    if (error) {
        fail(error.message());
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
        fail(reasonText(errno));
    }
    out.close();
    if (!out) {
        fail(reasonText(errno));
    }
    fs::rename(temporary, path, error);
    if (error) {
        fail(error.message());
    }
}

}  // namespace

IdentifierRegistry::IdentifierRegistry(std::string cachePath, std::string schemaPath, Clock clock)
    : cachePath_(std::move(cachePath)), schemaPath_(std::move(schemaPath)), clock_(std::move(clock)) {
    if (!clock_) {
        clock_ = systemSeconds;
    }
    std::lock_guard lock(mutex_);
    try {
        validator_.loadSchema(schemaPath_);
    } catch (const std::exception& error) {
        // The cache is still read, with the type checks of readCache only.
        Logging::log(SeverityLevels::Error)
            << "Error reading user definition plugin schema '" << schemaPath_ << "'. " << error.what();
    }
    std::string error;
    bool missing = false;
    for (auto& [identifier, guid] : readCache(error, missing)) {
        entries_.emplace(identifier, Entry{std::move(guid), 0});
    }
    if (missing) {
        Logging::log(SeverityLevels::Debug)
            << "No identifier cache file '" << cachePath_ << "'; starting without identifiers.";
    } else if (!error.empty()) {
        Logging::log(SeverityLevels::Error) << "Ignoring the identifier cache file '" << cachePath_
                                            << "'; starting without identifiers. " << error;
    }
}

std::map<std::string, std::string> IdentifierRegistry::readCache(std::string& error, bool& missing) {
    std::map<std::string, std::string> cached;
    std::error_code statusError;
    if (fs::symlink_status(cachePath_, statusError).type() == fs::file_type::not_found) {
        missing = true;
        return cached;
    }
    nlohmann::json document;
    try {
        document = readJsonFile(cachePath_, maxCacheBytes);
        if (validator_.isLoaded() && !validator_.validate(document, true)) {
            error = "The plugin definition file is not valid\n" + validator_.errorText();
            return cached;
        }
    } catch (const std::exception& failure) {
        error = failure.what();
        return cached;
    }
    if (!document.is_array() && !document.is_object()) {
        error = "The identifier cache is neither an array nor an object";
        return cached;
    }
    std::size_t ignored = 0;
    // For a top-level object, its member values are the elements.
    for (const auto& element : document) {
        const auto identifier = element.is_object() ? element.find("identifier") : element.end();
        const auto guid = element.is_object() ? element.find("guid") : element.end();
        if (identifier == element.end() || guid == element.end() || !identifier->is_string() ||
            identifier->get_ref<const std::string&>().empty() || !guid->is_string() ||
            !isGuidText(guid->get_ref<const std::string&>())) {
            ++ignored;
            continue;
        }
        // The first element of an identifier wins.
        cached.emplace(identifier->get<std::string>(), guid->get<std::string>());
    }
    if (ignored > 0) {
        Logging::log(SeverityLevels::Warning) << "Ignored " << ignored << " element(s) of the identifier cache file '"
                                              << cachePath_ << "' without a non-empty identifier and a GUID.";
    }
    return cached;
}

void IdentifierRegistry::writeCache() {
    nlohmann::json array = nlohmann::json::array();
    // The map is in byte order of the identifiers; object members are in key order.
    for (const auto& [identifier, entry] : entries_) {
        array.push_back({{"guid", entry.guid}, {"identifier", identifier}});
    }
    replaceFile(cachePath_, Json::dump(array));
}

std::string IdentifierRegistry::guidFor(const std::string& identifier) {
    // The cache schema refuses empty identifiers; one would make the whole file unusable.
    if (identifier.empty()) {
        throw std::invalid_argument("An empty identifier cannot be given a GUID");
    }
    std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(identifier); found != entries_.end()) {
        return found->second.guid;
    }
    std::lock_guard fileLock(cacheFileMutex());
    // Another registry over the same file may have named this identifier, or
    // others, since this one was loaded; the file keeps them all.
    std::string error;
    bool missing = false;
    for (auto& [cachedIdentifier, guid] : readCache(error, missing)) {
        entries_.emplace(cachedIdentifier, Entry{std::move(guid), 0});
    }
    if (!missing && !error.empty()) {
        // Kept aside rather than overwritten: an operator may still recover GUIDs from it.
        const std::string kept = cachePath_ + ".unusable";
        std::error_code renameError;
        if (fs::symlink_status(cachePath_, renameError).type() == fs::file_type::regular) {
            fs::rename(cachePath_, kept, renameError);
        } else {
            renameError = std::make_error_code(std::errc::not_supported);
        }
        Logging::log(SeverityLevels::Warning)
            << "Replacing the unusable identifier cache file '" << cachePath_ << "'"
            << (renameError ? std::string() : "; the old file is kept as '" + kept + "'") << ". " << error;
    }
    if (const auto found = entries_.find(identifier); found != entries_.end()) {
        return found->second.guid;
    }
    const auto added = entries_.emplace(identifier, Entry{newGuid(), 0}).first;
    writeCache();
    return added->second.guid;
}

bool IdentifierRegistry::needsPropertiesMessage(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(identifier);
    if (found == entries_.end()) {
        return true;
    }
    const std::int64_t now = clock_();
    std::int64_t& last = found->second.lastPropertiesTime;
    // A clock set back counts as due; otherwise it could hold the message back for as long as the step.
    if (last == 0 || now < last || now - last >= propertiesPeriodSeconds) {
        Logging::log(SeverityLevels::Debug)
            << "Identifier '" << identifier << "' requires an updated System_Properties message";
        last = now;
        return true;
    }
    return false;
}

nlohmann::json IdentifierRegistry::propertiesMessage(const std::string& identifier, const std::string& guid,
                                                     const std::string& systemName, std::int64_t intervalMs) {
    const auto property = [](const std::string& name, const std::string& value) {
        return nlohmann::json{{"property_name", name}, {"property_value", value}};
    };
    nlohmann::json message = nlohmann::json::object();
    message["groupName"] = "System_Properties";
    message["metrics"] = nlohmann::json::array();
    message["guid"] = guid;
    message["expected_interval"] = intervalMs;
    message["interval"] = intervalMs;
    message["properties"] = nlohmann::json::array({property("new_data", "true"), property("System_Name", "Plugin"),
                                                   property("Node_Name", identifier),
                                                   property("Virtualization", systemName)});
    return message;
}

std::size_t IdentifierRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace Common::Plugin
