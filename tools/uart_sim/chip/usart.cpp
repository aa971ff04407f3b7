/*
 * Simulates both directions of the serial line lazily: nothing happens between calls, and Advance
 * catches up to the given time before a register is accessed or output is collected. FromHost puts
 * bytes on the line with a start and an end time; Advance moves those that have ended into
 * received_, from which RDR is read. Bytes written to TDR pass through shifting_, waiting in
 * to_send_ if it is taken, and end in sent_, which TakeToHost empties. When the host's and the
 * chip's rates differ too much, the receiving side gets a garbled value.
 */
#include "tools/uart_sim/chip/usart.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace sim::chip {

namespace {
// RM0440 "USART registers": offsets and bits.
constexpr std::uint32_t kCr1 = 0x00;
constexpr std::uint32_t kCr2 = 0x04;
constexpr std::uint32_t kCr3 = 0x08;
constexpr std::uint32_t kBrr = 0x0C;
constexpr std::uint32_t kRqr = 0x18;
constexpr std::uint32_t kIsr = 0x1C;
constexpr std::uint32_t kIcr = 0x20;
constexpr std::uint32_t kRdr = 0x24;
constexpr std::uint32_t kTdr = 0x28;
constexpr std::uint32_t kPresc = 0x2C;
// CR1
constexpr std::uint32_t kUe = 1u << 0;
constexpr std::uint32_t kRe = 1u << 2;
constexpr std::uint32_t kTe = 1u << 3;
constexpr std::uint32_t kM0 = 1u << 12;
constexpr std::uint32_t kOver8 = 1u << 15;
constexpr std::uint32_t kM1 = 1u << 28;
constexpr std::uint32_t kFifoEn = 1u << 29;
// Bits of CR1 that may only change while UE = 0: everything but UE, RE, TE and the interrupt
// enables (RM0440 "USART control register 1").
constexpr std::uint32_t kCr1Frozen = kM0 | kM1 | kOver8 | kFifoEn | (1u << 10) | (1u << 9);
// ISR
constexpr std::uint32_t kFe = 1u << 1;
constexpr std::uint32_t kOre = 1u << 3;
constexpr std::uint32_t kRxne = 1u << 5;
constexpr std::uint32_t kTc = 1u << 6;
constexpr std::uint32_t kTxe = 1u << 7;
constexpr std::uint32_t kBusy = 1u << 16;
constexpr std::uint32_t kTeack = 1u << 21;
constexpr std::uint32_t kReack = 1u << 22;
// ICR
constexpr std::uint32_t kFecf = 1u << 1;
constexpr std::uint32_t kOrecf = 1u << 3;
// RQR
constexpr std::uint32_t kRxfrq = 1u << 3;
// PRESC: the kernel clock's divider (RM0440 "USART prescaler register").
constexpr std::array<unsigned, 12> kPrescalers{1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
constexpr std::size_t kFifoBytes = 8;
// Receiver tolerance with DIV_Fraction = 0 and ONEBIT = 0 (RM0440 "Tolerance of the USART receiver
// to clock deviation", 8-bit words).
constexpr double kToleranceOver8 = 0.025;
constexpr double kToleranceOver16 = 0.0375;
// The host's receiver oversamples 16 times.
constexpr double kHostTolerance = kToleranceOver16;
}  // namespace

// Rebuilds the line levels of one frame sent at tx_baud and samples them in the middle of each
// data bit as rx_baud places it, lowest bit first. The start bit is bit 0, so data bit k is read
// at (k + 0.5) / rx_baud. For example 0x01 sent at 9600 and read at 19200 gives 0x06: the first
// sample still falls in the start bit, the next two both hit the bit that is set.
std::uint8_t Resample(std::uint8_t value, unsigned data_bits, double tx_baud, double rx_baud) {
    const auto level = [&](double t) {
        const auto bit = static_cast<long>(std::floor(t * tx_baud));
        if (bit <= 0) return 0u;  // start bit
        if (bit <= static_cast<long>(data_bits)) return (value >> (bit - 1)) & 1u;
        return 1u;  // stop bit, then idle
    };
    std::uint8_t out = 0;
    for (unsigned k = 1; k <= std::min(data_bits, 8u); ++k) {
        out |= static_cast<std::uint8_t>(level((k + 0.5) / rx_baud) << (k - 1));
    }
    return out;
}

// A result of 0 means there is no usable rate: the kernel clock is stopped, PRESC is beyond the
// table or the divider is below 16. At 16 MHz, BRR = 139 gives about 115108 baud.
double Usart::Baud() const {
    const std::uint32_t prescaler = presc_ & 0xF;
    const std::uint64_t kernel = kernel_hz_();
    if (prescaler >= kPrescalers.size() || kernel == 0) return 0;
    const double clock = double(kernel) / kPrescalers[prescaler];
    // OVER8: BRR[2:0] holds USARTDIV[3:1], BRR[3] must be 0; the rate is 2 * clock / USARTDIV.
    if (cr1_ & kOver8) {
        // BRR = 0x113 becomes 0x110 | 3 << 1 = 0x116 = 278, and 2 * 16 MHz / 278 is again about
        // 115108 baud.
        const std::uint32_t usartdiv = (brr_ & 0xFFF0) | ((brr_ & 0x7) << 1);
        return usartdiv < 16 ? 0 : 2 * clock / usartdiv;
    }
    return brr_ < 16 ? 0 : clock / brr_;
}

unsigned Usart::DataBits() const {
    if (cr1_ & kM1) return 7;
    return (cr1_ & kM0) ? 9 : 8;
}

unsigned Usart::FrameBits() const {
    const unsigned stop = ((cr2_ >> 12) & 0x3) == 0x2 ? 2 : 1;
    return 1 + DataBits() + stop;
}

// The baud must not be 0. Ten bits at 115200 baud take 86806 ns.
Nanos Usart::CharacterTime(double baud) const {
    return Nanos{static_cast<std::int64_t>(std::llround(FrameBits() * 1e9 / baud))};
}

bool Usart::WithinTolerance() const {
    const double chip = Baud();
    // A host rate of 0 stands for a host that follows the chip, so any usable rate fits.
    if (host_baud_ == 0) return chip != 0;
    if (chip == 0) return false;
    const double tolerance = (cr1_ & kOver8) ? kToleranceOver8 : kToleranceOver16;
    // The deviation is relative to the chip, which is the receiver here. A host at 115200 against
    // a chip at 111111 is 3.7 % off: accepted when oversampling by 16, refused with OVER8.
    return std::abs(host_baud_ - chip) / chip <= tolerance;
}

std::size_t Usart::FifoDepth() const {
    return (cr1_ & kFifoEn) ? kFifoBytes : 1;
}

void Usart::FromHost(std::byte value, Nanos sent) {
    // Falls back to the chip's rate, then to 2 Mbaud, so that CharacterTime never divides by 0
    // here.
    const double baud = host_baud_ != 0 ? host_baud_ : (Baud() != 0 ? Baud() : 2'000'000.0);
    // A byte waits for the one before it to leave the line, so bytes handed over together follow
    // each other without a gap.
    const Nanos start = std::max(line_from_host_free_, sent);
    line_from_host_free_ = start + CharacterTime(baud);
    incoming_.push_back({start, line_from_host_free_, value});
}

void Usart::KeepBootloaderLine(unsigned baud) {
    const std::uint64_t kernel = kernel_hz_();
    // Rounds to the nearest divider: 16 MHz at 115200 baud gives 139. The kernel clock is read
    // now, so a later clock change shifts the rate.
    brr_ = baud == 0 ? 0 : static_cast<std::uint32_t>((kernel + baud / 2) / baud) & 0xFFFF;
    // M0 with bit 10 makes a nine-bit word, eight data bits and parity. The registers are set
    // directly, past the checks in Write.
    cr1_ = kM0 | (1u << 10) | kTe | kRe | kUe;
}

void Usart::Advance(Nanos now) {
    const bool receiving = (cr1_ & kUe) && (cr1_ & kRe) && pins_.rx();
    // A byte counts as received only once its whole frame has ended.
    while (!incoming_.empty() && incoming_.front().end <= now) {
        const auto byte = std::to_integer<std::uint8_t>(incoming_.front().value);
        incoming_.pop_front();
        if (!receiving) continue;  // nobody listens: the byte is lost
        if (received_.size() >= FifoDepth()) {
            ore_ = true;  // the register still holds the earlier byte; this one is lost
            continue;
        }
        if (WithinTolerance()) {
            received_.push_back(byte);
        } else {
            // The garbled byte is still queued, so RXNE is set along with FE. A chip rate of 0
            // gives 0 without calling Resample, which divides by it.
            fe_ = true;
            const double chip = Baud();
            received_.push_back(chip == 0 ? 0 : Resample(byte, DataBits(), host_baud_, chip));
        }
    }
    const bool sending = (cr1_ & kUe) && (cr1_ & kTe);
    // shift_end_ is set only while a byte is on the line. Several may finish in one call.
    while (sending && shift_end_ && *shift_end_ <= now) {
        std::uint8_t out = shifting_;
        const double chip = Baud();
        // Measured against the host's rate, since the host is the receiver in this direction.
        if (host_baud_ != 0 && std::abs(host_baud_ - chip) / host_baud_ > kHostTolerance) {
            out = Resample(out, DataBits(), chip, host_baud_);
        }
        // Without the TX pin the byte is dropped, but the shifter still moves on, so TXE and TC
        // behave as usual.
        if (pins_.tx()) sent_.push_back({*shift_end_, std::byte{out}});
        if (to_send_.empty()) {
            shift_end_.reset();
        } else {
            shifting_ = to_send_.front();
            to_send_.pop_front();
            // Counted from the previous end, not from now, so timing does not depend on how often
            // Advance is called.
            shift_end_ = *shift_end_ + CharacterTime(chip);
        }
    }
}

std::vector<TimedByte> Usart::TakeToHost(Nanos now) {
    Advance(now);
    std::vector<TimedByte> out;
    out.swap(sent_);
    return out;
}

tl::expected<std::uint32_t, std::string> Usart::Read(std::uint32_t offset, unsigned size,
                                                     Nanos now) {
    if (size != 4 && offset != kRdr) {
        return tl::unexpected(std::string("USART registers are read as words here"));
    }
    Advance(now);
    switch (offset) {
        case kCr1:
            return cr1_;
        case kCr2:
            return cr2_;
        case kCr3:
            return cr3_;
        case kBrr:
            return brr_;
        case kPresc:
            return presc_;
        case kIsr: {
            std::uint32_t isr = 0;
            if (fe_) isr |= kFe;
            if (ore_) isr |= kOre;
            if (!received_.empty()) isr |= kRxne;
            if (to_send_.size() < FifoDepth()) isr |= kTxe;  // TXFNF with the FIFO on
            if (!shift_end_ && to_send_.empty()) isr |= kTc;
            // The front byte is enough: later ones start no earlier than it ends.
            const bool in_flight = !incoming_.empty() && incoming_.front().start <= now;
            if (in_flight && (cr1_ & kUe) && (cr1_ & kRe)) isr |= kBusy;
            if ((cr1_ & kUe) && (cr1_ & kTe)) isr |= kTeack;
            if ((cr1_ & kUe) && (cr1_ & kRe)) isr |= kReack;
            return isr;
        }
        case kRdr: {
            // Reading with nothing received gives 0 rather than a fault. RXNE follows the queue,
            // so taking the last byte clears it.
            if (received_.empty()) return 0u;
            const std::uint8_t value = received_.front();
            received_.pop_front();
            return value;
        }
        case kTdr:
            return 0u;
        default:
            return tl::unexpected(fmt::format("USART1 register 0x{:02x} is not modelled", offset));
    }
}

tl::expected<void, std::string> Usart::Write(std::uint32_t offset, unsigned size,
                                             std::uint32_t value, Nanos now) {
    if (size != 4 && offset != kTdr) {
        return tl::unexpected(std::string("USART registers are written as words here"));
    }
    // Bytes that ended before this write are settled under the old settings first.
    Advance(now);
    const bool enabled = cr1_ & kUe;
    // RM0440 "USART registers": BRR, PRESC, CR2 and CR3's configuration and CR1's frame bits are
    // written only while UE = 0; the chip ignores or garbles otherwise.
    const auto frozen = [&](const char* name) {
        return tl::unexpected(fmt::format("{} written while USART1 is enabled (CR1 UE = 1)", name));
    };
    switch (offset) {
        case kCr1:
            // Only changed bits count, so writing the same frame bits back while enabled is fine.
            // Clearing UE and changing them in one write is refused, because UE was still set.
            if (enabled && ((cr1_ ^ value) & kCr1Frozen)) return frozen("CR1's frame bits");
            cr1_ = value;
            return {};
        case kCr2:
            if (enabled) return frozen("CR2");
            cr2_ = value;
            return {};
        case kCr3:
            if (enabled) return frozen("CR3");
            cr3_ = value;
            return {};
        case kBrr:
            if (enabled) return frozen("BRR");
            brr_ = value & 0xFFFF;
            return {};
        case kPresc:
            if (enabled) return frozen("PRESC");
            presc_ = value & 0xF;
            return {};
        case kIcr:
            if (value & kFecf) fe_ = false;
            if (value & kOrecf) ore_ = false;
            return {};
        case kRqr:
            // Drops the unread bytes only; ORE and FE stay until ICR clears them.
            if (value & kRxfrq) received_.clear();
            return {};
        case kTdr: {
            if (!enabled || !(cr1_ & kTe)) return {};  // the transmitter is off: nothing is sent
            if (Baud() == 0) {
                return tl::unexpected(std::string(
                    "TDR written with no rate: BRR below 16 or no kernel clock (RCC CCIPR)"));
            }
            const auto byte = static_cast<std::uint8_t>(value);
            // An idle shifter takes the byte at once, so without the FIFO two writes in a row are
            // held, one on the line and one waiting, and a third is lost until the first has gone.
            if (!shift_end_) {
                shifting_ = byte;
                shift_end_ = now + CharacterTime(Baud());
            } else if (to_send_.size() < FifoDepth()) {
                to_send_.push_back(byte);
            }
            // A write while TXE = 0 overwrites nothing on the chip: the byte is lost.
            return {};
        }
        default:
            return tl::unexpected(fmt::format("USART1 register 0x{:02x} is not modelled", offset));
    }
}

}  // namespace sim::chip
