#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/uart_sim/chip/peripheral.h"

namespace sim::chip {

// Where a family keeps the RCC registers loaded code needs, and its clocks after reset.
struct RccMap {
    std::uint32_t base;
    std::uint32_t cfgr;     // SW, SWS: CFGR on G4, CFGR1 on U5
    std::uint32_t ahb1enr;  // CRCEN, FLASHEN
    std::uint32_t ahb2enr;  // GPIOAEN: AHB2ENR on G4, AHB2ENR1 on U5
    std::uint32_t apb2enr;  // USART1EN
    std::uint32_t ccipr;    // USART1SEL: CCIPR on G4, CCIPR1 on U5
    std::uint32_t cr_reset;
    bool hsi16_sysclk_at_reset;  // else MSIS at 4 MHz
    const char* cfgr_name;
    const char* ccipr_name;
};

// RM0440 "RCC registers": HSI16 is SYSCLK after reset.
inline constexpr RccMap kRccG4{0x40021000, 0x08,       0x48, 0x4C,   0x60,
                               0x88,       0x00000500, true, "CFGR", "CCIPR"};
// RM0456 "RCC registers" (non-secure alias): MSIS at 4 MHz is SYSCLK after reset, HSI16 off.
inline constexpr RccMap kRccU5{0x46020C00, 0x1C,       0x88,  0x8C,    0xA4,
                               0xE0,       0x00000005, false, "CFGR1", "CCIPR1"};

// Reset and clock control as far as loaded code needs it: HSI16 on and ready (CR HSION, HSIRDY),
// SYSCLK switched between HSI16 and, on U5, MSIS (SW, SWS), the bus clocks of CRC and FLASH
// (AHB1ENR), GPIO port A (AHB2ENR GPIOAEN) and USART1 (APB2ENR), and USART1's kernel clock (USART1SEL: PCLK2 and SYSCLK are the
// same here, bus prescalers being at reset; HSI16 only while on; LSE is not modelled and gives no
// clock). Other registers and bits are faults.
class Rcc : public Peripheral {
public:
    // `sysclk_changed` hears SYSCLK's new frequency.
    Rcc(const RccMap& map, std::function<void(std::uint64_t)> sysclk_changed);

    tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                  Nanos now) override;
    tl::expected<void, std::string> Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                          Nanos now) override;

    // Empty when the block's bus clock is on; else the enable bit that is off.
    std::optional<std::string> Usart1Off() const;
    std::optional<std::string> CrcOff() const;
    std::optional<std::string> FlashOff() const;
    std::optional<std::string> GpioAOff() const;
    // The clock enables the code turned on and left on (USART1EN, GPIOAEN, CRCEN).
    std::vector<std::string> ClocksOn() const;
    // As a bootloader that talked on USART1 leaves them: GPIOA's and USART1's clocks on.
    void KeepBootloaderClocks();
    std::uint64_t SysclkHz() const;
    // USART1's kernel clock in Hz; 0 when its source is not running.
    std::uint64_t Usart1KernelHz() const;

private:
    bool HsiReady() const;

    RccMap map_;
    std::function<void(std::uint64_t)> sysclk_changed_;
    std::uint32_t cr_;
    std::uint32_t sw_;                    // SYSCLK source: 01 HSI16, 00 MSIS (U5)
    std::uint32_t ahb1enr_ = 0x00000100;  // FLASHEN set at reset
    std::uint32_t ahb2enr_ = 0;
    std::uint32_t apb2enr_ = 0;
    std::uint32_t ccipr_ = 0;  // USART1SEL = PCLK2
};

}  // namespace sim::chip
