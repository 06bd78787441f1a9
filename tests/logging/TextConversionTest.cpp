#include <gtest/gtest.h>

#include "logging/TextConversion.hpp"

using Common::fromUtf8;
using Common::toUtf8;

TEST(TextConversion, RoundTripsAcrossAllEncodingLengths) {
    const std::wstring texts[] = {L"", L"plain", L"Gr\u00FC\u00DFe", L"\u20AC 5", L"\U0001F600 smile"};
    for (const auto& text : texts) {
        EXPECT_EQ(fromUtf8(toUtf8(text)), text);
    }
    EXPECT_EQ(toUtf8(L"\u20AC"), "\xE2\x82\xAC");
    EXPECT_EQ(toUtf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(TextConversion, MalformedInputBecomesReplacementCharacters) {
    EXPECT_EQ(fromUtf8("a\xFF" "b"), L"a\uFFFDb");
    EXPECT_EQ(fromUtf8("\xC3"), L"\uFFFD");              // truncated sequence
    EXPECT_EQ(fromUtf8("\xC0\xAF"), L"\uFFFD\uFFFD");    // overlong encoding
    EXPECT_EQ(fromUtf8("\xED\xA0\x80"), L"\uFFFD\uFFFD\uFFFD");  // surrogate
    EXPECT_EQ(toUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
}
