/*
 * Models the watchdog without a running counter: it stores when and from what value the last
 * reload happened, and computes the count and the deadline from the time passed in. Nothing here
 * resets the chip. The owner has to compare Deadline with its clock and look at Bitten after
 * writes.
 */
#include "tools/uart_sim/chip/iwdg.h"

#include <algorithm>

#include <fmt/format.h>

namespace sim::chip {

namespace {
constexpr std::uint32_t kKr = 0x00;
constexpr std::uint32_t kPr = 0x04;
constexpr std::uint32_t kRlr = 0x08;
constexpr std::uint32_t kSr = 0x0C;
constexpr std::uint32_t kWinr = 0x10;
constexpr std::uint32_t kStart = 0xCCCC;
constexpr std::uint32_t kReload = 0xAAAA;
constexpr std::uint32_t kOpen = 0x5555;
constexpr std::int64_t kLsiHz = 32'000;  // LSI (G4 datasheet: 32 kHz typical)
}  // namespace

Nanos Iwdg::Tick() const {
    // PR 0 divides by 4, giving a tick of 125 us; PR 6 divides by 256, giving 8 ms. PR 7 is held
    // to the same divider as 6.
    const std::int64_t divider = std::int64_t{4} << std::min<std::uint32_t>(pr_, 6);
    return Nanos{divider * 1'000'000'000 / kLsiHz};
}

std::uint32_t Iwdg::Counter(Nanos now) const {
    const auto ticks = static_cast<std::uint32_t>((now - reloaded_at_) / Tick());
    // Stops at 0 instead of wrapping once the time is past. Reloaded with 4095, the counter stands
    // at 3995 after 100 ticks.
    return ticks >= reloaded_with_ ? 0 : reloaded_with_ - ticks;
}

std::optional<Nanos> Iwdg::Deadline() const {
    if (!running_) return std::nullopt;
    // The counter takes reloaded_with_ ticks to reach 0 and one more to expire. With RLR 0xFFF and
    // PR 0 that is 4096 ticks of 125 us, or 512 ms.
    return reloaded_at_ + Tick() * static_cast<std::int64_t>(reloaded_with_ + 1);
}

tl::expected<std::uint32_t, std::string> Iwdg::Read(std::uint32_t offset, unsigned size, Nanos) {
    if (size != 4) return tl::unexpected(std::string("IWDG registers are read as words"));
    switch (offset) {
        case kPr:
            return pr_;
        case kRlr:
            return rlr_;
        case kSr:
            return 0u;
        case kWinr:
            return winr_;
        default:
            return tl::unexpected(fmt::format("IWDG register 0x{:02x} is not readable", offset));
    }
}

tl::expected<void, std::string> Iwdg::Write(std::uint32_t offset, unsigned size,
                                            std::uint32_t value, Nanos now) {
    if (size != 4 && size != 2) {
        return tl::unexpected(std::string("IWDG registers are written as words or half-words"));
    }
    switch (offset) {
        case kKr:
            switch (value & 0xFFFF) {
                case kStart:
                    // A second start is ignored, so it cannot stand in for a refresh. running_ is
                    // not cleared anywhere in this class.
                    if (!running_) {
                        running_ = true;
                        reloaded_at_ = now;
                        reloaded_with_ = rlr_;
                    }
                    // Starting also closes the registers, so code that sets PR or RLR after the
                    // start key has to write 0x5555 first.
                    open_ = false;
                    return {};
                case kReload:
                    // The window is checked before the reload below overwrites the time that
                    // Counter works from. WINR at 0xFFF means no window, as the counter cannot
                    // exceed it. With WINR 0x100, a refresh at 257 is too early and one at 256 is
                    // accepted.
                    if (running_ && winr_ < 0xFFF && Counter(now) > winr_) {
                        bitten_ = fmt::format(
                            "IWDG refreshed with the counter at {} above its "
                            "window (WINR {})",
                            Counter(now), winr_);
                    }
                    reloaded_at_ = now;
                    // RLR is copied at the reload, so a later write to RLR leaves the current
                    // countdown's start value alone.
                    reloaded_with_ = rlr_;
                    open_ = false;
                    return {};
                case kOpen:
                    open_ = true;
                    return {};
                default:
                    open_ = false;
                    return {};
            }
        case kPr:
            if (open_) pr_ = value & 0x7;
            return {};
        case kRlr:
            if (open_) rlr_ = value & 0xFFF;
            return {};
        case kWinr:
            if (open_) {
                winr_ = value & 0xFFF;
                // Writing WINR reloads the counter (RM0440, "Window option").
                reloaded_at_ = now;
                reloaded_with_ = rlr_;
            }
            return {};
        default:
            return tl::unexpected(fmt::format("IWDG register 0x{:02x} is not modelled", offset));
    }
}

}  // namespace sim::chip
