#include "json/BoundedJson.hpp"

#include <cmath>
#include <stdexcept>

namespace Common::Json {

using nlohmann::json;

namespace {

json::parser_callback_t depthGuard(std::size_t depthLimit) {
    // The depth passed with a start event is that of the container being opened's parent.
    return [depthLimit](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= depthLimit) {
            throw json::parse_error::create(
                101, 0, "nesting deeper than " + std::to_string(depthLimit) + " levels", nullptr);
        }
        return true;
    };
}

}  // namespace

// The library reports a number too large for a double ("1e999") as
// out_of_range, not as a parse error; callers refuse malformed text by
// catching parse_error, so it becomes one.
template <typename Parse>
json parseOrRefuse(Parse parse) {
    try {
        return parse();
    } catch (const json::out_of_range& error) {
        throw json::parse_error::create(101, 0, error.what(), nullptr);
    }
}

json parse(std::string_view text, std::size_t depthLimit) {
    return parseOrRefuse([&] { return json::parse(text.begin(), text.end(), depthGuard(depthLimit)); });
}

json parse(std::istream& stream, std::size_t depthLimit) {
    return parseOrRefuse([&] { return json::parse(stream, depthGuard(depthLimit)); });
}

std::string dump(const json& value, int indent) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::uint64_t toUnsigned(const json& value, std::uint64_t maximum) {
    auto outOfRange = [&]() -> std::uint64_t {
        throw std::out_of_range("number " + dump(value) + " is out of range (0 to " + std::to_string(maximum) +
                                ")");
    };
    switch (value.type()) {
        case json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            return number <= maximum ? number : outOfRange();
        }
        case json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            return number >= 0 && static_cast<std::uint64_t>(number) <= maximum ? static_cast<std::uint64_t>(number)
                                                                                  : outOfRange();
        }
        case json::value_t::number_float: {
            const double number = std::trunc(value.get<double>());
            // maximum + 1 as a double is exact for the widths used (powers of two).
            if (!(number >= 0.0) || !(number < static_cast<double>(maximum) + 1.0)) {
                return outOfRange();
            }
            const auto whole = static_cast<std::uint64_t>(number);
            return whole <= maximum ? whole : outOfRange();
        }
        default:
            // The library's own text: "type must be number, but is string".
            return value.get<std::uint64_t>();
    }
}

std::string utf8Prefix(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    std::size_t end = maxBytes;
    // Step back over continuation bytes to the lead byte of the sequence that was cut.
    std::size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) {
        --lead;
    }
    if (lead != end) {
        const auto first = static_cast<unsigned char>(text[lead]);
        const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        if (lead + length > end) {
            end = lead;
        }
    }
    return text.substr(0, end);
}

}  // namespace Common::Json
