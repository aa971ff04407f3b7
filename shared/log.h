#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace common {
using log_level_t = uint8_t;
// The level of every failure report of this system.
inline constexpr log_level_t kLogLevelError = 3;
}  // namespace common

namespace detail {
// Hands the line to the installed logger, if any; otherwise drops it.
void DoLog(common::log_level_t level, std::string_view text);

// A back end's text for the person running it: on standard output after a line break,
// unless the program installed a sink.
void Print(std::string_view text);
// From now on Print hands every text to `sink`, from whichever thread prints; an empty sink
// restores standard output. Install it before any back end runs, remove it after the last.
void SetPrintSink(std::function<void(std::string_view)> sink);
}  // namespace detail
