/*
 * Models the flash interface as a state machine between register accesses, writes into the array
 * and the cells behind it. Code unlocks CR with two keys, selects an operation there, then either
 * sets STRT to erase or writes words that Program gathers into a unit. Mistakes end in one of two
 * ways: an error flag in sr_ with a successful return, which the running code has to notice
 * itself, or an unexpected result that faults the run. Cells change at once, and only busy_until_
 * spreads an operation over time. An error flag left in sr_ blocks later operations until code
 * clears it.
 */
#include "tools/uart_sim/chip/flash_controller.h"

#include <algorithm>

#include <fmt/format.h>

namespace sim::chip {

namespace {
constexpr std::uint32_t kAcr = 0x00;
constexpr std::uint32_t kKey1 = 0x45670123;
constexpr std::uint32_t kKey2 = 0xCDEF89AB;
// SR
constexpr std::uint32_t kEop = 1u << 0;
constexpr std::uint32_t kOperr = 1u << 1;
constexpr std::uint32_t kProgerr = 1u << 3;
constexpr std::uint32_t kWrperr = 1u << 4;
constexpr std::uint32_t kPgaerr = 1u << 5;
constexpr std::uint32_t kSizerr = 1u << 6;
constexpr std::uint32_t kPgserr = 1u << 7;
constexpr std::uint32_t kMisserr = 1u << 8;
constexpr std::uint32_t kFasterr = 1u << 9;
// Any of these in sr_ makes Start and Program refuse with PGSERR, so EOP must stay out of the set.
constexpr std::uint32_t kErrors =
    kOperr | kProgerr | kWrperr | kPgaerr | kSizerr | kPgserr | kMisserr | kFasterr;
constexpr std::uint32_t kBsy = 1u << 16;
// CR
constexpr std::uint32_t kPg = 1u << 0;
constexpr std::uint32_t kPer = 1u << 1;
constexpr std::uint32_t kMer1 = 1u << 2;
constexpr std::uint32_t kPnbShift = 3;
constexpr std::uint32_t kBker = 1u << 11;
constexpr std::uint32_t kMer2 = 1u << 15;
constexpr std::uint32_t kStrt = 1u << 16;
constexpr std::uint32_t kOptstrt = 1u << 17;
constexpr std::uint32_t kFstpg = 1u << 18;
constexpr std::uint32_t kEopie = 1u << 24;
constexpr std::uint32_t kOptlock = 1u << 30;
constexpr std::uint32_t kLock = 1u << 31;
}  // namespace

tl::expected<void, std::string> FlashController::ReadAllowed() const {
    // A zero limit turns the check off before the clock is asked for.
    if (map_.zero_wait_max_hz == 0) return {};
    const std::uint64_t hz = sysclk_hz_();
    const std::uint32_t latency = acr_ & 0xF;
    // With the U5 limits, 12 MHz needs 0 wait states, 16 MHz needs 1 and anything above 25 MHz
    // needs 2. More wait states than needed are accepted.
    const std::uint32_t needed = hz <= map_.zero_wait_max_hz ? 0 : hz <= map_.one_wait_max_hz ? 1 : 2;
    if (latency >= needed) return {};
    return tl::unexpected(fmt::format(
        "flash read at SYSCLK {} MHz with FLASH ACR LATENCY {}: it needs {} wait state(s)",
        hz / 1'000'000, latency, needed));
}

tl::expected<void, std::string> FlashController::Changeable(std::uint32_t address,
                                                          std::size_t length) const {
    // Without a limit everything may change. The lower bound is tested first because the unsigned
    // subtraction would wrap below it. For a range of 0x1000 bytes, 0x800 bytes at offset 0x800
    // just fit, and one byte more does not.
    if (!changeable_ || (address >= changeable_->first &&
                         address - changeable_->first + length <= changeable_->second)) {
        return {};
    }
    return tl::unexpected(fmt::format(
        "0x{:08x} ({} bytes) changed, outside the range the run may change (0x{:08x}, {} bytes)",
        address, length, changeable_->first, changeable_->second));
}

std::uint32_t FlashController::ErrorFlags() const {
    return sr_ & kErrors;
}

tl::expected<std::uint32_t, std::string> FlashController::Read(std::uint32_t offset, unsigned size,
                                                               Nanos now) {
    if (size != 4) return tl::unexpected(std::string("FLASH registers are read as words"));
    if (offset == kAcr) return acr_;
    // BSY and the data-wait bit are worked out on each read and are not kept in sr_. On a map
    // whose wdw is 0 a half-written unit stays invisible here.
    if (offset == map_.sr) return sr_ | (Busy(now) ? kBsy : 0u) | (words_.empty() ? 0u : map_.wdw);
    if (offset == map_.cr) return cr_;
    if (offset == map_.keyr || offset == map_.optkeyr) return 0u;
    if (map_.optr != 0 && offset == map_.optr) return UserOptionBytes(cells_.Layout());
    return tl::unexpected(fmt::format("FLASH register 0x{:02x} is not modelled", offset));
}

tl::expected<void, std::string> FlashController::Write(std::uint32_t offset, unsigned size,
                                                       std::uint32_t value, Nanos now) {
    if (size != 4) return tl::unexpected(std::string("FLASH registers are written as words"));
    if (offset == kAcr) {
        acr_ = value;  // latency and caches: no effect on the model's time, but reads check it
        return {};
    }
    if (offset == map_.keyr) {
        // A key is accepted only while CR is locked. Writing one after a successful unlock locks
        // CR again, and nothing in this class clears locked_for_good_.
        if (locked_for_good_ || !(cr_ & kLock)) {
            locked_for_good_ = true;
            cr_ |= kLock;
            return tl::unexpected(fmt::format(
                "a key written to FLASH {} out of sequence: FLASH {} stays locked until reset and "
                "the bus error raises a HardFault",
                map_.keyr_name, map_.cr_name));
        }
        const std::uint32_t expected = keys_seen_ == 0 ? kKey1 : kKey2;
        if (value != expected) {
            locked_for_good_ = true;
            return tl::unexpected(fmt::format(
                "wrong key 0x{:08x} written to FLASH {}: FLASH {} stays locked until reset and "
                "the bus error raises a HardFault",
                value, map_.keyr_name, map_.cr_name));
        }
        // Both keys are in. The count returns to 0 so that code which sets LOCK later can unlock
        // again with the full sequence.
        if (++keys_seen_ == 2) {
            cr_ &= ~kLock;
            keys_seen_ = 0;
        }
        return {};
    }
    if (offset == map_.optkeyr) {
        return tl::unexpected(std::string(
            "option bytes are not programmed by code in this simulator (FLASH OPTKEYR)"));
    }
    if (offset == map_.sr) {
        // Only EOP and the error flags can be cleared; a 1 written to BSY has no effect.
        sr_ &= ~(value & (kEop | kErrors));  // cleared by writing 1
        return {};
    }
    if (offset == map_.cr) {
        if (cr_ & kLock) {
            // While locked, a write that keeps LOCK set is dropped whole, other bits included; one
            // that tries to clear it faults, since only the keys unlock.
            if (value & kLock) return {};
            return tl::unexpected(
                fmt::format("FLASH {} written while locked: unlock it through "
                            "FLASH {}",
                            map_.cr_name, map_.keyr_name));
        }
        if (Busy(now))
            return tl::unexpected(fmt::format("FLASH {} written while BSY", map_.cr_name));
        if (value & kOptstrt) {
            return tl::unexpected(fmt::format(
                "option bytes are not programmed by code in this simulator (FLASH {} OPTSTRT)",
                map_.cr_name));
        }
        if (value & kFstpg) {
            return tl::unexpected(
                fmt::format("fast programming (FLASH {} bit 18) is not modelled", map_.cr_name));
        }
        // STRT is acted on below from value and is not stored, so it reads back as 0. OPTLOCK is
        // forced on because the option bytes cannot be unlocked here.
        cr_ = (value & ~kStrt) | kOptlock;
        // Leaving programming mode drops a half-written unit, so its words cannot join a later
        // one.
        if (!(cr_ & kPg)) words_.clear();
        if (value & kStrt) return Start(now);
        return {};
    }
    return tl::unexpected(fmt::format("FLASH register 0x{:02x} is not modelled", offset));
}

// Callers change the cells first and then call this; the duration affects only what Busy reports
// afterwards.
void FlashController::Finish(Nanos now, Nanos busy) {
    busy_until_ = now + busy;
    if (cr_ & kEopie) sr_ |= kEop;
}

// An erase on STRT: one page (PER) or whole banks (MER1, MER2).
tl::expected<void, std::string> FlashController::Start(Nanos now) {
    const FlashLayout& layout = cells_.Layout();
    const bool page = cr_ & kPer;
    const bool mass = cr_ & (kMer1 | kMer2);
    // Exactly one kind of erase must be selected: page == mass catches both neither and both. A
    // refusal changes no cells and takes no time.
    if (ErrorFlags() != 0 || (cr_ & kPg) || page == mass) {
        sr_ |= kPgserr;
        return {};
    }
    std::vector<unsigned> pages;
    const unsigned bank2 = static_cast<unsigned>(layout.Bank2FirstPage());
    // A first page for bank 2 that lies past the last page means the part runs as a single bank,
    // and BKER is then ignored when choosing the page.
    const bool two_banks = bank2 < layout.PageCount();
    if (page) {
        const unsigned number = (cr_ & map_.pnb_mask) >> kPnbShift;
        // PNB counts within its bank. If bank 2 starts at page 128, PNB 5 with BKER set is page
        // 133, while PNB 130 with BKER clear is refused rather than running over into bank 2.
        const unsigned index = (two_banks && (cr_ & kBker)) ? bank2 + number : number;
        if (!cells_.PageExists(index) || (two_banks && !(cr_ & kBker) && index >= bank2)) {
            return tl::unexpected(
                fmt::format("FLASH erase of page {} of bank {}, which this part "
                            "does not have",
                            number, (cr_ & kBker) ? 2 : 1));
        }
        pages.push_back(index);
    } else {
        for (unsigned p : cells_.ExistingPages()) {
            const bool in_bank2 = two_banks && p >= bank2;
            // With a single bank in_bank2 is false throughout, so MER1 alone selects every
            // existing page.
            if (in_bank2 ? (cr_ & kMer2) : (cr_ & kMer1)) pages.push_back(p);
        }
    }
    // All pages are checked before the first is erased, so a refused erase leaves the cells
    // untouched.
    for (unsigned p : pages) {
        const auto changeable =
            Changeable(layout.flash_start + static_cast<std::uint32_t>(p * layout.page_size),
                       layout.page_size);
        if (!changeable) return tl::unexpected("FLASH erase: " + changeable.error());
    }
    for (unsigned p : pages) cells_.ErasePage(p);
    // A bank erase takes about as long as a page erase (G4 datasheet: 22 ms either).
    Finish(now, times_.erase_per_page);
    return {};
}

tl::expected<void, std::string> FlashController::Program(std::uint32_t address, unsigned size,
                                                         std::uint32_t value, Nanos now) {
    if (Busy(now)) {
        return tl::unexpected(std::string(
            "flash written while FLASH SR BSY: the bus would stall; wait for BSY to clear"));
    }
    // PG and LOCK are tested on every word, so a stray write raises a flag but stores nothing.
    if (!(cr_ & kPg) || (cr_ & kLock)) {
        sr_ |= kPgserr;
        return {};
    }
    if (size != 4) {
        sr_ |= kSizerr;
        words_.clear();
        return {};
    }
    const std::size_t unit = cells_.Layout().program_unit;
    // The first word fixes the unit and must sit on its boundary; each later one must follow
    // directly. In an 8-byte unit begun at 0x08000000, the second word has to go to 0x08000004. A
    // word out of place discards those gathered so far and does not begin a new unit.
    if (words_.empty()) {
        if ((address - cells_.Layout().flash_start) % unit != 0) {
            sr_ |= kPgaerr;
            return {};
        }
        unit_address_ = address;
    } else if (address != unit_address_ + 4 * words_.size()) {
        sr_ |= kPgaerr;
        words_.clear();
        return {};
    }
    words_.push_back(value);
    if (words_.size() * 4 < unit) return {};
    std::vector<std::uint8_t> data;
    for (std::uint32_t word : words_) {
        // The lowest byte goes to the lowest address: 0x11223344 is stored as 44 33 22 11.
        for (unsigned i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    // Taken from the words as the code wrote them, before they are cleared and before the injected
    // fault can alter data.
    const bool zeros =
        std::all_of(words_.begin(), words_.end(), [](std::uint32_t w) { return w == 0; });
    // Cleared ahead of the checks below, so whatever their outcome the next word begins a new
    // unit.
    words_.clear();
    if (ErrorFlags() != 0) {
        sr_ |= kPgserr;  // no operation starts while an error flag is set
        return {};
    }
    if (const auto changeable = Changeable(unit_address_, unit); !changeable)
        return tl::unexpected("flash programming: " + changeable.error());
    // An address below the unit wraps to a large unsigned number, so one comparison tests both
    // ends. The setting is not used up: each later programming of this unit is altered too.
    if (wrong_byte_at_ && *wrong_byte_at_ - unit_address_ < unit)
        data[*wrong_byte_at_ - unit_address_] ^= 1;
    const auto result = cells_.Write(unit_address_, data, true);
    if (result == FlashCells::Program::NotErased) {
        if (zeros) {
            // Only all zeros may be written over a programmed unit.
            cells_.Zero(unit_address_, unit);
        } else if (cells_.ReadsBlankButProgrammed(unit_address_)) {
            // The controller checks only that the unit reads erased (RM0440 "Flash main memory
            // programming sequences", PROGERR): it programs, and the ECC is left broken.
            cells_.ProgramOverEcc(unit_address_, data);
        } else {
            sr_ |= kProgerr;
            return {};
        }
    }
    // The time is multiplied before it is divided, to keep precision. At 2560 us per 256 bytes, an
    // 8-byte unit takes 80 us; a fraction of a microsecond is cut off.
    Finish(now, times_.write_per_256_bytes * static_cast<long>(unit) / 256);
    return {};
}

}  // namespace sim::chip
