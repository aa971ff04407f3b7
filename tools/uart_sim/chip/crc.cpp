/*
 * Models the CRC unit as stored register values plus a shift register worked one bit at a time. A
 * data write goes through Feed, which folds the bits into dr_ under the settings held in cr_ and
 * pol_ at that moment; reading DR only formats dr_ and leaves it unchanged. A new calculation
 * starts with RESET, since that is the one path by which INIT reaches dr_.
 */
#include "tools/uart_sim/chip/crc.h"

#include <fmt/format.h>

namespace sim::chip {

namespace {
// RM0440 "CRC registers": offsets and CR bits.
constexpr std::uint32_t kDr = 0x00;
constexpr std::uint32_t kIdr = 0x04;
constexpr std::uint32_t kCr = 0x08;
constexpr std::uint32_t kInit = 0x10;
constexpr std::uint32_t kPol = 0x14;
constexpr std::uint32_t kReset = 1u << 0;
constexpr unsigned kPolySizeShift = 3;
constexpr unsigned kRevInShift = 5;
constexpr std::uint32_t kRevOut = 1u << 7;
// Bits 3 to 7: POLYSIZE, REV_IN and REV_OUT. RESET is left out, so it acts once on the write and
// reads back as 0.
constexpr std::uint32_t kCrWritable = 0xF8;

// The lowest `bits` bits of `value` in reverse order.
std::uint32_t Reflect(std::uint32_t value, unsigned bits) {
    std::uint32_t out = 0;
    for (unsigned i = 0; i < bits; ++i) out |= ((value >> i) & 1u) << (bits - 1 - i);
    return out;
}

std::uint32_t Mask(unsigned bits) {
    // A width of 32 needs its own case because shifting a 32-bit value by 32 is undefined; a width
    // of 7 gives 0x7F.
    return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}
}  // namespace

unsigned Crc::PolySize() const {
    static constexpr unsigned kSizes[4] = {32, 16, 8, 7};
    return kSizes[(cr_ >> kPolySizeShift) & 0x3];
}

void Crc::Feed(std::uint32_t data, unsigned bits) {
    // REV_IN: by byte, half-word or word, never wider than the access.
    const unsigned rev_in = (cr_ >> kRevInShift) & 0x3;
    if (rev_in != 0) {
        // REV_IN 1, 2 and 3 give units of 8, 16 and 32 bits. With REV_IN 2, a byte write of 0x01
        // is still reversed over 8 bits, to 0x80.
        const unsigned unit = std::min(bits, 8u << (rev_in - 1));
        std::uint32_t reversed = 0;
        for (unsigned at = 0; at < bits; at += unit) {
            reversed |= Reflect(data >> at, unit) << at;
        }
        data = reversed;
    }
    const unsigned width = PolySize();
    const std::uint32_t mask = Mask(width);
    std::uint32_t crc = dr_ & mask;
    for (unsigned i = 0; i < bits; ++i) {
        // The next data bit, highest first, meets the CRC's top bit, and a 1 subtracts the
        // polynomial. With width 8, POL 0x07 and a CRC of 0, the byte 0x01 shifts in seven zeros
        // and then a 1, leaving 0x07.
        const std::uint32_t bit = ((crc >> (width - 1)) ^ (data >> (bits - 1 - i))) & 1u;
        crc = (crc << 1) & mask;
        if (bit) crc ^= pol_ & mask;
    }
    dr_ = crc;
}

tl::expected<std::uint32_t, std::string> Crc::Read(std::uint32_t offset, unsigned size, Nanos) {
    if (size != 4 && offset != kDr) {
        return tl::unexpected(std::string("CRC registers other than DR are read as words"));
    }
    switch (offset) {
        case kDr:
            // Reflect looks only at the low PolySize() bits, so it needs no mask of its own.
            return (cr_ & kRevOut) ? Reflect(dr_, PolySize()) : dr_ & Mask(PolySize());
        case kIdr:
            return idr_;
        case kCr:
            return cr_;
        case kInit:
            return init_;
        case kPol:
            return pol_;
        default:
            return tl::unexpected(fmt::format("CRC register 0x{:02x} is not modelled", offset));
    }
}

tl::expected<void, std::string> Crc::Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                           Nanos) {
    if (size != 4 && offset != kDr) {
        return tl::unexpected(std::string("CRC registers other than DR are written as words"));
    }
    switch (offset) {
        case kDr:
            Feed(value & Mask(8 * size), 8 * size);
            return {};
        case kIdr:
            idr_ = value;
            return {};
        case kCr:
            cr_ = value & kCrWritable;
            // INIT is copied whole; Feed and Read cut it to the polynomial's width when they use
            // it.
            if (value & kReset) dr_ = init_;
            return {};
        case kInit:
            init_ = value;
            return {};
        case kPol:
            pol_ = value;
            return {};
        default:
            return tl::unexpected(fmt::format("CRC register 0x{:02x} is not modelled", offset));
    }
}

}  // namespace sim::chip
