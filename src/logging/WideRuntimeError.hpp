#pragma once

#include <stdexcept>
#include <string>

#include "logging/TextConversion.hpp"

namespace Common {

// A failure with a wide-text message (names from the platform are wide).
class WideRuntimeError : public std::runtime_error {
public:
    explicit WideRuntimeError(const std::wstring& text) : std::runtime_error(toUtf8(text)), text_(text) {}
    const std::wstring& text() const { return text_; }

private:
    std::wstring text_;
};

}  // namespace Common
