/*
 * Checks the JSON helpers that put limits around the nlohmann library: parsing from a string or a
 * stream, dumping, conversion to unsigned integers and cutting text to a byte length. Each test
 * runs a table of inputs or a few single calls through one helper and compares the value or the
 * exception type. Where text is acceptable, the library's own parser supplies the expected value.
 * The tests share no state, only two builders of deeply nested text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "json/BoundedJson.hpp"

using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// For example, nested(3) gives "[[[]]]". Zero levels give an empty string, which is not valid
// JSON.
std::string nested(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

// For example, nestedObjects(2) gives {"a":{"a":1}}. The innermost value is a number, so the depth
// equals the number of levels.
std::string nestedObjects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
        text += R"({"a":)";
    }
    text += "1";
    return text + std::string(levels, '}');
}

}  // namespace

// Arrays and objects are tried at exactly the limit and one level above it, so an off-by-one shows
// up for either kind. The last row has more brackets inside a string, which must not count as
// nesting.
TEST(BoundedJson, NestingBeyondTheLimitIsAParseErrorNotACrash) {
    // 300,000 levels overflowed the stack on copy and dump; they must be refused at parse time.
    for (const auto& [text, accepted] : {std::pair{nested(Common::Json::maxDepth), true},
                                         {nested(Common::Json::maxDepth + 1), false},
                                         {nestedObjects(Common::Json::maxDepth), true},
                                         {nestedObjects(Common::Json::maxDepth + 1), false},
                                         {nested(300000), false},
                                         {nestedObjects(300000), false},
                                         {R"({"a":[1,{"b":[[]]}],"c":"[[[[[[[[[["})", true}}) {
        // The longest texts run to more than a million characters, so the trace shows just the
        // start.
        SCOPED_TRACE(text.substr(0, 30));
        std::istringstream stream(text);
        if (accepted) {
            // The library's unbounded parser runs only on accepted rows, so the very deep texts
            // never become a value here.
            EXPECT_EQ(Common::Json::parse(text), json::parse(text));
            EXPECT_EQ(Common::Json::parse(stream), json::parse(text));
        } else {
            EXPECT_THROW(Common::Json::parse(text), json::parse_error);
            EXPECT_THROW(Common::Json::parse(stream), json::parse_error);
        }
    }
    try {
        Common::Json::parse(nested(100));
        FAIL();
    } catch (const json::parse_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("nesting deeper than 64 levels"));
    }
    EXPECT_THROW(Common::Json::parse("{"), json::parse_error);
}

TEST(BoundedJson, ANumberTooLargeForADoubleIsAParseError) {
    // The library throws out_of_range for these; callers refuse malformed text by catching parse_error.
    const std::string fuzzed = std::string(57, '2') + "E" + std::string(400, '2');
    // The overflow must be caught at the top level, with a minus sign and inside a nested array
    // alike.
    for (const std::string& text : {std::string("1e999"), std::string("-1e999"), std::string(R"({"a":[1,1e400]})"),
                                     fuzzed}) {
        SCOPED_TRACE(text.substr(0, 30));
        std::istringstream stream(text);
        // A plain try block gives access to the message. ADD_FAILURE, unlike FAIL, does not
        // return, so the stream and the remaining texts are still checked.
        try {
            Common::Json::parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const json::parse_error& error) {
            EXPECT_THAT(error.what(), HasSubstr("number overflow"));
        }
        EXPECT_THROW(Common::Json::parse(stream), json::parse_error);
    }
    // A double reaches about 1.8e308, so a large exponent alone is no reason to refuse a number.
    EXPECT_EQ(Common::Json::parse("1e300"), json(1e300));
}

TEST(BoundedJson, DumpReplacesInvalidUtf8) {
    const json value = {{"name", "worker \xC3"}, {"host", "h\xFF" "st"}};
    // \xC3 opens a two-byte character that never continues, and \xFF occurs nowhere in UTF-8. Each
    // becomes U+FFFD, the bytes EF BF BD. The library sorts object keys, so host comes before
    // name.
    EXPECT_EQ(Common::Json::dump(value), "{\"host\":\"h\xEF\xBF\xBDst\",\"name\":\"worker \xEF\xBF\xBD\"}");
    EXPECT_EQ(Common::Json::dump(json::array({1}), 2), "[\n  1\n]");
}

TEST(BoundedJson, UnsignedNumbersAreRangeChecked) {
    const std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
    // Fractions are cut toward zero before the range counts: 60000.9 gives 60000, and -0.5 gives 0
    // instead of being refused as negative.
    for (const auto& [text, expected] : {std::pair<const char*, std::uint64_t>{"0", 0}, {"60000", 60000},
                                         {"4294967295", max32}, {"60000.9", 60000}, {"true", 1}, {"false", 0},
                                         {"0.5", 0}, {"-0.5", 0}}) {
        EXPECT_EQ(Common::Json::toUnsigned(json::parse(text), max32), expected) << text;
    }
    // 4294967356000 is 1000 * 2^32 + 60000, so a plain narrowing to 32 bits would turn it into a
    // believable 60000.
    for (const char* text : {"4294967296", "4294967356000", "-1", "1e300", "-1e300", "4294967296.0",
                             "18446744073709551615"}) {
        EXPECT_THROW(Common::Json::toUnsigned(json::parse(text), max32), std::out_of_range) << text;
    }
    EXPECT_EQ(Common::Json::toUnsigned(json::parse("18446744073709551615"), std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
    // This text parses to the double 2^64, one above the limit. The limit itself also rounds to
    // 2^64 as a double, so a simple "greater than" comparison in floating point would let it
    // through.
    EXPECT_THROW(Common::Json::toUnsigned(json::parse("1.8446744073709552e19"), std::numeric_limits<std::uint64_t>::max()),
                 std::out_of_range);
    // A wrong type is reported differently from a wrong size: type_error here, out_of_range above.
    // Even a string of digits is not converted.
    for (const char* text : {R"("60000")", "null", "[]", "{}"}) {
        EXPECT_THROW(Common::Json::toUnsigned32(json::parse(text)), json::type_error) << text;
    }
}

TEST(BoundedJson, PrefixesEndOnCharacterBoundaries) {
    const std::string text = "ab\xC3\xA9" "c\xE6\x9D\xB1\xF0\x9F\x98\x80";  // a b é c 東 😀
    // The characters start at bytes 0, 1, 2, 4, 5 and 8, and the text is 12 bytes long. A limit of
    // 7 falls inside the character at 5 to 7, so the prefix backs up to 5 bytes. A limit beyond
    // the end returns the whole text.
    const std::pair<std::size_t, std::string> cases[] = {
        {0, ""},         {2, "ab"},     {3, "ab"},  {4, "ab\xC3\xA9"}, {5, "ab\xC3\xA9" "c"},
        {6, "ab\xC3\xA9" "c"}, {7, "ab\xC3\xA9" "c"}, {8, "ab\xC3\xA9" "c\xE6\x9D\xB1"},
        {11, "ab\xC3\xA9" "c\xE6\x9D\xB1"}, {12, text}, {100, text},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(Common::Json::utf8Prefix(text, bytes), expected) << bytes;
    }
    // Bytes that are no UTF-8 at all are cut where asked; serialization replaces them.
    EXPECT_EQ(Common::Json::utf8Prefix("\xFF\xFF\xFF", 2), "\xFF\xFF");
}
