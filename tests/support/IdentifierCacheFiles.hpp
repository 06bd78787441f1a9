#pragma once
// Identifier cache files of an exact size, as earlier versions could leave
// them: "small" with one GUID, and identifiers far longer than new ones may
// be, with another, filling the rest.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace Testing {

inline nlohmann::json identifierCacheEntry(const std::string& guid, const std::string& identifier) {
    return {{"guid", guid}, {"identifier", identifier}};
}

// Bytes that one more identifier adds to a cache file that is not empty.
inline std::size_t identifierCacheAddedBytes(const std::string& identifier) {
    return identifierCacheEntry("00000000-0000-4000-8000-000000000000", identifier).dump().size() + 1;
}

// The first long identifier is "long-0-hhh...". Pieces of 64 KiB rather than
// one string of megabytes keep the parser's buffers small.
inline std::string identifierCacheOfSize(std::size_t bytes, const std::string& smallGuid,
                                         const std::string& longGuid) {
    constexpr std::size_t piece = 64 * 1024;
    nlohmann::json array = nlohmann::json::array({identifierCacheEntry(smallGuid, "small")});
    std::size_t size = array.dump().size();
    const std::size_t perEntry = identifierCacheAddedBytes("");
    for (std::size_t i = 0; size < bytes; ++i) {
        const std::size_t remaining = bytes - size;
        if (remaining < perEntry + 100) {
            throw std::logic_error("no cache file of this size");
        }
        // The one before the last leaves room for a last one of 100 bytes at least.
        std::size_t length = remaining - perEntry;
        if (length > piece) {
            length = std::min(piece, remaining - 2 * perEntry - 100);
        }
        std::string identifier = "long-" + std::to_string(i) + "-";
        identifier.resize(length, 'h');
        array.push_back(identifierCacheEntry(longGuid, identifier));
        size += perEntry + length;
    }
    std::string text = array.dump();
    if (text.size() != bytes) {
        throw std::logic_error("cache file of " + std::to_string(text.size()) + " bytes, not " +
                               std::to_string(bytes));
    }
    return text;
}

}  // namespace Testing
