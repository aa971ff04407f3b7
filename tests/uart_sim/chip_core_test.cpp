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

class CoreProof : public testing::TestWithParam<CoreCase> {};

TEST_P(CoreProof, StopsAsTheChipWould) {
    const CoreCase& c = GetParam();
    chip_test::Board board(0x469);
    board.Load(chip_test::ProofBinary("core_proof"), c.mode, c.argument);
    board.chip->RunUntil(1ms);
    const auto& stop = board.chip->Stopped();
    ASSERT_EQ(stop.has_value(), c.stop.has_value()) << (stop ? stop->text : "running");
    if (stop) {
        EXPECT_EQ(stop->kind, *c.stop) << stop->text;
        EXPECT_NE(stop->text.find(c.text), std::string::npos) << stop->text;
    } else {
        EXPECT_EQ(board.chip->Now(), 1ms);
    }
    EXPECT_EQ(board.Word(0x20010000), c.mark);
}

INSTANTIATE_TEST_SUITE_P(
    Chip, CoreProof,
    testing::Values(
        CoreCase{"AircrWithKeyResets", 0, 0, Stop::Kind::Reset, "AIRCR", 0},
        CoreCase{"AircrWithoutKeyIgnored", 1, 0, std::nullopt, "", 0xC0FFEE},
        CoreCase{"ReadOutsideTheMapFaultsWithAddressAndPc", 2, 0x40000000, Stop::Kind::Fault,
                 "word read outside the modelled memory and registers at 0x40000000 (PC 0x2000", 0},
        CoreCase{"JumpIntoSystemMemoryReturnsToTheBootloader", 3, 0x1FFF0000,
                 Stop::Kind::SystemMemory, "0x1fff0100", 0}),
    [](const testing::TestParamInfo<CoreCase>& info) { return info.param.name; });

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
