#include "tools/uart_sim/program_options.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

tl::expected<sim::ProgramOptions, std::string> Parse(std::vector<std::string_view> args) {
    return sim::ParseOptions(args);
}

TEST(ProgramOptions, DeviceOptionsReachTheConfig) {
    // clang-format off
    const auto options = Parse({"--product", "0x482", "--erase-cmds", "both", "--alt-ack",
                                "--no-get-version", "--version", "0x33",
                                "--otp-address", "0x1FFF7800", "--erase-ms-per-page", "22",
                                "--write-ms-per-256", "2.6", "--pace", "--linger-ms", "100",
                                "--flash-out", "f.bin", "--log-out", "log.txt", "--otp", "otp.bin",
                                "--stats-out", "stats.txt"});
    // clang-format on
    ASSERT_TRUE(options) << options.error();
    const sim::BootloaderConfig& config = options->config;
    EXPECT_EQ(config.chip.product_id, 0x482);
    EXPECT_EQ(config.chip.page_size, 8192u);
    EXPECT_EQ(config.erase_commands, sim::EraseCommands::Both);
    EXPECT_EQ(config.ack_pair, sim::AckPair::Alternate);
    EXPECT_FALSE(config.get_version_supported);
    EXPECT_EQ(config.version, 0x33);
    EXPECT_EQ(config.otp_address, 0x1FFF7800u);
    EXPECT_EQ(config.erase_time_per_page, 22ms);
    EXPECT_EQ(config.write_time_per_256_bytes, 2600us);
    EXPECT_TRUE(config.pace_link);
    EXPECT_EQ(options->linger, 100ms);
    EXPECT_EQ(options->flash_out, "f.bin");
    EXPECT_EQ(options->log_out, "log.txt");
    EXPECT_EQ(options->otp_file, "otp.bin");
    EXPECT_EQ(options->stats_out, "stats.txt");
}

TEST(ProgramOptions, PartAndStateOptionsReachTheConfig) {
    // The product may come after the options that depend on it.
    const auto options = Parse({"--flash-kib", "256", "--single-bank", "--product", "0x469",
                                "--uid", "000102030405060708090a0B", "--synced", "--read-protected",
                                "--reset-ms", "12.5", "--flash", "image.bin"});
    ASSERT_TRUE(options) << options.error();
    const sim::BootloaderConfig& config = options->config;
    EXPECT_EQ(config.flash_kib, 256u);
    EXPECT_TRUE(config.single_bank);
    EXPECT_EQ(config.uid, (std::array<std::uint8_t, 12>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_TRUE(config.start_synchronised);
    EXPECT_TRUE(config.read_protected);
    EXPECT_EQ(config.reset_time, 12500us);
    EXPECT_EQ(options->flash_file, "image.bin");
}

TEST(ProgramOptions, LineOptionsReachTheConfig) {
    const auto options = Parse({"--application", "--max-baud", "230400", "--wiring",
                                "boot0:!rts,reset:dtr", "--lines-socket", "/tmp/lines"});
    ASSERT_TRUE(options) << options.error();
    EXPECT_TRUE(options->config.start_in_application);
    EXPECT_EQ(options->config.max_baud, 230400u);
    using hal::uart::ModemLine;
    EXPECT_EQ(options->wiring,
              (hal::uart::BootLines{{ModemLine::Dtr, false}, {ModemLine::Rts, true}}));
    EXPECT_EQ(options->lines_socket, "/tmp/lines");
}

TEST(ProgramOptions, DefaultsAreAFullSizeUnprotectedChipWaitingForSync) {
    const auto options = Parse({});
    ASSERT_TRUE(options) << options.error();
    const sim::BootloaderConfig& config = options->config;
    EXPECT_FALSE(config.flash_kib);
    EXPECT_FALSE(config.single_bank);
    EXPECT_EQ(config.uid, sim::kDefaultUid);
    EXPECT_FALSE(config.start_synchronised);
    EXPECT_FALSE(config.read_protected);
    EXPECT_EQ(config.reset_time, 50ms);
    EXPECT_TRUE(options->faults.refused_reads.empty());
    EXPECT_FALSE(config.start_in_application);
    EXPECT_FALSE(config.max_baud);
    EXPECT_FALSE(options->wiring);
}

TEST(ProgramOptions, FaultOptionsReachTheFaults) {
    const auto options = Parse({"--nack", "data:3:10:0x31", "--nack", "command:2", "--silent-after",
                                "200", "--close-after", "300", "--sync-garbage", "a55A",
                                "--erase-delay-ms", "1500", "--drop-answer", "0x21:1:1",
                                "--refuse-read", "0x1FFF7590:12", "--refuse-read", "0x1FFF7800",
                                "--slow-reads", "36:150"});
    ASSERT_TRUE(options) << options.error();
    const sim::Faults& faults = options->faults;
    ASSERT_EQ(faults.nacks.size(), 2u);
    EXPECT_EQ(faults.nacks[0].kind, sim::FrameKind::Data);
    EXPECT_EQ(faults.nacks[0].nth, 3u);
    EXPECT_EQ(faults.nacks[0].times, 10u);
    EXPECT_EQ(faults.nacks[0].command, 0x31);
    EXPECT_EQ(faults.nacks[1].kind, sim::FrameKind::Command);
    EXPECT_EQ(faults.nacks[1].times, 1u);
    EXPECT_FALSE(faults.nacks[1].command);
    EXPECT_EQ(faults.silent_after_bytes, 200u);
    EXPECT_EQ(faults.close_after_bytes, 300u);
    EXPECT_EQ(faults.sync_garbage, (std::vector<std::byte>{std::byte{0xA5}, std::byte{0x5A}}));
    EXPECT_EQ(faults.erase_extra_delay, 1500ms);
    ASSERT_TRUE(faults.answer_fault);
    EXPECT_EQ(faults.answer_fault->command, 0x21);
    EXPECT_EQ(faults.answer_fault->nth, 1u);
    EXPECT_EQ(faults.answer_fault->byte_index, 1u);
    EXPECT_TRUE(faults.answer_fault->drop);
    ASSERT_EQ(faults.refused_reads.size(), 2u);
    EXPECT_EQ(faults.refused_reads[0].first, 0x1FFF7590u);
    EXPECT_EQ(faults.refused_reads[0].length, 12u);
    EXPECT_EQ(faults.refused_reads[1].first, 0x1FFF7800u);
    EXPECT_EQ(faults.refused_reads[1].length, 1u);
    EXPECT_EQ(faults.slow_reads_from, 36u);
    EXPECT_EQ(faults.slow_read_delay, 150ms);
}

TEST(ProgramOptions, EraseCommandsNoneMakesAChipThatCannotErase) {
    const auto options = Parse({"--erase-cmds", "none"});
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->config.erase_commands, sim::EraseCommands::None);
}

struct BadCase {
    std::string name;
    std::vector<std::string_view> args;
    std::string error;
};

class ProgramOptionsRefused : public testing::TestWithParam<BadCase> {};

TEST_P(ProgramOptionsRefused, NamingTheOption) {
    const auto options = Parse(GetParam().args);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    ProgramOptions, ProgramOptionsRefused,
    testing::Values(
        BadCase{"UnknownProduct", {"--product", "0x468"}, "--product: invalid value '0x468'"},
        BadCase{"UnknownEraseCommand", {"--erase-cmds", "45"}, "--erase-cmds: invalid value '45'"},
        BadCase{"MissingValue", {"--flash-out"}, "--flash-out: missing value"},
        BadCase{"UnknownFlag", {"--verbose"}, "--verbose: unknown option"},
        BadCase{"UnknownOption", {"--parity", "even"}, "--parity: unknown option"},
        BadCase{"NackOfUnknownKind", {"--nack", "frame:1"}, "--nack: invalid value 'frame:1'"},
        BadCase{"NackOfFrameZero", {"--nack", "data:0"}, "--nack: invalid value 'data:0'"},
        BadCase{"OddHexDigits", {"--sync-garbage", "a5a"}, "--sync-garbage: invalid value 'a5a'"},
        BadCase{"NegativeTime",
                {"--erase-ms-per-page", "-1"},
                "--erase-ms-per-page: invalid value '-1'"},
        BadCase{"VersionOverAByte", {"--version", "0x131"}, "--version: invalid value '0x131'"},
        BadCase{"FlashSizeNoPartHas",
                {"--flash-kib", "1024"},
                "--flash-kib: product 0x469 comes with 128, 256, 512 KiB, not 1024"},
        BadCase{"FlashSizeOfAnotherProduct",
                {"--flash-kib", "128", "--product", "0x479"},
                "--flash-kib: product 0x479 comes with 256, 512 KiB, not 128"},
        BadCase{"SingleBankOnAChipWithoutIt",
                {"--product", "0x482", "--single-bank"},
                "--single-bank: product 0x482 has no single-bank mode"},
        BadCase{"UidShortOfTwelveBytes",
                {"--uid", "0001020304050607080910"},
                "--uid: invalid value '0001020304050607080910'"},
        BadCase{"WiringWithOneLine",
                {"--wiring", "reset:dtr", "--lines-socket", "/tmp/s"},
                "--wiring: invalid value 'reset:dtr'"},
        BadCase{"WiringOneLineTwice",
                {"--wiring", "reset:dtr,boot0:!dtr", "--lines-socket", "/tmp/s"},
                "--wiring: invalid value 'reset:dtr,boot0:!dtr'"},
        BadCase{"WiringWithoutSocket",
                {"--wiring", "reset:dtr,boot0:rts"},
                "--wiring and --lines-socket go together"},
        BadCase{"RefusedReadOfNoBytes",
                {"--refuse-read", "0x1FFF7590:0"},
                "--refuse-read: invalid value '0x1FFF7590:0'"},
        BadCase{"RefusedReadPastTheAddressSpace",
                {"--refuse-read", "0xFFFFFFFF:2"},
                "--refuse-read: invalid value '0xFFFFFFFF:2'"},
        BadCase{"SlowReadsFromTheZeroth", {"--slow-reads", "0:150"},
                "--slow-reads: invalid value '0:150'"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(CommandLogFormat, OneLinePerCommandWithPageRuns) {
    sim::LogEntry erase{
        sim::code::kExtendedErase, "Extended Erase", 0, 0, {0, 1, 2, 5, 7, 8}, true};
    EXPECT_EQ(sim::FormatLogEntry(erase), "Extended Erase pages 0-2,5,7-8 ACK");
    sim::LogEntry write{sim::code::kWriteMemory, "Write Memory", 0x08000100, 256, {}, false};
    EXPECT_EQ(sim::FormatLogEntry(write), "Write Memory 0x08000100 256 NACK");
    sim::LogEntry go{sim::code::kGo, "Go", 0x08000000, 0, {}, true};
    EXPECT_EQ(sim::FormatLogEntry(go), "Go 0x08000000 ACK");
    sim::LogEntry unknown{0x55, "Unknown", 0, 0, {}, false};
    EXPECT_EQ(sim::FormatLogEntry(unknown), "Unknown 0x55 NACK");
}

}  // namespace
