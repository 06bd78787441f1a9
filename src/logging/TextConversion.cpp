/*
 * Converts between wide strings and UTF-8 and makes text fit for a log line. Going out, toUtf8
 * joins surrogate pairs where needed and leaves the encoding and the replacement of invalid code
 * points to appendUtf8. Coming in, fromUtf8 decodes a sequence first and judges the result
 * afterwards, while loggableText has sequenceLength judge the bytes and then copies them
 * undecoded. Both readers step a single byte past a fault, so one broken sequence can yield
 * several replacement characters. The functions share no state and can be called in any order.
 */
#include "logging/TextConversion.hpp"

namespace Common {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

// The lead byte carries the length mark and the top bits, and the bytes after it carry six bits
// apiece. U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = replacementCharacter;
    }
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string toUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            // UTF-16 surrogate pairs, for platforms with a 16-bit wchar_t.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
                char32_t low = static_cast<char32_t>(text[i + 1]);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Both halves give ten bits: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 =
                    // U+1F600.
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    // Skips the low half, which would otherwise be read again as a lone surrogate
                    // and add a replacement character.
                    ++i;
                }
            }
        }
        appendUtf8(out, c);
    }
    return out;
}

std::wstring fromUtf8(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        char32_t c;
        std::size_t length;
        if (lead < 0x80) {
            c = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07;
            length = 4;
        } else {
            out += static_cast<wchar_t>(replacementCharacter);
            ++i;
            continue;
        }
        // Must come before the loop, which reads up to text[i + length - 1]; a sequence cut off by
        // the end of the text is never read past it.
        bool valid = i + length <= n;
        for (std::size_t k = 1; valid && k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
            } else {
                c = (c << 6) | (next & 0x3F);
            }
        }
        // Smallest code point that needs a sequence of the given length, indexed by that length.
        // C0 80 decodes to 0, below the 0x80 for two bytes, and is rejected as overlong.
        const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!valid || c < minimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += static_cast<wchar_t>(replacementCharacter);
            // Only the lead byte is dropped, so the bytes after it get their own chance: E2 41
            // gives U+FFFD and then 'A'.
            ++i;
            continue;
        }
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0x10000) {
                // The reverse of the pairing in toUtf8: U+1F600 leaves 0xF600, whose upper ten
                // bits give D83D and lower ten DE00.
                c -= 0x10000;
                out += static_cast<wchar_t>(0xD800 + (c >> 10));
                out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
                i += length;
                continue;
            }
        }
        out += static_cast<wchar_t>(c);
        i += length;
    }
    return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `position`, or 0.
std::size_t sequenceLength(std::string_view text, std::size_t position) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(position);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms; 80 to BF are
    // continuation bytes without a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length test stands first so that the second byte is read only when it exists.
    if (position + length > text.size() || byte(position + 1) < low || byte(position + 1) > high) {
        return 0;
    }
    // Only the second byte has a range that depends on the lead; the later ones just need the
    // continuation mark.
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(position + i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string loggableText(std::string_view text, bool keepLineBreaks) {
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // A carriage return is escaped even with keepLineBreaks, as "\x0D".
            if ((c < 0x20 && c != '\t' && !(keepLineBreaks && c == '\n')) || c == 0x7F) {
                static const char digits[] = "0123456789ABCDEF";
                result += "\\x";
                result += digits[c >> 4];
                result += digits[c & 0xF];
            } else {
                result += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            ++i;
        } else {
            result.append(text.substr(i, length));
            i += length;
        }
    }
    return result;
}

}  // namespace Common
