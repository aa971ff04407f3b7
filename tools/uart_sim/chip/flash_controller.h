#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "tools/uart_sim/chip/peripheral.h"
#include "tools/uart_sim/flash_cells.h"

namespace sim::chip {

// How long the flash is busy: the simulator's configured times, the programming time spread
// over the units programmed.
struct FlashTimes {
    std::chrono::microseconds erase_per_page{0};
    std::chrono::microseconds write_per_256_bytes{0};
};

// Where a family keeps its flash interface's registers. Bits are in the same places on both.
struct FlashMap {
    std::uint32_t keyr;
    std::uint32_t optkeyr;
    std::uint32_t sr;
    std::uint32_t cr;
    std::uint32_t pnb_mask;  // CR's page number field
    std::uint32_t wdw;       // SR's "wait for data to write" bit; 0: none
    std::uint32_t optr;      // the user option bytes register, read only here; 0: not modelled
    std::uint32_t acr_reset;
    // The fastest SYSCLK a flash read takes with 0 and with 1 wait state (ACR LATENCY) in the
    // voltage range the chip leaves reset in; 0: no limit modelled.
    std::uint64_t zero_wait_max_hz;
    std::uint64_t one_wait_max_hz;
    const char* keyr_name;
    const char* sr_name;
    const char* cr_name;
};

// RM0440 "FLASH registers". SYSCLK stays at HSI16 here, within any latency: no limit.
// clang-format off
inline constexpr FlashMap kFlashG4{0x08, 0x0C, 0x10, 0x14, 0x7Fu << 3, 0, 0x20, 0x00000600, 0, 0,
                                   "KEYR", "SR", "CR"};
// RM0456 "FLASH registers", the non-secure ones; ACR resets to 0 (7.9.1). The U5 leaves reset
// in voltage range 4: 0 wait states up to 12 MHz, 1 up to 25 MHz ("Read access
// latency").
inline constexpr FlashMap kFlashU5{0x08, 0x10, 0x20, 0x28, 0xFFu << 3, 1u << 17, 0x40, 0x00000000,
                                   12'000'000, 25'000'000, "NSKEYR", "NSSR", "NSCR"};
// clang-format on

// The flash interface of STM32G4 (RM0440 "Embedded flash memory": "Unlocking the Flash control
// register", "Flash main memory erase sequences", "Flash main memory programming sequences") and
// STM32U5 (RM0456 "Embedded flash memory", non-secure registers): KEYR unlocks CR; a wrong key
// locks it until reset and the bus error it raises stops the core. PER with PNB and BKER erases a
// page, MER1/MER2 a bank, on STRT; PG programs a programming unit (a double word on G4, a quad
// word on U5) written as consecutive words from its address (U5 shows WDW meanwhile). SR reports
// BSY for the operation's time, EOP (only with EOPIE) and the errors the manuals name: PGAERR (a
// unit begun off its boundary, or its words apart), SIZERR (a byte or half-word), PGSERR (a write
// with PG = 0, or an operation started with an error flag set), PROGERR (a unit not erased,
// unless all zeros). OPTR reads as the factory left it (G4: DBANK as the part's bank mode; U5:
// SWAP_BANK clear).
// Fast programming, option-byte programming and OTP are refused as faults of the run.
class FlashController : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40022000;

    FlashController(const FlashMap& map, FlashCells& cells, FlashTimes times,
                    std::function<std::uint64_t()> sysclk_hz)
        : map_(map), cells_(cells), times_(times), sysclk_hz_(std::move(sysclk_hz)),
          acr_(map.acr_reset) {}

    // The registers.
    tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                  Nanos now) override;
    tl::expected<void, std::string> Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                          Nanos now) override;
    // A write into the flash's address range.
    tl::expected<void, std::string> Program(std::uint32_t address, unsigned size,
                                            std::uint32_t value, Nanos now);
    bool Busy(Nanos now) const { return now < busy_until_; }
    bool Locked() const { return (cr_ & 0x80000000u) != 0; }
    // A fault: the unit holding `address` is programmed with that byte's lowest bit inverted,
    // as by a worn cell; the controller reports nothing.
    void StoreWrongByteAt(std::uint32_t address) { wrong_byte_at_ = address; }
    // A test's assertion: an erase or a programming that reaches outside [first, first +
    // length) faults the code.
    void LimitChangesTo(std::uint32_t first, std::uint32_t length) {
        changeable_ = {first, length};
    }
    // A read of the flash array: refused when SYSCLK runs faster than ACR's wait states allow.
    tl::expected<void, std::string> ReadAllowed() const;

private:
    tl::expected<void, std::string> Start(Nanos now);
    std::uint32_t ErrorFlags() const;
    void Finish(Nanos now, Nanos busy);

    FlashMap map_;
    FlashCells& cells_;
    FlashTimes times_;
    std::function<std::uint64_t()> sysclk_hz_;
    std::uint32_t acr_;
    std::optional<std::uint32_t> wrong_byte_at_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> changeable_;  // first, length
    tl::expected<void, std::string> Changeable(std::uint32_t address, std::size_t length) const;
    std::uint32_t cr_ = 0xC0000000;  // LOCK, OPTLOCK
    std::uint32_t sr_ = 0;           // EOP and the error flags; BSY comes from busy_until_
    unsigned keys_seen_ = 0;         // how much of the key sequence has been written
    bool locked_for_good_ = false;   // a wrong key: locked until reset
    Nanos busy_until_{0};
    std::uint32_t unit_address_ = 0;    // the unit being written
    std::vector<std::uint32_t> words_;  // its words so far
};

}  // namespace sim::chip
