#include "plugin/IdentifierRegistry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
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

// Moves whenever a registry of this process replaces or sets aside the file
// at a path; guarded by cacheFileMutex.
std::uint64_t& generation(const std::string& path) {
    static std::map<std::string, std::uint64_t> generations;
    return generations[path];
}

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t systemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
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

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF,
// which the writer would replace, so the identifier would not read back.
bool isUtf8(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t smallest = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1Fu, smallest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0Fu, smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07u, smallest = 0x10000;
        } else {
            return false;
        }
        if (text.size() - at < length) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        at += length;
    }
    return true;
}

// Bytes of a valid UTF-8 text inside a JSON string as Json::dump writes it.
std::size_t escapedBytes(const std::string& text) {
    std::size_t bytes = 0;
    for (const char c : text) {
        switch (c) {
            case '"':
            case '\\':
            case '\b':
            case '\f':
            case '\n':
            case '\r':
            case '\t':
                bytes += 2;
                break;
            default:
                bytes += static_cast<unsigned char>(c) < 0x20 ? 6 : 1;  // \u00XX
        }
    }
    return bytes;
}

// An element {"guid":"<36>","identifier":"<escaped>"} and the comma before the next.
std::size_t entryBytes(const std::string& identifier) {
    return 64 + escapedBytes(identifier);
}

// "[]", or the elements with commas between them in brackets.
std::size_t fileBytes(std::size_t entryBytesSum) {
    return entryBytesSum == 0 ? 2 : entryBytesSum + 1;
}

std::optional<IdentifierRegistry::Refusal> refusalOf(const std::string& identifier) {
    using Refusal = IdentifierRegistry::Refusal;
    // The cache schema refuses empty identifiers; one would make the whole file unusable.
    if (identifier.empty()) {
        return Refusal::Empty;
    }
    if (identifier.size() > IdentifierRegistry::maxIdentifierBytes) {
        return Refusal::TooLong;
    }
    if (!isUtf8(identifier)) {
        return Refusal::InvalidUtf8;
    }
    return std::nullopt;
}

// Readers see the old or the new file, never a partial one, and after a
// crash the new one whole.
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
        throw std::runtime_error("Failed to write identifier manager cache file " + path +
                                 " Reason: " + reason);
    };
    // Set before any content is written, so the content is never readable by others.
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    error);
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
    // Durable before it replaces the old file, or a crash could leave an empty cache.
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int syncError = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        fail(reasonText(syncError));
    }
    ::close(fd);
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
    std::lock_guard fileLock(cacheFileMutex());
    // Taken before the read: a change that comes in between is read again later.
    const FileVersion version = currentVersion(cachePath_);
    std::string error;
    bool missing = false;
    adopt(readCache(error, missing));
    if (error.empty()) {
        readVersion_ = version;
        fileHoldsAll_ = true;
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
        document = readJsonFile(cachePath_, maxCacheReadBytes);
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
        Logging::log(SeverityLevels::Warning)
            << "Ignored " << ignored << " element(s) of the identifier cache file '" << cachePath_
            << "' without a non-empty identifier and a GUID.";
    }
    return cached;
}

IdentifierRegistry::FileVersion IdentifierRegistry::currentVersion(const std::string& path) {
    IdentifierRegistry::FileVersion version;
    version.generation = generation(path);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        version.exists = true;
        version.device = static_cast<std::uint64_t>(info.st_dev);
        version.inode = static_cast<std::uint64_t>(info.st_ino);
        version.size = static_cast<std::int64_t>(info.st_size);
        version.modifiedNs = nanoseconds(info.st_mtim);
        version.changedNs = nanoseconds(info.st_ctim);
    }
    return version;
}

void IdentifierRegistry::adopt(std::map<std::string, std::string> cached) {
    for (auto& [identifier, guid] : cached) {
        const auto [it, added] = entries_.try_emplace(identifier, Entry{std::move(guid), 0});
        if (added) {
            entryBytesSum_ += entryBytes(identifier);
        }
    }
}

bool IdentifierRegistry::setAside(const std::string& error) {
    std::error_code statusError;
    if (fs::symlink_status(cachePath_, statusError).type() != fs::file_type::regular) {
        // Replacing a link or a special file loses no content; replacing a
        // folder fails on its own.
        Logging::log(SeverityLevels::Warning)
            << "Replacing the unusable identifier cache file '" << cachePath_ << "'. " << error;
        return true;
    }
    // An older copy may hold GUIDs that no other file has: never overwrite one.
    std::string kept;
    for (std::size_t i = 0; i < maxSetAsideFiles && kept.empty(); ++i) {
        const std::string name =
            cachePath_ + ".unusable" + (i == 0 ? std::string() : "." + std::to_string(i));
        std::error_code existsError;
        if (fs::symlink_status(name, existsError).type() == fs::file_type::not_found) {
            kept = name;
        }
    }
    std::error_code renameError;
    if (kept.empty()) {
        renameError = std::make_error_code(std::errc::file_exists);
    } else {
        fs::rename(cachePath_, kept, renameError);
    }
    if (renameError) {
        Logging::log(SeverityLevels::Error)
            << "Not replacing the unusable identifier cache file '" << cachePath_
            << "', which could not be kept as "
            << (kept.empty() ? "any of '" + cachePath_ + ".unusable' to '" + cachePath_ + ".unusable." +
                                   std::to_string(maxSetAsideFiles - 1) +
                                   "' (all taken; remove those no longer needed)"
                             : "'" + kept + "' (" + renameError.message() + ")")
            << ". " << error;
        return false;
    }
    Logging::log(SeverityLevels::Warning) << "Replacing the unusable identifier cache file '" << cachePath_
                                          << "'; the old file is kept as '" << kept << "'. " << error;
    return true;
}

void IdentifierRegistry::writeCache() {
    nlohmann::json array = nlohmann::json::array();
    // The map is in byte order of the identifiers; object members are in key order.
    for (const auto& [identifier, entry] : entries_) {
        array.push_back({{"guid", entry.guid}, {"identifier", identifier}});
    }
    const std::string text = Json::dump(array);
    // Known identifiers alone can pass what is written for new ones (a large
    // file of an earlier version), never what is read: a file nobody can
    // read would lose every GUID at the next start.
    if (text.size() > maxCacheReadBytes) {
        throw std::runtime_error("Failed to write identifier manager cache file " + cachePath_ +
                                 " Reason: its " + std::to_string(text.size()) + " bytes would pass the " +
                                 std::to_string(maxCacheReadBytes) + " bytes that are read");
    }
    readVersion_.reset();
    fileHoldsAll_ = false;
    replaceFile(cachePath_, text);
    ++generation(cachePath_);
    readVersion_ = currentVersion(cachePath_);
    fileHoldsAll_ = true;
}

IdentifierRegistry::Assignment IdentifierRegistry::guidsFor(const std::vector<std::string>& identifiers) {
    Assignment assignment;
    assignment.guids.resize(identifiers.size());
    std::lock_guard lock(mutex_);
    // Unknown identifiers that may get a GUID, each once, in the order asked for.
    std::vector<const std::string*> wanted;
    std::unordered_set<std::string_view> seen;
    for (const auto& identifier : identifiers) {
        if (entries_.count(identifier) != 0 || !seen.insert(identifier).second) {
            continue;
        }
        if (const auto refusal = refusalOf(identifier)) {
            assignment.refused.emplace_back(identifier, *refusal);
        } else {
            wanted.push_back(&identifier);
        }
    }
    if (!wanted.empty()) {
        std::lock_guard fileLock(cacheFileMutex());
        // Another registry over the same file may have named these
        // identifiers, or others, since this one last read or wrote it; the
        // file keeps them all. Unchanged since, it holds nothing new.
        bool replaceable = true;
        if (const FileVersion version = currentVersion(cachePath_); version != readVersion_) {
            readVersion_.reset();
            fileHoldsAll_ = false;
            std::string error;
            bool missing = false;
            auto cached = readCache(error, missing);
            const std::size_t inFile = cached.size();
            adopt(std::move(cached));
            if (error.empty()) {
                readVersion_ = version;
                fileHoldsAll_ = inFile == entries_.size();
            } else if (writesFile_) {
                replaceable = setAside(error);
                ++generation(cachePath_);
            }
        }
        // Drawn before any is stored, so that a failing random source assigns nothing.
        std::vector<std::pair<const std::string*, std::string>> drawn;
        std::size_t sum = entryBytesSum_;
        for (const std::string* identifier : wanted) {
            if (entries_.count(*identifier) != 0) {
                continue;
            }
            const std::size_t bytes = entryBytes(*identifier);
            if (fileBytes(sum + bytes) > maxCacheBytes) {
                assignment.refused.emplace_back(*identifier, Refusal::CacheFull);
                continue;
            }
            sum += bytes;
            drawn.emplace_back(identifier, newGuid());
        }
        for (auto& [identifier, guid] : drawn) {
            entries_.emplace(*identifier, Entry{std::move(guid), 0});
        }
        entryBytesSum_ = sum;
        if (!drawn.empty() && !replaceable) {
            throw std::runtime_error("Failed to write identifier manager cache file " + cachePath_ +
                                     " Reason: the unusable file there could not be kept aside");
        }
        // Also when nothing is new but the file lost identifiers this registry
        // knows (set aside, deleted, or an earlier write failed), so that they
        // survive a restart.
        if (writesFile_ && (!drawn.empty() || !fileHoldsAll_) && replaceable) {
            try {
                writeCache();
            } catch (const std::runtime_error& failure) {
                if (!drawn.empty()) {
                    throw;
                }
                Logging::log(SeverityLevels::Error)
                    << "Could not write the known identifiers to the cache file again. " << failure.what();
            }
        }
    }
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        if (const auto found = entries_.find(identifiers[i]); found != entries_.end()) {
            assignment.guids[i] = found->second.guid;
        }
    }
    return assignment;
}

std::string IdentifierRegistry::guidFor(const std::string& identifier) {
    Assignment assignment = guidsFor({identifier});
    if (!assignment.refused.empty()) {
        throw std::invalid_argument("The identifier cannot be given a GUID: " +
                                    refusalText(assignment.refused.front().second));
    }
    return std::move(assignment.guids.front());
}

std::string IdentifierRegistry::refusalText(Refusal refusal) const {
    switch (refusal) {
        case Refusal::Empty:
            return "it is empty";
        case Refusal::TooLong:
            return "it is longer than " + std::to_string(maxIdentifierBytes) + " bytes";
        case Refusal::InvalidUtf8:
            return "it is not valid UTF-8";
        case Refusal::CacheFull:
            break;
    }
    return "the identifier cache file '" + cachePath_ + "' has no room for it (at most " +
           std::to_string(maxCacheBytes) + " bytes)";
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
    message["properties"] =
        nlohmann::json::array({property("new_data", "true"), property("System_Name", "Plugin"),
                               property("Node_Name", identifier), property("Virtualization", systemName)});
    return message;
}

std::size_t IdentifierRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace Common::Plugin
