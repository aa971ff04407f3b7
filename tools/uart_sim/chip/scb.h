#pragma once

#include <functional>

#include "tools/uart_sim/chip/peripheral.h"

namespace sim::chip {

// The System Control Block's VTOR and AIRCR, the registers of the System Control Space code
// needs: VTOR holds the vector table's address, bits 31:7 (PM0214 4.4.4, "Vector table offset
// register"); a write of VECTKEY 0x05FA with SYSRESETREQ to AIRCR resets the chip (ARMv7-M and
// ARMv8-M Architecture Reference Manuals, "Application Interrupt and Reset Control Register";
// PM0214 4.4.5). The block is mapped from 0xE000E000; any other register there is a fault.
class Scb : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000E000;
    static constexpr std::uint32_t kVtor = 0xD08;   // 0xE000ED08
    static constexpr std::uint32_t kAircr = 0xD0C;  // 0xE000ED0C

    explicit Scb(std::function<void()> system_reset) : system_reset_(std::move(system_reset)) {}

    tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                  Nanos now) override;
    tl::expected<void, std::string> Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                          Nanos now) override;

private:
    std::function<void()> system_reset_;
    std::uint32_t prigroup_ = 0;
    std::uint32_t vtor_ = 0;
};

}  // namespace sim::chip
