/*
 * Keeps port A's registers as plain values and derives the pin behaviour from them on request. A
 * register write takes effect at once, because the USART1 connection tests and the IDR read work
 * from the current values rather than a cached state. There is no external input level: a pin in
 * input mode reads according to its pull-up setting alone.
 */
#include "tools/uart_sim/chip/gpio.h"

#include <fmt/format.h>

namespace sim::chip {

namespace {
constexpr std::uint32_t kModer = 0x00;
constexpr std::uint32_t kOtyper = 0x04;
constexpr std::uint32_t kOspeedr = 0x08;
constexpr std::uint32_t kPupdr = 0x0C;
constexpr std::uint32_t kIdr = 0x10;
constexpr std::uint32_t kOdr = 0x14;
constexpr std::uint32_t kBsrr = 0x18;
constexpr std::uint32_t kAfrl = 0x20;
constexpr std::uint32_t kAfrh = 0x24;
constexpr std::uint32_t kBrr = 0x28;
constexpr std::uint32_t kModeAlternate = 0b10;
constexpr std::uint32_t kModeInput = 0b00;
constexpr std::uint32_t kPullUp = 0b01;
constexpr std::uint32_t kAf7 = 7;
constexpr unsigned kTxPin = 9;
constexpr unsigned kRxPin = 10;
}  // namespace

// MODER has two bits per pin and AFR four, with pins 8 to 15 in afr_[1]. For PA9 that means MODER
// bits 18 and 19 and AFRH bits 4 to 7. Both must match: AF7 selected on a pin still in another
// mode does not connect it.
bool Gpio::InAf7(unsigned pin) const {
    const bool alternate = ((moder_ >> (2 * pin)) & 3u) == kModeAlternate;
    return alternate && ((afr_[pin / 8] >> (4 * (pin % 8))) & 0xFu) == kAf7;
}

bool Gpio::Usart1TxConnected() const {
    return InAf7(kTxPin);
}

bool Gpio::Usart1RxConnected() const {
    return InAf7(kRxPin);
}

bool Gpio::AtReset() const {
    // These numbers repeat the members' initial values in the class, and the two must be changed
    // together.
    return moder_ == 0xABFFFFFF && otyper_ == 0 && ospeedr_ == 0x0C000000 &&
           pupdr_ == 0x64000000 && odr_ == 0 && afr_[0] == 0 && afr_[1] == 0;
}

// Replaces only the fields of the two pins and leaves the rest as they were. From the reset state
// this gives MODER 0xABEBFFFF, AFRH 0x00000770 and PUPDR 0x64100000, after which AtReset is false.
void Gpio::KeepBootloaderPins() {
    for (const unsigned pin : {kTxPin, kRxPin}) {
        moder_ = (moder_ & ~(3u << (2 * pin))) | kModeAlternate << (2 * pin);
        // afr_[1] can be fixed here because both pins are above 7.
        afr_[1] = (afr_[1] & ~(0xFu << (4 * (pin % 8)))) | kAf7 << (4 * (pin % 8));
    }
    pupdr_ = (pupdr_ & ~(3u << (2 * kRxPin))) | kPullUp << (2 * kRxPin);
}

tl::expected<std::uint32_t, std::string> Gpio::Read(std::uint32_t offset, unsigned size, Nanos) {
    if (size != 4) return tl::unexpected(std::string("GPIO registers are read as words here"));
    switch (offset) {
        case kModer:
            return moder_;
        case kOtyper:
            return otyper_;
        case kOspeedr:
            return ospeedr_;
        case kPupdr:
            return pupdr_;
        case kIdr: {
            // Outputs read back what they drive; inputs read high where pulled up (an idle line).
            std::uint32_t idr = 0;
            for (unsigned pin = 0; pin < 16; ++pin) {
                const std::uint32_t mode = (moder_ >> (2 * pin)) & 3u;
                // Every mode other than input takes its level from ODR, alternate and analog
                // included. At the reset values no pin is an input and ODR is 0, so IDR reads 0.
                const bool high = mode == kModeInput ? ((pupdr_ >> (2 * pin)) & 3u) == kPullUp
                                                     : ((odr_ >> pin) & 1u) != 0;
                if (high) idr |= 1u << pin;
            }
            return idr;
        }
        case kOdr:
            return odr_;
        case kBsrr:
        case kBrr:
            return 0u;  // write-only
        case kAfrl:
            return afr_[0];
        case kAfrh:
            return afr_[1];
        default:
            return tl::unexpected(fmt::format("GPIOA register 0x{:02x} is not modelled", offset));
    }
}

tl::expected<void, std::string> Gpio::Write(std::uint32_t offset, unsigned size,
                                            std::uint32_t value, Nanos) {
    if (size != 4) return tl::unexpected(std::string("GPIO registers are written as words here"));
    switch (offset) {
        case kModer:
            moder_ = value;
            return {};
        case kOtyper:
            // The port has 16 pins with one bit each here, so the upper half is dropped and reads
            // back as 0.
            otyper_ = value & 0xFFFF;
            return {};
        case kOspeedr:
            ospeedr_ = value;
            return {};
        case kPupdr:
            pupdr_ = value;
            return {};
        case kIdr:
            return tl::unexpected(std::string("GPIOA IDR is read-only"));
        case kOdr:
            odr_ = value & 0xFFFF;
            return {};
        case kBsrr:
            odr_ = (odr_ | (value & 0xFFFF)) & ~(value >> 16);
            return {};
        case kBrr:
            // A 1 clears its ODR bit and a 0 leaves it alone, so code can lower one pin without
            // reading ODR first.
            odr_ &= ~(value & 0xFFFF);
            return {};
        case kAfrl:
            afr_[0] = value;
            return {};
        case kAfrh:
            afr_[1] = value;
            return {};
        default:
            return tl::unexpected(fmt::format("GPIOA register 0x{:02x} is not modelled", offset));
    }
}

}  // namespace sim::chip
