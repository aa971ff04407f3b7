/*
 * Keeps a small clock state that register writes change and the other blocks query. Writes to CR,
 * the clock switch, the enables and CCIPR land in plain members, and SysclkHz, Usart1KernelHz and
 * the Off queries work out their answers from those members on each call, so nothing needs
 * refreshing after a write. Only a change of SYSCLK source is pushed out, through sysclk_changed_.
 * Register offsets come from the RccMap, so the same code serves both families.
 */
#include "tools/uart_sim/chip/rcc.h"

#include <fmt/format.h>

namespace sim::chip {

namespace {
constexpr std::uint32_t kCr = 0x00;
constexpr std::uint32_t kHsiOn = 1u << 8;
constexpr std::uint32_t kHsiRdy = 1u << 10;
constexpr std::uint32_t kMsiBits = 0x5;  // MSISON, MSISRDY (U5)
constexpr std::uint32_t kFlashEn = 1u << 8;
constexpr std::uint32_t kCrcEn = 1u << 12;
constexpr std::uint32_t kUsart1En = 1u << 14;
constexpr std::uint32_t kGpioAEn = 1u << 0;
constexpr std::uint32_t kSwMask = 0x3;
constexpr std::uint32_t kSwMsis = 0x0;
constexpr std::uint32_t kSwHsi16 = 0x1;
constexpr unsigned kSwsShift = 2;
constexpr std::uint32_t kUsart1SelMask = 0x3;
constexpr std::uint32_t kUsart1SelHsi16 = 0x2;
constexpr std::uint32_t kUsart1SelLse = 0x3;
}  // namespace

// The callback is not called for the reset frequency; SysclkHz() gives it once the object exists.
Rcc::Rcc(const RccMap& map, std::function<void(std::uint64_t)> sysclk_changed)
    : map_(map),
      sysclk_changed_(std::move(sysclk_changed)),
      cr_(map.cr_reset),
      sw_(map.hsi16_sysclk_at_reset ? kSwHsi16 : kSwMsis) {}

bool Rcc::HsiReady() const {
    return cr_ & kHsiRdy;
}

std::uint64_t Rcc::SysclkHz() const {
    return sw_ == kSwHsi16 ? kHsi16Hz : kMsis4Hz;
}

tl::expected<std::uint32_t, std::string> Rcc::Read(std::uint32_t offset, unsigned size, Nanos) {
    if (size != 4) return tl::unexpected(std::string("RCC registers are read as words here"));
    if (offset == kCr) return cr_;
    // SWS mirrors SW because an accepted switch completes at once: HSI16 reads back as 0x5, MSIS
    // as 0x0.
    if (offset == map_.cfgr) return sw_ | sw_ << kSwsShift;
    if (offset == map_.ahb1enr) return ahb1enr_;
    if (offset == map_.ahb2enr) return ahb2enr_;
    if (offset == map_.apb2enr) return apb2enr_;
    if (offset == map_.ccipr) return ccipr_;
    return tl::unexpected(fmt::format("RCC register 0x{:02x} is not modelled", offset));
}

tl::expected<void, std::string> Rcc::Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                           Nanos) {
    if (size != 4) return tl::unexpected(std::string("RCC registers are written as words here"));
    if (offset == kCr) {
        // The oscillator running SYSCLK stays on whatever is written; HSI16 is ready at once.
        const bool hsi = (value & kHsiOn) || sw_ == kSwHsi16;
        // The MSIS bits are put back on U5 even if the write clears them: writing 0x100 reads back
        // as 0x505 there and as 0x500 on G4.
        cr_ = (map_.hsi16_sysclk_at_reset ? 0u : kMsiBits) | (hsi ? kHsiOn | kHsiRdy : 0u);
        return {};
    }
    if (offset == map_.cfgr) {
        // SWS is read-only: a read-modify-write writes back what it read, and the chip ignores it.
        if (value & ~(kSwMask | kSwMask << kSwsShift)) {
            return tl::unexpected(fmt::format(
                "RCC {} 0x{:08x}: only SW is modelled (bus prescalers and MCO stay at reset)",
                map_.cfgr_name, value));
        }
        const std::uint32_t sw = value & kSwMask;
        if (sw != kSwHsi16 && (map_.hsi16_sysclk_at_reset || sw != kSwMsis)) {
            return tl::unexpected(fmt::format("RCC {} SW = {}: that SYSCLK source is not modelled",
                                              map_.cfgr_name, sw));
        }
        // The switch waits for the source to be ready: until then SWS keeps the old one.
        if (sw == kSwHsi16 && !HsiReady()) return {};
        // Rewriting the current source stays silent. sw_ changes before the call because
        // SysclkHz() derives the new frequency from it.
        if (sw != sw_) {
            sw_ = sw;
            sysclk_changed_(SysclkHz());
        }
        return {};
    }
    if (offset == map_.ahb1enr) {
        ahb1enr_ = value;
        return {};
    }
    if (offset == map_.ahb2enr) {
        ahb2enr_ = value;
        return {};
    }
    if (offset == map_.apb2enr) {
        apb2enr_ = value;
        return {};
    }
    if (offset == map_.ccipr) {
        ccipr_ = value;
        return {};
    }
    return tl::unexpected(fmt::format("RCC register 0x{:02x} is not modelled", offset));
}

std::optional<std::string> Rcc::Usart1Off() const {
    if (apb2enr_ & kUsart1En) return std::nullopt;
    return "its clock is off (RCC APB2ENR USART1EN = 0)";
}

std::optional<std::string> Rcc::CrcOff() const {
    if (ahb1enr_ & kCrcEn) return std::nullopt;
    return "its clock is off (RCC AHB1ENR CRCEN = 0)";
}

std::optional<std::string> Rcc::FlashOff() const {
    if (ahb1enr_ & kFlashEn) return std::nullopt;
    return "its clock is off (RCC AHB1ENR FLASHEN = 0)";
}

std::optional<std::string> Rcc::GpioAOff() const {
    if (ahb2enr_ & kGpioAEn) return std::nullopt;
    return fmt::format("its clock is off (RCC {} GPIOAEN = 0)",
                       map_.hsi16_sysclk_at_reset ? "AHB2ENR" : "AHB2ENR1");
}

// FLASHEN is left out: it is already set at reset, so finding it on says nothing about what the
// code did.
std::vector<std::string> Rcc::ClocksOn() const {
    std::vector<std::string> on;
    if (apb2enr_ & kUsart1En) on.emplace_back("USART1's clock");
    if (ahb2enr_ & kGpioAEn) on.emplace_back("GPIOA's clock");
    if (ahb1enr_ & kCrcEn) on.emplace_back("the CRC unit's clock");
    return on;
}

void Rcc::KeepBootloaderClocks() {
    // The bits are ORed in, so enables already set survive. USART1SEL is not touched, and the
    // kernel clock stays the one CCIPR selects.
    ahb2enr_ |= kGpioAEn;
    apb2enr_ |= kUsart1En;
}

std::uint64_t Rcc::Usart1KernelHz() const {
    switch (ccipr_ & kUsart1SelMask) {
        case kUsart1SelHsi16:
            // On U5 this gives 0 after reset until HSION is written; on G4 the reset value of CR
            // already has HSIRDY, so it gives 16 MHz.
            return HsiReady() ? kHsi16Hz : 0;
        case kUsart1SelLse:
            return 0;
        default:  // PCLK2 (no prescaler) or SYSCLK
            return SysclkHz();
    }
}

}  // namespace sim::chip
