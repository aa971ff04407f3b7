#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/uart_sim/chip_fixture.h"
#include "tools/uart_sim/chip/usart.h"

namespace {

using namespace std::chrono_literals;
using sim::chip::Nanos;

constexpr std::uint32_t kOver8 = 2;
constexpr std::uint32_t kClockOff = 1;
constexpr std::uint32_t kDawdle = 4;
constexpr std::uint32_t kBrrWhileEnabled = 8;
constexpr std::uint32_t kFifo = 16;
constexpr std::uint32_t kPinsAsGoLeftThem = 32;

struct EchoCase {
    std::string name;
    std::uint32_t mode;
    std::uint32_t brr;
    unsigned host_baud;
    std::string sent;
    std::string echoed;      // what the host reads back after the code's greeting
    std::uint32_t overruns;  // ORE seen by the code
    bool framing_errors;     // FE seen by the code
    std::string fault;       // in the fault's text; empty: the code runs on
};

class UsartProof : public testing::TestWithParam<std::tuple<std::uint16_t, EchoCase>> {};

TEST_P(UsartProof, EchoesAsTheLineAllows) {
    const auto& [product, c] = GetParam();
    chip_test::Board board(product);
    board.LoadProof("echo_proof", c.mode, c.brr);
    auto& chip = *board.chip;
    chip.HostRate(c.host_baud);
    chip.RunUntil(100us);  // set up before the host talks
    for (char ch : c.sent) chip.FromHost(std::byte(ch), 100us);
    chip.RunUntil(5ms);
    if (!c.fault.empty()) {
        ASSERT_TRUE(chip.Stopped());
        EXPECT_NE(chip.Stopped()->text.find(c.fault), std::string::npos) << chip.Stopped()->text;
        return;
    }
    ASSERT_FALSE(chip.Stopped()) << chip.Stopped()->text;
    std::string echoed;
    for (const auto& b : chip.TakeToHost()) echoed.push_back(static_cast<char>(b.value));
    ASSERT_FALSE(echoed.empty());
    echoed.erase(0, 1);
    EXPECT_EQ(echoed, c.echoed);
    EXPECT_EQ(board.Word(0x20010000), c.overruns);
    EXPECT_EQ(board.Word(0x20010004) != 0, c.framing_errors);
}

INSTANTIATE_TEST_SUITE_P(
    Chip, UsartProof,
    testing::Combine(
        testing::ValuesIn(chip_test::kProducts),
        testing::Values(
            // 16 MHz * 2 / 16 = 2 Mbaud exactly.
            EchoCase{"TwoMegabaudFromBrr0x10WithOver8", kOver8, 0x10, 2'000'000, "hello", "hello",
                     0, false, ""},
            // 16 MHz / 139 = 115108 baud, 0.08 % off.
            EchoCase{"Over16At115200", 0, 139, 115200, "hello", "hello", 0, false, ""},
            // The chip at 2 Mbaud reads bit 0 of a 460800-baud byte in bits 3-7 (0x00 or 0xF8);
            // the host reads bit 5 of the echo, then idle line.
            EchoCase{"HostAtAnotherRateGarbledWithFramingErrors", kOver8, 0x10, 460800, "hello",
                     "\xFE\xFF\xFE\xFE\xFF", 0, true, ""},
            // OVER8 = 0 with BRR 0x10: 1 Mbaud against the host's 2 Mbaud; 'A' reads as 0xFC, its
            // echo as 0xE0.
            EchoCase{"Over8ClearedHalvesTheRate", 0, 0x10, 2'000'000, "A", "\xE0", 0, true, ""},
            // The 8-byte FIFO holds what arrives while the code dawdles.
            EchoCase{"FifoHoldsWhatASlowReaderMisses", kOver8 | kDawdle | kFifo, 0x10, 2'000'000,
                     "abcdef", "abcdef", 0, false, ""},
            // While the code dawdles over 'a', 'b' fills the receive register and the rest is lost.
            EchoCase{"SlowReaderOverruns", kOver8 | kDawdle, 0x10, 2'000'000, "abcdef", "ab", 1,
                     false, ""},
            EchoCase{
                "ClockOffFaults", kOver8 | kClockOff, 0x10, 2'000'000, "", "", 0, false,
                "USART1 written while its clock is off (RCC APB2ENR USART1EN = 0) at 0x4001380c"},
            EchoCase{"BrrWhileEnabledFaults", kOver8 | kBrrWhileEnabled, 0x10, 2'000'000, "", "", 0,
                     false, "BRR written while USART1 is enabled"})),
    chip_test::CaseName<EchoCase>);

// USART1 reaches the line only through PA9 and PA10 in their alternate function: with the pins
// as Go leaves them by default (reset: analog mode) the code neither hears nor is heard.
TEST(ChipUsart, PinsAtTheirResetValuesCarryNothing) {
    for (const std::uint16_t product : chip_test::kProducts) {
        SCOPED_TRACE(product);
        chip_test::Board board(product);
        board.LoadProof("echo_proof", kOver8 | kPinsAsGoLeftThem, 0x10);
        auto& chip = *board.chip;
        chip.HostRate(2'000'000);
        chip.RunUntil(100us);
        for (char ch : std::string("hello")) chip.FromHost(std::byte(ch), 100us);
        chip.RunUntil(5ms);
        ASSERT_FALSE(chip.Stopped()) << chip.Stopped()->text;
        EXPECT_TRUE(chip.TakeToHost().empty());
    }
}

// Each echoed byte leaves no sooner than one character time (10 bits at 2 Mbaud: 5 us) after
// the one before, and after its own arrival.
TEST(ChipUsart, EchoKeepsCharacterTimes) {
    chip_test::Board board(0x469);
    board.LoadProof("echo_proof", kOver8, 0x10);
    auto& chip = *board.chip;
    chip.HostRate(2'000'000);
    chip.RunUntil(100us);
    for (char ch : std::string("0123")) chip.FromHost(std::byte(ch), 100us);
    chip.RunUntil(1ms);
    auto out = chip.TakeToHost();
    ASSERT_EQ(out.size(), 5u);
    out.erase(out.begin());  // the greeting

    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_GE(out[i].at, 100us + Nanos{5000} * static_cast<long>(i + 2)) << i;
        if (i > 0) {
            EXPECT_GE(out[i].at - out[i - 1].at, Nanos{5000}) << i;
        }
    }
}

// The registers' flags on the chip's clock, without code: 2 Mbaud, 10 bits, 5 us a byte.
TEST(ChipUsart, FlagsFollowTheLine) {
    sim::chip::Usart usart([] { return std::uint64_t{16'000'000}; },
                           {[] { return true; }, [] { return true; }});
    constexpr std::uint32_t kCr1 = 0x00, kBrr = 0x0C, kIsr = 0x1C, kRdr = 0x24, kTdr = 0x28;
    constexpr std::uint32_t kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7, kBusy = 1u << 16;
    usart.HostRate(2'000'000);
    ASSERT_TRUE(usart.Write(kBrr, 4, 0x10, Nanos{0}));
    ASSERT_TRUE(usart.Write(kCr1, 4, 1u << 15 | 0xD, Nanos{0}));  // OVER8, TE, RE, UE
    usart.FromHost(std::byte{0x5A}, Nanos{1000});
    struct Row {
        Nanos at;
        std::uint32_t set, clear;
    };
    for (const Row& row : {Row{Nanos{500}, kTxe | kTc, kBusy | kRxne},
                           Row{Nanos{3000}, kBusy, kRxne}, Row{Nanos{6000}, kRxne, kBusy}}) {
        const auto isr = usart.Read(kIsr, 4, row.at);
        ASSERT_TRUE(isr);
        EXPECT_EQ(*isr & (row.set | row.clear), row.set) << row.at.count();
    }
    EXPECT_EQ(usart.Read(kRdr, 4, Nanos{6000}).value(), 0x5Au);
    EXPECT_EQ(usart.Read(kIsr, 4, Nanos{6000}).value() & kRxne, 0u);
    // TDR to the shift register at once (TXE), the byte on the line for 5 us (TC clear).
    ASSERT_TRUE(usart.Write(kTdr, 4, 0xA5, Nanos{10000}));
    ASSERT_TRUE(usart.Write(kTdr, 4, 0x3C, Nanos{10000}));
    EXPECT_EQ(usart.Read(kIsr, 4, Nanos{10000}).value() & (kTxe | kTc), 0u);
    EXPECT_EQ(usart.Read(kIsr, 4, Nanos{15000}).value() & (kTxe | kTc), kTxe);
    EXPECT_EQ(usart.Read(kIsr, 4, Nanos{20000}).value() & (kTxe | kTc), kTxe | kTc);
    const auto sent = usart.TakeToHost(Nanos{20000});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at, Nanos{15000});
    EXPECT_EQ(sent[1].at, Nanos{20000});
}

// A receiver sampling each bit's middle at its own rate.
TEST(ChipUsart, ResampleReadsTheBitsAtTheReceiversRate) {
    EXPECT_EQ(sim::chip::Resample(0xA5, 8, 2e6, 2e6), 0xA5);
    // Sent four times slower: the receiver sees the start bit, then bit 0 twice at most.
    EXPECT_EQ(sim::chip::Resample(0xFF, 8, 5e5, 2e6), 0xF8);
    // Sent four times faster: bit 1 is read from sent bit 6 (data bit 5), the rest is idle.
    EXPECT_EQ(sim::chip::Resample(0x02, 8, 8e6, 2e6), 0xFE);
    EXPECT_EQ(sim::chip::Resample(0x20, 8, 8e6, 2e6), 0xFF);
}

}  // namespace
