#pragma once

#include <functional>

#include "tools/uart_sim/chip/peripheral.h"

namespace sim::chip {

// The registers of the System Control Space code needs. The System Control Block's VTOR holds
// the vector table's address, bits 31:7 (PM0214 4.4.4, "Vector table offset register"); a write
// of VECTKEY 0x05FA with SYSRESETREQ to AIRCR resets the chip (ARMv7-M and ARMv8-M Architecture
// Reference Manuals, "Application Interrupt and Reset Control Register"; PM0214 4.4.5). SysTick
// (PM0214 4.5, "SysTick timer"; the architecture manuals' "The system timer, SysTick"): CSR
// (ENABLE, CLKSOURCE, COUNTFLAG cleared by its read), RVR (24 bits), CVR (any write clears it and
// COUNTFLAG); it counts the processor clock's cycles, as CLKSOURCE = 1 selects. The external
// reference (HCLK/8 on these chips) and the interrupt (TICKINT) are faults: the code in SRAM
// polls. The block is mapped from 0xE000E000; any other register there is a fault.
class Scb : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000E000;
    static constexpr std::uint32_t kSystCsr = 0x010;  // 0xE000E010
    static constexpr std::uint32_t kSystRvr = 0x014;
    static constexpr std::uint32_t kSystCvr = 0x018;
    static constexpr std::uint32_t kVtor = 0xD08;   // 0xE000ED08
    static constexpr std::uint32_t kAircr = 0xD0C;  // 0xE000ED0C

    // `cycles` counts the processor clock's cycles since the core started.
    Scb(std::function<void()> system_reset, std::function<std::uint64_t()> cycles)
        : system_reset_(std::move(system_reset)), cycles_(std::move(cycles)) {}

    tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                  Nanos now) override;
    tl::expected<void, std::string> Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                          Nanos now) override;

    bool SysTickAtReset() const { return !systick_on_ && reload_ == 0; }

private:
    // SysTick's counter now, and whether it reached zero since COUNTFLAG was last read.
    std::uint32_t Counter(std::uint64_t now) const;
    std::uint64_t ZerosBy(std::uint64_t now) const;
    // Counts on from the counter's value now, a COUNTFLAG not yet read kept.
    void Rebase(std::uint64_t now);

    std::function<void()> system_reset_;
    std::function<std::uint64_t()> cycles_;
    std::uint32_t prigroup_ = 0;
    std::uint32_t vtor_ = 0;
    bool systick_on_ = false;
    std::uint32_t reload_ = 0;
    std::uint32_t counter_at_start_ = 0;  // CVR when the count last started or was cleared
    std::uint64_t started_ = 0;           // the cycle it started from
    std::uint64_t zeros_seen_ = 0;        // zeros since `started_` by the last read of CSR
    bool count_flag_ = false;             // COUNTFLAG set before `started_`, not yet read
};

}  // namespace sim::chip
