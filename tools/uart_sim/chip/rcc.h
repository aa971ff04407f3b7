#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/uart_sim/chip/peripheral.h"

namespace sim::chip {

// Reset and clock control as far as loaded code needs it (RM0440 7.4 "RCC registers"): HSI16 on
// (CR HSION, HSIRDY; it is SYSCLK after reset), the bus clocks of CRC and FLASH (AHB1ENR) and
// USART1 (APB2ENR), and USART1's kernel clock (CCIPR USART1SEL). Other registers are faults.
class Rcc : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40021000;

    tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                  Nanos now) override;
    tl::expected<void, std::string> Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                          Nanos now) override;

    // Empty when the block's bus clock is on; else the enable bit that is off.
    std::optional<std::string> Usart1Off() const;
    std::optional<std::string> CrcOff() const;
    std::optional<std::string> FlashOff() const;
    // USART1's kernel clock in Hz; 0 when its source is not running (LSE is not modelled).
    std::uint32_t Usart1KernelHz() const;

private:
    std::uint32_t cr_ = 0x00000500;       // HSION, HSIRDY
    std::uint32_t ahb1enr_ = 0x00000100;  // FLASHEN set at reset
    std::uint32_t apb2enr_ = 0;
    std::uint32_t ccipr_ = 0;  // USART1SEL = PCLK2
};

}  // namespace sim::chip
