#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "otp/otp_handler.h"

namespace otp_test {

using Handler = otp::OtpHandler<16, 32>;
using BlockBytes = std::array<std::byte, 16>;

inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kBlockCount = 32;
inline constexpr std::size_t kAreaSize = kBlockSize * kBlockCount;

// A block of the given leading bytes followed by zeros.
inline BlockBytes Bytes(std::string_view leading) {
    BlockBytes block{};
    std::ranges::transform(leading.substr(0, kBlockSize), block.begin(),
                           [](char c) { return std::byte(static_cast<unsigned char>(c)); });
    return block;
}

// A record's first block: the key's bytes, then up to twelve value bytes, then zeros.
inline BlockBytes KeyBlock(uint32_t key, std::string_view value) {
    BlockBytes block = Bytes(std::string(4, '\0') + std::string(value.substr(0, kBlockSize - 4)));
    std::tie(block[0], block[1], block[2], block[3]) = otp::impl::ToByteTuple(key);
    return block;
}

inline std::string Escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out +=
            (u >= 0x20 && u < 0x7F && c != '\\') ? std::string(1, c) : fmt::format("\\x{:02x}", u);
    }
    return out;
}

// A result as one comparable, printable line.
template <typename T>
std::string Describe(const tl::expected<T, uint32_t>& result) {
    if (!result) return fmt::format("error {:#x}", result.error());
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return fmt::format("text \"{}\"", Escaped(*result));
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return fmt::format("byte {:#04x}", *result);
    } else {
        std::string lines = "lines";
        for (const std::string& line : *result) lines += fmt::format(" \"{}\"", Escaped(line));
        return lines;
    }
}

// An OTP area that behaves like the chip's: it starts erased and a block, once
// programmed, cannot be programmed again.
class SimulatedOtp {
public:
    static constexpr uint32_t kRefusedStatus = 0x0B7;

    struct Write {
        uint8_t block_index;
        BlockBytes bytes;
        bool operator==(const Write&) const = default;
    };

    SimulatedOtp() { area.fill(std::byte{0xFF}); }

    // Writes bytes straight into the area, bypassing the write-once rule, to lay out a case.
    void Put(std::size_t block_index, const BlockBytes& block) {
        std::ranges::copy(block, area.begin() + block_index * kBlockSize);
    }

    // A handler over a fresh copy of the area, as a caller reads the device
    // again after writing; a later Read() replaces that copy.
    Handler Read() {
        copy_ = area;
        return Handler(copy_, Writer());
    }

    Handler::BlockWriter Writer() {
        return [this](Handler::Block block, uint8_t index) -> uint32_t {
            BlockBytes bytes;
            std::ranges::copy(block, bytes.begin());
            writes.push_back({index, bytes});
            if (fail_on_write == writes.size()) return fail_status;
            if (index >= kBlockCount) return kRefusedStatus;
            const auto target = std::span(area).subspan(index * kBlockSize, kBlockSize);
            if (!std::ranges::all_of(target, [](std::byte b) { return b == std::byte{0xFF}; })) {
                return kRefusedStatus;
            }
            std::ranges::copy(bytes, target.begin());
            return 0;
        };
    }

    std::array<std::byte, kAreaSize> area;
    std::vector<Write> writes;
    std::optional<std::size_t> fail_on_write;  // 1-based number of the write that fails
    uint32_t fail_status = 1;

private:
    std::array<std::byte, kAreaSize> copy_;
};

}  // namespace otp_test
