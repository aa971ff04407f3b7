#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/uart_sim/chip/peripheral.h"
#include "tools/uart_sim/flash_cells.h"

namespace sim::chip {

// How long the flash is busy: the simulator's configured times, the programming time spread
// over the units programmed.
struct FlashTimes {
    std::chrono::microseconds erase_per_page{0};
    std::chrono::microseconds write_per_256_bytes{0};
};

// The STM32G4 flash interface (RM0440 3.7 "FLASH registers"; sequences in 3.3.5 "Unlocking the
// Flash control register", 3.3.6 "Flash main memory erase sequences" and 3.3.7 "Flash main
// memory programming sequences"): KEYR unlocks CR; a wrong key locks it until reset and the
// bus error it raises stops the core. PER with PNB and BKER erases a page, MER1/MER2 a bank,
// on STRT; PG programs a double word written as two words at its address. SR reports BSY for
// the operation's time, EOP (only with EOPIE) and the errors RM0440 names: PGAERR (the words of
// a double word apart), SIZERR (a byte or half-word), PGSERR (a write with PG = 0, or an
// operation started with an error flag set), PROGERR (a double word not erased, unless all
// zeros). Fast programming, option bytes and OTP are refused as faults of the run.
class FlashController : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40022000;

    FlashController(FlashCells& cells, FlashTimes times) : cells_(cells), times_(times) {}

    // The registers.
    tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                  Nanos now) override;
    tl::expected<void, std::string> Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                          Nanos now) override;
    // A write into the flash's address range.
    tl::expected<void, std::string> Program(std::uint32_t address, unsigned size,
                                            std::uint32_t value, Nanos now);
    bool Busy(Nanos now) const { return now < busy_until_; }

private:
    tl::expected<void, std::string> Start(Nanos now);
    std::uint32_t ErrorFlags() const;
    void Finish(Nanos now, Nanos busy);

    FlashCells& cells_;
    FlashTimes times_;
    std::uint32_t cr_ = 0xC0000000;  // LOCK, OPTLOCK
    std::uint32_t sr_ = 0;           // EOP and the error flags; BSY comes from busy_until_
    unsigned keys_seen_ = 0;         // how much of the key sequence has been written
    bool locked_for_good_ = false;   // a wrong key: locked until reset
    Nanos busy_until_{0};
    std::optional<std::uint32_t> first_word_address_;  // the first half of a double word
    std::uint32_t first_word_ = 0;
};

}  // namespace sim::chip
