#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/uart_sim/chip/core.h"
#include "tools/uart_sim/chip/scb.h"
#include "tools/uart_sim/flash_cells.h"

namespace sim::chip {

// A byte on the line, due at the chip's time when its stop bit has ended.
struct TimedByte {
    Nanos at;
    std::byte value;
};

// The modelled chip running code the bootloader's Go started in SRAM: the core, its memories
// and the register blocks of the peripherals loaded code uses.
class Chip {
public:
    // The core of a product, if the engine runs it.
    static std::optional<CpuModel> CoreOf(std::uint16_t product_id);

    // `cells` and `sram` are the bootloader's: what the code does to them stays.
    Chip(FlashCells& cells, std::span<std::byte> sram);
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // SP from the word at `address`, PC from the next, as the bootloader's Go.
    void Start(std::uint32_t address);
    void RunUntil(Nanos until);
    Nanos Now() const { return core_->Now(); }
    std::uint64_t Instructions() const { return core_->Instructions(); }
    const std::optional<Stop>& Stopped() const { return core_->Stopped(); }

private:
    class FlashArray;

    FlashCells& cells_;
    std::unique_ptr<Core> core_;
    std::vector<std::byte> system_memory_;
    std::unique_ptr<FlashArray> flash_array_;
    Scb scb_;
};

}  // namespace sim::chip
