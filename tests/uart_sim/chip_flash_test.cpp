#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/uart_sim/chip_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMark = 0x20010000;
constexpr std::uint32_t kDone = 0xD0;
constexpr std::uint32_t kPage = 5;
constexpr std::uint32_t kPageAddress = 0x08000000 + kPage * 2048;
// FLASH_SR bits (RM0440 3.7.5).
constexpr std::uint32_t kEop = 1u << 0;
constexpr std::uint32_t kProgerr = 1u << 3;
constexpr std::uint32_t kPgaerr = 1u << 5;
constexpr std::uint32_t kSizerr = 1u << 6;
constexpr std::uint32_t kPgserr = 1u << 7;

const std::vector<std::uint8_t> kErased8(8, 0xFF);
const std::vector<std::uint8_t> kProgrammed{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};

struct FlashCase {
    std::string name;
    std::uint32_t mode;
    std::uint32_t sr;                   // FLASH_SR once done
    std::uint32_t address;              // where the double word is checked
    std::vector<std::uint8_t> content;  // the 8 bytes there
    std::string fault;                  // in the fault's text; empty: none
};

class FlashProof : public testing::TestWithParam<FlashCase> {};

// The page starts programmed with 0xA5, so an erase shows.
TEST_P(FlashProof, ProgramsAndErasesOnlyAsTheChipLets) {
    const FlashCase& c = GetParam();
    std::vector<std::byte> flash(0x08041000 - 0x08000000, std::byte{0xA5});
    chip_test::Board board(0x469, flash, {1ms, 2600us});
    board.Load(chip_test::ProofBinary("flash_proof"), c.mode, kPage);
    board.chip->RunUntil(20ms);
    if (!c.fault.empty()) {
        ASSERT_TRUE(board.chip->Stopped());
        EXPECT_NE(board.chip->Stopped()->text.find(c.fault), std::string::npos)
            << board.chip->Stopped()->text;
        return;
    }
    ASSERT_FALSE(board.chip->Stopped()) << board.chip->Stopped()->text;
    ASSERT_EQ(board.Word(kMark + 4), kDone);
    EXPECT_EQ(board.Word(kMark), c.sr);
    EXPECT_EQ(board.Flash(c.address, 8), c.content);
}

INSTANTIATE_TEST_SUITE_P(
    Chip, FlashProof,
    testing::Values(
        FlashCase{"EraseThenProgramDoubleWord", 0, 0, kPageAddress, kProgrammed, ""},
        FlashCase{"EopOnlyWithEopie", 1, kEop, kPageAddress, kProgrammed, ""},
        FlashCase{"SecondProgrammingWithoutEraseProgerr", 2, kProgerr, kPageAddress, kProgrammed,
                  ""},
        FlashCase{"DoubleWordBegunAtSecondWordPgaerr", 3, kPgaerr, kPageAddress, kErased8, ""},
        FlashCase{"ByteWriteSizerr", 4, kSizerr, kPageAddress, kErased8, ""},
        FlashCase{"WriteWithoutPgPgserr", 5, kPgserr, kPageAddress, kErased8, ""},
        FlashCase{"ZerosOverProgrammedDoubleWordAllowed", 8, 0, kPageAddress,
                  std::vector<std::uint8_t>(8, 0), ""},
        FlashCase{"BankTwoPageZeroAt0x08040000", 10, 0, 0x08040000, kProgrammed, ""},
        FlashCase{"ErrorLeftSetBlocksTheNextDoubleWord", 11, kPgaerr | kPgserr, kPageAddress + 8,
                  kErased8, ""},
        FlashCase{"WrongKeyFaults", 6, 0, 0, {}, "wrong key 0x12345678 written to FLASH KEYR"},
        FlashCase{"ControlWrittenWhileLockedFaults", 7, 0, 0, {}, "FLASH CR written while locked"},
        FlashCase{"OtpProgrammingFaults", 9, 0, 0, {}, "OTP is not programmed"}),
    [](const testing::TestParamInfo<FlashCase>& info) { return info.param.name; });

// BSY lasts the configured erase time, on the chip's clock.
TEST(ChipFlash, EraseBusyForTheConfiguredTime) {
    std::vector<std::byte> flash(0x4000, std::byte{0xA5});
    chip_test::Board board(0x469, flash, {3ms, 0us});
    board.Load(chip_test::ProofBinary("flash_proof"), 0, kPage);
    board.chip->RunUntil(2900us);
    EXPECT_NE(board.Word(kMark + 4), kDone);
    board.chip->RunUntil(3100us);
    EXPECT_EQ(board.Word(kMark + 4), kDone);
    EXPECT_EQ(board.Flash(kPageAddress + 8, 8), kErased8);  // the rest of the page erased
}

}  // namespace
