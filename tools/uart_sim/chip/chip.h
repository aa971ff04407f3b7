#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/uart_sim/chip/core.h"
#include "tools/uart_sim/chip/crc.h"
#include "tools/uart_sim/chip/flash_controller.h"
#include "tools/uart_sim/chip/gpio.h"
#include "tools/uart_sim/chip/iwdg.h"
#include "tools/uart_sim/chip/rcc.h"
#include "tools/uart_sim/chip/scb.h"
#include "tools/uart_sim/chip/usart.h"
#include "tools/uart_sim/flash_cells.h"

namespace sim::chip {

// What the bootloader's Go leaves behind, and how fast the emulator runs the code.
struct Boot {
    // AN3155's Go puts the registers of the peripherals the bootloader used back to their
    // reset values; other notes of the maker, and users, find them as the bootloader left
    // them. Set, Go leaves GPIOA's and USART1's clocks on, PA9 and PA10 in USART1's
    // function, and USART1 enabled at `bootloader_baud`.
    bool peripherals_kept = false;
    unsigned bootloader_baud = 0;
    unsigned cycles_per_instruction = 1;  // see Core
};

// The modelled chip running code the bootloader's Go started in SRAM: the core, its memories
// and the register blocks of the peripherals loaded code uses.
class Chip {
public:
    // The core of a product, if the engine runs it.
    static std::optional<CpuModel> CoreOf(std::uint16_t product_id);

    // The device's electronic signature (unique ID, flash size) as the bootloader's Read Memory
    // gives it: the bytes at [address, address + length), empty where there are none.
    using SignatureReads = std::function<std::vector<std::byte>(std::uint32_t, std::size_t)>;

    // `cells` and `sram` are the bootloader's: what the code does to them stays. Without
    // `signature`, reading the signature is a fault.
    Chip(FlashCells& cells, std::span<std::byte> sram, FlashTimes times = {},
         SignatureReads signature = {}, Boot boot = {});
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // SP from the word at `address`, PC from the next, as the bootloader's Go.
    void Start(std::uint32_t address);
    void RunUntil(Nanos until);
    Nanos Now() const { return core_->Now(); }
    std::uint64_t Instructions() const { return core_->Instructions(); }
    const std::optional<Stop>& Stopped() const { return core_->Stopped(); }

    // The host's end of USART1's line: its rate (0: unknown), the bytes it sends, stamped
    // with the chip's time they were handed over, and the bytes the chip has sent by `now`.
    void HostRate(unsigned baud) { usart_.HostRate(baud); }
    void FromHost(std::byte value, Nanos sent) { usart_.FromHost(value, sent); }
    std::vector<TimedByte> TakeToHost() { return usart_.TakeToHost(Now()); }
    // What the code left otherwise than a reset leaves it (the flash unlocked, a clock on,
    // USART1, GPIOA or SysTick configured), for the jump it ended with; empty when nothing.
    std::string NotAsAtReset() const;
    // A fault of the flash: the byte at `address` is programmed with its lowest bit inverted.
    void StoreWrongByteAt(std::uint32_t address) { flash_.StoreWrongByteAt(address); }
    // A test's assertion: the code may erase and program only [first, first + length).
    void LimitFlashChangesTo(std::uint32_t first, std::uint32_t length) {
        flash_.LimitChangesTo(first, length);
    }

private:
    class FlashArray;
    class Otp;
    class Signature;

    FlashCells& cells_;
    std::unique_ptr<Core> core_;
    std::vector<std::byte> system_memory_;
    Scb scb_;
    Rcc rcc_;
    FlashController flash_;
    Crc crc_;
    Iwdg iwdg_;
    Gpio gpio_;
    std::unique_ptr<FlashArray> flash_array_;
    std::unique_ptr<Otp> otp_;
    std::unique_ptr<Signature> signature_;
    Usart usart_;
};

}  // namespace sim::chip
