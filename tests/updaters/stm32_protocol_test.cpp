#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "tests/updaters/scripted_uart.h"
#include "updaters/stm32_protocol.h"

namespace {

using stm32_updater::Command;

template <std::size_t N>
std::vector<std::byte> Vec(const std::array<std::byte, N>& frame) {
    return {frame.begin(), frame.end()};
}

TEST(FlashConfigs, TableDescribesDistinctSaneChips) {
    std::set<uint16_t> ids;
    for (const auto& c : stm32_updater::flash_configs) {
        SCOPED_TRACE(c.product_id);
        EXPECT_TRUE(ids.insert(c.product_id).second) << "duplicate product ID";
        EXPECT_LT(c.flash_start, c.flash_end);
        EXPECT_EQ((std::size_t{c.flash_end} - c.flash_start + 1) % c.page_size, 0u)
            << "flash is not a whole number of pages";
        EXPECT_EQ(stm32_updater::ChipPageCount(c), 2 * c.bank_page_count) << "two banks";
        EXPECT_EQ(stm32_updater::FindFlashConfig(c.product_id), &c);
    }
    EXPECT_EQ(stm32_updater::FindFlashConfig(0x468), nullptr);
}

struct FrameCase {
    const char* name;
    std::vector<std::byte> built;
    std::vector<std::byte> expected;
};

std::vector<std::byte> WriteFrame(const std::vector<std::byte>& chunk) {
    std::vector<std::byte> frame;
    stm32_updater::BuildWriteFrame(chunk, frame);
    return frame;
}

std::vector<std::byte> Ramp(std::size_t count) {
    std::vector<std::byte> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::byte>(i);
    return bytes;
}

TEST(SynchronisationRates, StartAtTheFirstAndFallBackOnlyToSlowerRates) {
    using stm32_updater::SynchronisationRates;
    using Rates = std::vector<unsigned>;
    EXPECT_EQ(SynchronisationRates(460800), (Rates{460800, 230400, 115200}));
    EXPECT_EQ(SynchronisationRates(921600), (Rates{921600, 460800, 230400, 115200}));
    EXPECT_EQ(SynchronisationRates(230400), (Rates{230400, 115200}));
    EXPECT_EQ(SynchronisationRates(115200), (Rates{115200}));
    EXPECT_EQ(SynchronisationRates(57600), (Rates{57600}));
}

TEST(Frames, AreByteExact) {
    using namespace stm32_updater;
    const std::vector<std::byte> three_pages = Bytes({0, 1, 2});
    const std::vector<uint16_t> three_ext_pages = {0, 1, 2};
    const std::vector<uint16_t> high_ext_pages = {0x0102, 0x00FF};
    auto full_write = Bytes({0xFF});
    for (const auto b : Ramp(256)) full_write.push_back(b);
    full_write.push_back(std::byte{0xFF});  // the ramp's bytes cancel out
    const FrameCase cases[] = {
        {"Get command", Vec(CommandFrame(Command::Get)), Bytes({0x00, 0xFF})},
        {"Get Version command", Vec(CommandFrame(Command::GetVersionAndReadProtection)),
         Bytes({0x01, 0xFE})},
        {"Get ID command", Vec(CommandFrame(Command::GetId)), Bytes({0x02, 0xFD})},
        {"Read command", Vec(CommandFrame(Command::ReadMemory)), Bytes({0x11, 0xEE})},
        {"Go command", Vec(CommandFrame(Command::Go)), Bytes({0x21, 0xDE})},
        {"Write command", Vec(CommandFrame(Command::WriteMemory)), Bytes({0x31, 0xCE})},
        {"Erase command", Vec(CommandFrame(Command::Erase)), Bytes({0x43, 0xBC})},
        {"Extended Erase command", Vec(CommandFrame(Command::ExtendedErase)), Bytes({0x44, 0xBB})},
        {"address at flash start", Vec(GetAddressBytes(0x08000000)),
         Bytes({0x08, 0x00, 0x00, 0x00, 0x08})},
        {"address with every byte set", Vec(GetAddressBytes(0x12345678)),
         Bytes({0x12, 0x34, 0x56, 0x78, 0x08})},
        {"address of the OTP area", Vec(GetAddressBytes(0x1FFF7000)),
         Bytes({0x1F, 0xFF, 0x70, 0x00, 0x90})},
        {"read length 32", Vec(ReadLengthFrame(32)), Bytes({0x1F, 0xE0})},
        {"read length 1", Vec(ReadLengthFrame(1)), Bytes({0x00, 0xFF})},
        {"read length 64", Vec(ReadLengthFrame(64)), Bytes({0x3F, 0xC0})},
        {"Erase of three pages", EraseFrame(three_pages), Bytes({0x02, 0, 1, 2, 0x01})},
        {"Erase of one page", EraseFrame(Bytes({0x21})), Bytes({0x00, 0x21, 0x21})},
        {"Erase of the whole memory", EraseFrame({}), Bytes({0xFF, 0x00})},
        {"Extended Erase of three pages", ExtendedEraseFrame(three_ext_pages),
         Bytes({0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01})},
        {"Extended Erase sends page numbers high byte first", ExtendedEraseFrame(high_ext_pages),
         Bytes({0x00, 0x01, 0x01, 0x02, 0x00, 0xFF, 0xFD})},
        {"Extended Erase of the whole memory", ExtendedEraseFrame({}), Bytes({0xFF, 0xFF, 0x00})},
        {"write of one word", WriteFrame(Bytes({0x01, 0x00, 0x00, 0x00})),
         Bytes({0x03, 0x01, 0x00, 0x00, 0x00, 0x02})},
        {"write of eight bytes",
         WriteFrame(Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})),
         Bytes({0x07, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x8F})},
        {"write of a full 256-byte chunk", WriteFrame(Ramp(256)), full_write},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.built, c.expected) << c.name;
    }
}

TEST(Frames, WriteFrameReusesItsBuffer) {
    std::vector<std::byte> frame;
    frame.reserve(258);
    const auto* storage = frame.data();
    stm32_updater::BuildWriteFrame(Ramp(256), frame);
    stm32_updater::BuildWriteFrame(Bytes({1, 2, 3, 4}), frame);
    EXPECT_EQ(frame, Bytes({3, 1, 2, 3, 4, 7}));
    EXPECT_EQ(frame.data(), storage);
}

TEST(CommandBits, OnlyTheUsedCommandsHaveAFlag) {
    const struct {
        unsigned code;
        uint16_t bit;
    } cases[] = {{0x00, 1u << 0}, {0x01, 1u << 1}, {0x02, 1u << 2}, {0x11, 1u << 3},
                 {0x21, 1u << 4}, {0x31, 1u << 6}, {0x43, 1u << 7}, {0x44, 1u << 8},
                 {0x63, 0},       {0x73, 0},       {0x82, 0},       {0x92, 1u << 9}};
    for (const auto& c : cases) {
        EXPECT_EQ(stm32_updater::CommandBit(static_cast<std::byte>(c.code)), c.bit) << c.code;
    }
}

// The page size and flash end decide which pages an erase names; erased flash is trusted only
// where that numbering is certain.
TEST(ResolveGeometry, ThePartsRegistersDecideItsPagesAndWhereErasedFlashIsTrusted) {
    using stm32_updater::ChipRegisters;
    const auto& g47x = stm32_updater::flash_configs[0];
    const auto& g43x = stm32_updater::flash_configs[1];
    const auto& u5 = stm32_updater::flash_configs[2];
    constexpr uint32_t kDual = stm32_updater::kOptionDualBank | 0xFFAFF8AAu;
    constexpr uint32_t kSingle = 0xFFAFF8AAu;  // factory word with DBANK cleared
    const struct {
        const char* name;
        const stm32_updater::FlashConfig& row;
        ChipRegisters registers;
        std::size_t page_size;
        uint32_t flash_end;
        std::size_t trusted;
        uint32_t gap_start = 0;
        std::size_t gap_bytes = 0;
        bool bank_mode_unknown = false;
        std::optional<bool> stated_dual_bank = std::nullopt;
    } cases[] = {
        {"0x469 512 KiB, two banks", g47x, {512, kDual}, 2048, 0x0807FFFF, 512 * 1024},
        {"0x469 512 KiB, one bank: 4 KiB pages",
         g47x,
         {512, kSingle},
         4096,
         0x0807FFFF,
         512 * 1024},
        {"0x469 256 KiB, one bank", g47x, {256, kSingle}, 4096, 0x0803FFFF, 256 * 1024},
        {"0x469 256 KiB, two banks: the second at 0x08040000 after a gap",
         g47x,
         {256, kDual},
         2048,
         0x0805FFFF,
         128 * 1024,
         0x08020000,
         128 * 1024},
        {"0x469 128 KiB, two banks",
         g47x,
         {128, kDual},
         2048,
         0x0804FFFF,
         64 * 1024,
         0x08010000,
         192 * 1024},
        {"0x469 without its option word: bank mode unknown",
         g47x,
         {512, std::nullopt},
         2048,
         0x0807FFFF,
         0,
         0,
         0,
         true},
        {"0x469 without its option word, stated single-bank",
         g47x,
         {256, std::nullopt},
         4096,
         0x0803FFFF,
         256 * 1024,
         0,
         0,
         false,
         false},
        {"0x469 whose option word contradicts the statement: the chip decides",
         g47x,
         {512, kDual},
         2048,
         0x0807FFFF,
         512 * 1024,
         0,
         0,
         false,
         false},
        {"0x469 without its size", g47x, {std::nullopt, kDual}, 2048, 0x0807FFFF, 0},
        {"0x469 without its size, stated single-bank",
         g47x,
         {std::nullopt, std::nullopt},
         4096,
         0x0807FFFF,
         0,
         0,
         0,
         false,
         false},
        {"0x479 256 KiB, one bank whatever the option word",
         g43x,
         {256, std::nullopt},
         2048,
         0x0803FFFF,
         256 * 1024},
        {"0x482 2 MiB", u5, {2048, std::nullopt}, 8192, 0x081FFFFF, 2048 * 1024},
        {"0x482 1 MiB: its first bank", u5, {1024, std::nullopt}, 8192, 0x080FFFFF, 512 * 1024},
        {"size larger than the row", g47x, {1024, kDual}, 2048, 0x0807FFFF, 0},
        {"size zero", u5, {0, std::nullopt}, 8192, 0x081FFFFF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto part = stm32_updater::ResolveGeometry(c.row, c.registers, c.stated_dual_bank);
        EXPECT_EQ(part.config.page_size, c.page_size);
        EXPECT_EQ(part.config.flash_end, c.flash_end);
        EXPECT_EQ(part.erase_certain_bytes, c.trusted);
        EXPECT_EQ(part.gap_start, c.gap_start);
        EXPECT_EQ(part.gap_bytes, c.gap_bytes);
        EXPECT_EQ(part.bank_mode_unknown, c.bank_mode_unknown);
        EXPECT_EQ(part.config.product_id, c.row.product_id);
    }
}

TEST(PagesOccupied, CountsFromFlashStartAndCoversTheWholeImage) {
    const auto& small = stm32_updater::flash_configs[0];  // 2 KiB pages
    const auto& large = stm32_updater::flash_configs[2];  // 8 KiB pages
    const struct {
        const char* name;
        const stm32_updater::FlashConfig& config;
        uint32_t address;
        std::size_t length;
        uint32_t first;
        uint32_t count;
    } cases[] = {
        {"65540 bytes at flash start", small, 0x08000000, 65540, 0, 33},
        {"exactly one page", small, 0x08000000, 2048, 0, 1},
        {"one word", small, 0x08000000, 4, 0, 1},
        {"image behind a 16 KiB resident loader", small, 0x08004000, 4096, 8, 2},
        {"unaligned start straddles a page border", small, 0x080007FC, 8, 0, 2},
        {"last page of flash", small, 0x0807F800, 2048, 255, 1},
        {"whole flash", small, 0x08000000, 512 * 1024, 0, 256},
        {"8 KiB pages", large, 0x08002000, 8193, 1, 2},
    };
    for (const auto& c : cases) {
        const auto range = stm32_updater::PagesOccupied(c.config, c.address, c.length);
        EXPECT_EQ(range.first, c.first) << c.name;
        EXPECT_EQ(range.count, c.count) << c.name;
    }
}

// The final acknowledge of an erase comes once the chip has erased every page. Held against
// the chips' own figures, not against the constants that make the time-out: the wait covers
// the slowest page erase any supported chip may take, for every page count up to the whole
// chip, and a dead chip is still given up on within the time the fault campaign allows.
TEST(EraseAckTimeout, CoversTheSlowestEraseOfEveryChipAndGivesUpOnADeadOne) {
    using std::chrono::milliseconds;
    // Datasheet maxima: STM32G4, 2 KiB page 24.5 ms; STM32U5, 8 KiB page about 5 ms.
    constexpr std::chrono::microseconds kSlowestPageErase{24'500};
    constexpr std::chrono::seconds kGiveUpWithin{30};
    for (const auto& config : stm32_updater::flash_configs) {
        SCOPED_TRACE(config.product_id);
        for (std::size_t pages = 0; pages <= stm32_updater::ChipPageCount(config); ++pages) {
            const milliseconds timeout = stm32_updater::EraseAckTimeout(pages);
            const auto erase = kSlowestPageErase * static_cast<long>(pages);
            // The erase itself, and then as long as any answer byte is awaited.
            if (timeout < erase + stm32_updater::limits::kByteTimeout || timeout > kGiveUpWithin ||
                (pages > 0 && timeout <= stm32_updater::EraseAckTimeout(pages - 1))) {
                ADD_FAILURE() << pages << " pages: " << timeout.count() << " ms";
                break;
            }
        }
    }
}

}  // namespace

namespace {

using stm32_updater::WriteSegment;

struct PlanCase {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> programmed;  // [from, to) not 0xFF
    std::size_t size;
    std::size_t unit;
    bool erased;
    std::vector<WriteSegment> writes;
};

// Erased flash already holds 0xFF: only units with other bytes cross the line, in Writes of
// at most 256 bytes of whole units; a short blank stretch is cheaper to send than a new Write.
TEST(PlanWrites, SendsOnlyProgrammedUnitsInWholeChunks) {
    const std::vector<PlanCase> cases = {
        {"dense: 256-byte chunks", {{0, 600}}, 600, 8, true, {{0, 256}, {256, 256}, {512, 88}}},
        {"all blank: nothing", {}, 4096, 8, true, {}},
        {"blank head skipped", {{2048, 2100}}, 4096, 8, true, {{2048, 56}}},
        {"blank tail not sent", {{0, 10}}, 4096, 16, true, {{0, 16}}},
        {"short gap sent inside the Write", {{0, 8}, {32, 40}}, 64, 8, true, {{0, 40}}},
        {"gap of 32 bytes splits", {{0, 8}, {40, 48}}, 64, 8, true, {{0, 8}, {40, 8}}},
        {"a Write never passes 256 bytes", {{0, 8}, {24, 264}}, 512, 8, true, {{0, 256}, {256, 8}}},
        {"one 0xFF byte short of blank", {{17, 18}}, 64, 16, true, {{16, 16}}},
        // A blank check that stops short of either end of the unit loses that byte.
        {"only the unit's last byte programmed, 8-byte units", {{15, 16}}, 64, 8, true, {{8, 8}}},
        {"only the unit's last byte programmed, 16-byte units",
         {{31, 32}},
         64,
         16,
         true,
         {{16, 16}}},
        {"only the unit's first byte programmed", {{16, 17}}, 64, 16, true, {{16, 16}}},
        {"not erased: every byte is sent",
         {{0, 8}},
         600,
         8,
         false,
         {{0, 256}, {256, 256}, {512, 88}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::byte> body(c.size, std::byte{0xFF});
        for (const auto& [from, to] : c.programmed) {
            std::fill(body.begin() + static_cast<std::ptrdiff_t>(from),
                      body.begin() + static_cast<std::ptrdiff_t>(to), std::byte{0x5A});
        }
        const auto writes = stm32_updater::PlanWrites(body, c.unit, c.erased);
        ASSERT_EQ(writes.size(), c.writes.size());
        for (std::size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].offset, c.writes[i].offset) << i;
            EXPECT_EQ(writes[i].length, c.writes[i].length) << i;
        }
    }
}

}  // namespace
