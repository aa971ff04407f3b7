#include "tools/uart_sim/chip/rcc.h"

#include <fmt/format.h>

namespace sim::chip {

namespace {
// RM0440 7.4: register offsets and bits.
constexpr std::uint32_t kCr = 0x00;
constexpr std::uint32_t kCfgr = 0x08;
constexpr std::uint32_t kAhb1enr = 0x48;
constexpr std::uint32_t kApb2enr = 0x60;
constexpr std::uint32_t kCcipr = 0x88;
constexpr std::uint32_t kHsiOn = 1u << 8;
constexpr std::uint32_t kHsiRdy = 1u << 10;
constexpr std::uint32_t kFlashEn = 1u << 8;
constexpr std::uint32_t kCrcEn = 1u << 12;
constexpr std::uint32_t kUsart1En = 1u << 14;
constexpr std::uint32_t kUsart1SelMask = 0x3;
constexpr std::uint32_t kUsart1SelLse = 0x3;
// CFGR after reset: SW and SWS select HSI16 (01).
constexpr std::uint32_t kCfgrReset = 0x00000005;
constexpr std::uint32_t kHsi16Hz = 16'000'000;
}  // namespace

tl::expected<std::uint32_t, std::string> Rcc::Read(std::uint32_t offset, unsigned size, Nanos) {
    if (size != 4) return tl::unexpected(std::string("RCC registers are read as words here"));
    switch (offset) {
        case kCr:
            return cr_;
        case kCfgr:
            return kCfgrReset;
        case kAhb1enr:
            return ahb1enr_;
        case kApb2enr:
            return apb2enr_;
        case kCcipr:
            return ccipr_;
        default:
            return tl::unexpected(fmt::format("RCC register 0x{:02x} is not modelled", offset));
    }
}

tl::expected<void, std::string> Rcc::Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                           Nanos) {
    if (size != 4) return tl::unexpected(std::string("RCC registers are written as words here"));
    switch (offset) {
        case kCr:
            // HSI16 runs SYSCLK: the hardware keeps it on whatever is written.
            cr_ = (value & kHsiOn) | kHsiOn | kHsiRdy;
            return {};
        case kAhb1enr:
            ahb1enr_ = value;
            return {};
        case kApb2enr:
            apb2enr_ = value;
            return {};
        case kCcipr:
            ccipr_ = value;
            return {};
        default:
            return tl::unexpected(fmt::format("RCC register 0x{:02x} is not modelled", offset));
    }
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

std::uint32_t Rcc::Usart1KernelHz() const {
    // PCLK2 and SYSCLK are HSI16 after reset (no prescaler, no PLL modelled), as is HSI16 itself.
    return (ccipr_ & kUsart1SelMask) == kUsart1SelLse ? 0 : kHsi16Hz;
}

}  // namespace sim::chip
