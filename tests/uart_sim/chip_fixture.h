#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/uart_sim/chip/chip.h"
#include "tools/uart_sim/chip_layout.h"
#include "tools/uart_sim/flash_cells.h"

// A chip with its flash and SRAM, and a proof program written above the bootloader's area, as
// Write Memory puts it there, then started as Go starts it.
namespace chip_test {

inline std::vector<std::byte> ProofBinary(const std::string& name) {
    const std::string path = std::string(VANTREL_CHIP_PROOFS_DIR) + "/" + name + ".bin";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) bytes[i] = static_cast<std::byte>(chars[i]);
    return bytes;
}

// The chips the emulator runs: a G4 (Cortex-M4) and a U5 (Cortex-M33).
inline constexpr std::array<std::uint16_t, 2> kProducts{0x469, 0x482};

// A table's case on one chip, named after both.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<std::tuple<std::uint16_t, Case>>& info) {
    return fmt::format("Product{:03x}_{}", std::get<0>(info.param), std::get<1>(info.param).name);
}

struct Board {
    explicit Board(std::uint16_t product_id, std::vector<std::byte> flash = {},
                   sim::chip::FlashTimes flash_times = {})
        : Board(*sim::FindChip(product_id), std::move(flash), flash_times) {}
    // A part of a row (sim::PartLayout): its flash size and bank mode.
    explicit Board(const sim::FlashLayout& part, std::vector<std::byte> flash = {},
                   sim::chip::FlashTimes flash_times = {})
        : product(part.product_id), cells(part, flash), sram(part.sram_bytes), times(flash_times) {}

    // The image at 0x20004000 with the proof's case and its value in the words after the
    // vector, then Go.
    void Load(std::vector<std::byte> image, std::uint32_t mode, std::uint32_t argument) {
        for (unsigned i = 0; i < 4; ++i) {
            image.at(8 + i) = static_cast<std::byte>(mode >> (8 * i));
            image.at(12 + i) = static_cast<std::byte>(argument >> (8 * i));
        }
        std::copy(image.begin(), image.end(),
                  sram.begin() + (sim::kSramFirstWritable - sim::kSramStart));
        chip = std::make_unique<sim::chip::Chip>(cells, sram, times);
        chip->Start(sim::kSramFirstWritable);
    }

    // The proof built for this chip's core.
    void LoadProof(const std::string& name, std::uint32_t mode, std::uint32_t argument) {
        Load(ProofBinary(product == 0x482 ? name + "_u5" : name), mode, argument);
    }

    std::uint32_t Word(std::uint32_t address) const {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < 4; ++i) {
            value |= std::to_integer<std::uint32_t>(sram.at(address - sim::kSramStart + i))
                     << (8 * i);
        }
        return value;
    }

    std::vector<std::uint8_t> Flash(std::uint32_t address, std::size_t length) const {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < length; ++i) {
            out.push_back(std::to_integer<std::uint8_t>(
                cells.Bytes()[address - cells.Layout().flash_start + i]));
        }
        return out;
    }

    std::uint16_t product;
    sim::FlashCells cells;
    std::vector<std::byte> sram;
    sim::chip::FlashTimes times;
    std::unique_ptr<sim::chip::Chip> chip;
};

}  // namespace chip_test
