#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/uart_sim/chip_layout.h"

namespace sim {

// The flash array of one part and the rules its cells keep, whoever drives them (the
// bootloader's commands or the flash controller the chip's own code programs through):
// erased by page to 0xFF, programmed in units with their ECC, each unit once per erase, and no
// cells between the banks of a part smaller than its row.
class FlashCells {
public:
    enum class Program {
        Done,
        OffUnit,      // the address is not on a unit's first byte
        NotErased,    // a unit was programmed since its page's last erase
        PartialUnit,  // the data ends inside a unit (only with refuse_partial)
    };

    FlashCells(const FlashLayout& layout, std::span<const std::byte> initial);

    const FlashLayout& Layout() const { return layout_; }
    // [address, address + length) lies wholly in cells that exist.
    bool Contains(std::uint32_t address, std::size_t length) const;
    bool PageExists(unsigned page) const;
    // Every page of the part, none in the gap between its banks.
    std::vector<unsigned> ExistingPages() const;

    void ErasePage(unsigned page);
    // Programs the units [address, address + data.size()) covers; the rest of a partly
    // covered unit stays 0xFF unless `refuse_partial`. Nothing changes unless Done.
    Program Write(std::uint32_t address, std::span<const std::uint8_t> data, bool refuse_partial);
    // Clears programmed units to zeros, the one value their ECC lets be written again.
    void Zero(std::uint32_t address, std::size_t length);
    // The units in [address, address + length) that read blank count as programmed, with all
    // ones, as a tool that writes whole blocks leaves them.
    void MarkBlankUnitsProgrammed(std::uint32_t address, std::size_t length);
    // The unit at `address` reads blank but was programmed since its erase: the controller,
    // which checks only that a unit reads erased, programs it again, and its ECC matches
    // neither value. Until the next erase, reading it is a double ECC error.
    bool ReadsBlankButProgrammed(std::uint32_t address) const;
    void ProgramOverEcc(std::uint32_t address, std::span<const std::uint8_t> unit);
    // A read of [address, address + length) meets a unit whose ECC is broken.
    bool EccBroken(std::uint32_t address, std::size_t length) const;
    // Inverts the lowest bit of the byte at `address` (a weak cell).
    void FlipLowBit(std::uint32_t address);

    std::span<const std::byte> Bytes() const { return bytes_; }

private:
    FlashLayout layout_;
    std::vector<std::byte> bytes_;
    std::vector<bool> unit_programmed_;  // per programming unit, since its page's last erase
    std::vector<bool> unit_ecc_broken_;  // programmed twice since its page's last erase
};

}  // namespace sim
