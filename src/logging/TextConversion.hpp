#pragma once

#include <string>

namespace Common {

// Wide text (UTF-32 on Linux) to UTF-8; invalid code points become U+FFFD.
std::string toUtf8(const std::wstring& text);

// UTF-8 to wide text; malformed sequences become U+FFFD.
std::wstring fromUtf8(const std::string& text);

}  // namespace Common
