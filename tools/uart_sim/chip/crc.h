#pragma once

#include <cstdint>
#include <string>

#include "tools/uart_sim/chip/peripheral.h"

namespace sim::chip {

// The CRC calculation unit (RM0440 "Cyclic redundancy check calculation unit", "CRC
// registers"): DR takes data by byte, half-word or word, MSB first, and reads the CRC; IDR is free
// storage; CR RESET loads INIT into DR, POLYSIZE picks 32, 16, 8 or 7 bits, REV_IN reverses the
// input's bits by byte, half-word or word, REV_OUT the result's; POL is the polynomial. The
// reset state is CRC-32 (0x04C11DB7) from 0xFFFFFFFF.
class Crc : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40023000;

    tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                  Nanos now) override;
    tl::expected<void, std::string> Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                          Nanos now) override;

private:
    unsigned PolySize() const;
    void Feed(std::uint32_t data, unsigned bits);

    std::uint32_t dr_ = 0xFFFFFFFF;
    std::uint32_t idr_ = 0;
    std::uint32_t cr_ = 0;
    std::uint32_t init_ = 0xFFFFFFFF;
    std::uint32_t pol_ = 0x04C11DB7;
};

}  // namespace sim::chip
