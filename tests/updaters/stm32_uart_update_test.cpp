/*
 * Runs the STM32 updater against a simulated bootloader and checks the frames sent, the flash left
 * behind, the commands the chip logged and the texts reported. The fixture gives three views of
 * one run: `updater` is called, `wire` holds what the host sent, `chip` holds what arrived. A run
 * connects, then updates, and calls ExitDfu last where the start is tested too. The whole-flash
 * comparisons share one rule: the image's last word is replaced by a marker word of value 1, and
 * they wait for the chip to go idle. The last two groups cover the RAM loader and the way back to
 * the bootloader.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "loader/protocol.h"
#include "tests/updaters/concurrent_rows.h"
#include "tests/updaters/recording_uart.h"
#include "tests/updaters/scripted_uart.h"
#include "tests/updaters/sim_updater_fixture.h"

namespace {

using std::chrono::milliseconds;
using stm32_updater::GetAddressBytes;
using test::Chip;
using test::Image;
using test::SimUpdater;
using testing::ElementsAre;
using testing::HasSubstr;
using State = IFwUpdater::State;

constexpr uint32_t kFlashStart = 0x08000000;

std::vector<std::byte> Vec(std::span<const std::byte> bytes) {
    return {bytes.begin(), bytes.end()};
}

// Builds the flash expected after an update: 0xFF throughout, the image at `at`, and its last four
// bytes replaced by last_word. `at` is an offset into flash, not a chip address, so 0x08004000 is
// passed as 0x4000. The image must hold at least 4 bytes and end within flash_size.
std::vector<std::byte> ErasedFlashWith(std::size_t flash_size, uint32_t at,
                                       std::span<const std::byte> image, unsigned last_word) {
    std::vector<std::byte> flash(flash_size, std::byte{0xFF});
    std::copy(image.begin(), image.end(), flash.begin() + at);
    const std::size_t last = at + image.size() - 4;
    // The marker is little-endian: 1 becomes 01 00 00 00. The cast keeps the low 8 bits, so
    // last_word has to stay below 256.
    flash[last] = static_cast<std::byte>(last_word);
    std::fill_n(flash.begin() + static_cast<std::ptrdiff_t>(last) + 1, 3, std::byte{0});
    return flash;
}

// Counts refused commands as well as accepted ones, so false means the chip was not even asked to
// change its flash.
bool Erased(const sim::SimUartDriver& chip) {
    for (const auto& e : chip.CommandLog()) {
        if (e.code == sim::code::kErase || e.code == sim::code::kExtendedErase ||
            e.code == sim::code::kWriteMemory) {
            return true;
        }
    }
    return false;
}

TEST(Update, ImageOf65540BytesIsErasedWrittenAndReportedInEighths) {
    SimUpdater s;
    ASSERT_TRUE(s.updater.ConnectDevice());
    const auto image = Image(65540);
    std::vector<uint32_t> progress;
    ASSERT_TRUE(s.updater.Update(image, [&](State state, uint32_t percent) {
        EXPECT_EQ(state, State::Programming);
        progress.push_back(percent);
    }));
    // Reports come every 8192 bytes, here an eighth of the 65536 bytes before the last word: 12.5
    // percent is reported as 12, 37.5 as 37. The leading 0 comes before any data is written.
    EXPECT_THAT(progress, ElementsAre(0, 12, 25, 37, 50, 62, 75, 87, 100));

    const auto sent = s.wire.Sent();
    // `c` is the index of the first frame after the connection's own, whose number depends on the
    // product ID. From there come Get Version, the Extended Erase command and its page list, then
    // three frames per Write: command, address and data. 256 chunks of 256 bytes plus the marker's
    // Write make 257.
    const std::size_t c = test::ConnectFrames(0x469);
    ASSERT_EQ(sent.size(), c + 3u + 3u * 257u);
    EXPECT_EQ(sent[c], Bytes({0x01, 0xFE}));
    EXPECT_EQ(sent[c + 1], Bytes({0x44, 0xBB}));
    // 65540 bytes reach 4 bytes into a 33rd page of 2048 bytes, so pages 0 to 32 are erased.
    std::vector<uint16_t> pages(33);
    for (uint16_t p = 0; p < 33; ++p) pages[p] = p;
    EXPECT_EQ(sent[c + 2], stm32_updater::ExtendedEraseFrame(pages));
    for (std::size_t chunk = 0; chunk < 256; ++chunk) {
        const std::size_t at = c + 3 + 3 * chunk;
        ASSERT_EQ(sent[at], Bytes({0x31, 0xCE})) << chunk;
        ASSERT_EQ(sent[at + 1], Vec(GetAddressBytes(kFlashStart + 256 * chunk))) << chunk;
        std::vector<std::byte> frame;
        stm32_updater::BuildWriteFrame(std::span(image).subspan(256 * chunk, 256), frame);
        ASSERT_EQ(sent[at + 2], frame) << chunk;
    }
    // The image's own last word never goes out; the marker word goes last, in a whole
    // 8-byte programming unit whose rest stays erased.
    EXPECT_THAT(std::vector(sent.end() - 3, sent.end()),
                ElementsAre(Bytes({0x31, 0xCE}), Bytes({0x08, 0x01, 0x00, 0x00, 0x09}),
                            Bytes({0x07, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x06})));
    ASSERT_TRUE(s.chip.WaitUntilIdle(milliseconds(5000)));
    EXPECT_EQ(s.chip.Flash(), ErasedFlashWith(512 * 1024, 0, image, 1));
}

// An image padded to whole words, as the worker hands it over.
std::vector<std::byte> Padded(std::vector<std::byte> image) {
    while (image.size() % 4 != 0) image.push_back(std::byte{0});
    return image;
}

struct UnitRow {
    std::string name;
    uint16_t product_id;
    std::size_t length;  // of the image file, before padding
};

// Chips with ECC refuse a second Write into a programming unit (G4: 8 bytes) or any Write
// that is not whole units (U5: 16 bytes); every image length must still end written,
// marked and started.
TEST(Update, EveryImageLengthIsWrittenInWholeUnitsWithTheMarkerUnitLast) {
    // Residues 0 to 15 cover the possible ends within a 16-byte unit, and so twice over within an
    // 8-byte one. The extra row per chip ends exactly on a page boundary, where the marker's unit
    // is the last of its page.
    std::vector<UnitRow> rows;
    for (const uint16_t id : {0x469, 0x479, 0x482}) {
        const std::size_t page = sim::FindChip(id)->page_size;
        for (std::size_t residue = 0; residue < 16; ++residue) {
            rows.push_back({fmt::format("0x{:03x} page + 1 KiB + {}", id, residue), id,
                            page + 1024 + residue});
        }
        rows.push_back({fmt::format("0x{:03x} two whole pages", id), id, 2 * page});
    }
    (void)test::RunRowsConcurrently<UnitRow>(rows, [](const UnitRow& row) {
        // Each row builds its own updater and chip. A failed ASSERT leaves this lambda only, so
        // the other rows still run.
        SimUpdater s(Chip(row.product_id));
        ASSERT_TRUE(s.updater.ConnectDevice());
        const auto image = Padded(Image(row.length, static_cast<unsigned>(row.length)));
        ASSERT_TRUE(s.updater.Update(image, [](State, uint32_t) {}));
        s.updater.DisconnectDevice();
        ASSERT_TRUE(s.updater.ExitDfu(kFlashStart));
        ASSERT_TRUE(s.chip.WaitUntilIdle(milliseconds(5000)));
        EXPECT_EQ(s.chip.GoAddress(), kFlashStart);
        const auto flash = s.chip.Flash();
        EXPECT_TRUE(flash == ErasedFlashWith(flash.size(), 0, image, 1)) << "flash differs";

        const std::size_t unit = sim::FindChip(row.product_id)->program_unit;
        const auto log = s.chip.CommandLog();
        ASSERT_GE(log.size(), 2u);
        // The Go sent by ExitDfu is the last log entry, so the one before it is the last Write.
        const auto& last_write = log[log.size() - 2];
        EXPECT_EQ(last_write.code, sim::code::kWriteMemory);
        // Rounds the last word's offset down to its unit. With 16-byte units a 9229-byte file is
        // padded to 9232, its last word is at 9228, and 9228 / 16 * 16 = 9216. The 12 image bytes
        // sharing that unit must be held back and go out with the marker, since a unit can be
        // written only once.
        EXPECT_EQ(last_write.address, kFlashStart + (image.size() - 4) / unit * unit);
        EXPECT_EQ(last_write.length, unit);
        // A slow answer to the synchronisation may draw a second 0x7F, which the chip refuses
        // as a command; the host then starts again from Get. Everything from there counts.
        const auto get = std::find_if(log.begin(), log.end(), [](const auto& entry) {
            return entry.code == sim::code::kGet && entry.accepted;
        });
        ASSERT_NE(get, log.end());
        for (auto entry = get; entry != log.end(); ++entry)
            EXPECT_TRUE(entry->accepted) << sim::FormatLogEntry(*entry);
    });
}

// Erase numbers pages with one byte and N - 1 = 0xFF means "erase everything": a list of
// all 256 pages must not go out as one command.
TEST(Update, WholeFlashImageOnAChipWithOnlyEraseIsErasedInTwoCommands) {
    SimUpdater s(Chip(0x469, sim::EraseCommands::Legacy));
    ASSERT_TRUE(s.updater.ConnectDevice());
    // 512 KiB in pages of 2048 bytes is 256 pages. Split after 255 of them, the first command
    // carries N - 1 = 254 and the second, for page 255 alone, carries 0, so neither count is 0xFF.
    const auto image = Image(512 * 1024);
    ASSERT_TRUE(s.updater.Update(image, [](State, uint32_t) {}));
    ASSERT_TRUE(s.chip.WaitUntilIdle(milliseconds(5000)));
    std::vector<std::string> erases;
    for (const auto& entry : s.chip.CommandLog()) {
        if (entry.code == sim::code::kErase) erases.push_back(sim::FormatLogEntry(entry));
    }
    EXPECT_THAT(erases, ElementsAre("Erase pages 0-254 ACK", "Erase pages 255 ACK"));
    EXPECT_TRUE(s.chip.Flash() == ErasedFlashWith(512 * 1024, 0, image, 1)) << "flash differs";
}

// Erased flash already reads 0xFF: blank pages are not sent, yet the flash ends up holding
// the whole image and progress counts them as done.
TEST(Update, BlankPagesAreNotSentAndCountAsWritten) {
    SimUpdater s;
    ASSERT_TRUE(s.updater.ConnectDevice());
    auto image = Image(65540);
    // Blanks the 16 odd pages from 1 to 31. Page 32 holds just the last word and stays as it is,
    // because the marker goes there.
    for (std::size_t page = 1; page < 32; page += 2) {
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(page * 2048), 2048,
                    std::byte{0xFF});
    }
    std::vector<uint32_t> progress;
    ASSERT_TRUE(s.updater.Update(image, [&](State, uint32_t p) { progress.push_back(p); }));
    EXPECT_THAT(progress, ElementsAre(0, 12, 25, 37, 50, 62, 75, 87, 100));
    ASSERT_TRUE(s.chip.WaitUntilIdle(milliseconds(5000)));
    EXPECT_TRUE(s.chip.Flash() == ErasedFlashWith(512 * 1024, 0, image, 1)) << "flash differs";
    std::size_t written = 0;
    for (const auto& entry : s.chip.CommandLog()) {
        if (entry.code != sim::code::kWriteMemory) continue;
        written += entry.length;
        const std::size_t page = (entry.address - kFlashStart) / 2048;
        EXPECT_TRUE(page % 2 == 0 || page == 32) << sim::FormatLogEntry(entry);
    }
    // The image has 4 bytes in page 32, but the marker takes a whole 8-byte unit: 32768 + 8 =
    // 32776 bytes.
    EXPECT_EQ(written, 16 * 2048 + 8u) << "the data pages and the marker's unit";
}

// A unit whose only programmed byte is its last (or its first) is not blank: skipped, that
// byte would never reach the chip.
TEST(Update, UnitProgrammedOnlyAtOneEndIsWrittenIntoErasedFlash) {
    for (const uint16_t id : {0x469, 0x482}) {
        SCOPED_TRACE(fmt::format("0x{:03x}", id));
        const std::size_t unit = sim::FindChip(id)->program_unit;
        SimUpdater s(Chip(id));
        ASSERT_TRUE(s.updater.ConnectDevice());
        auto image = Image(4096);
        std::fill(image.begin() + 4, image.end(), std::byte{0xFF});
        // Lone units far enough apart to be Writes of their own.
        for (std::size_t at = 256; at + 256 < image.size(); at += 256) {
            // For at = 256 and 8-byte units, byte 263 is the last of its unit and byte 384 the
            // first of another. The loop's last round is at = 3584, so no lone byte shares the
            // marker's unit at the end of the image.
            image[at + unit - 1] = std::byte{0x5A};
            image[at + 128] = std::byte{0xA5};
        }
        ASSERT_TRUE(s.updater.Update(image, [](State, uint32_t) {}));
        ASSERT_TRUE(s.chip.WaitUntilIdle(milliseconds(5000)));
        EXPECT_TRUE(s.chip.Flash() == ErasedFlashWith(s.chip.Flash().size(), 0, image, 1))
            << "flash differs";
    }
}

TEST(Update, ProgressStopsAtTheLastWholeStepWritten) {
    SimUpdater s;
    ASSERT_TRUE(s.updater.ConnectDevice());
    std::vector<uint32_t> progress;
    ASSERT_TRUE(s.updater.Update(Image(8192 + 2048 + 4),
                                 [&](State, uint32_t percent) { progress.push_back(percent); }));
    // Counted without the last word, 8192 of 10240 bytes is 80 percent. The next step would be at
    // 16384, past the end, so a finished update need not report 100; success is read from the
    // return value.
    EXPECT_THAT(progress, ElementsAre(0, 80));
}

struct EraseRow {
    const char* name;
    sim::EraseCommands listed;
    bool mass_erase;
    std::vector<std::byte> command;
    std::vector<std::byte> frame;
};

TEST(Update, ErasesWithTheCommandTheChipListsOrTheWholeMemory) {
    const std::vector<uint16_t> ext_pages = {0, 1, 2};
    // The image of 2 * 2048 + 8 bytes covers pages 0 to 2. Erase sends N - 1 and the page numbers
    // as single bytes, Extended Erase sends them as big-endian pairs, and a final XOR closes the
    // list: 02 ^ 00 ^ 01 ^ 02 = 01 in both. A mass erase sends 0xFF or 0xFFFF in place of the
    // count, then 00, and no pages.
    const std::vector<EraseRow> rows = {
        {"Erase when both are listed", sim::EraseCommands::Both, false, Bytes({0x43, 0xBC}),
         Bytes({0x02, 0x00, 0x01, 0x02, 0x01})},
        {"Erase alone", sim::EraseCommands::Legacy, false, Bytes({0x43, 0xBC}),
         Bytes({0x02, 0x00, 0x01, 0x02, 0x01})},
        {"Extended Erase alone", sim::EraseCommands::Extended, false, Bytes({0x44, 0xBB}),
         Bytes({0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01})},
        {"mass erase with Erase", sim::EraseCommands::Legacy, true, Bytes({0x43, 0xBC}),
         Bytes({0xFF, 0x00})},
        {"mass erase with Extended Erase", sim::EraseCommands::Extended, true, Bytes({0x44, 0xBB}),
         Bytes({0xFF, 0xFF, 0x00})},
    };
    const auto image = Image(2 * 2048 + 8);
    (void)test::RunRowsConcurrently<EraseRow>(rows, [&](const EraseRow& row) {
        SimUpdater s(Chip(0x469, row.listed), {}, row.mass_erase);
        ASSERT_TRUE(s.updater.ConnectDevice());
        ASSERT_TRUE(s.updater.Update(image, [](State, uint32_t) {}));
        const auto sent = s.wire.Sent();
        const std::size_t c = test::ConnectFrames(0x469);
        ASSERT_GT(sent.size(), c + 3);
        // sent[c] is Get Version, so the erase command is one frame further on and its list two.
        EXPECT_EQ(sent[c + 1], row.command);
        EXPECT_EQ(sent[c + 2], row.frame);
        ASSERT_TRUE(s.chip.WaitUntilIdle(milliseconds(5000)));
        EXPECT_EQ(s.chip.Flash(), ErasedFlashWith(512 * 1024, 0, image, 1));
    });
}

TEST(Update, ImageBehindAResidentLoaderErasesOnlyItsOwnPages) {
    SimUpdater s(Chip(0x479));
    ASSERT_TRUE(s.updater.ConnectDevice());
    const auto loader = Image(16 * 1024, 7);
    ASSERT_TRUE(s.updater.Update(loader, [](State, uint32_t) {}));
    // 6000 bytes from 0x08004000 straddle pages 8, 9 and 10.
    const auto app = Image(6000, 8);
    ASSERT_TRUE(s.updater.Update(
        app, [](State, uint32_t) {}, 0x08004000));
    const auto sent = s.wire.Sent();
    // The recording holds both updates, so the search runs backwards to the second one's erase.
    // Stepping a reverse iterator back by one moves forward in sending order: erase - 1 is the
    // page list that follows the command.
    const auto erase = std::find(sent.rbegin(), sent.rend(), Bytes({0x44, 0xBB}));
    ASSERT_NE(erase, sent.rend());
    EXPECT_EQ(*(erase - 1), Bytes({0x00, 0x02, 0x00, 0x08, 0x00, 0x09, 0x00, 0x0A, 0x09}));
    ASSERT_TRUE(s.chip.WaitUntilIdle(milliseconds(5000)));
    // Below 0x4000 the loader must be intact, its own marker at 0x3FFC included; from there on the
    // app and its marker are expected. An erase reaching one page too low would show as 0xFF in
    // the loader's part.
    auto expected = ErasedFlashWith(512 * 1024, 0, loader, 1);
    const auto with_app = ErasedFlashWith(512 * 1024, 0x4000, app, 1);
    std::copy(with_app.begin() + 0x4000, with_app.end(), expected.begin() + 0x4000);
    EXPECT_EQ(s.chip.Flash(), expected);
}

TEST(Update, ChipOn8KiBPagesErasesByItsOwnPageSize) {
    SimUpdater s(Chip(0x482));
    ASSERT_TRUE(s.updater.ConnectDevice());
    const auto image = Image(8192 + 4);
    ASSERT_TRUE(s.updater.Update(
        image, [](State, uint32_t) {}, 0x08002000));
    const auto sent = s.wire.Sent();
    // 8196 bytes from offset 0x2000 touch pages 1 and 2 of 8192 bytes: N - 1 = 1, pages 0001 and
    // 0002, checksum 01 ^ 01 ^ 02 = 02. Counted in pages of 2048 bytes the same range would be
    // pages 4 to 8.
    EXPECT_EQ(sent[test::ConnectFrames(0x482) + 2], Bytes({0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x02}));
    ASSERT_TRUE(s.chip.WaitUntilIdle(milliseconds(5000)));
    EXPECT_EQ(s.chip.Flash(), ErasedFlashWith(2 * 1024 * 1024, 0x2000, image, 1));
}

struct RefusalRow {
    const char* name;
    bool connect;
    uint32_t address;
    std::size_t size;
    sim::BootloaderConfig chip;
    std::string text;
};

TEST(Update, RefusesAnImageOutsideFlashBeforeErasing) {
    sim::BootloaderConfig no_get_version;
    no_get_version.get_version_supported = false;
    const std::vector<RefusalRow> rows = {
        {"address below flash",
         true,
         0x07FFF000,
         1024,
         {},
         "address 0x07fff000 outside flash 0x08000000-0x0807ffff of product ID 0x469, nothing "
         "erased"},
        {"address just past flash",
         true,
         0x08080000,
         4,
         {},
         "address 0x08080000 outside flash 0x08000000-0x0807ffff of product ID 0x469, nothing "
         "erased"},
        {"image one word too long for the last page",
         true,
         0x0807F800,
         2052,
         {},
         "image of 2052 bytes at 0x0807f800 does not fit in flash 0x08000000-0x0807ffff of "
         "product ID 0x469, nothing erased"},
        {"image larger than the whole flash",
         true,
         kFlashStart,
         512 * 1024 + 4,
         {},
         "image of 524292 bytes at 0x08000000 does not fit in flash 0x08000000-0x0807ffff of "
         "product ID 0x469, nothing erased"},
        {"address inside a programming unit",
         true,
         kFlashStart + 4,
         1024,
         {},
         "address 0x08000004 is not on a 8-byte programming unit of product ID 0x469, nothing "
         "erased"},
        // The file's size is named, though its padded tail is what does not fit.
        {"image whose padded tail does not fit",
         true,
         kFlashStart,
         512 * 1024 + 1,
         {},
         "image of 524289 bytes at 0x08000000 does not fit in flash 0x08000000-0x0807ffff of "
         "product ID 0x469, nothing erased"},
        {"empty image", true, kFlashStart, 0, {}, "empty image, nothing erased"},
        {"no chip connected", false, kFlashStart, 4096, {}, "no chip connected, nothing erased"},
        {"bootloader without Get Version", true, kFlashStart, 4096, no_get_version,
         "Invalid DFU version, command Get Ver Rops"},
    };
    // Sized for the longest row; the others take a prefix of it.
    const auto image = Image(512 * 1024 + 4);
    const auto run = test::RunRowsConcurrently<RefusalRow>(rows, [&](const RefusalRow& row) {
        SimUpdater s(row.chip);
        if (row.connect) {
            ASSERT_TRUE(s.updater.ConnectDevice());
        }
        std::vector<uint32_t> progress;
        EXPECT_FALSE(s.updater.Update(
            std::span(image).first(row.size), [&](State, uint32_t p) { progress.push_back(p); },
            row.address));
        // The callback has already heard 0 when the update is refused, so a 0 does not mean that
        // anything was erased.
        EXPECT_THAT(progress, ElementsAre(0));
        ASSERT_TRUE(s.chip.WaitUntilIdle(milliseconds(5000)));
        EXPECT_FALSE(Erased(s.chip));
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The text must be the row's one log entry and also a line of its own in the output. The
        // newline added to run.out lets the final line match as well.
        EXPECT_THAT(run.texts[i], ElementsAre(test::AsLogged(rows[i].text)))
            << rows[i].name;
        EXPECT_THAT(run.out + "\n", HasSubstr("\n" + rows[i].text + "\n")) << rows[i].name;
    }
}

struct NackRow {
    const char* name;
    std::vector<sim::NackFault> nacks;
    bool succeeds;
};

// The limit covers a whole chunk, not a single frame. A NACK sends the host back to the command
// frame, so in the mixed rows a refused address draws command frame 3 while the second chunk is
// still in hand. That puts 4 + 3 + 3 = 10 or 4 + 3 + 4 = 11 NACKs on that one chunk.
TEST(Update, EachChunkSurvivesTenNacksAndTheEleventhEndsTheRun) {
    using sim::FrameKind;
    const auto kWrite = sim::code::kWriteMemory;
    // In each fault the third value is the matching frame at which the NACKs begin, counted from
    // 1, and the fourth is how many follow. The 1028-byte image makes five Writes, so data frame 5
    // is the marker's. Ten NACKs from data frame 2 take up frames 2 to 11, frame 12 is accepted,
    // and frame 13 is the third chunk's first try, with a fresh count.
    const std::vector<NackRow> rows = {
        {"ten data NACKs then ACK", {{FrameKind::Data, kWrite, 2, 10}}, true},
        {"eleven data NACKs", {{FrameKind::Data, kWrite, 2, 11}}, false},
        {"ten NACKs over command, address and data frames",
         {{FrameKind::Command, kWrite, 3, 4},
          {FrameKind::Address, kWrite, 2, 3},
          {FrameKind::Data, kWrite, 2, 3}},
         true},
        {"eleven NACKs over command, address and data frames",
         {{FrameKind::Command, kWrite, 3, 4},
          {FrameKind::Address, kWrite, 2, 3},
          {FrameKind::Data, kWrite, 2, 4}},
         false},
        {"count starts again with each chunk",
         {{FrameKind::Data, kWrite, 2, 10}, {FrameKind::Data, kWrite, 13, 10}},
         true},
        {"NACK of the last word is retried too", {{FrameKind::Data, kWrite, 5, 10}}, true},
    };
    const auto image = Image(1024 + 4);
    const auto run = test::RunRowsConcurrently<NackRow>(rows, [&](const NackRow& row) {
        sim::Faults faults;
        faults.nacks = row.nacks;
        SimUpdater s({}, faults);
        ASSERT_TRUE(s.updater.ConnectDevice());
        EXPECT_EQ(s.updater.Update(image, [](State, uint32_t) {}), row.succeeds);
        ASSERT_TRUE(s.chip.WaitUntilIdle(milliseconds(5000)));
        const auto flash = s.chip.Flash();
        if (row.succeeds) {
            EXPECT_EQ(flash, ErasedFlashWith(512 * 1024, 0, image, 1));
        } else {
            // The run stopped: the marker word was never written.
            EXPECT_EQ(Vec(std::span(flash).subspan(1024, 4)), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
        }
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The text says 10 although the eleventh NACK ended the run. A row that succeeds must log
        // nothing, so retries within the limit stay silent.
        EXPECT_EQ(run.texts[i],
                  rows[i].succeeds
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{"10 NACKs received, command Write"})
            << rows[i].name;
    }
}

// Erase waits and link failures cost real seconds, so their rows run side by side.

struct WaitRow {
    const char* name;
    sim::BootloaderConfig chip;
    sim::Faults faults;
    bool mass_erase;
    std::size_t image_size;
    std::string text;          // empty: the image is written and started
    milliseconds at_least{0};  // of the update
    milliseconds at_most{0};   // of the update; 0: not checked
};

// Erasing N pages keeps the host waiting for N times per_page, which lets a row stretch the erase
// without changing the image.
sim::BootloaderConfig SlowErase(std::chrono::microseconds per_page,
                                sim::EraseCommands erase = sim::EraseCommands::Extended) {
    auto config = Chip(0x469, erase);
    config.erase_time_per_page = per_page;
    return config;
}

sim::Faults EraseHangs() {
    sim::Faults faults;
    // Far beyond the 1.3 s allowed in the rows that use it, so the updater has to give up by
    // itself.
    faults.erase_extra_delay = std::chrono::seconds(30);
    return faults;
}

sim::Faults Unplugged(std::size_t after_bytes) {
    sim::Faults faults;
    faults.silent_after_bytes = after_bytes;
    return faults;
}

TEST(Update, EraseIsAwaitedAsLongAsItsPagesTakeAndNoLonger) {
    using std::chrono::microseconds;
    // 128 pages at 22 ms take 2816 ms. In the mass-erase row 256 pages at 10 ms take 2560 ms
    // although the image fills one page, whose own allowance of 1 s + 100 ms would run out. The
    // hanging erases cover three pages, hence at least 1300 ms, with a second of slack above.
    // 20000 bytes end well inside the 64 KiB image, so the link fails while chunks are being
    // written.
    const std::vector<WaitRow> rows = {
        {"256 KiB at 22 ms a page (2.8 s)",
         SlowErase(microseconds(22000)),
         {},
         false,
         256 * 1024,
         ""},
        {"mass erase counts every page of the chip",
         SlowErase(microseconds(10000)),
         {},
         true,
         2048,
         ""},
        {"Extended Erase silent past 1 s + 3 x 100 ms", Chip(0x469), EraseHangs(), false, 3 * 2048,
         "receive timeout for 1 bytes, command Erase Ext", milliseconds(1300), milliseconds(2300)},
        {"Erase silent past 1 s + 3 x 100 ms", Chip(0x469, sim::EraseCommands::Legacy),
         EraseHangs(), false, 3 * 2048, "receive timeout for 1 bytes, command Erase",
         milliseconds(1300), milliseconds(2300)},
        {"bridge unplugged while writing", Chip(0x469), Unplugged(20000), false, 64 * 1024,
         "receive timeout for 1 bytes, command Write", milliseconds(1000)},
    };
    const auto run = test::RunRowsConcurrently<WaitRow>(rows, [](const WaitRow& row) {
        SimUpdater s(row.chip, row.faults, row.mass_erase);
        ASSERT_TRUE(s.updater.ConnectDevice());
        const auto image = Image(row.image_size);
        // The image is built before the clock starts, so the bounds measure Update alone.
        const auto start = std::chrono::steady_clock::now();
        const bool written = s.updater.Update(image, [](State, uint32_t) {});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(written, row.text.empty());
        EXPECT_GE(took, row.at_least);
        if (row.at_most.count() > 0) {
            EXPECT_LE(took, row.at_most);
        }
        if (!written) return;
        s.updater.DisconnectDevice();
        s.updater.ExitDfu(kFlashStart);
        ASSERT_TRUE(s.chip.WaitUntilIdle(milliseconds(5000)));
        EXPECT_EQ(s.chip.GoAddress(), kFlashStart);
        const auto flash = s.chip.Flash();
        EXPECT_EQ(flash, ErasedFlashWith(512 * 1024, 0, image, 1));
    });
    test::ExpectEachRowsText<WaitRow>(rows, run);
}

}  // namespace

namespace {

// Where the RAM loader cannot go (no way to switch the port, a port that will not run at its
// rate, a whole-chip erase, a bootloader that will not start it), Update is the bootloader's
// road; the port is only ever tried at the loader's rate and put back.
TEST(RamLoaderGate, RefusedIsTheBootloadersRoadWithThePortBackAtItsRate) {
    const struct {
        const char* name;
        bool hook;
        bool takes_rate;
        bool mass_erase;
        bool loaded;  // the loader went into SRAM
    } cases[] = {
        {"no rate hook", false, false, false, false},
        {"port refuses 2 Mbaud", true, false, false, false},
        {"whole-chip erase", true, true, true, false},
        // The simulated bootloader runs no code here: Go into SRAM is refused.
        {"bootloader refuses to start it", true, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimUpdater s(Chip(0x469), {}, c.mass_erase);
        std::vector<unsigned> rates;
        s.updater.LinkRate(460800);
        if (c.hook) {
            s.updater.UseRamLoader([&](unsigned baud) {
                rates.push_back(baud);
                // Refuses LOADER_BAUD at most: the old rate is accepted in each case, so the port
                // can be put back.
                return c.takes_rate || baud != LOADER_BAUD;
            });
        }
        ASSERT_TRUE(s.updater.ConnectDevice());
        const auto image = Image(5000);
        ASSERT_TRUE(s.updater.Update(image, {}));
        // The last four bytes are left out because the marker replaces them in flash.
        EXPECT_TRUE(std::equal(image.begin(), image.end() - 4, s.chip.Flash().begin()));
        bool into_sram = false;
        for (const auto& entry : s.chip.CommandLog())
            into_sram = into_sram || (entry.address >= 0x20000000 && entry.address < 0x20010000);
        EXPECT_EQ(into_sram, c.loaded);
        // Without a hook, or with a whole-chip erase, the port must not be touched at all.
        // Otherwise it is tried at LOADER_BAUD and put back to 460800, whether it took the rate or
        // refused it.
        const bool tried = c.hook && !c.mass_erase;
        const std::vector<unsigned> expected_rates =
            tried ? std::vector<unsigned>{LOADER_BAUD, 460800} : std::vector<unsigned>{};
        EXPECT_EQ(rates, expected_rates);
        EXPECT_EQ(s.updater.LastFacts().road, IFwUpdater::Facts::Road::Bootloader);
    }
}

}  // namespace

namespace {

// A chip whose bootloader starts the RAM loader (Go into SRAM answered here, never reaching
// the simulated bootloader, which stays synchronised) and whose loader is never heard, as
// when the host's rate does not reach it: the loader goes back into the bootloader by itself.
class SilentLoaderChip final : public test::ForwardingUart {
public:
    using ForwardingUart::ForwardingUart;

    // Compares whole frames, so it relies on the host sending the Go command and its address in
    // separate calls. held_go_ marks a Go whose address is awaited, fresh_ the time between the
    // loader's start and the next 0x7F. Both are used here alone and without the lock, so one
    // thread at a time may transmit.
    void Transmit(std::span<const std::byte> data) override {
        const std::vector<std::byte> bytes(data.begin(), data.end());
        // Back from the loader, the bootloader starts afresh: it hears nothing but a 0x7F,
        // which it answers with ACK (the simulated one stayed synchronised meanwhile).
        if (fresh_) {
            if (bytes == Bytes({0x7F})) {
                fresh_ = false;
                Answer(std::byte{0x79});
            }
            return;
        }
        if (held_go_) {
            held_go_ = false;
            if (bytes == Vec(GetAddressBytes(0x20004000))) {
                fresh_ = true;
                Answer(std::byte{0x79});
                return;
            }
            // Any other Go reaches the chip whole; its answer to the command was given here.
            {
                // The host already has its ACK for the command, so the chip's own must be dropped
                // or it would pass for the answer to the address. The flag is set before the
                // command goes out because the answer can come at once, and the lock is released
                // first because the receiving side takes it too.
                const std::lock_guard lock(mutex_);
                swallow_ack_ = true;
            }
            inner_.Transmit(Bytes({0x21, 0xDE}));
        }
        if (bytes == Bytes({0x21, 0xDE})) {
            // The ACK is given before it is known where the Go leads, since the host sends the
            // address only after it.
            held_go_ = true;
            Answer(std::byte{0x79});
            return;
        }
        inner_.Transmit(data);
    }
    // Steps between the chip and the host's callback so that one ACK can be dropped. The callback
    // is stored before the inner subscription, so a byte arriving at once finds it. One callback
    // is kept and a later one replaces it. The lambda holds `this`, so this object must outlive
    // the subscription.
    ListenerCookie SubscribeOnRx(const hal::uart::RxByte_ISR& callback) override {
        {
            const std::lock_guard lock(mutex_);
            rx_ = callback;
        }
        return inner_.SubscribeOnRx([this](std::byte byte) {
            const std::lock_guard lock(mutex_);
            if (swallow_ack_ && byte == std::byte{0x79}) {
                swallow_ack_ = false;
                return;
            }
            if (rx_) rx_(byte);
        });
    }
private:
    // Speaks to the host in the chip's place. The callback runs with mutex_ held, and a std::mutex
    // is not recursive, so the callback must not subscribe or send a Go from here.
    void Answer(std::byte byte) {
        const std::lock_guard lock(mutex_);
        if (rx_) rx_(byte);
    }

    std::mutex mutex_;
    hal::uart::RxByte_ISR rx_;
    bool held_go_ = false;
    bool fresh_ = false;
    bool swallow_ack_ = false;
};

// No greeting at 2 Mbaud, none at 1 Mbaud: the port goes back to its rate, the bootloader is
// synchronised again, and the image goes through it.
TEST(RamLoaderGate, UnheardLoaderLeavesTheUpdateToTheBootloaderAtTheOldRate) {
    sim::SimUartDriver chip(Chip(0x469));
    SilentLoaderChip wire(chip);
    dispatcher::Dispatcher dispatcher{{}, 1};
    std::mutex mutex;
    stm32_updater::Stm32UartUpdater updater([](bool) {}, [](bool) {}, wire, dispatcher, mutex, 1,
                                            false);
    std::vector<unsigned> rates;
    updater.LinkRate(460800);
    updater.UseRamLoader([&](unsigned baud) {
        rates.push_back(baud);
        return true;
    });
    ASSERT_TRUE(updater.ConnectDevice());
    const auto image = Image(5000);
    ASSERT_TRUE(updater.Update(image, {})) << updater.LastFailure().text;
    EXPECT_TRUE(std::equal(image.begin(), image.end() - 4, chip.Flash().begin()));
    // The first pair is the trial of the port, after which the loader is written through the
    // bootloader at the old rate. Then the loader is listened for at LOADER_BAUD and at
    // LOADER_FALLBACK_BAUD, and the final 460800 brings the port back to the bootloader.
    EXPECT_EQ(rates, (std::vector<unsigned>{LOADER_BAUD, 460800, LOADER_BAUD, LOADER_FALLBACK_BAUD,
                                            460800}));
    EXPECT_EQ(updater.LastFacts().road, IFwUpdater::Facts::Road::Bootloader);
    // The loader went into SRAM through the bootloader, and was read back.
    bool loaded = false;
    for (const auto& entry : chip.CommandLog())
        loaded = loaded || (entry.name == "Write Memory" && entry.address == 0x20004000);
    EXPECT_TRUE(loaded);
    // This Go carries a flash address, so the wrapper hands it to the chip whole; GoAddress shows
    // that it arrived and that dropping the doubled ACK left host and chip in step.
    EXPECT_TRUE(updater.ExitDfu(0x08000000));
    EXPECT_EQ(chip.GoAddress(), 0x08000000u);
}

}  // namespace
