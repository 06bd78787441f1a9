/*
 * Gives the program's version text as one compile-time constant.
 */
#pragma once

namespace Common {

inline constexpr const char* programVersion = "2.26.0";

}  // namespace Common
