/*
 * Runs a CRC program on a simulated chip and compares the word it leaves in memory with known
 * check values. Each case packs its settings into one mode word, handed to the program with the
 * polynomial. After 1 ms of simulated time the chip must either still be running, with the result
 * at 0x20010000, or have stopped with the case's fault text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/uart_sim/chip_fixture.h"

namespace {

using namespace std::chrono_literals;

// CR bits (RM0440 "CRC control register") and the proof's own.
constexpr std::uint32_t kPoly16 = 1u << 3;
// The polynomial size is a two-bit field, so pick one value: kPoly16 | kPoly8 would give 3 << 3,
// which is kPoly7.
constexpr std::uint32_t kPoly8 = 2u << 3;
constexpr std::uint32_t kPoly7 = 3u << 3;
constexpr std::uint32_t kRevInByte = 1u << 5;
constexpr std::uint32_t kRevInWord = 3u << 5;
constexpr std::uint32_t kRevOut = 1u << 7;
// Changes the expected value: Ccitt16 leaves it out and expects 0x29B1, the result from an
// all-ones start, where a zero start gives 0x31C3.
constexpr std::uint32_t kInitZero = 1u << 8;
constexpr std::uint32_t kClockOff = 1u << 9;
constexpr std::uint32_t kWords = 1u << 10;

struct CrcCase {
    std::string name;
    std::uint32_t mode;
    std::uint32_t polynomial;
    std::uint32_t dr;  // DR read back
    // Part of the expected stop text; when not empty, dr goes unchecked.
    std::string fault;
};

class CrcProof : public testing::TestWithParam<std::tuple<std::uint16_t, CrcCase>> {};

// Check values of the catalogued CRCs over "123456789".
TEST_P(CrcProof, ComputesTheCatalogueValue) {
    const auto& [product, c] = GetParam();
    chip_test::Board board(product);
    board.LoadProof("crc_proof", c.mode, c.polynomial);
    board.chip->RunUntil(1ms);
    if (!c.fault.empty()) {
        ASSERT_TRUE(board.chip->Stopped());
        EXPECT_NE(board.chip->Stopped()->text.find(c.fault), std::string::npos)
            << board.chip->Stopped()->text;
        return;
    }
    // The text is read only when the assertion fails, so a stop is present by then.
    ASSERT_FALSE(board.chip->Stopped()) << board.chip->Stopped()->text;
    EXPECT_EQ(board.Word(0x20010000), c.dr);
}

INSTANTIATE_TEST_SUITE_P(
    Chip, CrcProof,
    testing::Combine(
        testing::ValuesIn(chip_test::kProducts),
        testing::Values(CrcCase{"Mpeg2ByDefault", 0, 0x04C11DB7, 0x0376E6E7, ""},
                        // CRC-32 (zlib) is the reflected form, its result inverted: ~0xCBF43926.
                        CrcCase{"ReflectedIsZlibsCrc32", kRevInByte | kRevOut, 0x04C11DB7,
                                0x340BC6D9, ""},
                        // "12345678" in two words, reversed by word: ~0x9AE0DAAF.
                        CrcCase{"WordsReversedByWord", kRevInWord | kRevOut | kWords, 0x04C11DB7,
                                0x651F2550, ""},
                        CrcCase{"Ccitt16", kPoly16, 0x1021, 0x29B1, ""},
                        CrcCase{"Crc8", kPoly8 | kInitZero, 0x07, 0xF4, ""},
                        CrcCase{"Crc7Mmc", kPoly7 | kInitZero, 0x09, 0x75, ""},
                        CrcCase{"ClockOffFaults", kClockOff, 0x04C11DB7, 0,
                                "CRC written while its clock is off (RCC AHB1ENR CRCEN = 0)"})),
    chip_test::CaseName<CrcCase>);

}  // namespace
