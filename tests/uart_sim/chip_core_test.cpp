#include "tools/uart_sim/chip/chip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/uart_sim/chip_fixture.h"

namespace {

using namespace std::chrono_literals;
using sim::chip::Stop;

struct CoreCase {
    std::string name;
    std::uint32_t mode;
    std::uint32_t argument;
    std::optional<Stop::Kind> stop;  // empty: still running
    std::string text;                // expected in the stop's text
    std::uint32_t mark;              // the word the proof leaves at 0x20010000
};

class CoreProof : public testing::TestWithParam<std::tuple<std::uint16_t, CoreCase>> {};

TEST_P(CoreProof, StopsAsTheChipWould) {
    const auto& [product, c] = GetParam();
    chip_test::Board board(product);
    // Mode 3 jumps into the chip's own system memory.
    const auto chip = *sim::FindChip(product);
    board.LoadProof("core_proof", c.mode, c.mode == 3 ? chip.system_memory_start : c.argument);
    board.chip->RunUntil(1ms);
    const auto& stop = board.chip->Stopped();
    ASSERT_EQ(stop.has_value(), c.stop.has_value()) << (stop ? stop->text : "running");
    if (stop) {
        EXPECT_EQ(stop->kind, *c.stop) << stop->text;
        // The ROM's reset vector points 0x100 into system memory.
        const std::string text =
            c.mode == 3 ? fmt::format("jump to 0x{:08x}", chip.system_memory_start + 0x100)
                        : c.text;
        EXPECT_NE(stop->text.find(text), std::string::npos) << stop->text;
    } else {
        EXPECT_EQ(board.chip->Now(), 1ms);
    }
    EXPECT_EQ(board.Word(0x20010000), c.mark);
}

INSTANTIATE_TEST_SUITE_P(
    Chip, CoreProof,
    testing::Combine(
        testing::ValuesIn(chip_test::kProducts),
        testing::Values(
            CoreCase{"AircrWithKeyResets", 0, 0, Stop::Kind::Reset, "AIRCR", 0},
            CoreCase{"AircrWithoutKeyIgnored", 1, 0, std::nullopt, "", 0xC0FFEE},
            CoreCase{"ReadOutsideTheMapFaultsWithAddressAndPc", 2, 0x40000000, Stop::Kind::Fault,
                     "word read outside the modelled memory and registers at 0x40000000 (PC 0x2000",
                     0},
            CoreCase{"JumpIntoSystemMemoryReturnsToTheBootloader", 3, 0, Stop::Kind::SystemMemory,
                     "", 0})),
    chip_test::CaseName<CoreCase>);

// One instruction a cycle at SYSCLK: HSI16 on G4 from reset; MSIS at 4 MHz on U5 until the code
// switches to HSI16.
TEST(ChipCore, InstructionsFollowSysclk) {
    struct Row {
        std::uint16_t product;
        std::uint32_t mode;  // 1 loops at once, 4 switches SYSCLK to HSI16 first
        std::uint64_t low, high;
    };
    for (const Row& row : {Row{0x469, 1, 16000, 16000}, Row{0x469, 4, 16000, 16000},
                           Row{0x482, 1, 4000, 4000}, Row{0x482, 4, 15500, 16000}}) {
        chip_test::Board board(row.product);
        board.LoadProof("core_proof", row.mode, 0);
        board.chip->RunUntil(1ms);
        ASSERT_FALSE(board.chip->Stopped()) << board.chip->Stopped()->text;
        EXPECT_EQ(board.chip->Now(), 1ms);
        EXPECT_GE(board.chip->Instructions(), row.low) << row.product << " " << row.mode;
        EXPECT_LE(board.chip->Instructions(), row.high) << row.product << " " << row.mode;
    }
}

TEST(ChipCore, GoVectorWithoutThumbBitFaults) {
    chip_test::Board board(0x469);
    auto image = chip_test::ProofBinary("core_proof");
    image[4] &= std::byte{0xFE};
    board.Load(image, 1, 0);
    board.chip->RunUntil(1ms);
    ASSERT_TRUE(board.chip->Stopped());
    EXPECT_NE(board.chip->Stopped()->text.find("Thumb"), std::string::npos);
}

}  // namespace
