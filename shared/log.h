#pragma once

#include <cstdint>
#include <string_view>

namespace common {
using log_level_t = uint8_t;
// The level of every failure report of this system.
inline constexpr log_level_t kLogLevelError = 3;
}  // namespace common

namespace detail {
// Hands the line to the installed logger, if any; otherwise drops it.
void DoLog(common::log_level_t level, std::string_view text);
}  // namespace detail
