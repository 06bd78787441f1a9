#pragma once

#include <string>
#include <string_view>

namespace Common {

// Wide text (UTF-32 on Linux) to UTF-8; invalid code points become U+FFFD.
std::string toUtf8(const std::wstring& text);

// UTF-8 to wide text; malformed sequences become U+FFFD.
std::wstring fromUtf8(const std::string& text);

// Outside text made fit for a log line: control bytes become "\xNN" (tab kept,
// line feeds kept when `keepLineBreaks`), malformed UTF-8 becomes U+FFFD, so
// a plugin's bytes can neither forge log lines nor turn the log into binary.
std::string loggableText(std::string_view text, bool keepLineBreaks = false);

}  // namespace Common
