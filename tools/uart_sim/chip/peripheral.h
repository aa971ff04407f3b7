#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

namespace sim::chip {

// The chip's time since the core started: its instructions, one a SYSCLK cycle.
using Nanos = std::chrono::nanoseconds;

// SYSCLK after reset: HSI16 on G4 (RM0440 "Reset and clock control", "Clocks"), MSIS at 4 MHz on
// U5 (RM0456 likewise). One instruction counts one cycle.
inline constexpr std::uint64_t kHsi16Hz = 16'000'000;
inline constexpr std::uint64_t kMsis4Hz = 4'000'000;

// A block of memory-mapped registers. An access the chip would not let the code make (a
// register that is not modelled, a write the manual forbids) is an error naming why: the core
// stops there.
class Peripheral {
public:
    virtual ~Peripheral() = default;
    // `size` is 1, 2 or 4 bytes; `offset` from the block's base.
    virtual tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                          Nanos now) = 0;
    virtual tl::expected<void, std::string> Write(std::uint32_t offset, unsigned size,
                                                  std::uint32_t value, Nanos now) = 0;
};

}  // namespace sim::chip
