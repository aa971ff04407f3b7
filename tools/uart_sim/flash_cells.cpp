#include "tools/uart_sim/flash_cells.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {
constexpr std::byte kErased{0xFF};
}

FlashCells::FlashCells(const FlashLayout& layout, std::span<const std::byte> initial)
    : layout_(layout),
      bytes_(layout.FlashSize(), kErased),
      unit_programmed_(layout.FlashSize() / std::max<std::size_t>(layout.program_unit, 1), false),
      unit_ecc_broken_(unit_programmed_.size(), false) {
    if (layout_.page_size == 0 || layout_.flash_end < layout_.flash_start) {
        throw std::invalid_argument("flash layout without pages");
    }
    if (layout_.program_unit == 0 || layout_.page_size % layout_.program_unit != 0) {
        throw std::invalid_argument("pages are not whole programming units");
    }
    if (initial.size() > bytes_.size()) {
        throw std::invalid_argument("flash contents larger than the flash");
    }
    std::copy(initial.begin(), initial.end(), bytes_.begin());
    // Preloaded units hold data with their ECC: they take no programming until erased.
    const std::size_t unit = layout_.program_unit;
    for (std::size_t i = 0; i < unit_programmed_.size(); ++i) {
        const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(i * unit);
        unit_programmed_[i] = std::any_of(first, first + static_cast<std::ptrdiff_t>(unit),
                                          [](std::byte b) { return b != kErased; });
    }
}

bool FlashCells::Contains(std::uint32_t address, std::size_t length) const {
    const bool in_span = address >= layout_.flash_start && address <= layout_.flash_end &&
                         length <= std::size_t{layout_.flash_end} - address + 1;
    // Nothing exists between the banks: a range touching the gap is not flash.
    const bool touches_gap = layout_.gap_bytes != 0 && length != 0 &&
                             address < layout_.gap_start + layout_.gap_bytes &&
                             layout_.gap_start < address + length;
    return in_span && !touches_gap;
}

bool FlashCells::PageExists(unsigned page) const {
    return page < layout_.PageCount() && !layout_.InGap(static_cast<std::uint32_t>(
                                             layout_.flash_start + page * layout_.page_size));
}

std::vector<unsigned> FlashCells::ExistingPages() const {
    std::vector<unsigned> pages;
    for (unsigned page = 0; page < layout_.PageCount(); ++page) {
        if (PageExists(page)) pages.push_back(page);
    }
    return pages;
}

void FlashCells::ErasePage(unsigned page) {
    if (!PageExists(page)) throw std::out_of_range("erase of a page the part does not have");
    const std::size_t page_size = layout_.page_size;
    const std::size_t units_per_page = page_size / layout_.program_unit;
    std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(page * page_size), page_size, kErased);
    std::fill_n(unit_programmed_.begin() + static_cast<std::ptrdiff_t>(page * units_per_page),
                units_per_page, false);
    std::fill_n(unit_ecc_broken_.begin() + static_cast<std::ptrdiff_t>(page * units_per_page),
                units_per_page, false);
}

void FlashCells::MarkBlankUnitsProgrammed(std::uint32_t address, std::size_t length) {
    const std::size_t unit = layout_.program_unit;
    for (std::size_t at = 0; at < length; at += unit) {
        const std::size_t offset = (address - layout_.flash_start + at) / unit * unit;
        if (offset >= bytes_.size()) break;
        const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
        if (std::all_of(first, first + static_cast<std::ptrdiff_t>(unit),
                        [](std::byte b) { return b == kErased; })) {
            unit_programmed_[offset / unit] = true;
        }
    }
}

bool FlashCells::ReadsBlankButProgrammed(std::uint32_t address) const {
    const std::size_t unit = layout_.program_unit;
    const std::size_t offset = (address - layout_.flash_start) / unit * unit;
    const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
    return unit_programmed_[offset / unit] &&
           std::all_of(first, first + static_cast<std::ptrdiff_t>(unit),
                       [](std::byte b) { return b == kErased; });
}

void FlashCells::ProgramOverEcc(std::uint32_t address, std::span<const std::uint8_t> unit) {
    const std::size_t offset = address - layout_.flash_start;
    for (std::size_t i = 0; i < unit.size(); ++i) bytes_[offset + i] &= std::byte{unit[i]};
    unit_ecc_broken_[offset / layout_.program_unit] = true;
}

bool FlashCells::EccBroken(std::uint32_t address, std::size_t length) const {
    const std::size_t unit = layout_.program_unit;
    const std::size_t first = (address - layout_.flash_start) / unit;
    const std::size_t last = (address - layout_.flash_start + length - 1) / unit;
    for (std::size_t i = first; i <= last && i < unit_ecc_broken_.size(); ++i)
        if (unit_ecc_broken_[i]) return true;
    return false;
}

FlashCells::Program FlashCells::Write(std::uint32_t address, std::span<const std::uint8_t> data,
                                      bool refuse_partial) {
    if (!Contains(address, data.size())) throw std::out_of_range("programming outside the flash");
    const std::size_t unit = layout_.program_unit;
    const std::size_t offset = address - layout_.flash_start;
    if (offset % unit != 0) return Program::OffUnit;
    if (data.size() % unit != 0 && refuse_partial) return Program::PartialUnit;
    const auto first = unit_programmed_.begin() + static_cast<std::ptrdiff_t>(offset / unit);
    const auto end = unit_programmed_.begin() +
                     static_cast<std::ptrdiff_t>((offset + data.size() + unit - 1) / unit);
    if (std::any_of(first, end, [](bool done) { return done; })) return Program::NotErased;
    // The rest of a partly covered unit stays 0xFF, as erased.
    std::transform(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                   [](std::uint8_t b) { return std::byte{b}; });
    std::fill(first, end, true);
    return Program::Done;
}

void FlashCells::Zero(std::uint32_t address, std::size_t length) {
    if (!Contains(address, length)) throw std::out_of_range("zeroing outside the flash");
    std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(address - layout_.flash_start), length,
                std::byte{0});
}

void FlashCells::FlipLowBit(std::uint32_t address) {
    bytes_.at(address - layout_.flash_start) ^= std::byte{0x01};
}

}  // namespace sim
