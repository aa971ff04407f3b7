/*
 * Runs the host's whole update against a simulated loader and flash, and checks the flash
 * afterwards. A test prepares a flash vector, puts a FlashLoader on it, sets at most one fault and
 * calls Update, which drives a Road over the loader; each frame is decoded, carried out on the
 * vector and answered before Transmit returns. The loader records erases, writes and commands, so
 * order and economy can be checked along with the contents. The vector belongs to the test and
 * outlives the loader, which lets a second run take up what an interrupted one left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <set>
#include <vector>

#include "tests/updaters/loader_line.h"
#include "updaters/ram_loader_protocol.h"
#include "updaters/ram_loader_road.h"
#include "updaters/stm32_protocol.h"

namespace {

using namespace std::chrono_literals;
using ram_loader::Frame;

constexpr uint32_t kFlashStart = 0x08000000;
constexpr size_t kPage = 2048;
// The smallest piece programmed at once; Write data is taken in whole units, so its length must be
// a multiple of 8.
constexpr size_t kUnit = 8;
constexpr size_t kFlashPages = 16;
constexpr std::byte kErased{0xFF};
// The low byte of the image's last word once an update is complete; the other three are zero, so
// the word reads 1.
constexpr unsigned char kMarker = 1;

// Reads four bytes, low byte first, at an offset that need not be aligned; `at + 4` must not pass
// the end.
uint32_t Word(std::span<const std::byte> bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= std::to_integer<uint32_t>(bytes[at + i]) << (8 * i);
    return value;
}

// The loader over a G4's flash, in process: takes frames in order (a damaged one asked for
// again), and keeps the flash's rules as the loader and the chip do: a unit programmed once
// between erases, an erase only of a page whose CRC differs from the one named, the status
// sticky after an error. Answers inside Transmit. Every change outside `allowed` fails the
// test. A power cut after `cut_after` frames leaves the flash as it is and the line silent.
class FlashLoader final : public LoaderLine {
public:
    explicit FlashLoader(std::vector<std::byte>& flash) : flash(flash) {}

    // Held by reference: it must outlive the loader, and its contents stay for the test or for
    // another loader to use.
    std::vector<std::byte>& flash;
    // The end is exclusive: sixteen pages from 0x08000000 end at 0x08008000. A test narrows this
    // to the pages its image covers.
    std::pair<uint32_t, uint32_t> allowed{kFlashStart, kFlashStart + kFlashPages* kPage};
    std::optional<size_t> cut_after;              // frames done before the power goes
    std::optional<unsigned> garble_transmission;  // the host's transmission spoiled on the line
    std::optional<uint32_t> failing_unit;         // programming it sets PROGERR
    std::optional<uint32_t> wrong_byte;           // stored with its lowest bit inverted
    std::optional<uint32_t> wrong_read;           // read back with its lowest bit inverted
    std::optional<uint32_t> protected_page;       // erasing or programming it sets WRPERR

    std::vector<uint32_t> erased;  // pages erased, in order
    std::vector<uint32_t> writes;  // Write addresses, in order
    // One code for each frame taken in order, including a Go that is refused. Its size is the
    // number of frames a run needs.
    std::vector<uint8_t> commands;
    unsigned asked_again = 0;
    std::optional<uint32_t> started_at;  // Go's vector table

    void Transmit(std::span<const std::byte> data) override {
        std::vector<std::byte> bytes(data.begin(), data.end());
        // The counter advances on every call, garbled or not, so the index counts frames sent
        // again as well. An empty option matches no index.
        if (garble_transmission == transmissions++) bytes.at(bytes.size() / 2) ^= std::byte{0x10};
        for (const auto& result : decoder.Feed(bytes)) {
            // Tested before each frame, so the last frame before the cut is still carried out and
            // answered. With `cut_after` 3, three frames are done and the fourth gets no answer.
            if (powered_off()) return;
            if (std::holds_alternative<ram_loader::Damaged>(result)) {
                AskAgain();
                continue;
            }
            Take(std::get<Frame>(result));
        }
    }


private:
    bool powered_off() const { return cut_after && done >= *cut_after; }

    // The bytes of flash behind a chip address. The range must lie within the sixteen pages, as
    // subspan does not check it.
    std::span<std::byte> At(uint32_t address, size_t length) {
        return std::span(flash).subspan(address - kFlashStart, length);
    }
    uint32_t PageCrc(uint32_t address) { return ram_loader::Crc32(At(address, kPage)); }

    void AskAgain() {
        // Asks once for each awaited frame: those already sent behind a damaged one arrive out of
        // turn too, and each would otherwise bring another request.
        if (!again_asked) {
            ++asked_again;
            Answer(expected, LOADER_ANSWER_AGAIN);
        }
        again_asked = true;
    }

    void Take(const Frame& frame) {
        // A frame out of turn is not carried out, so no erase or write can overtake an earlier
        // one.
        if (frame.sequence != expected) {
            AskAgain();
            return;
        }
        // Eight bits wide, so after 255 the loader awaits 0, as the host's numbering does.
        ++expected;
        again_asked = false;
        ++done;
        commands.push_back(frame.code);
        const auto& p = frame.payload;
        const uint32_t address = p.size() >= 4 ? Word(p, 0) : 0;
        std::vector<std::byte> data;
        const auto word_out = [&](uint32_t value) {
            for (int shift = 0; shift < 32; shift += 8)
                data.push_back(static_cast<std::byte>(value >> shift));
        };
        switch (frame.code) {
            case LOADER_CMD_PAGE_CRCS: {
                // The shift binds tighter than the OR, so this is low byte plus high byte times
                // 256: 02 01 gives 258.
                const size_t count = std::to_integer<size_t>(p[4]) | std::to_integer<size_t>(p[5])
                                                                         << 8;
                for (size_t i = 0; i < count; ++i) word_out(PageCrc(address + i * kPage));
                break;
            }
            case LOADER_CMD_ERASE_PAGE: {
                const auto page = At(address, kPage);
                uint8_t outcome = LOADER_ERASE_DONE;
                // A page that already has the named CRC keeps its contents and is reported as
                // held, so it does not appear in `erased`.
                if (PageCrc(address) == Word(p, 4)) {
                    outcome = LOADER_ERASE_HELD;
                } else if (address == protected_page) {
                    Error(LOADER_STATUS_PROTECTED, address);
                } else if (Changes(address, kPage)) {
                    std::ranges::fill(page, kErased);
                    erased.push_back(address);
                }
                // The outcome byte does not tell of an error; the status word that Answer puts in
                // front of it does.
                data.push_back(std::byte{outcome});
                break;
            }
            case LOADER_CMD_WRITE: {
                // Noted before the checks, so a Write that changes nothing because of an earlier
                // error is listed too.
                writes.push_back(address);
                const auto bytes = std::span(p).subspan(4);
                // After an error the frame is still answered as done, with the status saying what
                // went wrong: the host learns of it from there.
                if (!Changes(address, bytes.size())) break;
                for (size_t at = 0; at < bytes.size(); at += kUnit) {
                    const uint32_t unit = address + static_cast<uint32_t>(at);
                    auto cells = At(unit, kUnit);
                    // Rounds down to the page start: unit 0x08000840 lies in page 0x08000800.
                    if (protected_page && unit / kPage * kPage == *protected_page) {
                        Error(LOADER_STATUS_PROTECTED, unit);
                        break;
                    }
                    // A unit that is not fully erased cannot be programmed, even with the same
                    // bytes. A missing erase, or a Write done twice, therefore ends in PROGERR.
                    if (unit == failing_unit ||
                        !std::ranges::all_of(cells, [](std::byte b) { return b == kErased; })) {
                        Error(LOADER_STATUS_PROGRAMMING, unit);
                        // Leaves the loop over units; those before this one stay programmed.
                        break;
                    }
                    std::ranges::copy(bytes.subspan(at, kUnit), cells.begin());
                    // The bit flips after a write that counts as good, with no status set, so only
                    // a CRC or a read back can reveal it.
                    if (wrong_byte && *wrong_byte >= unit && *wrong_byte < unit + kUnit)
                        At(*wrong_byte, 1)[0] ^= std::byte{1};
                }
                break;
            }
            case LOADER_CMD_CRC_RANGE:
                // With a third word in the payload the CRC goes on from that value; without one it
                // starts afresh. This lets the host extend an earlier CRC over the last unit
                // alone.
                word_out(ram_loader::Crc32(At(address, Word(p, 4)),
                                           p.size() == 12 ? Word(p, 8) : 0xFFFFFFFFu));
                break;
            case LOADER_CMD_READ: {
                const size_t length = std::to_integer<size_t>(p[4]) | std::to_integer<size_t>(p[5])
                                                                          << 8;
                const auto bytes = At(address, length);
                data.assign(bytes.begin(), bytes.end());
                // Spoils the copy sent to the host, not the flash, so CRC checks still pass and
                // only reading back shows the difference.
                if (wrong_read && *wrong_read >= address && *wrong_read < address + length)
                    data[*wrong_read - address] ^= std::byte{1};
                break;
            }
            case LOADER_CMD_GO:
                // The vector table must start at a multiple of 128. The refusal returns here, so
                // `started_at` stays empty and no second answer follows.
                if (address % 128 != 0) {
                    Answer(frame.sequence, LOADER_ANSWER_REFUSED,
                           std::vector<std::byte>{std::byte{LOADER_REFUSED_ALIGNMENT}});
                    return;
                }
                started_at = address;
                break;
            default:
                break;
        }
        Answer(frame.sequence, LOADER_ANSWER_DONE, data);
    }

    bool Changes(uint32_t address, size_t length) {
        // Once an error is set nothing changes the flash any more, for the status is not cleared
        // while this loader lives.
        if ((status & LOADER_STATUS_FLASH_ERRORS) != 0) return false;
        // The end of the change may equal the end of the range. A breach fails the test but does
        // not stop the run.
        EXPECT_TRUE(address >= allowed.first && address + length <= allowed.second)
            << "a change at 0x" << std::hex << address << " outside the image's pages";
        return true;
    }

    void Error(uint32_t bit, uint32_t address) {
        // Keeps the address of the first error, zero meaning none yet, while the status gathers
        // the bits of all.
        if (error_address == 0) error_address = address;
        status |= bit;
    }

    uint8_t expected = 0;
    bool again_asked = false;
    size_t done = 0;
    unsigned transmissions = 0;
};

// An image of `pages` pages and a tail; with `gapped`, every other page erased.
std::vector<std::byte> Image(size_t pages, bool gapped, uint8_t seed) {
    // The 100 extra bytes put the last word at offset 96 of a page of its own. With six pages the
    // image has 12388 bytes and covers seven.
    std::vector<std::byte> image(pages * kPage + 100);
    for (size_t i = 0; i < image.size(); ++i) {
        // Pages 1, 3 and 5 are blank. With an even `pages` the tail falls on an even page and
        // keeps its data, so the marker page is not blank.
        const bool blank = gapped && (i / kPage) % 2 == 1;
        // Two seeds give images that differ in every byte outside blank pages, so each such page
        // has to be rewritten.
        image[i] = blank ? kErased : static_cast<std::byte>((i * 7 + seed) & 0xFF);
    }
    return image;
}

// What a test needs from a run, taken out before the Road that made it goes away.
struct RoadRun {
    bool updated = false;
    std::string failure;
    ram_loader::Road::Outcome outcome;
    std::vector<uint32_t> progress;
};

// The road over `loader`, the image at the flash's start, as the updater runs it.
RoadRun Update(FlashLoader& loader, std::span<const std::byte> image, bool verify = false) {
    // Short waits, because a run cut off by a power loss sits through every attempt, three for two
    // resends, before it fails.
    ram_loader::Link::Options options;
    options.answer_margin = 30ms;
    options.max_resends = 2;
    ram_loader::Road road(loader, options);
    RoadRun run;
    run.updated = road.Update(
        {kFlashStart, kFlashStart, kPage, kUnit}, image,
        stm32_updater::MarkerUnit(image, kUnit, kMarker), verify,
        [&](uint32_t percent) { run.progress.push_back(percent); }, [] { return false; });
    run.failure = road.Failure();
    run.outcome = road.Done();
    return run;
}

// What the flash holds after a complete run: the image, its last word the marker.
std::vector<std::byte> Written(std::span<const std::byte> image) {
    // All beyond the image is erased, including the rest of its last unit, and the image's own
    // last four bytes give way to 01 00 00 00. The image must have at least four bytes.
    std::vector<std::byte> flash(kFlashPages * kPage, kErased);
    std::ranges::copy(image, flash.begin());
    const size_t last = image.size() - 4;
    for (size_t i = 0; i < 4; ++i) flash[last + i] = std::byte{i == 0 ? kMarker : uint8_t{0}};
    return flash;
}

std::vector<std::byte> BlankFlash() {
    return std::vector<std::byte>(kFlashPages * kPage, kErased);
}

// The old marker must go before any other page changes, and the new one may come only after
// everything else; otherwise a half-written flash could look complete.
TEST(RamLoaderRoad, DenseAndGappedImagesAreWrittenMarkerPageFirstMarkerUnitLast) {
    for (const bool gapped : {false, true}) {
        SCOPED_TRACE(gapped ? "gapped" : "dense");
        const auto image = Image(6, gapped, 3);
        auto flash = Written(Image(6, false, 9));  // an older image, its marker set
        FlashLoader loader(flash);
        // Six full pages and the tail page; a change in any page after these fails the test.
        loader.allowed = {kFlashStart, kFlashStart + 7 * kPage};
        const RoadRun run = Update(loader, image);
        ASSERT_TRUE(run.updated) << run.failure;
        EXPECT_EQ(flash, Written(image));
        const uint32_t marker_page = kFlashStart + 6 * kPage;
        ASSERT_FALSE(loader.erased.empty());
        EXPECT_EQ(loader.erased.front(), marker_page);
        // The last word is at offset 12384, already a multiple of 8, so the marker unit is at
        // 0x08003060.
        EXPECT_EQ(loader.writes.back(),
                  kFlashStart + image.size() - 4 - (image.size() - 4) % kUnit);
        // Two Writes a full page, one for the last page's body, one for the marker unit.
        EXPECT_EQ(loader.writes.size(), gapped ? 3u * 2 + 1 + 1 : 6u * 2 + 1 + 1);
        EXPECT_EQ(run.outcome.pages, 7u);
        // Zero for the gapped image too: its blank pages hold older data, so they need an erase
        // though no Write.
        EXPECT_EQ(run.outcome.pages_skipped, 0u);
        EXPECT_EQ(run.progress.back(), 100u);
    }
}

TEST(RamLoaderRoad, PagesThatAlreadyHoldTheImageAreNeitherErasedNorWritten) {
    const auto image = Image(6, false, 3);
    struct Case {
        const char* name;
        std::vector<std::byte> before;
        std::vector<uint32_t> erased;
        uint32_t skipped;
    };
    auto one_page_differs = Written(image);
    // One changed bit in page 2 is enough to alter that page's CRC.
    one_page_differs[2 * kPage + 5] ^= std::byte{0x40};
    auto gapped_over_blank = BlankFlash();
    const auto gapped = Image(6, true, 3);
    // With one page to change, the marker page is erased as well, and first, though its contents
    // were right: two pages are worked on and five skipped.
    const Case cases[] = {
        {"the same image again", Written(image), {}, 7},
        {"one page differs",
         one_page_differs,
         {kFlashStart + 6 * kPage, kFlashStart + 2 * kPage},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto flash = c.before;
        FlashLoader loader(flash);
        const RoadRun run = Update(loader, image);
        ASSERT_TRUE(run.updated) << run.failure;
        EXPECT_EQ(flash, Written(image));
        EXPECT_EQ(loader.erased, c.erased);
        EXPECT_EQ(run.outcome.pages_skipped, c.skipped);
        // The bar runs over the pages written: a step for each, none for the pages left alone.
        const std::vector<uint32_t> steps =
            c.erased.empty() ? std::vector<uint32_t>{100} : std::vector<uint32_t>{50, 100};
        EXPECT_EQ(run.progress, steps);
        if (c.erased.empty()) {
            EXPECT_TRUE(loader.writes.empty());
            // A flash that is already complete costs two frames: one for the page CRCs, one for
            // the CRC over the image.
            EXPECT_EQ(loader.commands,
                      (std::vector<uint8_t>{LOADER_CMD_PAGE_CRCS, LOADER_CMD_CRC_RANGE}));
        }
    }
    // A gapped image over blank flash: its blank pages are left alone, and each page it writes
    // is erased first, though it reads blank (its units may hold ones programmed before).
    FlashLoader loader(gapped_over_blank);
    const RoadRun run = Update(loader, gapped);
    ASSERT_TRUE(run.updated) << run.failure;
    EXPECT_EQ(gapped_over_blank, Written(gapped));
    std::set<uint32_t> written_pages;
    // Several Writes may fall in one page; rounding to the page start and the set reduce them to
    // one entry.
    for (const uint32_t address : loader.writes) written_pages.insert(address / kPage * kPage);
    EXPECT_EQ(std::set<uint32_t>(loader.erased.begin(), loader.erased.end()), written_pages);
    // Pages 0, 2, 4 and the tail page 6 are written; 1, 3 and 5 are skipped.
    EXPECT_EQ(loader.erased.size(), 4u);
    EXPECT_EQ(run.outcome.pages_skipped, 3u);
}

// Counts the frames of an undisturbed update, then repeats it with the power cut after each
// possible number of them, checks what the flash holds and lets a second update finish the work.
TEST(RamLoaderRoad, PowerCutAnywhereLeavesNoMarkerOrTheWholeImageAndARerunCompletesIt) {
    const auto image = Image(4, true, 5);
    const size_t last_word = image.size() - 4;
    // Before: another image; the same image but for one page, its marker page the same.
    auto one_page_older = Written(image);
    // Page 1 is blank in the gapped image, so this difference calls for an erase with no Write
    // after it.
    one_page_older[kPage + 3] ^= std::byte{0x21};
    for (const auto& old_image : {Written(Image(4, false, 8)), one_page_older}) {
        size_t frames = 0;
        {
            auto flash = old_image;
            FlashLoader loader(flash);
            ASSERT_TRUE(Update(loader, image).updated);
            frames = loader.commands.size();
        }
        // Each cut stops at least one frame short of a full run, so the update cannot report
        // success. At 0 the loader does not answer at all.
        for (size_t cut = 0; cut < frames; ++cut) {
            SCOPED_TRACE("power cut after frame " + std::to_string(cut));
            auto flash = old_image;
            FlashLoader cut_loader(flash);
            cut_loader.cut_after = cut;
            EXPECT_FALSE(Update(cut_loader, image).updated);
            const bool marked = Word(flash, last_word) == kMarker;
            // With a marker present, the flash must be either the untouched old image or the whole
            // new one, as when the cut falls between the marker's Write and the last check.
            // Anything in between must be unmarked.
            EXPECT_TRUE(!marked || flash == old_image || flash == Written(image));
            // A new loader on the same bytes, like a chip powered up again: sequence numbers and
            // status start over, the flash does not.
            FlashLoader rerun(flash);
            ASSERT_TRUE(Update(rerun, image).updated);
            EXPECT_EQ(flash, Written(image));
        }
    }
}

TEST(RamLoaderRoad, AGarbledFrameIsSentAgainAndDoneOnce) {
    const auto image = Image(3, false, 1);
    // The very first frame, where nothing has been answered yet, and two later ones.
    for (const unsigned transmission : {0u, 3u, 6u}) {
        SCOPED_TRACE(transmission);
        auto flash = BlankFlash();
        FlashLoader loader(flash);
        loader.garble_transmission = transmission;
        const RoadRun run = Update(loader, image);
        ASSERT_TRUE(run.updated) << run.failure;
        // One request proves the damage was noticed and that the frames behind it did not ask
        // again.
        EXPECT_EQ(loader.asked_again, 1u);
        EXPECT_EQ(flash, Written(image));
    }
}

TEST(RamLoaderRoad, AFlashErrorOrAWrongCrcFailsNamingTheAddressAndLeavesTheMarkerUnwritten) {
    const auto image = Image(3, false, 2);
    struct Case {
        const char* name;
        // An empty option leaves that fault out, so each case has a single cause.
        std::optional<uint32_t> failing_unit;
        std::optional<uint32_t> wrong_byte;
        std::optional<uint32_t> wrong_read;
        std::optional<uint32_t> protected_page;
        bool verify;
        const char* named;
    };
    // The addresses follow from the offsets: one page and 64 bytes is 0x840, and 3000 is 0xBB8.
    // The wrong marker byte is the 1 itself; with its lowest bit inverted the word reads 0, so
    // this case too ends without a marker.
    const Case cases[] = {
        {"programming error", kFlashStart + kPage + 64, {}, {}, {}, false,
         "Flash error at 0x08000840: PROGERR"},
        {"a write-protected page", {}, {}, {}, kFlashStart + kPage, false,
         "Flash error at 0x08000800: WRPERR"},
        {"a byte stored wrong", {}, kFlashStart + 100, {}, {}, false,
         "CRC of all but the last unit"},
        // The last check goes on from the CRC of all but the last unit over that unit alone.
        {"the marker stored wrong", {}, kFlashStart + static_cast<uint32_t>(image.size()) - 4, {},
         {}, false, "CRC of the image on the chip"},
        {"a byte read back wrong", {}, {}, kFlashStart + 3000, {}, true,
         "verification failed at 0x08000bb8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto flash = BlankFlash();
        FlashLoader loader(flash);
        loader.failing_unit = c.failing_unit;
        loader.wrong_byte = c.wrong_byte;
        loader.wrong_read = c.wrong_read;
        loader.protected_page = c.protected_page;
        const RoadRun run = Update(loader, image, c.verify);
        EXPECT_FALSE(run.updated);
        // Looks for a part of the message, since the text may go on to name the frame that brought
        // the report.
        EXPECT_NE(run.failure.find(c.named), std::string::npos) << run.failure;
        // Holds for the failed read back as well: verification has to come before the marker is
        // written.
        EXPECT_NE(Word(flash, image.size() - 4), kMarker);
    }
    // Without --verify nothing is read back.
    auto flash = BlankFlash();
    FlashLoader loader(flash);
    // The same read fault as in the last case, which must now go unnoticed because no Read is
    // sent.
    loader.wrong_read = kFlashStart + 3000;
    const RoadRun run = Update(loader, image);
    EXPECT_TRUE(run.updated) << run.failure;
    EXPECT_EQ(std::ranges::count(loader.commands, LOADER_CMD_READ), 0);
}

// "Started" only on the loader's answer to Go; its refusal is told from a lost answer.
TEST(RamLoaderRoad, StartIsToldOnlyOnTheLoadersAnswerAndARefusalApartFromSilence) {
    // Offset 4 is not a multiple of 128, so the loader refuses it. Both this and silence count as
    // not started and leave a failure text; StartRefused tells them apart.
    const struct {
        const char* name;
        uint32_t address;
        bool powered;
        bool started;
        bool refused;
    } cases[] = {
        {"answered", kFlashStart, true, true, false},
        {"refused", kFlashStart + 4, true, false, true},
        {"unanswered", kFlashStart, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flash = BlankFlash();
        FlashLoader loader(flash);
        // Zero frames allowed: the loader is silent from the first one, and Start must give up
        // after its attempts.
        if (!c.powered) loader.cut_after = 0;
        ram_loader::Link::Options options;
        options.answer_margin = 30ms;
        options.max_resends = 1;
        ram_loader::Road road(loader, options);
        EXPECT_EQ(road.Start(c.address), c.started);
        EXPECT_EQ(road.StartRefused(), c.refused);
        // Compares with the loader's own record, so a start claimed by the host alone would show.
        EXPECT_EQ(loader.started_at, c.started ? std::optional(c.address) : std::nullopt);
        EXPECT_EQ(road.Failure().empty(), c.started);
    }
}

}  // namespace
