#pragma once
// JSON from outside the agent (znodes, files, plugin output, statistics) is
// parsed with a nesting limit, and JSON leaving the agent is serialized so
// that invalid UTF-8 is replaced instead of thrown.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace Common::Json {

// Deep enough for every document the agent reads; shallow enough that copying,
// comparing or serializing a parsed document cannot exhaust the stack.
constexpr std::size_t maxDepth = 64;

// Parses text; nesting deeper than `depthLimit` arrays or objects, and a
// number too large for a double, are refused with nlohmann::json::parse_error,
// as a syntax error is.
nlohmann::json parse(std::string_view text, std::size_t depthLimit = maxDepth);
nlohmann::json parse(std::istream& stream, std::size_t depthLimit = maxDepth);

// dump() that replaces invalid UTF-8 with U+FFFD instead of throwing.
std::string dump(const nlohmann::json& value, int indent = -1);

// A JSON number (or boolean, as 0 or 1) as an unsigned integer no larger than
// `maximum`; a fraction is truncated. A negative, non-finite or larger value
// throws std::out_of_range, another type the library's type error.
std::uint64_t toUnsigned(const nlohmann::json& value, std::uint64_t maximum);

inline std::uint32_t toUnsigned32(const nlohmann::json& value) {
    return static_cast<std::uint32_t>(toUnsigned(value, UINT32_MAX));
}

// The longest prefix of `text` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence.
std::string utf8Prefix(const std::string& text, std::size_t maxBytes);

}  // namespace Common::Json
