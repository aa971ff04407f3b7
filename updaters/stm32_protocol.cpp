/*
 * Computes, with no I/O and no state kept between calls, the bytes and plans for talking to an
 * STM32 serial bootloader. One half turns a product ID and the chip's registers into a flash
 * geometry, then maps addresses to pages and an image body to the writes it needs. The other half
 * builds the frames: a count travels as N - 1, numbers go most significant byte first, and an XOR
 * or complement byte closes each frame. Sizes and alignment are preconditions that are not checked
 * here.
 */
#include "updaters/stm32_protocol.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace stm32_updater {
namespace {

std::byte Low(uint32_t value) {
    return static_cast<std::byte>(value & 0xFFu);
}

std::byte Xor(std::span<const std::byte> bytes) {
    std::byte sum{0};
    for (const std::byte b : bytes) sum ^= b;
    return sum;
}

}  // namespace

// The result points into the flash_configs table, so the caller doesn't own it; an ID without a
// row gives null.
const FlashConfig* FindFlashConfig(uint16_t product_id) {
    const auto* row = std::ranges::find(flash_configs, product_id, &FlashConfig::product_id);
    return row == flash_configs.end() ? nullptr : row;
}

// A code that no case names gives 0, which sets no bit in a mask.
uint16_t CommandBit(std::byte code) {
    switch (static_cast<Command>(code)) {
        case Command::Get:
            return command_bit::kGet;
        case Command::GetVersionAndReadProtection:
            return command_bit::kGetVersion;
        case Command::GetId:
            return command_bit::kGetId;
        case Command::WriteMemory:
            return command_bit::kWriteMemory;
        case Command::Erase:
            return command_bit::kErase;
        case Command::ExtendedErase:
            return command_bit::kExtendedErase;
        case Command::ReadMemory:
            return command_bit::kReadMemory;
        case Command::Go:
            return command_bit::kGo;
        case Command::ReadoutUnprotect:
            return command_bit::kReadoutUnprotect;
        default:
            return 0;
    }
}

PartGeometry ResolveGeometry(const FlashConfig& row, const ChipRegisters& registers,
                             std::optional<bool> stated_dual_bank) {
    // flash_end is the address of the last byte, hence the + 1 here and the size - 1 below.
    const size_t row_size = size_t{row.flash_end} - row.flash_start + 1;
    FlashConfig part = row;
    bool dual_bank = row.product_id != 0x479;  // 0x479 parts have one bank
    if (row.product_id == 0x469) {
        // The option bytes read from the chip win over the stated mode, which counts only when
        // they are absent.
        const std::optional<bool> mode =
            registers.option_bytes
                ? std::optional<bool>((*registers.option_bytes & kOptionDualBank) != 0)
                : stated_dual_bank;
        // Bank mode decides between 2048 and 4096 byte pages, so without it not even the page size
        // can be given.
        if (!mode) return {row, 0, true};
        dual_bank = *mode;
        part.page_size = dual_bank ? 2048 : 4096;
    }
    // Without the part's size only its page size is known, and no page is trusted.
    if (!registers.flash_kib || *registers.flash_kib == 0 ||
        size_t{*registers.flash_kib} * 1024 > row_size) {
        return {part, 0};
    }
    const size_t size = size_t{*registers.flash_kib} * 1024;
    if (size % part.page_size != 0) return {part, 0};
    part.flash_end = row.flash_start + static_cast<uint32_t>(size - 1);
    part.bank_page_count = (dual_bank ? size / 2 : size) / part.page_size;
    PartGeometry geometry{part, size};
    if (dual_bank && size < row_size) {
        // In dual-bank mode bank 2 starts at the middle of the row's range, whatever the part's
        // size. With a 1024 KiB row and a 512 KiB part, the gap starts at 256 KiB and is 256 KiB
        // long, and flash_end moves to the last byte below 768 KiB.
        if (row.product_id == 0x469) {
            geometry.gap_start = row.flash_start + static_cast<uint32_t>(size / 2);
            geometry.gap_bytes = row_size / 2 - size / 2;
            geometry.config.flash_end =
                row.flash_start + static_cast<uint32_t>(row_size / 2 + size / 2 - 1);
        }
        // Bank 2's page numbers are the bootloader's to choose.
        geometry.erase_certain_bytes = size / 2;
    }
    return geometry;
}

// Needs length of at least 1 and an address not below flash_start, or the unsigned subtractions
// wrap. With 2048-byte pages, offset 2048 and length 2049 the last byte is at 4096, so the range
// is page 1, count 2.
PageRange PagesOccupied(const FlashConfig& config, uint32_t address, size_t length) {
    const size_t offset = address - config.flash_start;
    const auto first = static_cast<uint32_t>(offset / config.page_size);
    const auto last = static_cast<uint32_t>((offset + length - 1) / config.page_size);
    return {first, last - first + 1};
}

std::vector<std::byte> MarkerUnit(std::span<const std::byte> image, size_t program_unit,
                                  unsigned char marker) {
    const size_t offset = MarkerUnitOffset(image.size(), program_unit);
    std::vector<std::byte> unit(program_unit, std::byte{0xFF});
    std::copy(image.begin() + static_cast<std::ptrdiff_t>(offset), image.end(), unit.begin());
    // The image's last four bytes, relative to the unit, become the marker followed by three
    // zeros; the unit's other bytes keep the image's data or the 0xFF padding. The image must hold
    // at least four bytes and the word must lie inside the unit.
    const size_t word = image.size() - 4 - offset;
    unit[word] = std::byte{marker};
    std::fill_n(unit.begin() + static_cast<std::ptrdiff_t>(word) + 1, 3, std::byte{0});
    return unit;
}

// The body's length must be a multiple of program_unit, since each unit is examined whole. Blank
// units can be left out only on erased flash, which already reads 0xFF; otherwise everything is
// written.
std::vector<WriteSegment> PlanWrites(std::span<const std::byte> body, size_t program_unit,
                                     bool flash_erased) {
    const auto blank = [&](size_t offset) {
        return flash_erased &&
               std::ranges::all_of(body.subspan(offset, program_unit),
                                   [](std::byte b) { return b == std::byte{0xFF}; });
    };
    std::vector<WriteSegment> writes;
    size_t at = 0;
    while (at < body.size()) {
        if (blank(at)) {
            at += program_unit;
            continue;
        }
        // Grow the Write unit by unit; it ends at its last programmed unit.
        size_t end = at + program_unit;
        for (size_t next = end; next < body.size() && next - at < limits::kWriteChunkBytes;
             next += program_unit) {
            // A short blank run is carried along only if a programmed unit follows within the
            // chunk limit, because end moves only here. A blank tail is thus never part of a
            // write.
            if (!blank(next)) {
                end = next + program_unit;
            } else if (next + program_unit - end >= limits::kBlankRunToSkipBytes) {
                break;
            }
        }
        writes.push_back({at, end - at});
        at = end;
    }
    return writes;
}

std::array<std::byte, 2> CommandFrame(Command command) {
    const auto code = static_cast<std::byte>(command);
    return {code, code ^ std::byte{0xFF}};
}

std::array<std::byte, 5> GetAddressBytes(uint32_t address) {
    std::array<std::byte, 5> frame = {Low(address >> 24), Low(address >> 16), Low(address >> 8),
                                      Low(address), std::byte{0}};
    frame[4] = Xor(std::span(frame).first<4>());
    return frame;
}

// Count must be 1 to 256: 256 gives FF 00, while 0 would wrap and also ask for 256.
std::array<std::byte, 2> ReadLengthFrame(size_t count) {
    const std::byte n = Low(static_cast<uint32_t>(count - 1));
    return {n, n ^ std::byte{0xFF}};
}

namespace {

// Erase and Extended Erase lists differ only in how wide their numbers are: the count
// N - 1 and each page number take `width` bytes, most significant first, then the XOR of
// them all.
std::vector<std::byte> PageListFrame(size_t width, size_t count,
                                     const std::function<uint32_t(size_t)>& page) {
    // For width 2 and pages 1 and 2 the frame is 00 01 00 01 00 02 and the checksum 02, seven
    // bytes in all.
    std::vector<std::byte> frame;
    frame.reserve(width * (count + 1) + 1);
    const auto put = [&](uint32_t value) {
        for (size_t shift = 8 * width; shift > 0; shift -= 8)
            frame.push_back(Low(value >> (shift - 8)));
    };
    put(static_cast<uint32_t>(count - 1));
    for (size_t i = 0; i < count; ++i) put(page(i));
    frame.push_back(Xor(frame));
    return frame;
}

}  // namespace

// An empty list means the whole memory, not nothing, so a caller with no pages to erase must not
// send this frame.
std::vector<std::byte> EraseFrame(std::span<const std::byte> pages) {
    // The whole-memory form is the one frame whose second byte is a complement,
    // not a checksum.
    if (pages.empty()) return {std::byte{0xFF}, std::byte{0x00}};
    return PageListFrame(1, pages.size(),
                         [&](size_t i) { return std::to_integer<uint32_t>(pages[i]); });
}

std::vector<std::byte> ExtendedEraseFrame(std::span<const uint16_t> pages) {
    if (pages.empty()) return {std::byte{0xFF}, std::byte{0xFF}, std::byte{0x00}};
    return PageListFrame(2, pages.size(), [&](size_t i) { return uint32_t{pages[i]}; });
}

// The caller's buffer is emptied and refilled, so chunk must not point into it. The chunk AA 55
// becomes 01 AA 55 FE; its size must be 1 to 256 to fit the count byte.
void BuildWriteFrame(std::span<const std::byte> chunk, std::vector<std::byte>& frame) {
    frame.clear();
    frame.push_back(Low(static_cast<uint32_t>(chunk.size() - 1)));
    frame.insert(frame.end(), chunk.begin(), chunk.end());
    frame.push_back(Xor(frame));
}

std::vector<unsigned> SynchronisationRates(unsigned first) {
    std::vector<unsigned> rates{first};
    for (const unsigned rate : limits::kFallbackBaudRates)
        if (rate < first) rates.push_back(rate);
    return rates;
}

}  // namespace stm32_updater
