#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// The memories of the modelled chips, as the bootloader and the chip's own code see them.
namespace sim {

inline constexpr std::uint32_t kSramStart = 0x20000000;
// The system bootloader keeps its own data in the first 16 KiB of SRAM (AN2606, the
// bootloader's "RAM" use for STM32G47x/G48x, G491/G4A1 and U575/U585): Write Memory below
// this address is refused.
inline constexpr std::uint32_t kSramFirstWritable = 0x20004000;

// What the chip's bootloader does with a Write that covers only part of a programming unit.
enum class PartialUnit {
    FillErased,  // programs the rest of the unit as 0xFF (STM32G4)
    Refuse,      // NACKs the Write (STM32U5)
};

// Flash of one modelled chip; page numbers count from `flash_start`.
struct FlashLayout {
    std::uint16_t product_id;
    std::size_t bank_page_count;  // pages per bank (bank erase of Extended Erase)
    std::size_t page_size;        // bytes
    std::uint32_t flash_start;
    std::uint32_t flash_end;  // last flash address, inclusive
    // Bytes programmed at once with their ECC; each unit takes one Write between erases.
    std::size_t program_unit;
    PartialUnit partial_unit;
    // Flash sizes in KiB of the parts sharing the product ID; 0 marks an unused entry.
    std::array<std::uint16_t, 3> part_sizes_kib{};
    // The option bit DBANK = 0 makes one bank of pages twice the size.
    bool single_bank_mode = false;
    // System memory the bootloader's Read Memory gives out, read-only.
    std::uint32_t uid_address = 0;           // 96-bit unique device ID, 12 bytes
    std::uint32_t flash_size_address = 0;    // flash size in KiB, 16 bits little-endian
    std::uint32_t option_bytes_address = 0;  // user option bytes word (FLASH_OPTR image); 0: none
    // SRAM contiguous from kSramStart, as the core addresses it.
    std::size_t sram_bytes = 0;
    // System memory (the ROM holding the bootloader); the core returns to the bootloader when
    // it jumps there.
    std::uint32_t system_memory_start = 0;
    std::size_t system_memory_bytes = 0;

    // A dual-bank part smaller than its row keeps bank 2 where the row has it: the flash
    // between the banks does not exist. No gap when gap_bytes is 0.
    std::uint32_t gap_start = 0;
    std::size_t gap_bytes = 0;

    // From flash_start to flash_end, any gap included.
    std::size_t FlashSize() const { return std::size_t{flash_end} - flash_start + 1; }
    std::size_t PageCount() const { return FlashSize() / page_size; }
    // The flash the part has: its size register's value.
    std::size_t ExistingSize() const { return FlashSize() - gap_bytes; }
    bool InGap(std::uint32_t address) const { return address - gap_start < gap_bytes; }
    // The first page of bank 2 (when the part has two banks).
    std::size_t Bank2FirstPage() const {
        return gap_bytes != 0 ? (gap_start + gap_bytes - flash_start) / page_size : bank_page_count;
    }
};

// The chips the updater supports, as their bootloaders report them (product IDs: AN2606),
// each row at the part's largest flash size.
// - 0x469, G47x/G48x: 128, 256 or 512 KiB, two banks of 2 KiB pages from the factory; option
//   bit DBANK (bit 22 of the user option bytes, RM0440) = 0 makes one bank of 4 KiB pages. In
//   dual-bank mode bank 2 of the smaller parts starts at 0x08040000 as on the largest, after
//   a gap where no flash exists.
// - 0x479, G491/G4A1: 256 or 512 KiB in one bank of 2 KiB pages.
// - 0x482, U575/U585: 1 or 2 MiB in two banks of 8 KiB pages.
// System memory (RM0440 and RM0456, "Device electronic signature"; the CMSIS headers' UID_BASE
// and FLASHSIZE_BASE): G4 unique ID at 0x1FFF7590, flash size at 0x1FFF75E0, user option bytes
// at 0x1FFF7800; U5 unique ID at 0x0BFA0700, flash size at 0x0BFA07A0, its option bytes in
// registers only.
// SRAM (RM0440 "Memory map" and "SRAM"; RM0456 "Memory map" and "SRAM"): on G47x SRAM1 80 KiB
// and SRAM2 16 KiB from 0x20000000, then CCM SRAM (32 KiB) aliased at 0x20018000; on G491 the
// same with 16 KiB of CCM SRAM; on U575/U585 SRAM1 (192 KiB), SRAM2 (64 KiB) and SRAM3 (512 KiB)
// from 0x20000000. System memory: 28 KiB at 0x1FFF0000 on G4, 32 KiB at 0x0BF90000 on U5.
// clang-format off
inline constexpr std::array<FlashLayout, 3> kChips{{
    {0x469, 128, 2048, 0x08000000, 0x0807FFFF, 8, PartialUnit::FillErased, {128, 256, 512}, true,
     0x1FFF7590, 0x1FFF75E0, 0x1FFF7800, 128 * 1024, 0x1FFF0000, 28 * 1024},
    {0x479, 256, 2048, 0x08000000, 0x0807FFFF, 8, PartialUnit::FillErased, {256, 512}, false,
     0x1FFF7590, 0x1FFF75E0, 0x1FFF7800, 112 * 1024, 0x1FFF0000, 28 * 1024},
    {0x482, 128, 8192, 0x08000000, 0x081FFFFF, 16, PartialUnit::Refuse, {1024, 2048}, false,
     0x0BFA0700, 0x0BFA07A0, 0, 768 * 1024, 0x0BF90000, 32 * 1024},
}};
// clang-format on

// The user option bytes word (FLASH_OPTR; on G4 its image at option_bytes_address too) as the
// factory leaves it. G4: RDP level 0 (0xAA), dual bank (DBANK, bit 22) unless the part runs in one
// bank.
inline std::uint32_t UserOptionBytes(const FlashLayout& part) {
    // U5 (RM0456 "FLASH option register"): RDP 0xAA, DUALBANK (bit 21) set, SWAP_BANK (bit 20)
    // clear; the fields the model uses.
    if (part.product_id == 0x482) return 0x1FEFF8AA;
    constexpr std::uint32_t kFactory = 0xFFEFF8AA;
    constexpr std::uint32_t kDbank = std::uint32_t{1} << 22;
    const bool one_bank = part.single_bank_mode && part.bank_page_count == part.PageCount();
    return one_bank ? kFactory & ~kDbank : kFactory;
}

// The modelled chip with this product ID, if there is one.
inline std::optional<FlashLayout> FindChip(std::uint16_t product_id) {
    const auto* chip = std::find_if(kChips.begin(), kChips.end(), [&](const FlashLayout& c) {
        return c.product_id == product_id;
    });
    if (chip == kChips.end()) return std::nullopt;
    return *chip;
}

}  // namespace sim
