#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/uart_sim/chip_fixture.h"
#include "tools/uart_sim/bootloader.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMark = 0x20010000;
constexpr std::uint32_t kDone = 0xD0;
constexpr std::uint32_t kPage = 5;
// Status bits, the same on both families (RM0440 FLASH_SR, RM0456 FLASH_NSSR).
constexpr std::uint32_t kEop = 1u << 0;
constexpr std::uint32_t kProgerr = 1u << 3;
constexpr std::uint32_t kPgaerr = 1u << 5;
constexpr std::uint32_t kSizerr = 1u << 6;
constexpr std::uint32_t kPgserr = 1u << 7;
// The proof's words, little-endian; a unit takes 8 bytes on G4, 16 on U5.
const std::vector<std::uint8_t> kPattern{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                                         0xCC, 0xBB, 0xAA, 0x99, 0x00, 0xFF, 0xEE, 0xDD};

enum class Content { Programmed, Erased, Zeros, Preloaded };
enum class Where { Page, NextUnit, Bank2 };

struct FlashCase {
    std::string name;
    std::uint32_t mode;
    std::uint32_t sr;   // the status register once done
    Where where;        // the unit checked
    Content content;    // what it holds
    std::string fault;  // in the fault's text; empty: none
};

class FlashProof : public testing::TestWithParam<std::tuple<std::uint16_t, FlashCase>> {};

// Bank 1 and the start of bank 2 start programmed with 0xA5, so an erase shows.
TEST_P(FlashProof, ProgramsAndErasesOnlyAsTheChipLets) {
    const auto& [product, c] = GetParam();
    const sim::FlashLayout layout = *sim::FindChip(product);
    const std::uint32_t page =
        layout.flash_start + kPage * static_cast<std::uint32_t>(layout.page_size);
    const std::uint32_t bank2 =
        layout.flash_start + static_cast<std::uint32_t>(layout.Bank2FirstPage() * layout.page_size);
    const std::size_t unit = layout.program_unit;
    std::vector<std::byte> flash(bank2 - layout.flash_start + 0x1000, std::byte{0xA5});
    chip_test::Board board(product, flash, {1ms, 2600us});
    board.LoadProof("flash_proof", c.mode, kPage);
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
    const std::uint32_t address = c.where == Where::Bank2 ? bank2
                                  : c.where == Where::NextUnit
                                      ? page + static_cast<std::uint32_t>(unit)
                                      : page;
    const std::vector<std::uint8_t> expected =
        c.content == Content::Programmed
            ? std::vector<std::uint8_t>(kPattern.begin(),
                                        kPattern.begin() + static_cast<long>(unit))
        : c.content == Content::Zeros     ? std::vector<std::uint8_t>(unit, 0x00)
        : c.content == Content::Preloaded ? std::vector<std::uint8_t>(unit, 0xA5)
                                          : std::vector<std::uint8_t>(unit, 0xFF);
    EXPECT_EQ(board.Flash(address, unit), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Chip, FlashProof,
    testing::Combine(
        testing::ValuesIn(chip_test::kProducts),
        testing::Values(
            FlashCase{"EraseThenProgramUnit", 0, 0, Where::Page, Content::Programmed, ""},
            FlashCase{"EopOnlyWithEopie", 1, kEop, Where::Page, Content::Programmed, ""},
            FlashCase{"SecondProgrammingWithoutEraseProgerr", 2, kProgerr, Where::Page,
                      Content::Programmed, ""},
            FlashCase{"UnitBegunAtItsSecondWordPgaerr", 3, kPgaerr, Where::Page, Content::Erased,
                      ""},
            FlashCase{"ByteWriteSizerr", 4, kSizerr, Where::Page, Content::Erased, ""},
            FlashCase{"WriteWithoutPgPgserr", 5, kPgserr, Where::Page, Content::Erased, ""},
            FlashCase{"ZerosOverProgrammedUnitAllowed", 8, 0, Where::Page, Content::Zeros, ""},
            FlashCase{"BankTwoPageZero", 10, 0, Where::Bank2, Content::Programmed, ""},
            FlashCase{"ErrorLeftSetBlocksTheNextUnit", 11, kPgaerr | kPgserr, Where::NextUnit,
                      Content::Erased, ""},
            FlashCase{"Bank1EraseErasesBank1", 13, 0, Where::Page, Content::Erased, ""},
            FlashCase{"Bank1EraseLeavesBank2", 13, 0, Where::Bank2, Content::Preloaded, ""},
            FlashCase{"PageAndBankEraseAtOncePgserr", 14, kPgserr, Where::Page, Content::Preloaded,
                      ""},
            FlashCase{"WrongKeyFaults", 6, 0, Where::Page, Content::Erased,
                      "wrong key 0x12345678 written to FLASH "},
            FlashCase{"ControlWrittenWhileLockedFaults", 7, 0, Where::Page, Content::Erased,
                      "CR written while locked"},
            FlashCase{"OtpProgrammingFaults", 9, 0, Where::Page, Content::Erased,
                      "OTP is not programmed"})),
    chip_test::CaseName<FlashCase>);

// The U5 shows WDW while a quad word waits for its other words; the G4 has no such flag.
TEST(ChipFlash, WaitForDataWhileAUnitIsHalfWritten) {
    for (const auto& [product, sr] : {std::pair<std::uint16_t, std::uint32_t>{0x469, 0},
                                      std::pair<std::uint16_t, std::uint32_t>{0x482, 1u << 17}}) {
        chip_test::Board board(product);
        board.LoadProof("flash_proof", 12, kPage);
        board.chip->RunUntil(1ms);
        ASSERT_FALSE(board.chip->Stopped()) << board.chip->Stopped()->text;
        ASSERT_EQ(board.Word(kMark + 4), kDone);
        EXPECT_EQ(board.Word(kMark), sr) << product;
    }
}

// OPTR tells the code the bank mode: DBANK set on a dual-bank 0x469, clear in one bank.
TEST(ChipFlash, OptionBytesGiveTheBankMode) {
    for (const bool single_bank : {false, true}) {
        chip_test::Board board(*sim::PartLayout({.single_bank = single_bank}));
        board.LoadProof("flash_proof", 15, 0);
        board.chip->RunUntil(1ms);
        ASSERT_FALSE(board.chip->Stopped()) << board.chip->Stopped()->text;
        EXPECT_EQ(board.Word(kMark + 8), single_bank ? 0xFFAFF8AAu : 0xFFEFF8AAu);
    }
}

// A 256 KiB 0x469 in dual-bank mode has 64 pages a bank: page 64 of bank 1 would lie in the gap
// before bank 2, where no flash exists.
TEST(ChipFlash, EraseOfAPageThePartLacksFaults) {
    chip_test::Board board(*sim::PartLayout({.flash_kib = 256}));
    board.LoadProof("flash_proof", 0, 64);
    board.chip->RunUntil(1ms);
    ASSERT_TRUE(board.chip->Stopped());
    EXPECT_NE(board.chip->Stopped()->text.find(
                  "FLASH erase of page 64 of bank 1, which this part does not have"),
              std::string::npos)
        << board.chip->Stopped()->text;
}

// BSY lasts the configured erase time, on the chip's clock.
TEST(ChipFlash, EraseBusyForTheConfiguredTime) {
    const std::uint32_t page = 0x08000000 + kPage * 2048;
    std::vector<std::byte> flash(0x4000, std::byte{0xA5});
    chip_test::Board board(0x469, flash, {3ms, 0us});
    board.LoadProof("flash_proof", 0, kPage);
    board.chip->RunUntil(2900us);
    EXPECT_NE(board.Word(kMark + 4), kDone);
    board.chip->RunUntil(3100us);
    EXPECT_EQ(board.Word(kMark + 4), kDone);
    EXPECT_EQ(board.Flash(page + 8, 8), std::vector<std::uint8_t>(8, 0xFF));  // the rest erased
}

}  // namespace

// A U5 leaves reset in voltage range 4: its flash is read with no wait state up to 12 MHz and
// with one up to 25 MHz; a read at a clock ACR's LATENCY does not cover is refused.
TEST(ChipFlash, ReadsNeedTheWaitStatesOfTheClock) {
    sim::FlashCells cells(*sim::FindChip(0x482), {});
    std::uint64_t sysclk = 4'000'000;
    sim::chip::FlashController flash(sim::chip::kFlashU5, cells, {}, [&] { return sysclk; });
    EXPECT_TRUE(flash.ReadAllowed());
    sysclk = 16'000'000;
    const auto refused = flash.ReadAllowed();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "flash read at SYSCLK 16 MHz with FLASH ACR LATENCY 0: it needs 1 wait state(s)");
    ASSERT_TRUE(flash.Write(0x00, 4, 1, sim::chip::Nanos{0}));
    EXPECT_TRUE(flash.ReadAllowed());
}
