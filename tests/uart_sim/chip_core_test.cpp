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
                     "", 0},
            CoreCase{"VtorKeptAndAJumpIntoFlashStartsTheFirmware", 5, 0x08000000,
                     Stop::Kind::Firmware, "jump to 0x08000000", 0x08000000})),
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

// SYSCLK switches to HSI16 only once HSI16 is ready; the core hears the new frequency.
TEST(ChipRcc, SwitchWaitsForHsi16) {
    std::vector<std::uint64_t> heard;
    sim::chip::Rcc rcc(sim::chip::kRccU5, [&](std::uint64_t hz) { heard.push_back(hz); });
    const sim::chip::Nanos now{0};
    constexpr std::uint32_t kCr = 0x00, kCfgr1 = 0x1C;
    EXPECT_EQ(rcc.SysclkHz(), 4'000'000u);
    ASSERT_TRUE(rcc.Write(kCfgr1, 4, 1, now));
    EXPECT_EQ(rcc.Read(kCfgr1, 4, now).value(), 0u);  // SWS still MSIS
    ASSERT_TRUE(rcc.Write(kCr, 4, 1u << 8, now));
    EXPECT_EQ(rcc.Read(kCr, 4, now).value() & (1u << 10), 1u << 10);
    ASSERT_TRUE(rcc.Write(kCfgr1, 4, 1, now));
    EXPECT_EQ(rcc.Read(kCfgr1, 4, now).value(), 0x5u);
    EXPECT_EQ(rcc.SysclkHz(), 16'000'000u);
    EXPECT_EQ(heard, std::vector<std::uint64_t>{16'000'000});
    EXPECT_FALSE(rcc.Write(kCfgr1, 4, 3, now));  // PLL: not modelled
}

// The core stops and resumes at any instruction (the simulator serves the terminal between
// slices), IT blocks included: a run in one-instruction slices ends as one run does.
TEST(ChipCore, RunInSingleInstructionSlicesEndsAsOneRun) {
    for (const std::uint16_t product : chip_test::kProducts) {
        // CRC-32 reflected (REV_IN by byte, REV_OUT), whose code has IT blocks.
        constexpr std::uint32_t kMode = 1u << 5 | 1u << 7;
        chip_test::Board whole(product);
        whole.LoadProof("crc_proof", kMode, 0x04C11DB7);
        whole.chip->RunUntil(200us);
        chip_test::Board sliced(product);
        sliced.LoadProof("crc_proof", kMode, 0x04C11DB7);
        while (sliced.chip->Now() < 200us && !sliced.chip->Stopped()) {
            sliced.chip->RunUntil(sliced.chip->Now() + sim::chip::Nanos{1});
        }
        ASSERT_FALSE(sliced.chip->Stopped()) << sliced.chip->Stopped()->text;
        EXPECT_EQ(whole.Word(0x20010000), 0x340BC6D9u) << product;
        EXPECT_EQ(sliced.Word(0x20010000), 0x340BC6D9u) << product;
        EXPECT_EQ(sliced.chip->Instructions(), whole.chip->Instructions()) << product;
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
