#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

namespace sim::chip {

// The chip's time since the core started, counted in SYSCLK cycles.
using Nanos = std::chrono::nanoseconds;

// SYSCLK at reset is HSI16 on both families (RM0440 and RM0456, "Reset and clock control",
// "Clocks"): the slowest the code can run, so the strictest. One instruction counts one cycle.
inline constexpr std::uint64_t kSysclkHz = 16'000'000;

// 62.5 ns a cycle.
inline constexpr Nanos CyclesToTime(std::uint64_t cycles) {
    return Nanos{static_cast<std::int64_t>(cycles * 125 / 2)};
}
inline constexpr std::uint64_t TimeToCycles(Nanos time) {
    return time.count() <= 0 ? 0 : static_cast<std::uint64_t>(time.count()) * 2 / 125;
}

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
