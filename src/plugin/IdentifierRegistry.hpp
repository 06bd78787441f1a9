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
#include <string>

#include "plugin/JsonSchemaValidator.hpp"

namespace Common::Plugin {

class IdentifierRegistry {
public:
    struct Entry {
        std::string guid;
        // Seconds since 1970; 0 until a properties message went out for this registry.
        std::int64_t lastPropertiesTime = 0;
    };

    // Seconds since 1970, replaceable so that tests can move time.
    using Clock = std::function<std::int64_t()>;

    // Cache files above this size are not read.
    static constexpr std::size_t maxCacheBytes = 16 * 1024 * 1024;
    // An identifier gets a new properties message after this many seconds.
    static constexpr std::int64_t propertiesPeriodSeconds = 3600;

    // Loads the schema and the cache file. Neither a missing nor an unusable
    // cache file fails: both are logged and leave the registry empty.
    IdentifierRegistry(std::string cachePath, std::string schemaPath, Clock clock = {});
    IdentifierRegistry(const IdentifierRegistry&) = delete;
    IdentifierRegistry& operator=(const IdentifierRegistry&) = delete;

    // The identifier's GUID; a new one is stored and written to the cache file
    // at once. Throws std::runtime_error when the file cannot be written (the
    // GUID stays assigned in memory) and boost::uuids::entropy_error when the
    // random source fails; std::invalid_argument for an empty identifier.
    std::string guidFor(const std::string& identifier);

    // True for an unknown identifier, for one without a properties message
    // since loading, and once per period after that.
    bool needsPropertiesMessage(const std::string& identifier);

    // The "System_Properties" message for an identifier and its GUID.
    static nlohmann::json propertiesMessage(const std::string& identifier, const std::string& guid,
                                            const std::string& systemName, std::int64_t intervalMs);

    // Number of identifiers known.
    std::size_t size() const;

    const std::string& cachePath() const { return cachePath_; }
    const std::string& schemaPath() const { return schemaPath_; }

private:
    // Identifier to GUID as read from the cache file; `error` is set when the
    // file exists but cannot be used.
    std::map<std::string, std::string> readCache(std::string& error, bool& missing);
    void writeCache();

    std::map<std::string, Entry> entries_;
    std::string cachePath_;
    std::string schemaPath_;
    mutable std::mutex mutex_;
    JsonSchemaValidator validator_;
    Clock clock_;
};

}  // namespace Common::Plugin
