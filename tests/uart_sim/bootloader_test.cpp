/*
 * Drives a simulated UART bootloader one host byte at a time and compares its reply bytes, flash
 * contents, log and reported delays with expected values. Much of it is table-driven: small
 * builders assemble frames and checksums, Feed pushes them into a Bootloader and gathers the
 * answer, and a parameterised test compares that with its row. Devices are local to a test or a
 * loop round, so no state passes between cases. Within a case order matters: a 0x7F sync normally
 * comes first, and later frames act on the flash, protection, log and fault counters that earlier
 * ones left.
 */
#include "tools/uart_sim/bootloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sim::Bootloader;
using sim::BootloaderConfig;
using sim::Faults;
using Bytes = std::vector<std::uint8_t>;

// Joins the replies to a run of host bytes into one sequence, so an empty result means the device
// stayed silent throughout. The bytes go in whatever the device answers, even after a NACK. Only
// the reply's bytes are kept; tests that need its busy or reset time call Receive themselves for
// the byte that matters.
Bytes Feed(Bootloader& device, const Bytes& host) {
    Bytes answer;
    for (std::uint8_t b : host) {
        for (std::byte a : device.Receive(std::byte{b}).bytes) {
            answer.push_back(std::to_integer<std::uint8_t>(a));
        }
    }
    return answer;
}

// Parts are joined in the order given, and an empty part adds nothing. It builds host input as
// well as expected answers, so a frame and the ACKs it should draw are both written as lists of
// pieces.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Starts from 0, so an empty input gives 0 and a single byte gives itself. The one-byte length
// frames of Read Memory and Go are different: they are followed by the byte's complement, as in 03
// FC, and so are not built with this.
std::uint8_t Xor(const Bytes& bytes) {
    std::uint8_t x = 0;
    for (std::uint8_t b : bytes) x ^= b;
    return x;
}

// A frame followed by the XOR of its bytes.
Bytes WithChecksum(Bytes frame) {
    // The argument is worked out before push_back changes the frame, so the checksum covers just
    // the bytes passed in: 08 00 00 00 gets 08, and 1F FF 70 00 gets 90.
    frame.push_back(Xor(frame));
    return frame;
}

// Builds a whole Write Memory exchange: the command with its complement, the address frame and the
// data frame. A successful write draws 79 79 79, and a refusal of the data draws 79 79 1F. The
// data is sent whatever the address frame is answered, so tests that expect the address to be
// refused build just the first two frames.
Bytes WriteFrames(std::uint32_t address, const Bytes& data) {
    // The count byte is one less than the number of data bytes: 4 bytes give 0x03 and 256 give
    // 0xFF. Data must hold 1 to 256 bytes, as an empty vector would wrap round to 0xFF and a
    // longer one would lose its upper bits.
    Bytes count_and_data{static_cast<std::uint8_t>(data.size() - 1)};
    count_and_data.insert(count_and_data.end(), data.begin(), data.end());
    // The address goes out high byte first, each cast keeping the low eight bits of the shifted
    // value. The second checksum covers the count as well as the data: 03 01 02 03 04 is followed
    // by 07.
    return Concat(
        {{0x31, 0xCE},
         WithChecksum(
             {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
              static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)}),
         WithChecksum(count_and_data)});
}

const Bytes kSync{0x7F};
const Bytes kAck{0x79};
const Bytes kNack{0x1F};
// Complete address frames, checksum included, for 0x1FFF7000 and, below it, 0x08000000. Changing
// an address byte means changing the last byte too, or the device refuses the frame for its
// checksum instead of its address.
const Bytes kOtpAddress{0x1F, 0xFF, 0x70, 0x00, 0x90};
const Bytes kFlashStart{0x08, 0x00, 0x00, 0x00, 0x08};

// One row of the Exchange tables. The name becomes part of the test's name, so it must be unique
// within its table and hold only letters, digits and underscores.
struct ExchangeCase {
    std::string name;
    BootloaderConfig config;
    Bytes host;      // after the sync
    Bytes expected;  // after the sync's ACK
};

// Three tables instantiate this fixture: the default protocol rows, the read-protected chip and
// the part geometries. A change to the test body affects all three.
class Exchange : public testing::TestWithParam<ExchangeCase> {};

// Feeds the row's whole host sequence at once, so rows may go on sending after a NACK to show that
// the device is ready for another command.
TEST_P(Exchange, AnswersLikeTheChip) {
    const ExchangeCase& c = GetParam();
    Bootloader device(c.config);
    // The sync's answer depends on the configured pair: 0x79 for the standard one and 0x75 for the
    // alternate. The expected bytes in a row must use the same pair.
    const auto ack = c.config.ack_pair == sim::AckPair::Standard ? kAck : Bytes{0x75};
    // An assertion rather than an expectation, because without a sync the device ignores commands
    // and the comparison below would say nothing about the row.
    ASSERT_EQ(Feed(device, kSync), ack);
    EXPECT_THAT(Feed(device, c.host), testing::ElementsAreArray(c.expected));
}

// Presets just the first three OTP bytes. The rest stay erased, which is why a four-byte read from
// the start gives 11 22 33 FF.
BootloaderConfig WithOtp() {
    BootloaderConfig config;
    config.otp = {std::byte{0x11}, std::byte{0x22}, std::byte{0x33}};
    return config;
}

// Counts on the wire are one less than what they count. The default Get answer carries 0x0B for
// twelve bytes, the version 0x31 and eleven command codes; an extended erase count of 0x0002 is
// followed by three pages. The place of the NACK matters: eight bytes from 0x1FFF73FC have a valid
// address and are refused at the length, giving 79 79 1F, while an address outside memory is
// refused one frame earlier, giving 79 1F. Page 0x0100 is refused because the default chip has
// pages 0 to 255.
INSTANTIATE_TEST_SUITE_P(
    Bootloader, Exchange,
    testing::Values(
        ExchangeCase{"GetListsExtendedEraseOnlyByDefault",
                     {},
                     {0x00, 0xFF},
                     {0x79, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82,
                      0x92, 0x79}},
        ExchangeCase{"GetListsBothEraseCommands",
                     {.erase_commands = sim::EraseCommands::Both},
                     {0x00, 0xFF},
                     {0x79, 0x0C, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43, 0x44, 0x63, 0x73,
                      0x82, 0x92, 0x79}},
        ExchangeCase{
            "GetWithoutGetVersionOmitsIt",
            {.erase_commands = sim::EraseCommands::Legacy, .get_version_supported = false},
            {0x00, 0xFF},
            {0x79, 0x0A, 0x31, 0x00, 0x02, 0x11, 0x21, 0x31, 0x43, 0x63, 0x73, 0x82, 0x92, 0x79}},
        ExchangeCase{"GetVersionGivesVersionAndUnprotectedOptionBytes",
                     {.version = 0x33},
                     {0x01, 0xFE},
                     {0x79, 0x33, 0x00, 0x00, 0x79}},
        ExchangeCase{"GetVersionRefusedWhenUnsupported",
                     {.get_version_supported = false},
                     {0x01, 0xFE},
                     kNack},
        ExchangeCase{"GetIdReportsProduct", {}, {0x02, 0xFD}, {0x79, 0x01, 0x04, 0x69, 0x79}},
        ExchangeCase{"GetIdReportsOtherChip",
                     {.chip = sim::kChips[2]},
                     {0x02, 0xFD},
                     {0x79, 0x01, 0x04, 0x82, 0x79}},
        ExchangeCase{"AlternateAckPair",
                     {.ack_pair = sim::AckPair::Alternate},
                     {0x01, 0xFE, 0x01, 0x00},
                     {0x75, 0x31, 0x00, 0x00, 0x75, 0x3F}},
        ExchangeCase{"BadCommandComplementNacked", {}, {0x00, 0x00}, kNack},
        ExchangeCase{"UnknownCommandNacked", {}, {0x55, 0xAA}, kNack},
        ExchangeCase{"WriteProtectRefused", {}, {0x63, 0x9C}, kNack},
        ExchangeCase{"WriteUnprotectRefused", {}, {0x73, 0x8C}, kNack},
        ExchangeCase{"SecondSyncIsABadCommandFrame", {}, {0x7F, 0x7F}, kNack},
        ExchangeCase{"ReadOtpGivesPreloadedBytesThenErased",
                     WithOtp(),
                     Concat({{0x11, 0xEE}, kOtpAddress, {0x03, 0xFC}}),
                     {0x79, 0x79, 0x79, 0x11, 0x22, 0x33, 0xFF}},
        ExchangeCase{"ReadOutsideMemoryNacked",
                     {},
                     {0x11, 0xEE, 0x40, 0x00, 0x00, 0x00, 0x40},
                     {0x79, 0x1F}},
        ExchangeCase{"ReadPastOtpEndNacked",
                     {},
                     {0x11, 0xEE, 0x1F, 0xFF, 0x73, 0xFC, 0x6F, 0x07, 0xF8},
                     {0x79, 0x79, 0x1F}},
        ExchangeCase{
            "AddressChecksumNacked", {}, {0x11, 0xEE, 0x08, 0x00, 0x00, 0x00, 0x09}, {0x79, 0x1F}},
        ExchangeCase{"ReadLengthComplementNacked",
                     {},
                     Concat({{0x11, 0xEE}, kFlashStart, {0x03, 0xFB}}),
                     {0x79, 0x79, 0x1F}},
        ExchangeCase{"WriteAcknowledgesEachFrame",
                     {},
                     WriteFrames(0x08000000, {1, 2, 3, 4}),
                     {0x79, 0x79, 0x79}},
        ExchangeCase{"WriteChecksumNacked",
                     {},
                     Concat({{0x31, 0xCE}, kFlashStart, {0x03, 1, 2, 3, 4, 0x00}}),
                     {0x79, 0x79, 0x1F}},
        ExchangeCase{
            "WriteOfPartWordNacked", {}, WriteFrames(0x08000000, {1, 2, 3}), {0x79, 0x79, 0x1F}},
        ExchangeCase{"WritePastFlashEndNacked",
                     {},
                     WriteFrames(0x0807FFFC, {1, 2, 3, 4, 5, 6, 7, 8}),
                     {0x79, 0x79, 0x1F}},
        ExchangeCase{"ExtendedEraseOfPageList",
                     {},
                     {0x44, 0xBB, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01},
                     {0x79, 0x79}},
        ExchangeCase{"ExtendedMassErase", {}, {0x44, 0xBB, 0xFF, 0xFF, 0x00}, {0x79, 0x79}},
        ExchangeCase{"ExtendedEraseChecksumNacked",
                     {},
                     {0x44, 0xBB, 0x00, 0x00, 0x00, 0x05, 0x04},
                     {0x79, 0x1F}},
        ExchangeCase{"ExtendedEraseOfMissingPageNacked",
                     {},
                     {0x44, 0xBB, 0x00, 0x00, 0x01, 0x00, 0x01},
                     {0x79, 0x1F}},
        ExchangeCase{"LegacyEraseRefusedWhenNotListed", {}, {0x43, 0xBC}, kNack},
        ExchangeCase{"LegacyEraseOfPageList",
                     {.erase_commands = sim::EraseCommands::Both},
                     {0x43, 0xBC, 0x02, 0x00, 0x01, 0x02, 0x01},
                     {0x79, 0x79}},
        ExchangeCase{"LegacyMassErase",
                     {.erase_commands = sim::EraseCommands::Legacy},
                     {0x43, 0xBC, 0xFF, 0x00},
                     {0x79, 0x79}},
        ExchangeCase{
            "GetListsNoEraseCommandOnAChipWithout",
            {.erase_commands = sim::EraseCommands::None},
            {0x00, 0xFF},
            {0x79, 0x0A, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x63, 0x73, 0x82, 0x92, 0x79}},
        ExchangeCase{"ExtendedEraseRefusedOnAChipWithoutErase",
                     {.erase_commands = sim::EraseCommands::None},
                     {0x44, 0xBB},
                     kNack},
        ExchangeCase{"ExtendedEraseRefusedWhenOnlyLegacyListed",
                     {.erase_commands = sim::EraseCommands::Legacy},
                     {0x44, 0xBB},
                     kNack},
        ExchangeCase{"GoAcknowledgesTwiceThenAnswersNothing",
                     {},
                     Concat({{0x21, 0xDE}, kFlashStart, {0x00, 0xFF}}),
                     {0x79, 0x79}},
        ExchangeCase{"GoOutsideFlashAndSramNacked",
                     {},
                     {0x21, 0xDE, 0x40, 0x00, 0x00, 0x00, 0x40},
                     {0x79, 0x1F}}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

// The address frame alone, for exchanges that should stop at the address or that add their own
// frames after it. 0x20004000 becomes 20 00 40 00 60.
Bytes AddressFrame(std::uint32_t address) {
    return WithChecksum(
        {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
         static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
}

// The length byte is one less than the number of bytes wanted and is followed by its complement,
// so 4 gives 03 FC. The parameter reaches 255 at most; 0 would wrap to FF 00 and ask for 256
// bytes. An accepted read draws three ACKs and then the data.
Bytes ReadFrames(std::uint32_t address, std::uint8_t length) {
    return Concat(
        {{0x11, 0xEE},
         AddressFrame(address),
         {static_cast<std::uint8_t>(length - 1), static_cast<std::uint8_t>(~(length - 1))}});
}

// SRAM per product: the bootloader keeps its first 16 KiB to itself, Write Memory stores above
// it, Read Memory reads all of it, Go into it starts the code there.
struct SramCase {
    std::uint16_t product_id;
    std::uint32_t sram_end;  // first address past SRAM
};

class SramThroughBootloader : public testing::TestWithParam<SramCase> {};

// Runs one session over the edges of SRAM: the writes come first so that the reads can find their
// data, then the requests that cross the end, and Go last because it ends the session.
TEST_P(SramThroughBootloader, StoresAboveTheBootloadersAreaAndReadsAll) {
    const SramCase& c = GetParam();
    // FindChip returns an optional that is used here unchecked, so the row's product id must be in
    // the chip table. Without runs_sram_code the Go into SRAM further down would be refused at its
    // address.
    Bootloader device({.chip = *sim::FindChip(c.product_id), .runs_sram_code = true});
    ASSERT_EQ(Feed(device, kSync), kAck);
    const Bytes data{0xDE, 0xAD, 0xBE, 0xEF};
    // The last word below 0x20004000 belongs to the bootloader: refused at the address.
    EXPECT_EQ(Feed(device, Concat({{0x31, 0xCE}, AddressFrame(0x20003FFC)})),
              Concat({kAck, kNack}));
    EXPECT_EQ(Feed(device, WriteFrames(0x20004000, data)), Concat({kAck, kAck, kAck}));
    // The last word of SRAM, for example 0x2001FFFC on product 0x469, whose SRAM ends before
    // 0x20020000. Together with the write at 0x20004000 it covers both ends of the writable range.
    EXPECT_EQ(Feed(device, WriteFrames(c.sram_end - 4, data)), Concat({kAck, kAck, kAck}));
    EXPECT_EQ(Feed(device, ReadFrames(0x20004000, 4)), Concat({kAck, kAck, kAck, data}));
    EXPECT_EQ(Feed(device, ReadFrames(c.sram_end - 4, 4)), Concat({kAck, kAck, kAck, data}));
    // This byte lies in the area that refuses writes, yet it can be read, and it is expected to be
    // zero.
    EXPECT_EQ(Feed(device, ReadFrames(0x20000000, 1)), Concat({kAck, kAck, kAck, {0x00}}));
    // Past SRAM's last byte: nothing exists, nothing is written or read.
    EXPECT_EQ(Feed(device, WriteFrames(c.sram_end - 4, Concat({data, data}))),
              Concat({kAck, kAck, kNack}));
    EXPECT_EQ(Feed(device, ReadFrames(c.sram_end - 4, 8)), Concat({kAck, kAck, kNack}));
    // The first address past the end is refused straight away, at the address frame, before any
    // count or data is sent.
    EXPECT_EQ(Feed(device, Concat({{0x31, 0xCE}, AddressFrame(c.sram_end)})),
              Concat({kAck, kNack}));
    // Go must stay the last command here: once the code runs, the device no longer answers, as the
    // closing sync shows.
    EXPECT_EQ(Feed(device, Concat({{0x21, 0xDE}, AddressFrame(0x20004000)})), Concat({kAck, kAck}));
    EXPECT_TRUE(device.RunsCode());
    EXPECT_FALSE(device.RunsApplication());
    EXPECT_EQ(Feed(device, kSync), Bytes{});
}

// The test name is built from the product id in hexadecimal, such as Product469, so two rows with
// the same id would clash.
INSTANTIATE_TEST_SUITE_P(Chips, SramThroughBootloader,
                         testing::Values(SramCase{0x469, 0x20020000}, SramCase{0x479, 0x2001C000},
                                         SramCase{0x482, 0x200C0000}),
                         [](const testing::TestParamInfo<SramCase>& info) {
                             return fmt::format("Product{:03x}", info.param.product_id);
                         });

// Code in SRAM leaves for the bootloader (a jump into system memory) or resets the chip; the
// bootloader then waits for a new 0x7F.
TEST(BootloaderCode, ReturnFromCodeAndSystemResetStartTheBootloaderUnsynchronised) {
    // Both ways out of running code must end in the same state, so the same checks run after each,
    // and the flag printed with a failure tells which way it was.
    for (const bool reset : {false, true}) {
        Bootloader device({.runs_sram_code = true});
        ASSERT_EQ(Feed(device, kSync), kAck);
        // Starts code in SRAM first, so that the reset or the return has something to leave. Go is
        // complete after its address frame, hence two ACKs.
        ASSERT_EQ(Feed(device, Concat({{0x21, 0xDE}, AddressFrame(0x20004000)})),
                  Concat({kAck, kAck}));
        if (reset) {
            device.SystemReset();
        } else {
            device.ReturnFromCode();
        }
        EXPECT_FALSE(device.RunsCode());
        // 00 FF is a valid Get command, so silence here shows that the earlier sync no longer
        // counts. The ignored bytes must not spoil the sync that follows either.
        EXPECT_EQ(Feed(device, {0x00, 0xFF}), Bytes{}) << reset;  // no rate yet
        EXPECT_EQ(Feed(device, kSync), kAck) << reset;
    }
}

// The same Go into SRAM that other tests see accepted, but with runs_sram_code left at its
// default. The command byte is acknowledged and the address refused, so the device stays in the
// bootloader.
TEST(BootloaderCode, GoIntoSramRefusedWithoutACoreToRunIt) {
    Bootloader device({});
    ASSERT_EQ(Feed(device, kSync), kAck);
    EXPECT_EQ(Feed(device, Concat({{0x21, 0xDE}, AddressFrame(0x20004000)})),
              Concat({kAck, kNack}));
    EXPECT_FALSE(device.RunsCode());
}

TEST(BootloaderCode, SystemResetWithBoot0LowStartsTheFirmware) {
    Bootloader device({.runs_sram_code = true});
    ASSERT_EQ(Feed(device, kSync), kAck);
    // Lowering BOOT0 does not disturb the running session: the Go after it is still answered. The
    // level takes effect at the reset, which then starts the application instead of the
    // bootloader.
    device.DriveBoot0High(false);
    ASSERT_EQ(Feed(device, Concat({{0x21, 0xDE}, AddressFrame(0x20004000)})), Concat({kAck, kAck}));
    device.SystemReset();
    EXPECT_TRUE(device.RunsApplication());
    // The reset is logged after the sync and the Go, so it is the last entry.
    EXPECT_EQ(sim::FormatLogEntry(device.Log().back()), "System reset, BOOT0 low: application");
}

// A read-protected chip, by default with the extended erase command. The legacy erase row passes
// Both, so that its NACK comes from the protection and not from a command the chip lacks.
BootloaderConfig Protected(sim::EraseCommands erase = sim::EraseCommands::Extended) {
    return {.erase_commands = erase, .read_protected = true};
}

// Level 1 answers what identifies the chip and refuses everything that reaches memory, at the
// command byte.
INSTANTIATE_TEST_SUITE_P(
    ReadProtected, Exchange,
    testing::Values(
        ExchangeCase{"GetAnswered",
                     Protected(),
                     {0x00, 0xFF},
                     {0x79, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82,
                      0x92, 0x79}},
        ExchangeCase{
            "GetVersionAnswered", Protected(), {0x01, 0xFE}, {0x79, 0x31, 0x00, 0x00, 0x79}},
        ExchangeCase{"GetIdAnswered", Protected(), {0x02, 0xFD}, {0x79, 0x01, 0x04, 0x69, 0x79}},
        ExchangeCase{"ReadMemoryNacked", Protected(), {0x11, 0xEE}, kNack},
        ExchangeCase{"WriteMemoryNacked", Protected(), {0x31, 0xCE}, kNack},
        ExchangeCase{"EraseNacked", Protected(sim::EraseCommands::Both), {0x43, 0xBC}, kNack},
        ExchangeCase{"ExtendedEraseNacked", Protected(), {0x44, 0xBB}, kNack},
        ExchangeCase{"GoNacked", Protected(), {0x21, 0xDE}, kNack},
        // A refused command leaves the chip waiting for the next one.
        ExchangeCase{"GetIdAnsweredAfterARefusedRead",
                     Protected(),
                     {0x11, 0xEE, 0x02, 0xFD},
                     {0x1F, 0x79, 0x01, 0x04, 0x69, 0x79}},
        ExchangeCase{"ReadoutProtectNacked", Protected(), {0x82, 0x7D}, kNack},
        ExchangeCase{"WriteUnprotectNacked", Protected(), {0x73, 0x8C}, kNack}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

// Describes a chip by product id and flash size, with std::nullopt standing for the full size of
// that chip: product 0x482 then reports 2048 KiB. The id must be in the chip table, as the result
// of FindChip is used unchecked. Asking for a single bank only makes sense for a chip that has
// that mode.
BootloaderConfig Part(std::uint16_t product_id, std::optional<unsigned> flash_kib,
                      bool single_bank = false) {
    return {.chip = *sim::FindChip(product_id), .flash_kib = flash_kib, .single_bank = single_bank};
}

// Pages count from flash_start in the part's page size, up to its last page; Write and Go stop
// at its last byte.
INSTANTIATE_TEST_SUITE_P(
    PartGeometry, Exchange,
    testing::Values(ExchangeCase{"SingleBankLastPageErased",
                                 Part(0x469, 512, true),
                                 Concat({{0x44, 0xBB}, WithChecksum({0x00, 0x00, 0x00, 0x7F})}),
                                 {0x79, 0x79}},
                    ExchangeCase{"SingleBankPagePastTheLastNacked",
                                 Part(0x469, 512, true),
                                 Concat({{0x44, 0xBB}, WithChecksum({0x00, 0x00, 0x00, 0x80})}),
                                 {0x79, 0x1F}},
                    ExchangeCase{"SingleBankHasNoSecondBank",
                                 Part(0x469, 512, true),
                                 {0x44, 0xBB, 0xFF, 0xFD, 0x02},
                                 {0x79, 0x1F}},
                    ExchangeCase{"SingleBankChipHasNoSecondBank",
                                 Part(0x479, std::nullopt),
                                 {0x44, 0xBB, 0xFF, 0xFD, 0x02},
                                 {0x79, 0x1F}},
                    ExchangeCase{"SmallPartPagePastTheLastNacked",
                                 Part(0x469, 128),
                                 Concat({{0x44, 0xBB}, WithChecksum({0x00, 0x00, 0x00, 0x40})}),
                                 {0x79, 0x1F}},
                    // A 128 KiB dual-bank 0x469: bank 1 ends at 0x0800FFFF, bank 2 is
                    // 0x08040000-0x0804FFFF; nothing exists between them.
                    ExchangeCase{"SmallPartLastWordWritten",
                                 Part(0x469, 128),
                                 WriteFrames(0x0804FFF8, {1, 2, 3, 4, 5, 6, 7, 8}),
                                 {0x79, 0x79, 0x79}},
                    ExchangeCase{"SmallPartWritePastTheEndNacked",
                                 Part(0x469, 128),
                                 Concat({{0x31, 0xCE}, WithChecksum({0x08, 0x05, 0x00, 0x00})}),
                                 {0x79, 0x1F}},
                    ExchangeCase{"SmallDualBankPartWriteBetweenTheBanksNacked",
                                 Part(0x469, 128),
                                 Concat({{0x31, 0xCE}, WithChecksum({0x08, 0x01, 0x00, 0x00})}),
                                 {0x79, 0x1F}},
                    ExchangeCase{"SmallDualBankPartPageBetweenTheBanksNacked",
                                 Part(0x469, 256),
                                 Concat({{0x44, 0xBB}, WithChecksum({0x00, 0x00, 0x00, 0x40})}),
                                 {0x79, 0x1F}},
                    ExchangeCase{"SmallDualBankPartFirstPageOfBank2Erased",
                                 Part(0x469, 256),
                                 Concat({{0x44, 0xBB}, WithChecksum({0x00, 0x00, 0x00, 0x80})}),
                                 {0x79, 0x79}},
                    ExchangeCase{"SmallDualBankPartGoBetweenTheBanksNacked",
                                 Part(0x469, 256),
                                 Concat({{0x21, 0xDE}, WithChecksum({0x08, 0x02, 0x00, 0x00})}),
                                 {0x79, 0x1F}},
                    ExchangeCase{"SmallPartGoPastTheEndNacked",
                                 Part(0x482, 1024),
                                 Concat({{0x21, 0xDE}, WithChecksum({0x08, 0x10, 0x00, 0x00})}),
                                 {0x79, 0x1F}}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

// The noise includes 00 FF, a valid Get command, so the silence shows that commands are not taken
// before the sync. The 0x7F after it must still be recognised.
TEST(Bootloader, IgnoresNoiseBeforeSync) {
    Bootloader device({});
    EXPECT_TRUE(Feed(device, {0x00, 0xFF, 0x55}).empty());
    EXPECT_EQ(Feed(device, kSync), kAck);
}

// What the chip does with a 0x7F after its lines or the host's rate did something to it.
struct PinsCase {
    const char* name;
    BootloaderConfig config;
    std::function<void(Bootloader&)> before;  // after a first session at 460800 baud
    Bytes sync_answer;
};

class BootloaderPins : public testing::TestWithParam<PinsCase> {};

// Shares one frame for the rows: sync at 460800 baud, let the row act on the lines or the rate,
// then send a second 0x7F. Its answer tells the states apart: 79 from a bootloader waiting for a
// sync, silence from one that takes it as a command byte, runs the application or cannot hear it.
TEST_P(BootloaderPins, ResetSamplesBoot0AndTheFirstSyncFixesTheRate) {
    Bootloader device(GetParam().config);
    // The rate has to be set before the sync, because the first 0x7F is what the device takes its
    // rate from.
    device.HostRate(460800);
    // The answer is left unchecked because it differs between rows: with a limit of 230400 the
    // device misses this sync at 460800.
    Feed(device, kSync);
    GetParam().before(device);
    EXPECT_EQ(Feed(device, kSync), GetParam().sync_answer);
}

// Changes the rate limit and nothing else. The rows use 230400, below the 460800 at which the
// shared test opens its session.
BootloaderConfig Limited(unsigned max_baud) {
    BootloaderConfig config;
    config.max_baud = max_baud;
    return config;
}

// Makes a callback that sets BOOT0 and then pulses reset. The level is set before reset goes low,
// so it is already in place whichever edge samples it. The flag is captured by value because the
// inner lambda runs long after the outer call has returned.
const auto kPulse = [](bool boot0_high) {
    return [boot0_high](Bootloader& device) {
        device.DriveBoot0High(boot0_high);
        device.DriveResetLow(true);
        device.DriveResetLow(false);
    };
};

// An empty answer has several causes in these rows: a session that is still open, the application
// running, a mismatched rate, or a sync that was missed. The rows are told apart by what happened
// before, so a new row should make its cause clear in its name.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootloaderPins,
    testing::Values(
        // A session already synchronised takes a 0x7F as a command byte: no answer.
        PinsCase{"no_reset_keeps_the_session", {}, [](Bootloader&) {}, {}},
        PinsCase{"reset_with_boot0_high_starts_a_fresh_bootloader", {}, kPulse(true), kAck},
        PinsCase{"reset_with_boot0_low_starts_the_silent_application", {}, kPulse(false), {}},
        PinsCase{"held_in_reset_hears_nothing",
                 {},
                 [](Bootloader& device) {
                     // BOOT0 is not touched, so this row also relies on the device starting with
                     // it high. If the two bytes sent under reset were taken after all, they would
                     // serve as the sync and a command byte, and the test's own 0x7F would then
                     // draw a NACK instead of the expected ACK.
                     device.DriveResetLow(true);
                     Feed(device, {0x7F, 0x7F});
                     device.DriveResetLow(false);
                 },
                 kAck},
        PinsCase{"another_rate_after_the_sync_is_garbled",
                 {},
                 [](Bootloader& device) {
                     device.HostRate(230400);
                     // If this byte and the closing 0x7F both got through, they would form a bad
                     // command pair and draw a NACK, so the expected silence shows that the new
                     // rate is not understood.
                     Feed(device, {0x00});  // no command byte reaches it
                 },
                 {}},
        PinsCase{"new_rate_after_a_reset_is_taken",
                 {},
                 [](Bootloader& device) {
                     // The rate changes before the reset, so the fresh bootloader first hears the
                     // host at 230400 and takes its rate from that.
                     device.HostRate(230400);
                     kPulse(true)(device);
                 },
                 kAck},
        PinsCase{"sync_above_the_limit_deafens_until_a_reset",
                 Limited(230400),
                 [](Bootloader& device) {
                     kPulse(true)(device);
                     Feed(device, kSync);  // missed at 460800
                     // Coming down to a rate within the limit is too late here: the missed 0x7F
                     // has already spoiled the rate detection, and the device stays deaf until it
                     // is reset.
                     device.HostRate(230400);
                 },
                 {}},
        PinsCase{"sync_within_the_limit_after_a_reset", Limited(230400),
                 [](Bootloader& device) {
                     kPulse(true)(device);
                     Feed(device, kSync);  // missed at 460800
                     device.HostRate(230400);
                     // The same steps as the row above plus this second reset, which makes the
                     // device listen for a first sync again, now at 230400.
                     kPulse(true)(device);
                 },
                 kAck}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bootloader, WriteOntoProgrammedFlashRefusedUntilErased) {
    Bootloader device({});
    Feed(device, kSync);
    // Bytes(3, 0x79) is three ACKs, one each for the command, the address and the data. With
    // braces it would be the two bytes 03 79.
    ASSERT_EQ(Feed(device, WriteFrames(0x08000800, {0xF0, 0xF0, 0xF0, 0xF0})), Bytes(3, 0x79));
    // Even a value that only clears more bits is refused: a unit's ECC is written once.
    EXPECT_EQ(Feed(device, WriteFrames(0x08000800, {0x00, 0x00, 0x00, 0x00})),
              (Bytes{0x79, 0x79, 0x1F}));
    // The refused write must leave the old contents alone, not merely answer NACK.
    EXPECT_EQ(device.Flash()[0x800], std::byte{0xF0});

    // Erases one page: count 0x0000, page 0x0001, checksum 01. Pages are 0x800 bytes long, so this
    // is the page that starts at the address written above. The parentheses round Bytes{...} keep
    // the macro from splitting it at its commas.
    ASSERT_EQ(Feed(device, {0x44, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x01}), (Bytes{0x79, 0x79}));
    EXPECT_EQ(device.Flash()[0x800], std::byte{0xFF});
    EXPECT_EQ(Feed(device, WriteFrames(0x08000800, {0x00, 0x00, 0x00, 0x00})), Bytes(3, 0x79));
}

TEST(Bootloader, PreloadedFlashTakesNoWriteUntilErased) {
    BootloaderConfig config;
    // The preloaded image is shorter than flash, and what it does not cover starts erased. Its one
    // byte other than 0xFF is enough to make the whole first unit count as programmed.
    config.flash = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0x12}};
    Bootloader device(config);
    Feed(device, kSync);
    // The unit holding the 0x12 is programmed; the next one is still erased.
    EXPECT_EQ(Feed(device, WriteFrames(0x08000000, {1, 2, 3, 4})), (Bytes{0x79, 0x79, 0x1F}));
    EXPECT_EQ(Feed(device, WriteFrames(0x08000008, {1, 2, 3, 4})), Bytes(3, 0x79));
    // Count, page and checksum are all zero: one page, number 0. After it the same write that was
    // refused above is accepted.
    ASSERT_EQ(Feed(device, {0x44, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00}), (Bytes{0x79, 0x79}));
    EXPECT_EQ(Feed(device, WriteFrames(0x08000000, {1, 2, 3, 4})), Bytes(3, 0x79));
}

// One write and whether its data frame should be acknowledged. The address must be acceptable in
// itself, as the test looks only at the last answer byte.
struct UnitWrite {
    std::uint32_t address;
    Bytes data;
    bool accepted;
};

// A sequence of writes on a fresh device. Their order matters, because a unit programmed by one
// write, or an error left by it, decides how the next one is answered.
struct UnitCase {
    const char* name;
    std::uint16_t product_id;
    std::vector<UnitWrite> writes;  // in order, after the sync
    std::size_t check_at;           // flash offset whose bytes are checked afterwards
    Bytes flash;                    // expected there
};

// Flash with ECC is programmed in units: 8 bytes on G4, 16 on U5, each once between erases.
TEST(Bootloader, ProgramsWholeUnitsOncePerErase) {
    const Bytes w4 = {1, 2, 3, 4};
    const Bytes w8 = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes w16(16, 0x11);
    // The 12-byte write fills the unit at 0 and half of the unit at 8; the other half stays 0xFF
    // but is spent too, so the write at 0x0800000C is refused. In the row with 0x08000004 the
    // second write is aligned and its unit is erased, yet it fails, because the first failure
    // leaves an error that blocks later writes. On 0x482 a unit is 16 bytes, so 8 bytes are
    // refused and 16 are accepted at the same address.
    const std::vector<UnitCase> cases = {
        {"G4 part of a unit is programmed with the rest erased",
         0x469,
         {{0x08000000, w4, true}, {0x08000004, w4, false}},
         0,
         {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"G4 write over two units, then into the second",
         0x479,
         {{0x08000000, Bytes(12, 0x22), true}, {0x0800000C, w4, false}},
         8,
         {0x22, 0x22, 0x22, 0x22, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"G4 address off a unit fails that write and every later one",
         0x469,
         {{0x08000004, w8, false}, {0x08000010, w8, false}},
         0x10,
         Bytes(8, 0xFF)},
        {"U5 write shorter than a unit is refused",
         0x482,
         {{0x08000000, w8, false}, {0x08000000, w16, true}},
         0,
         w16},
        {"U5 write off a unit is refused", 0x482, {{0x08000008, w16, false}}, 8, Bytes(16, 0xFF)},
        {"U5 a programmed unit is refused a second write",
         0x482,
         {{0x08000010, w16, true}, {0x08000010, w16, false}},
         0x10,
         w16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootloaderConfig config;
        config.chip = *sim::FindChip(c.product_id);
        Bootloader device(config);
        Feed(device, kSync);
        for (const auto& write : c.writes) {
            // The last byte is the answer to the data frame, which is where alignment and unit
            // errors show up.
            EXPECT_EQ(Feed(device, WriteFrames(write.address, write.data)).back(),
                      write.accepted ? 0x79 : 0x1F)
                << std::hex << write.address;
        }
        const auto flash = device.Flash().subspan(c.check_at, c.flash.size());
        // The form with both end iterators also compares the lengths. The lambda is needed because
        // std::byte has no comparison with std::uint8_t.
        EXPECT_TRUE(std::equal(flash.begin(), flash.end(), c.flash.begin(), c.flash.end(),
                               [](std::byte a, std::uint8_t b) { return a == std::byte{b}; }));
    }
}

TEST(Bootloader, ErasesOnlyListedPages) {
    Bootloader device({});
    Feed(device, kSync);
    Feed(device, WriteFrames(0x08000000, {1, 2, 3, 4}));
    // Offset 0x1000 is the start of page 2 with pages of 0x800 bytes, so the two writes land in
    // different pages and only the second should be lost.
    Feed(device, WriteFrames(0x08001000, {5, 6, 7, 8}));
    Feed(device, {0x44, 0xBB, 0x00, 0x00, 0x00, 0x02, 0x02});  // page 2 only
    EXPECT_EQ(device.Flash()[0], std::byte{1});
    EXPECT_EQ(device.Flash()[0x1000], std::byte{0xFF});
}

TEST(Bootloader, OtpIsWriteOnce) {
    Bootloader device(WithOtp());
    Feed(device, kSync);
    // The first three OTP bytes are preloaded, so a write over them is refused. Bytes 4 to 7 are
    // still erased and accept one write.
    EXPECT_EQ(Feed(device, WriteFrames(0x1FFF7000, {0, 0, 0, 0})), (Bytes{0x79, 0x79, 0x1F}));
    EXPECT_EQ(Feed(device, WriteFrames(0x1FFF7004, {9, 9, 9, 9})), Bytes(3, 0x79));
    EXPECT_EQ(device.Otp()[4], std::byte{9});
    // Sending the very same values again is refused as well: what counts is that the bytes have
    // been written, not whether they would change.
    EXPECT_EQ(Feed(device, WriteFrames(0x1FFF7004, {9, 9, 9, 9})), (Bytes{0x79, 0x79, 0x1F}));
}

TEST(Bootloader, LogsEachCommandWithTargetAndOutcome) {
    Bootloader device({});
    Feed(device, kSync);
    // Count 0x0001 means two pages, here 0 and 1, and the XOR of all eight bytes is 00.
    Feed(device, {0x44, 0xBB, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00});
    Feed(device, WriteFrames(0x08000010, {1, 2, 3, 4}));
    Feed(device, WriteFrames(0x08000010, {1, 2, 3, 4}));
    // Only the command and the address are sent, which is enough for Go to be logged and its
    // address to be kept.
    Feed(device, Concat({{0x21, 0xDE}, kFlashStart}));

    const auto& log = device.Log();
    // The sync is logged too, so the commands start at index 1. The second of the two equal writes
    // has its own entry, marked as refused.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].name, "Sync");
    EXPECT_EQ(log[1].name, "Extended Erase");
    EXPECT_EQ(log[1].pages, (std::vector<unsigned>{0, 1}));
    EXPECT_TRUE(log[1].accepted);
    EXPECT_EQ(log[2].name, "Write Memory");
    EXPECT_EQ(log[2].address, 0x08000010u);
    EXPECT_EQ(log[2].length, 4u);
    EXPECT_TRUE(log[2].accepted);
    EXPECT_FALSE(log[3].accepted);
    EXPECT_EQ(log[4].name, "Go");
    EXPECT_EQ(device.GoAddress(), 0x08000000u);
}

TEST(Bootloader, MassEraseLogsEveryPage) {
    Bootloader device({.chip = sim::kChips[2]});
    Feed(device, kSync);
    // 0xFFFF in place of a page count asks for a mass erase, and FF XOR FF gives the checksum 00.
    // The log must list the pages one by one, 256 on this chip, although the host named none.
    Feed(device, {0x44, 0xBB, 0xFF, 0xFF, 0x00});
    EXPECT_EQ(device.Log().back().pages.size(), 256u);
}

TEST(Bootloader, BusyTimeScalesWithPagesAndBytes) {
    BootloaderConfig config;
    config.erase_time_per_page = 22ms;
    config.write_time_per_256_bytes = 2600us;
    Faults faults;
    faults.erase_extra_delay = 1s;
    Bootloader device(config, faults);
    Feed(device, kSync);

    // The frame stops before its checksum, because the time is reported on the reply to the byte
    // that completes it. That byte, 01, goes through Receive so that its busy value can be read.
    const Bytes erase{0x44, 0xBB, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02};
    Feed(device, erase);
    // The extra delay is added once for the command, not once for each page: 3 x 22 ms plus 1 s is
    // 1066 ms.
    EXPECT_EQ(device.Receive(std::byte{0x01}).busy, 3 * 22ms + 1s);

    Bytes frames = WriteFrames(0x08000000, Bytes(128, 0x00));
    // The checksum is held back for the same reason as in the erase above. Here it is 0x7F, the
    // count byte for 128 bytes XORed with zeros, and inside a frame the sync value is plain data.
    const std::uint8_t checksum = frames.back();
    frames.pop_back();
    Feed(device, frames);
    // 128 bytes are half of 256, so half of the 2600 us is expected.
    EXPECT_EQ(device.Receive(std::byte{checksum}).busy, 1300us);
}

// Fault injection.

TEST(BootloaderFaults, NacksChosenDataFramesThenAcceptsTheRetry) {
    Faults faults;
    // The two numbers are the first matching frame, counted from 1, and how many to refuse: 2 and
    // 3 cover the data frames 2, 3 and 4 of Write Memory.
    faults.nacks.push_back({sim::FrameKind::Data, sim::code::kWriteMemory, 2, 3});
    Bootloader device({}, faults);
    Feed(device, kSync);
    Feed(device, Concat({{0x11, 0xEE}, kFlashStart, {0x00, 0xFF}}));  // a Read: not counted

    // Tells whether the data frame was acknowledged. Each call sends one data frame, so the calls
    // count towards the fault's numbers in order.
    const auto write_word = [&](std::uint32_t address) {
        return Feed(device, WriteFrames(address, {1, 2, 3, 4})).back() == 0x79;
    };
    EXPECT_TRUE(write_word(0x08000000));
    // Frames 2 to 4 are refused and change nothing; frame 5, the same write again, lands.
    for (int retry = 0; retry < 3; ++retry) EXPECT_FALSE(write_word(0x08000008));
    // The unit must still be erased, or the retry below would fail as a second write to it.
    EXPECT_EQ(device.Flash()[8], std::byte{0xFF});
    EXPECT_TRUE(write_word(0x08000008));
    EXPECT_EQ(device.Flash()[8], std::byte{1});
}

TEST(BootloaderFaults, NacksCommandAndAddressFrames) {
    Faults faults;
    // With std::nullopt the fault is not tied to one command. The first Get ID is answered, the
    // second is refused as command frame 2, and the Go as frame 3 gets through, to be stopped at
    // the first address frame by the other entry.
    faults.nacks.push_back({sim::FrameKind::Command, std::nullopt, 2, 1});
    faults.nacks.push_back({sim::FrameKind::Address, std::nullopt, 1, 1});
    Bootloader device({}, faults);
    Feed(device, kSync);
    EXPECT_EQ(Feed(device, {0x02, 0xFD}), (Bytes{0x79, 0x01, 0x04, 0x69, 0x79}));
    EXPECT_EQ(Feed(device, {0x02, 0xFD}), kNack);
    EXPECT_EQ(Feed(device, Concat({{0x21, 0xDE}, kFlashStart})), (Bytes{0x79, 0x1F}));
    // A Go refused at its address must not record a target.
    EXPECT_FALSE(device.GoAddress());
}

TEST(BootloaderFaults, SilentAfterBytesAnswersNothingMore) {
    Faults faults;
    // The sync and the two bytes of Get ID make three. The reply to the third byte is still sent
    // in full, and silence starts with the next one. The link itself stays open, unlike with
    // close_after_bytes.
    faults.silent_after_bytes = 3;
    Bootloader device({}, faults);
    EXPECT_EQ(Feed(device, Concat({kSync, {0x02, 0xFD}})),
              (Bytes{0x79, 0x79, 0x01, 0x04, 0x69, 0x79}));
    EXPECT_TRUE(Feed(device, {0x02, 0xFD}).empty());
    EXPECT_FALSE(device.LinkClosed());
}

TEST(BootloaderFaults, CloseAfterBytesClosesTheLinkOnThatByte) {
    Faults faults;
    faults.close_after_bytes = 2;
    Bootloader device({}, faults);
    EXPECT_EQ(Feed(device, kSync), kAck);
    // The sync was byte 1, so the 0x00 is byte 2 and closes the link. The 0xFF after it must draw
    // nothing either.
    EXPECT_TRUE(Feed(device, {0x00, 0xFF}).empty());
    EXPECT_TRUE(device.LinkClosed());
}

TEST(BootloaderFaults, SyncGarbageLeavesDeviceUnsynced) {
    Faults faults;
    faults.sync_garbage = {std::byte{0xA5}, std::byte{0x5A}};
    Bootloader device({}, faults);
    // The garbage takes the place of the ACK. As the device does not count itself synchronised,
    // the Get below is ignored and the next 0x7F draws the same garbage again.
    EXPECT_EQ(Feed(device, kSync), (Bytes{0xA5, 0x5A}));
    EXPECT_TRUE(Feed(device, {0x00, 0xFF}).empty());
    EXPECT_EQ(Feed(device, kSync), (Bytes{0xA5, 0x5A}));
}

TEST(BootloaderFaults, RefusedReadNackedAtTheAddressOnlyInsideTheRange) {
    Faults faults;
    // A start address and a length in bytes: 12 bytes from 0x1FFF7590 end at 0x1FFF759B, which is
    // why that address is tried as the last refused one.
    faults.refused_reads.push_back({0x1FFF7590, 12});
    Bootloader device({}, faults);
    Feed(device, kSync);
    // Sends no length frame, so after an acknowledged address the device is still waiting for one.
    // A refused address leaves it ready for the next command.
    const auto read_address = [&](std::uint32_t a) {
        return Feed(device, Concat({{0x11, 0xEE},
                                    WithChecksum({static_cast<std::uint8_t>(a >> 24),
                                                  static_cast<std::uint8_t>(a >> 16),
                                                  static_cast<std::uint8_t>(a >> 8),
                                                  static_cast<std::uint8_t>(a)})}));
    };
    EXPECT_EQ(read_address(0x1FFF7590), (Bytes{0x79, 0x1F}));
    EXPECT_EQ(read_address(0x1FFF759B), (Bytes{0x79, 0x1F}));
    EXPECT_EQ(read_address(0x1FFF75E0), (Bytes{0x79, 0x79}));
    // These are not a command here but the length frame of the read just acknowledged: 01 asks for
    // two bytes and FE is its complement. The data 00 02 is the flash size, low byte first:
    // 0x0200, or 512 KiB.
    EXPECT_EQ(Feed(device, {0x01, 0xFE}), (Bytes{0x79, 0x00, 0x02}));
}

TEST(BootloaderFaults, DroppedAckOfGoAddressStillStartsTheChip) {
    Faults faults;
    // Hits the first Go, answer byte 1, and drops it. Byte positions count from 0 over the whole
    // answer of the command, so byte 0 is the ACK of the command and byte 1 that of the address.
    faults.answer_fault = sim::AnswerFault{sim::code::kGo, 1, 1, true, 0};
    Bootloader device({}, faults);
    Feed(device, kSync);
    EXPECT_EQ(Feed(device, Concat({{0x21, 0xDE}, kFlashStart})), kAck);
    // The fault touches the answer alone. The device has acted on the Go, so it has a start
    // address and no longer responds to commands.
    EXPECT_EQ(device.GoAddress(), 0x08000000u);
    EXPECT_TRUE(Feed(device, {0x02, 0xFD}).empty());
}

struct AnswerFaultCase {
    std::string name;
    sim::AnswerFault fault;
    Bytes expected_second_get_id;
};

class AnswerFaults : public testing::TestWithParam<AnswerFaultCase> {};

// Sends Get ID three times. The fault is aimed at the second, so the first and third must come
// back whole, which shows that the occurrence is counted and that the fault does not linger.
TEST_P(AnswerFaults, HitOnlyTheChosenOccurrenceAndByte) {
    Faults faults;
    faults.answer_fault = GetParam().fault;
    Bootloader device({}, faults);
    Feed(device, kSync);
    EXPECT_EQ(Feed(device, {0x02, 0xFD}), (Bytes{0x79, 0x01, 0x04, 0x69, 0x79}));
    EXPECT_EQ(Feed(device, {0x02, 0xFD}), GetParam().expected_second_get_id);
    EXPECT_EQ(Feed(device, {0x02, 0xFD}), (Bytes{0x79, 0x01, 0x04, 0x69, 0x79}));
}

// The numbers after the command are the occurrence, from 1, and the byte position, from 0. In 79
// 01 04 69 79 position 2 is 04, which the mask FF turns into FB, and position 4 is the closing
// ACK, which is dropped.
INSTANTIATE_TEST_SUITE_P(BootloaderFaults, AnswerFaults,
                         testing::Values(AnswerFaultCase{"CorruptedIdByte",
                                                         {sim::code::kGetId, 2, 2, false, 0xFF},
                                                         {0x79, 0x01, 0xFB, 0x69, 0x79}},
                                         AnswerFaultCase{"DroppedClosingAck",
                                                         {sim::code::kGetId, 2, 4, true, 0},
                                                         {0x79, 0x01, 0x04, 0x69}}),
                         [](const testing::TestParamInfo<AnswerFaultCase>& info) {
                             return info.param.name;
                         });

TEST(BootloaderChips, TableHasUniqueIdsAndWholePages) {
    for (const auto& chip : sim::kChips) {
        SCOPED_TRACE(chip.product_id);
        EXPECT_EQ(sim::FindChip(chip.product_id)->product_id, chip.product_id);
        EXPECT_EQ(chip.FlashSize() % chip.page_size, 0u);
        // The chip's pages must divide evenly into banks, or the end of the last bank would not
        // match the end of flash.
        EXPECT_EQ(chip.PageCount() % chip.bank_page_count, 0u);
    }
    // An id that is not in the table gives an empty optional instead of a neighbouring chip.
    EXPECT_FALSE(sim::FindChip(0x468));
}

// Every part of a row, in each bank mode it has, is whole pages in whole banks, and the row
// itself is its largest part.
TEST(BootloaderChips, EveryPartSizeIsWholePagesInWholeBanks) {
    for (const auto& chip : sim::kChips) {
        const unsigned largest =
            *std::max_element(chip.part_sizes_kib.begin(), chip.part_sizes_kib.end());
        EXPECT_EQ(std::size_t{largest} * 1024, chip.FlashSize()) << chip.product_id;
        for (unsigned kib : chip.part_sizes_kib) {
            // A zero entry in the list is not a size, so it is passed over.
            if (kib == 0) continue;
            for (bool single_bank : {false, true}) {
                SCOPED_TRACE(testing::Message() << chip.product_id << " " << kib << " KiB"
                                                << (single_bank ? " single bank" : ""));
                const auto part =
                    sim::PartLayout({.chip = chip, .flash_kib = kib, .single_bank = single_bank});
                // A layout must exist in each mode except one: a single bank asked of a chip
                // without that mode. The check has to come before the skip below, which would
                // otherwise hide a layout that is wrongly missing.
                ASSERT_EQ(part.has_value(), !single_bank || chip.single_bank_mode);
                if (!part) continue;
                // Counts just the flash that is there. A dual-bank 0x469 with 256 KiB has its
                // second bank at offset 256 KiB, so its flash spans 384 KiB including the hole,
                // while this value must be 256 KiB.
                EXPECT_EQ(part->ExistingSize(), std::size_t{kib} * 1024);
                EXPECT_EQ(part->PageCount() * part->page_size, part->FlashSize());
                EXPECT_EQ(part->PageCount() % part->bank_page_count, 0u);
            }
        }
    }
    // Sizes that these chips do not come in give no layout, rather than one rounded to a size that
    // exists.
    EXPECT_FALSE(sim::PartLayout({.chip = sim::kChips[0], .flash_kib = 1024}));
    EXPECT_FALSE(sim::PartLayout({.chip = sim::kChips[1], .flash_kib = 128}));
}

// A chip left synchronised by an earlier session: a 0x7F is a command byte, and bytes of an
// unfinished frame are data until the frame is complete.
struct Step {
    Bytes host;
    Bytes answer;
};

// The steps run in order on one device that is never reset between them, so each answer depends on
// the bytes of the steps before it. A step with an empty answer expects silence.
struct SynchronisedCase {
    std::string name;
    BootloaderConfig config;
    std::vector<Step> steps;
};

class Synchronised : public testing::TestWithParam<SynchronisedCase> {};

TEST_P(Synchronised, TakesSyncBytesAsPartOfAFrame) {
    Bootloader device(GetParam().config);
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(testing::PrintToString(step.host));
        EXPECT_THAT(Feed(device, step.host), testing::ElementsAreArray(step.answer));
    }
}

// The device starts as if a sync had already been answered, so a test using this must not expect
// an ACK for its first 0x7F.
BootloaderConfig LeftSynchronised() {
    return {.start_synchronised = true};
}

// Stops after the count byte and so leaves the device in the middle of a data frame. As the count
// is one less than the number of bytes, 0xFF leaves 256 data bytes and a checksum outstanding.
Bytes WriteWithoutData(std::uint32_t address, std::uint8_t count) {
    return Concat(
        {{0x31, 0xCE},
         WithChecksum(
             {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
              static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)}),
         {count}});
}

// In the write row 100 and 156 bytes complete the 256, so the next 0x7F is taken as the checksum.
// The right one would be FF, since an even number of equal bytes cancels out, hence the NACK; the
// next two 0x7F form a bad command pair. In the address row four 0x7F cancel to 00, so the fifth
// is a wrong checksum. 7F 80 is a well-formed pair, but no known command.
INSTANTIATE_TEST_SUITE_P(
    BootloaderSync, Synchronised,
    testing::Values(
        SynchronisedCase{
            "LoneSyncSilentThenNacked",
            LeftSynchronised(),
            {{kSync, {}}, {kSync, kNack}, {{0x02, 0xFD}, {0x79, 0x01, 0x04, 0x69, 0x79}}}},
        SynchronisedCase{
            "SyncAndItsComplementNacked", LeftSynchronised(), {{kSync, {}}, {{0x80}, kNack}}},
        SynchronisedCase{"AnswersACommandWithoutSync",
                         LeftSynchronised(),
                         {{{0x02, 0xFD}, {0x79, 0x01, 0x04, 0x69, 0x79}}}},
        SynchronisedCase{"SyncAfterACommandIsACommandByte",
                         {},
                         {{kSync, kAck},
                          {{0x02, 0xFD}, {0x79, 0x01, 0x04, 0x69, 0x79}},
                          {kSync, {}},
                          {{0x00}, kNack}}},
        // Count 0xFF: 256 data bytes and a checksum follow; 100 came before the host gave up.
        SynchronisedCase{"MidWriteSwallowsSyncsUntilTheFrameEnds",
                         LeftSynchronised(),
                         {{WriteWithoutData(0x08000000, 0xFF), {0x79, 0x79}},
                          {Bytes(100, 0x00), {}},
                          {Bytes(156, 0x7F), {}},
                          {kSync, kNack},
                          {kSync, {}},
                          {kSync, kNack}}},
        SynchronisedCase{"MidAddressSwallowsSyncsUntilTheFrameEnds",
                         LeftSynchronised(),
                         {{{0x11, 0xEE}, kAck}, {Bytes(4, 0x7F), {}}, {kSync, kNack}}}),
    [](const testing::TestParamInfo<SynchronisedCase>& info) { return info.param.name; });

// Readout Protect and Readout Unprotect, each answered, then the chip restarts.
struct ProtectionCase {
    std::string name;
    bool protected_before;
    Bytes command;
    Bytes answer;
    bool protected_after;
    bool flash_erased;
    bool restarts;
};

class ProtectionCommands : public testing::TestWithParam<ProtectionCase> {};

// Sends one protection command to a chip with known flash and OTP, then checks in turn the answer,
// the restart time, the protection, the memory and how the device takes the next bytes.
TEST_P(ProtectionCommands, ChangeProtectionAndFlashThenRestart) {
    const ProtectionCase& c = GetParam();
    // 3000 bytes reach past the first 2 KiB page, so an erase that stopped after one page would be
    // noticed.
    const std::vector<std::byte> image(3000, std::byte{0x5A});
    const std::vector<std::byte> otp{std::byte{0x11}, std::byte{0x22}};
    BootloaderConfig config{.otp = otp, .flash = image, .read_protected = c.protected_before};
    config.reset_time = 7ms;
    Bootloader device(config);
    Feed(device, kSync);

    Bytes answer;
    sim::Reply last;
    for (std::uint8_t b : c.command) {
        // Keeps the whole reply of the last byte, because the restart time is reported with the
        // byte that completes the command.
        last = device.Receive(std::byte{b});
        for (std::byte a : last.bytes) answer.push_back(std::to_integer<std::uint8_t>(a));
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(last.reset, c.restarts ? 7ms : 0ms);
    EXPECT_EQ(device.ReadProtected(), c.protected_after);
    const std::vector<std::byte> flash(device.Flash().begin(), device.Flash().begin() + 3000);
    EXPECT_EQ(flash, c.flash_erased ? std::vector<std::byte>(3000, std::byte{0xFF}) : image);
    // OTP must survive, even when flash is erased.
    EXPECT_EQ(std::to_integer<int>(device.Otp()[1]), 0x22);

    // After a restart the chip waits for a new sync and ignores a command before it.
    const Bytes get_id{0x02, 0xFD};
    // A refused command does not restart the chip, so such a row stays in its session and must
    // answer the Get ID below without a new sync.
    if (c.restarts) {
        EXPECT_TRUE(Feed(device, get_id).empty());
        EXPECT_EQ(Feed(device, kSync), kAck);
    }
    EXPECT_EQ(Feed(device, get_id), (Bytes{0x79, 0x01, 0x04, 0x69, 0x79}));
    // Unprotected flash is writable again where it was erased.
    if (!c.protected_after) {
        // Runs only on an unprotected chip, since a protected one would refuse Write Memory at the
        // command byte. The image is 0x5A throughout, so a write to the start of flash can succeed
        // only after an erase.
        EXPECT_EQ(Feed(device, WriteFrames(0x08000000, {1, 2, 3, 4})).back(),
                  c.flash_erased ? 0x79 : 0x1F);
    }
}

// An accepted command draws two ACKs without any further frame from the host. Readout Unprotect
// erases flash even on a chip that was not protected, while Readout Protect is accepted only from
// the unprotected state.
INSTANTIATE_TEST_SUITE_P(
    BootloaderProtection, ProtectionCommands,
    testing::Values(
        ProtectionCase{
            "UnprotectErasesFlashNotOtp", true, {0x92, 0x6D}, {0x79, 0x79}, false, true, true},
        ProtectionCase{"UnprotectOfAnUnprotectedChipStillErases",
                       false,
                       {0x92, 0x6D},
                       {0x79, 0x79},
                       false,
                       true,
                       true},
        ProtectionCase{"ProtectKeepsFlash", false, {0x82, 0x7D}, {0x79, 0x79}, true, false, true},
        ProtectionCase{
            "ProtectOfAProtectedChipNacked", true, {0x82, 0x7D}, kNack, true, false, false},
        ProtectionCase{
            "WriteUnprotectChangesNothing", true, {0x73, 0x8C}, kNack, true, false, false}),
    [](const testing::TestParamInfo<ProtectionCase>& info) { return info.param.name; });

TEST(BootloaderProtection, LogNamesTheProtectionCommands) {
    Bootloader device({.read_protected = true});
    Feed(device, kSync);
    Feed(device, {0x92, 0x6D});
    // Readout Unprotect has restarted the chip, so it needs a new sync before the next command.
    // The log carries on across the restart, which makes four entries in all.
    Feed(device, kSync);
    Feed(device, {0x82, 0x7D});
    ASSERT_EQ(device.Log().size(), 4u);
    EXPECT_EQ(sim::FormatLogEntry(device.Log()[1]), "Readout Unprotect pages 0-255 ACK");
    EXPECT_EQ(sim::FormatLogEntry(device.Log()[3]), "Readout Protect ACK");
}

TEST(BootloaderProtection, RestartClearsTheFlashErrorFlag) {
    Bootloader device({});
    Feed(device, kSync);
    EXPECT_EQ(Feed(device, WriteFrames(0x08000004, Bytes(8, 0))).back(), 0x1F);
    // This write is aligned and its unit is erased, so its refusal comes from the error the
    // misaligned write above left behind. The same write succeeds at the end, after the restart,
    // which shows that the error is gone.
    EXPECT_EQ(Feed(device, WriteFrames(0x08000010, Bytes(8, 0))).back(), 0x1F);
    ASSERT_EQ(Feed(device, {0x92, 0x6D}), (Bytes{0x79, 0x79}));
    Feed(device, kSync);
    EXPECT_EQ(Feed(device, WriteFrames(0x08000010, Bytes(8, 0))).back(), 0x79);
}

TEST(BootloaderProtection, ReadoutUnprotectTakesAnEraseTime) {
    BootloaderConfig config{.read_protected = true};
    config.erase_time_per_page = 22ms;
    Faults faults;
    faults.erase_extra_delay = 1s;
    Bootloader device(config, faults);
    Feed(device, kSync);
    Feed(device, {0x92});
    // One page time is expected for the whole erase, not one for each of the 256 pages, plus the
    // extra delay. 0x6D is the complement of 0x92 and completes the command, so its reply carries
    // the time.
    EXPECT_EQ(device.Receive(std::byte{0x6D}).busy, 22ms + 1s);
}

// Read Memory of the identity and option words in system memory.
struct RegisterCase {
    std::string name;
    BootloaderConfig config;
    std::uint32_t address;
    std::uint8_t length;  // bytes
    Bytes answer;         // to the address frame and, if that is acknowledged, the length
};

class Registers : public testing::TestWithParam<RegisterCase> {};

// Sends the read frame by frame, as a host would, so that a row can tell a refused address from a
// refused length. The ACK of the command is checked separately and is not part of the row's
// answer.
TEST_P(Registers, ReadLikeTheChip) {
    const RegisterCase& c = GetParam();
    Bootloader device(c.config);
    Feed(device, kSync);
    ASSERT_EQ(Feed(device, {0x11, 0xEE}), kAck);
    const std::uint32_t a = c.address;
    const Bytes address =
        WithChecksum({static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                      static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
    const auto n = static_cast<std::uint8_t>(c.length - 1);
    Bytes answer = Feed(device, address);
    // The length goes out only after the address was acknowledged; after a NACK the device would
    // take it for a new command.
    if (answer == kAck) {
        const Bytes data = Feed(device, {n, static_cast<std::uint8_t>(n ^ 0xFF)});
        answer.insert(answer.end(), data.begin(), data.end());
    }
    EXPECT_THAT(answer, testing::ElementsAreArray(c.answer));
}

// Twelve different bytes, so a read that starts at the wrong offset gives a visibly different
// answer.
BootloaderConfig WithUid(std::uint16_t product_id) {
    BootloaderConfig config = Part(product_id, std::nullopt);
    config.uid = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
    return config;
}

// The two ACKs are those of the address and the length. A read refused at its length has 79 1F
// instead and does not use this.
Bytes Acked(const Bytes& data) {
    return Concat({{0x79, 0x79}, data});
}

// Sizes are 16-bit KiB counts, low byte first: 00 02 is 512, 80 00 is 128 and 00 08 is 2048. The
// option bytes of the single-bank part differ in one bit, EF becoming AF. Each region ends exactly
// at its last byte: 16 bytes from the start of the 12-byte UID are refused at the length, as are 8
// bytes from 0x0801FFFC, which would run into the hole at 0x08020000.
INSTANTIATE_TEST_SUITE_P(
    BootloaderRegisters, Registers,
    testing::Values(
        RegisterCase{"G4DefaultUid",
                     {},
                     0x1FFF7590,
                     12,
                     Acked({0x31, 0x00, 0x47, 0x00, 0x0C, 'S', 'I', 'M', '0', '4', '6', '9'})},
        RegisterCase{
            "G4ChosenUid", WithUid(0x479), 0x1FFF7590, 12,
            Acked({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB})},
        RegisterCase{"UidReadFromItsMiddle", WithUid(0x469), 0x1FFF7594, 4,
                     Acked({0xA4, 0xA5, 0xA6, 0xA7})},
        RegisterCase{
            "U5Uid", WithUid(0x482), 0x0BFA0700, 12,
            Acked({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB})},
        RegisterCase{"G4FullSize", {}, 0x1FFF75E0, 2, Acked({0x00, 0x02})},
        RegisterCase{"G4SmallPartSize", Part(0x469, 128), 0x1FFF75E0, 2, Acked({0x80, 0x00})},
        RegisterCase{"G491SmallPartSize", Part(0x479, 256), 0x1FFF75E0, 2, Acked({0x00, 0x01})},
        RegisterCase{"U5FullSize", Part(0x482, std::nullopt), 0x0BFA07A0, 2, Acked({0x00, 0x08})},
        RegisterCase{"U5SmallPartSize", Part(0x482, 1024), 0x0BFA07A0, 2, Acked({0x00, 0x04})},
        RegisterCase{"DualBankOptionBytes", {}, 0x1FFF7800, 4, Acked({0xAA, 0xF8, 0xEF, 0xFF})},
        RegisterCase{"SingleBankOptionBytesClearDbank", Part(0x469, 256, true), 0x1FFF7800, 4,
                     Acked({0xAA, 0xF8, 0xAF, 0xFF})},
        RegisterCase{"G491OptionBytes", Part(0x479, std::nullopt), 0x1FFF7800, 4,
                     Acked({0xAA, 0xF8, 0xEF, 0xFF})},
        RegisterCase{"ReadPastTheUidNackedAtTheLength", {}, 0x1FFF7590, 16, {0x79, 0x1F}},
        RegisterCase{"ReadPastTheSizeNackedAtTheLength", {}, 0x1FFF75E0, 4, {0x79, 0x1F}},
        RegisterCase{"G4AddressOnU5Nacked", Part(0x482, std::nullopt), 0x1FFF7590, 12, kNack},
        RegisterCase{"U5HasNoOptionBytesInMemory", Part(0x482, std::nullopt), 0x1FFF7800, 4, kNack},
        RegisterCase{"GapBetweenUidAndSizeNacked", {}, 0x1FFF75A0, 4, kNack},
        RegisterCase{"SmallDualBankPartNothingBetweenTheBanks", Part(0x469, 256), 0x08020000, 4,
                     kNack},
        RegisterCase{"SmallDualBankPartBank2", Part(0x469, 256), 0x08040000, 4,
                     Acked({0xFF, 0xFF, 0xFF, 0xFF})},
        RegisterCase{"SmallDualBankPartReadIntoTheGapNackedAtTheLength",
                     Part(0x469, 256),
                     0x0801FFFC,
                     8,
                     {0x79, 0x1F}},
        RegisterCase{"U5NothingAtAddressZero", Part(0x482, std::nullopt), 0x00000000, 4, kNack}),
    [](const testing::TestParamInfo<RegisterCase>& info) { return info.param.name; });

TEST(BootloaderRegisters, WriteToTheUidNacked) {
    Bootloader device({});
    Feed(device, kSync);
    // The UID can be read, but for a write its address is refused at once, before any data is
    // sent.
    EXPECT_EQ(Feed(device, Concat({{0x31, 0xCE}, WithChecksum({0x1F, 0xFF, 0x75, 0x90})})),
              (Bytes{0x79, 0x1F}));
}

// Which bytes an erase clears, on flash that holds zeros everywhere.
struct EraseCase {
    std::string name;
    BootloaderConfig config;
    Bytes erase;  // the frame after the command and its ACK
    std::size_t first_erased;
    std::size_t erased_bytes;
    // The length of the device's flash, including any hole between the banks: 384 KiB for a
    // dual-bank 0x469 with 256 KiB.
    std::size_t flash_size;
};

class PartPages : public testing::TestWithParam<EraseCase> {};

TEST_P(PartPages, EraseClearsExactlyThoseBytes) {
    const EraseCase& c = GetParam();
    BootloaderConfig config = c.config;
    // Zeros everywhere make both kinds of mistake visible: a byte left at 00 inside the expected
    // range and a byte turned to FF outside it.
    config.flash.assign(c.flash_size, std::byte{0x00});
    Bootloader device(config);
    Feed(device, kSync);
    ASSERT_EQ(Feed(device, Concat({{0x44, 0xBB}, c.erase})), (Bytes{0x79, 0x79}));
    const auto flash = device.Flash();
    // Must hold before the loop, because the row's ranges are offsets into a flash of exactly this
    // size.
    ASSERT_EQ(flash.size(), c.flash_size);
    const auto erased = [&](std::size_t i) {
        return i >= c.first_erased && i < c.first_erased + c.erased_bytes;
    };
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < flash.size(); ++i) {
        // Each mismatch adds one, so a wrong range shows up as a single failure with a byte count
        // instead of one message per byte.
        wrong += flash[i] != (erased(i) ? std::byte{0xFF} : std::byte{0x00});
    }
    EXPECT_EQ(wrong, 0u);
}

// The start follows from the page size: page 1 is at 0x800 with 2 KiB pages and at 0x1000 with 4
// KiB pages, and page 0x3F at 63 x 0x1000, or 0x3F000. FFFE and FFFD in place of a count erase the
// first and the second bank, with checksums 01 and 02. With a single bank the first bank is the
// whole flash. The second bank of the 256 KiB dual-bank part starts at offset 256 KiB, and the 128
// KiB hole before it must keep its zeros.
INSTANTIATE_TEST_SUITE_P(
    BootloaderGeometry, PartPages,
    testing::Values(EraseCase{"DualBankPageOneIs2KiB",
                              {},
                              WithChecksum({0x00, 0x00, 0x00, 0x01}),
                              0x800,
                              0x800,
                              512 * 1024},
                    EraseCase{"SingleBankPageOneIs4KiB", Part(0x469, 512, true),
                              WithChecksum({0x00, 0x00, 0x00, 0x01}), 0x1000, 0x1000, 512 * 1024},
                    EraseCase{"SingleBankPage127IsTheLast", Part(0x469, 256, true),
                              WithChecksum({0x00, 0x00, 0x00, 0x3F}), 0x3F000, 0x1000, 256 * 1024},
                    EraseCase{"SmallDualBankPartSecondBankSitsAt0x08040000",
                              Part(0x469, 256),
                              {0xFF, 0xFD, 0x02},
                              256 * 1024,
                              128 * 1024,
                              384 * 1024},
                    EraseCase{"SingleBankFirstBankIsAll",
                              Part(0x469, 128, true),
                              {0xFF, 0xFE, 0x01},
                              0,
                              128 * 1024,
                              128 * 1024},
                    EraseCase{"U5SmallPartSecondBankIsItsUpperHalf",
                              Part(0x482, 1024),
                              {0xFF, 0xFD, 0x02},
                              512 * 1024,
                              512 * 1024,
                              1024 * 1024}),
    [](const testing::TestParamInfo<EraseCase>& info) { return info.param.name; });

}  // namespace
