/*
 * Works SysTick out from elapsed cycles instead of stepping it. The state is a counter value and
 * the cycle it held at; Counter and ZerosBy derive the present value and the zeros passed from
 * these. Switching the timer, a new RVR and a write to CVR each set a new starting point. VTOR is
 * merely stored, and AIRCR can call the reset callback. Time comes from cycles_, not from the
 * Nanos argument.
 */
#include "tools/uart_sim/chip/scb.h"

namespace sim::chip {

namespace {
constexpr std::uint32_t kVectKey = 0x05FA;      // written in bits 31:16
constexpr std::uint32_t kVectKeyStat = 0xFA05;  // read back in bits 31:16
constexpr std::uint32_t kSysResetReq = 1u << 2;
constexpr std::uint32_t kPrigroupMask = 0x7u << 8;
constexpr std::uint32_t kTbloffMask = ~0x7Fu;
constexpr std::uint32_t kEnable = 1u << 0;
constexpr std::uint32_t kTickInt = 1u << 1;
constexpr std::uint32_t kClkSource = 1u << 2;
constexpr std::uint32_t kCountFlag = 1u << 16;
constexpr std::uint32_t kCounterMask = 0x00FFFFFF;
constexpr const char* kModelled =
    "only SysTick's CSR, RVR and CVR, VTOR and AIRCR (word access) are modelled";

bool Modelled(std::uint32_t offset, unsigned size) {
    const bool systick =
        offset == Scb::kSystCsr || offset == Scb::kSystRvr || offset == Scb::kSystCvr;
    return size == 4 && (systick || offset == Scb::kAircr || offset == Scb::kVtor);
}
}  // namespace

// From its start value the counter steps down once a cycle; after 0 it reloads RVR.
std::uint64_t Scb::ZerosBy(std::uint64_t now) const {
    // While stopped, this equals what was last seen, so the callers' comparisons find no new zero.
    if (!systick_on_) return zeros_seen_;
    const std::uint64_t period = std::uint64_t{reload_} + 1;
    const std::uint64_t ticks = now - started_;
    // With a start value of 3 and RVR = 4, zeros fall at ticks 3, 8 and 13; at tick 9 this gives 1
    // + (9 - 3) / 5 = 2. With RVR = 0 the counter stays at 0 after the first.
    if (counter_at_start_ > 0) {
        if (ticks < counter_at_start_) return 0;
        return reload_ == 0 ? 1 : 1 + (ticks - counter_at_start_) / period;
    }
    // Starting at 0 does not count as reaching it: tick 1 loads RVR, so with RVR = 4 the first
    // zero is at tick 5.
    return reload_ == 0 ? 0 : ticks / period;
}

void Scb::Rebase(std::uint64_t now) {
    // The flag and the counter are taken before started_ moves, since both are measured from the
    // old start.
    count_flag_ = count_flag_ || ZerosBy(now) > zeros_seen_;
    counter_at_start_ = Counter(now);
    started_ = now;
    zeros_seen_ = 0;
}

std::uint32_t Scb::Counter(std::uint64_t now) const {
    if (!systick_on_) return counter_at_start_;
    const std::uint64_t ticks = now - started_;
    if (ticks <= counter_at_start_) return counter_at_start_ - static_cast<std::uint32_t>(ticks);
    if (reload_ == 0) return 0;
    const std::uint64_t period = std::uint64_t{reload_} + 1;
    // Ticks since the last reload: with a start value of 3 and RVR = 4, tick 4 gives 0 and reads
    // 4, tick 8 gives 4 and reads 0.
    const std::uint64_t into = (ticks - counter_at_start_ - 1) % period;
    return reload_ - static_cast<std::uint32_t>(into);
}

tl::expected<std::uint32_t, std::string> Scb::Read(std::uint32_t offset, unsigned size, Nanos) {
    if (!Modelled(offset, size)) return tl::unexpected(std::string(kModelled));
    const std::uint64_t now = cycles_();
    switch (offset) {
        case kSystCsr: {
            const std::uint64_t zeros = ZerosBy(now);
            // Either a zero saved by Rebase or one passed since the last read; both are then
            // marked as seen.
            const bool counted = count_flag_ || zeros > zeros_seen_;
            zeros_seen_ = zeros;
            count_flag_ = false;
            return (systick_on_ ? kEnable | kClkSource : 0u) | (counted ? kCountFlag : 0u);
        }
        case kSystRvr:
            return reload_;
        case kSystCvr:
            return Counter(now);
        case kVtor:
            return vtor_;
        default:
            return kVectKeyStat << 16 | prigroup_;
    }
}

tl::expected<void, std::string> Scb::Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                           Nanos) {
    if (!Modelled(offset, size)) return tl::unexpected(std::string(kModelled));
    const std::uint64_t now = cycles_();
    if (offset == kSystCsr) {
        if (value & kTickInt)
            return tl::unexpected(std::string("SysTick's interrupt (TICKINT) is not modelled"));
        const bool on = value & kEnable;
        if (on && !(value & kClkSource)) {
            return tl::unexpected(std::string(
                "SysTick from the external reference clock (CLKSOURCE = 0) is not modelled"));
        }
        // Rewriting the same ENABLE does not disturb the count. Rebase comes first because it must
        // value the elapsed cycles under the old state.
        if (on != systick_on_) {
            Rebase(now);
            systick_on_ = on;
        }
        return {};
    }
    if (offset == kSystRvr) {
        // The counter goes on from where it is; the new value is taken at the next reload.
        Rebase(now);
        reload_ = value & kCounterMask;
        return {};
    }
    if (offset == kSystCvr) {
        counter_at_start_ = 0;
        started_ = now;
        zeros_seen_ = 0;
        count_flag_ = false;
        return {};
    }
    if (offset == kVtor) {
        vtor_ = value & kTbloffMask;
        return {};
    }
    // Without the key the write is ignored, as the architecture has it.
    if (value >> 16 != kVectKey) return {};
    prigroup_ = value & kPrigroupMask;
    if (value & kSysResetReq) system_reset_();
    return {};
}

}  // namespace sim::chip
