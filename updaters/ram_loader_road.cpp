/*
 * Brings the flash to the wanted image through commands to a loader running on the chip, in an
 * order that leaves no marker unit behind while the rest is incomplete. Update lays out the
 * expected pages in memory, compares their CRCs with the chip's, takes the old marker away,
 * rewrites the pages that differ and checks the result before it writes the marker. Answers reach
 * the callbacks handed to the link and fill local variables, so a result that decides the next
 * step is read only after a Flush. Each step returns false through Fail, which the caller passes
 * on.
 */
#include "updaters/ram_loader_road.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace ram_loader {
namespace {

// Fills the parts of a page the image does not cover, and marks the units that need no Write once
// their page is erased.
constexpr std::byte kErased{0xFF};

bool Blank(std::span<const std::byte> bytes) {
    return std::ranges::all_of(bytes, [](std::byte b) { return b == kErased; });
}

// Little-endian: the bytes 78 56 34 12 give 0x12345678. Missing bytes count as zero, and bytes
// after the fourth are ignored.
uint32_t Word(std::span<const std::byte> bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && i < bytes.size(); ++i)
        value |= std::to_integer<uint32_t>(bytes[i]) << (8 * i);
    return value;
}

}  // namespace

Road::Road(hal::uart::IUartDriver& uart, Link::Options options) : link(uart, options) {}

std::optional<Greeting> Road::AwaitGreeting(std::chrono::milliseconds within) {
    return link.AwaitGreeting(within);
}

// The first text stays, so a later failure that follows from it cannot hide the cause. The result
// is false in either case, which lets callers write `return Fail(...)`.
bool Road::Fail(std::string text) {
    if (failure.empty()) failure = std::move(text);
    return false;
}

namespace {

// The Writes of a page's units that are not erased, each at most LOADER_MAX_DATA bytes, as
// offsets into the page; the unit at `skip` (the marker's, or none) is left out.
std::vector<std::pair<size_t, size_t>> PageWrites(std::span<const std::byte> page, size_t unit,
                                                  std::optional<size_t> skip) {
    // With 8-byte units, a 32-byte page whose second unit alone is blank gives (0, 8) and (16,
    // 16): neighbouring units share a Write, a blank one splits them.
    std::vector<std::pair<size_t, size_t>> writes;
    // An empty `skip` equals no offset, so then blank units alone are left out.
    const auto sent = [&](size_t at) { return at != skip && !Blank(page.subspan(at, unit)); };
    for (size_t offset = 0; offset < page.size();) {
        if (!sent(offset)) {
            offset += unit;
            continue;
        }
        size_t length = unit;
        // The length is tested before a unit is added, so the limit holds for units that divide
        // LOADER_MAX_DATA.
        while (offset + length < page.size() && length < LOADER_MAX_DATA && sent(offset + length))
            length += unit;
        writes.emplace_back(offset, length);
        offset += length;
    }
    return writes;
}

}  // namespace

bool Road::Update(const Placement& placement, std::span<const std::byte> image,
                  std::span<const std::byte> marker_unit, bool verify,
                  const std::function<void(uint32_t)>& progress,
                  const std::function<bool()>& stop) {
    const size_t page_size = placement.page_size;
    const size_t unit = placement.program_unit;
    // Rounds down to a page counted from flash_start: with 0x800-byte pages from 0x08000000,
    // address 0x08001900 gives page 0x08001800 and a `lead` of 0x100.
    const uint32_t first_page =
        placement.flash_start +
        static_cast<uint32_t>((placement.address - placement.flash_start) / page_size * page_size);
    const size_t lead = placement.address - first_page;
    // The unit holding the image's last word: 2000 bytes in 8-byte units give 1996 / 8 * 8 = 1992.
    // The image must have at least 4 bytes, or the subtraction wraps around.
    const size_t marker_offset = (image.size() - 4) / unit * unit;
    const size_t marker_at = lead + marker_offset;  // into `expected`
    // Rounded up to whole pages: a lead of 256 and a marker offset of 1992 end at 2256, which
    // takes two pages of 2048 bytes.
    const size_t pages = (marker_at + unit + page_size - 1) / page_size;
    outcome = Outcome{static_cast<uint32_t>(pages), 0, 0};

    // What every page is to hold: the image, erased bytes around it, the marker in place.
    std::vector<std::byte> expected(pages * page_size, kErased);
    std::ranges::copy(image.first(marker_offset), expected.begin() + static_cast<ptrdiff_t>(lead));
    // The image's own bytes from marker_offset on were not copied; this unit stands in for them
    // and must be one programming unit long.
    std::ranges::copy(marker_unit, expected.begin() + static_cast<ptrdiff_t>(marker_at));
    const auto page_bytes = [&](size_t page) {
        return std::span<const std::byte>(expected).subspan(page * page_size, page_size);
    };
    const auto page_address = [&](size_t page) {
        return first_page + static_cast<uint32_t>(page * page_size);
    };
    const size_t marker_page = marker_at / page_size;
    // From the image's first byte to the marker's last, without the erased filling at either end;
    // the CRC checks cover this range.
    const auto whole = std::span<const std::byte>(expected).subspan(lead, marker_offset + unit);

    // A page whose answer does not parse keeps 0 here and so normally counts as differing, which
    // costs a rewrite but no wrong skip: the range CRC is still checked afterwards.
    std::vector<uint32_t> held(pages);
    for (size_t from = 0; from < pages; from += LOADER_MAX_PAGE_CRCS) {
        const size_t count = std::min<size_t>(LOADER_MAX_PAGE_CRCS, pages - from);
        const bool sent = link.Send(
            LOADER_CMD_PAGE_CRCS, PageCrcsPayload(page_address(from), static_cast<uint16_t>(count)),
            [&, from, count](const Answer& answer) {
                if (const auto crcs = ParsePageCrcs(answer, count))
                    std::ranges::copy(*crcs, held.begin() + static_cast<ptrdiff_t>(from));
            });
        if (!sent) return Fail(link.Failure());
    }
    if (!link.Flush()) return Fail(link.Failure());
    std::vector<size_t> differing;
    for (size_t page = 0; page < pages; ++page) {
        if (page != marker_page && held[page] != Crc32(page_bytes(page))) differing.push_back(page);
    }
    // Even with every page CRC equal, the range is checked once more as a whole before the update
    // counts as done.
    if (differing.empty() && held[marker_page] == Crc32(page_bytes(marker_page))) {
        outcome.pages_skipped = static_cast<uint32_t>(pages);
        progress(100);
        return CheckCrc(placement.address, whole, "the image on the chip", "nothing written");
    }
    // Whatever else differs, the marker's page is written again: its marker goes first.
    outcome.pages_skipped = static_cast<uint32_t>(pages - differing.size() - 1);
    // Each rewritten page counts once, the marker's page included: with two differing pages the
    // steps are 33, 66 and 100. The 100 comes before the CRC checks and the marker's Write.
    size_t pages_done = 0;
    const auto page_done = [&](const Answer&) {
        ++pages_done;
        progress(static_cast<uint32_t>(pages_done * 100 / (differing.size() + 1)));
    };
    // Erase Page (unless `erase` is false), then the page's Writes; the last frame's answer
    // counts the page as done.
    const auto rewrite = [&](size_t page, bool erase) {
        const std::optional<size_t> skip =
            page == marker_page ? std::optional(marker_at % page_size) : std::nullopt;
        const auto writes = PageWrites(page_bytes(page), unit, skip);
        if (erase && !link.Send(LOADER_CMD_ERASE_PAGE,
                                ErasePagePayload(page_address(page), Crc32(page_bytes(page))),
                                writes.empty() ? Link::OnAnswer(page_done) : nullptr)) {
            return false;
        }
        for (size_t i = 0; i < writes.size(); ++i) {
            const auto [offset, length] = writes[i];
            if (!link.Send(LOADER_CMD_WRITE,
                           WritePayload(page_address(page) + static_cast<uint32_t>(offset),
                                        page_bytes(page).subspan(offset, length)),
                           i + 1 == writes.size() ? Link::OnAnswer(page_done) : nullptr)) {
                return false;
            }
            outcome.bytes_written += length;
        }
        // With no Erase Page and no Write there is no answer to count the page, as when the marker
        // is all its page holds.
        if (!erase && writes.empty()) page_done({});
        return true;
    };
    // Fail returns false, so its negation makes this true after the text is recorded.
    const auto stopped = [&] {
        return stop() && !Fail("stopped on request while writing, the last unit not written");
    };

    // Asked to hold what it holds without its marker, the marker's page is erased unless an
    // interrupted run left exactly that: the old marker goes before any other page changes.
    std::vector<std::byte> unmarked(page_bytes(marker_page).begin(), page_bytes(marker_page).end());
    std::fill_n(unmarked.begin() + static_cast<ptrdiff_t>(marker_at % page_size), unit, kErased);
    // Stays empty when the answer carries no data; that does not equal LOADER_ERASE_HELD, so the
    // page's units are written.
    std::optional<uint8_t> marker_page_erase;
    const bool marker_erased =
        link.Send(LOADER_CMD_ERASE_PAGE,
                  ErasePagePayload(page_address(marker_page), Crc32(unmarked)),
                  [&](const Answer& answer) {
                      if (!answer.data.empty())
                          marker_page_erase = std::to_integer<uint8_t>(answer.data[0]);
                  }) &&
        link.Flush();
    if (!marker_erased) return Fail(link.Failure());
    for (const size_t page : differing) {
        if (stopped()) return false;
        if (!rewrite(page, true)) return Fail(link.Failure());
    }
    // A page left holding all but its marker keeps its programmed units.
    if (marker_page_erase == LOADER_ERASE_HELD) {
        // Nothing is sent for this page, so it is counted by hand to let the progress reach 100.
        page_done({});
    } else if (!rewrite(marker_page, false)) {
        return Fail(link.Failure());
    }
    if (!link.Flush()) return Fail(link.Failure());

    // Empty when the image fits in the marker's unit; both checks below then pass without
    // comparing anything.
    const auto body = whole.first(marker_offset);
    if (!CheckCrc(placement.address, body, "all but the last unit", "the last unit not written"))
        return false;
    if (verify && !ReadBack(placement.address, body, "the last unit not written")) return false;
    // The last chance to stop: from here on the marker is sent, and a stop is no longer asked
    // about.
    if (stopped()) return false;
    const uint32_t marker_address = placement.address + static_cast<uint32_t>(marker_offset);
    if (!link.Send(LOADER_CMD_WRITE, WritePayload(marker_address, marker_unit)) || !link.Flush()) {
        return Fail(link.Failure());
    }
    outcome.bytes_written += marker_unit.size();
    if (verify && !ReadBack(marker_address, marker_unit, "the firmware not started")) return false;
    // The body's CRC already matched, so the chip only has to work through the marker unit.
    return CheckCrc(placement.address, whole, "the image on the chip", "the firmware not started",
                    body.size());
}

bool Road::CheckCrc(uint32_t address, std::span<const std::byte> expected, const char* what,
                    const char* left, size_t checked) {
    if (expected.empty()) return true;
    // `checked` must be a multiple of 4: Crc32 completes a partial word with zeros, so a CRC
    // carried on from the middle of a word would differ from the one over the whole range.
    const std::optional<uint32_t> from =
        checked > 0 ? std::optional(Crc32(expected.first(checked))) : std::nullopt;
    // An answer that is not 4 bytes long leaves this empty, which fails the comparison and shows
    // as 0x00000000 in the text.
    std::optional<uint32_t> crc;
    if (!link.Send(LOADER_CMD_CRC_RANGE,
                   CrcRangePayload(address + static_cast<uint32_t>(checked),
                                   static_cast<uint32_t>(expected.size() - checked), from),
                   [&](const Answer& answer) {
                       if (answer.data.size() == 4) crc = Word(answer.data);
                   }) ||
        !link.Flush()) {
        return Fail(link.Failure());
    }
    const uint32_t host = Crc32(expected);
    if (crc == host) return true;
    return Fail(fmt::format(
        "the CRC of {} (0x{:08x}, {} bytes) is 0x{:08x} on the chip, 0x{:08x} on the host; {}: "
        "run the update again",
        what, address, expected.size(), crc.value_or(0), host, left));
}

bool Road::ReadBack(uint32_t address, std::span<const std::byte> expected, const char* left) {
    std::optional<size_t> mismatch;
    std::vector<std::byte> differs_as;
    for (size_t offset = 0; offset < expected.size(); offset += LOADER_MAX_DATA) {
        const size_t length = std::min<size_t>(LOADER_MAX_DATA, expected.size() - offset);
        const bool sent = link.Send(
            LOADER_CMD_READ,
            ReadPayload(address + static_cast<uint32_t>(offset), static_cast<uint16_t>(length)),
            [&, offset, length](const Answer& answer) {
                // The first mismatch found is kept; answers still on their way are taken but no
                // longer compared.
                if (mismatch) return;
                const auto want = expected.subspan(offset, length);
                const auto got = std::span<const std::byte>(answer.data);
                for (size_t i = 0; i < length; ++i) {
                    // A short answer fails at its first missing byte, which the text then shows as
                    // read back 0x00.
                    if (i >= got.size() || got[i] != want[i]) {
                        mismatch = offset + i;
                        differs_as.assign(1, i < got.size() ? got[i] : std::byte{0});
                        return;
                    }
                }
            });
        if (!sent) return Fail(link.Failure());
    }
    if (!link.Flush()) return Fail(link.Failure());
    if (!mismatch) return true;
    return Fail(fmt::format(
        "verification failed at 0x{:08x}: written 0x{:02x}, read back 0x{:02x}; {}",
        address + static_cast<uint32_t>(*mismatch), std::to_integer<unsigned>(expected[*mismatch]),
        std::to_integer<unsigned>(differs_as.front()), left));
}

// A failure found by the host alone, such as a CRC mismatch, leaves the link's own failure empty,
// and a refusal shows the loader is still answering; in both cases it can be told to go. If that
// does not succeed, the wait is used instead.
void Road::Leave() {
    // A frame sent once the loader may have gone would reach the bootloader at the loader's
    // rate: noise to a bootloader that fixes its rate from the next byte.
    const bool hears = link.Failure().empty() || link.Refused();
    if (hears && link.SendHome()) return;
    link.AwaitLoaderHome();
}

// A refusal also ends up in Fail; StartRefused tells it from a lost answer.
bool Road::Start(uint32_t address) {
    if (link.Send(LOADER_CMD_GO, GoPayload(address)) && link.Flush()) return true;
    return Fail(link.Failure());
}

}  // namespace ram_loader
