#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/uart_sim/chip/peripheral.h"

namespace sim::chip {

// The independent watchdog (RM0440 "Independent watchdog (IWDG)", "IWDG registers"): KR 0xCCCC
// starts it (for good), 0xAAAA reloads the counter from RLR, 0x5555 opens PR, RLR and WINR to
// writes (any other key closes them; writes while closed are ignored). The counter runs down
// from RLR at LSI (32 kHz) over 4 << PR; at zero the chip resets. A reload while the counter is
// above WINR resets it as well. New PR and RLR values count from the next reload; SR's update
// flags stay clear, the values taking effect at once.
class Iwdg : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40003000;

    tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                  Nanos now) override;
    tl::expected<void, std::string> Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                          Nanos now) override;

    // When the counter reaches zero unless reloaded first; empty while stopped.
    std::optional<Nanos> Deadline() const;
    // Why the watchdog reset the chip (a refresh outside the window); empty when it has not.
    const std::optional<std::string>& Bitten() const { return bitten_; }

private:
    Nanos Tick() const;
    std::uint32_t Counter(Nanos now) const;

    bool running_ = false;
    bool open_ = false;
    std::uint32_t pr_ = 0;
    std::uint32_t rlr_ = 0xFFF;
    std::uint32_t winr_ = 0xFFF;
    Nanos reloaded_at_{0};
    std::uint32_t reloaded_with_ = 0xFFF;
    std::optional<std::string> bitten_;
};

}  // namespace sim::chip
