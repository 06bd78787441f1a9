/*
 * Checks the conversion between wide text and UTF-8, and the escaping that makes text fit for a
 * log line, including what becomes of malformed input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/TextConversion.hpp"

using Common::fromUtf8;
using Common::toUtf8;

TEST(TextConversion, RoundTripsAcrossAllEncodingLengths) {
    // Beside the empty text, these cover UTF-8 sequences of one to four bytes: ASCII, U+00FC,
    // U+20AC and U+1F600.
    const std::wstring texts[] = {L"", L"plain", L"Gr\u00FC\u00DFe", L"\u20AC 5", L"\U0001F600 smile"};
    for (const auto& text : texts) {
        EXPECT_EQ(fromUtf8(toUtf8(text)), text);
    }
    EXPECT_EQ(toUtf8(L"\u20AC"), "\xE2\x82\xAC");
    EXPECT_EQ(toUtf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(TextConversion, MalformedInputBecomesReplacementCharacters) {
    // Each undecodable byte yields one U+FFFD, so the three-byte surrogate gives three. The
    // literal is split because b is a hex digit.
    EXPECT_EQ(fromUtf8("a\xFF" "b"), L"a\uFFFDb");
    EXPECT_EQ(fromUtf8("\xC3"), L"\uFFFD");              // truncated sequence
    EXPECT_EQ(fromUtf8("\xC0\xAF"), L"\uFFFD\uFFFD");    // overlong encoding
    EXPECT_EQ(fromUtf8("\xED\xA0\x80"), L"\uFFFD\uFFFD\uFFFD");  // surrogate
    EXPECT_EQ(toUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
}

TEST(TextConversion, LoggableTextEscapesControlBytesAndRepairsMalformedUtf8) {
    struct Row {
        std::string in;
        bool keepLineBreaks;
        std::string out;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    // The explicit length of 8 keeps the text after the embedded NUL, where a plain literal would
    // end. Tabs stay. A line feed stays if keepLineBreaks is set and otherwise becomes \x0A, so
    // that one record cannot pass for two lines.
    const std::vector<Row> rows = {
        {"plain text {\"a\": 1}", false, "plain text {\"a\": 1}"},
        {"tab\tstays", false, "tab\tstays"},
        {std::string("nul\0bel\a", 8), false, "nul\\x00bel\\x07"},
        {"forged\nError: line\rx\x7f", false, "forged\\x0AError: line\\x0Dx\\x7F"},
        {"two\nlines", true, "two\nlines"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", false, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF\xFE", false, replacement + replacement},
        {"cut \xE2\x82", false, "cut " + replacement + replacement},
        {"overlong \xC0\xAF", false, "overlong " + replacement + replacement},
        {"surrogate \xED\xA0\x80", false, "surrogate " + replacement + replacement + replacement},
        {"beyond \xF4\x90\x80\x80", false, "beyond " + replacement + replacement + replacement + replacement},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Common::loggableText(row.in, row.keepLineBreaks), row.out) << row.in;
    }
}
