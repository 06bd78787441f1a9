#pragma once
// GUIDs for the things plugins report about (remote devices, services), kept
// across restarts in a cache file, and the "System_Properties" message that
// introduces each of them to consumers.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/JsonSchemaValidator.hpp"

namespace Common::Plugin {

class IdentifierRegistry {
public:
    struct Entry {
        std::string guid;
        // Seconds since 1970; 0 until a properties message went out for this registry.
        std::int64_t lastPropertiesTime = 0;
    };

    // Why a new identifier got no GUID.
    enum class Refusal {
        Empty,
        TooLong,      // more than maxIdentifierBytes
        InvalidUtf8,  // would not read back as the same text
        CacheFull,    // its entry would take the file past maxCacheBytes
    };

    // What one registration step gave out.
    struct Assignment {
        // One per identifier asked for, in order; empty where it was refused.
        std::vector<std::string> guids;
        // Each refused identifier once.
        std::vector<std::pair<std::string, Refusal>> refused;
    };

    // Seconds since 1970, replaceable so that tests can move time.
    using Clock = std::function<std::int64_t()>;

    // A new identifier may have at most this many bytes (UTF-8). It names a
    // device or a service and goes out in every properties message; host
    // names stop at 253 and URLs in practice well below this, while a few
    // thousand identifiers of this length still fit in the cache.
    static constexpr std::size_t maxIdentifierBytes = 1024;
    // The file the registry writes never exceeds this, escaping included. A new
    // identifier whose entry does not fit is refused; known ones always stay.
    static constexpr std::size_t maxCacheBytes = 16 * 1024 * 1024;
    // Cache files above this size are not read. Larger than what is written,
    // so that files which earlier versions let grow past 16 MiB still load
    // with every GUID they hold.
    static constexpr std::size_t maxCacheReadBytes = 64 * 1024 * 1024;
    // An unusable cache file is renamed to "<cache>.unusable", then
    // "<cache>.unusable.1" and so on; at most this many are kept, and the
    // file is not replaced while all of these names are taken.
    static constexpr std::size_t maxSetAsideFiles = 10;
    // An identifier gets a new properties message after this many seconds.
    static constexpr std::int64_t propertiesPeriodSeconds = 3600;

    // Loads the schema and the cache file. Neither a missing nor an unusable
    // cache file fails: both are logged and leave the registry empty.
    IdentifierRegistry(std::string cachePath, std::string schemaPath, Clock clock = {});
    IdentifierRegistry(const IdentifierRegistry&) = delete;
    IdentifierRegistry& operator=(const IdentifierRegistry&) = delete;

    // The GUIDs of a run's identifiers. Identifiers new to this registry are
    // looked up in the cache file (another registry may have named them; the
    // file is read only when it changed since this registry last read or
    // wrote it), and those still new get a GUID each; all of them are
    // written with one replacement of the file. Known identifiers keep their
    // GUIDs whatever their length. Throws std::runtime_error when new GUIDs
    // cannot be written (they stay assigned in memory) and
    // boost::uuids::entropy_error when the random source fails (nothing is
    // assigned then).
    Assignment guidsFor(const std::vector<std::string>& identifiers);

    // guidsFor for one identifier; a refused one throws std::invalid_argument
    // with the reason.
    std::string guidFor(const std::string& identifier);

    // True for an unknown identifier, for one without a properties message
    // since loading, and once per period after that.
    bool needsPropertiesMessage(const std::string& identifier);

    // The "System_Properties" message for an identifier and its GUID.
    static nlohmann::json propertiesMessage(const std::string& identifier, const std::string& guid,
                                            const std::string& systemName, std::int64_t intervalMs);

    // Why an identifier was refused, for log lines ("it is longer than 1024 bytes").
    std::string refusalText(Refusal refusal) const;

    // Number of identifiers known.
    std::size_t size() const;

    // False: new GUIDs stay in memory and the cache file is neither written
    // nor set aside (a one-off collection must leave the host as it was).
    void setWritesFile(bool writes) { writesFile_ = writes; }

    const std::string& cachePath() const { return cachePath_; }
    const std::string& schemaPath() const { return schemaPath_; }

private:
    // What tells one content of the cache file from another: registries of
    // this process count their writes per path, and the file's identity and
    // times show a change from outside (an edit by hand).
    struct FileVersion {
        std::uint64_t generation = 0;
        bool exists = false;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        bool operator==(const FileVersion&) const = default;
    };
    // Under the file lock.
    static FileVersion currentVersion(const std::string& path);

    // Identifier to GUID as read from the cache file; `error` is set when the
    // file exists but cannot be used.
    std::map<std::string, std::string> readCache(std::string& error, bool& missing);
    // Adopts what the file holds that this registry does not know yet.
    void adopt(std::map<std::string, std::string> cached);
    // Moves an unusable cache file out of the way, keeping its content;
    // false when it could not be kept, so it must not be replaced.
    bool setAside(const std::string& error);
    // Replaces the file with entries_, under the file lock.
    void writeCache();

    std::map<std::string, Entry> entries_;
    // The cache file as this registry last read or wrote it, while known;
    // and whether it holds every identifier of entries_.
    std::optional<FileVersion> readVersion_;
    bool fileHoldsAll_ = false;
    // What the entries take in the file that writeCache writes, commas included.
    std::size_t entryBytesSum_ = 0;
    std::string cachePath_;
    std::string schemaPath_;
    mutable std::mutex mutex_;
    JsonSchemaValidator validator_;
    Clock clock_;
    bool writesFile_ = true;
};

}  // namespace Common::Plugin
