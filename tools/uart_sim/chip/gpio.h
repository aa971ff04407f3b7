#pragma once

#include <cstdint>
#include <string>

#include "tools/uart_sim/chip/peripheral.h"

namespace sim::chip {

// GPIO port A as far as USART1's pins need it (RM0440 and RM0456, "GPIO registers": the same
// layout on both families): MODER, OTYPER, OSPEEDR, PUPDR, IDR (read-only), ODR, BSRR
// (write-only), AFRL, AFRH, BRR, with port A's reset values ("GPIO port mode register": 0xABFFFFFF,
// every pin but the debug pins PA13-PA15 in analog mode; OSPEEDR 0x0C000000; PUPDR 0x64000000).
// USART1 reaches the line only through PA9 (TX) and PA10 (RX) in alternate function 7 (the G4 and
// U5 datasheets' alternate-function tables, "Alternate function AF0 to AF7", USART1_TX and
// USART1_RX on port A). LCKR and word-less accesses are faults.
class Gpio : public Peripheral {
public:
    tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                  Nanos now) override;
    tl::expected<void, std::string> Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                          Nanos now) override;

    // PA9 drives the line from USART1's transmitter.
    bool Usart1TxConnected() const;
    // PA10 takes the line into USART1's receiver.
    bool Usart1RxConnected() const;
    // Every register at port A's reset value.
    bool AtReset() const;
    // As a bootloader that talked on USART1 leaves the pins: PA9 and PA10 in AF7, RX pulled up.
    void KeepBootloaderPins();

private:
    bool InAf7(unsigned pin) const;

    std::uint32_t moder_ = 0xABFFFFFF;
    std::uint32_t otyper_ = 0;
    std::uint32_t ospeedr_ = 0x0C000000;
    std::uint32_t pupdr_ = 0x64000000;
    std::uint32_t odr_ = 0;
    std::uint32_t afr_[2]{0, 0};
};

}  // namespace sim::chip
