#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "otp/iotp_handler.h"

namespace otp {
namespace impl {

using KeyBytes = std::tuple<std::byte, std::byte, std::byte, std::byte>;

// A key as stored at the start of its record: least significant byte first.
constexpr KeyBytes ToByteTuple(uint32_t key) {
    return {std::byte(key & 0xFFu), std::byte((key >> 8) & 0xFFu), std::byte((key >> 16) & 0xFFu),
            std::byte((key >> 24) & 0xFFu)};
}

inline std::string_view ToStringView(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The lines with one line feed between consecutive ones; LineFeedInLine when a
// line holds one, since it could not be told apart from a separator.
tl::expected<std::string, uint32_t> JoinLines(std::span<const std::string_view> lines);

// Cut at every line feed; an empty text is an empty list.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace impl

// The record store over a copy of an area of BlockCount blocks of BlockSize
// bytes. Free (all 0xFF) blocks sit at the bottom, records at the top, and each
// new record goes directly below the lowest used block.
template <std::size_t BlockSize, std::size_t BlockCount>
class OtpHandler final : public IOtpHandler {
    static_assert(BlockSize >= 5, "a block holds a key and a value byte");
    static_assert(BlockCount >= 1 && BlockCount <= 256, "block numbers travel as one byte");

public:
    using Block = std::span<const std::byte, BlockSize>;
    // Programs one block at block number block_index of the device's area;
    // returns 0 on success or a non-zero status.
    using BlockWriter = std::function<uint32_t(Block block, uint8_t block_index)>;

    static constexpr std::size_t kAreaSize = BlockSize * BlockCount;

    // `area` holds the device's area from its first byte and must outlive the
    // handler, which never changes it: after a write, read the device again.
    // Only its complete blocks are used. A shorter area is searched but never
    // written to: the blocks not read may hold the key, which a new record
    // would then shadow unseen.
    OtpHandler(std::span<const std::byte> area, BlockWriter writer)
        : area_(area.first(std::min(area.size(), kAreaSize) / BlockSize * BlockSize)),
          writer_(std::move(writer)) {}

    tl::expected<void, uint32_t> WriteString(uint32_t key, std::string_view text) override {
        if (text.find('\0') != std::string_view::npos) return Fail(ZeroInText);
        const auto block = Find(key);
        if (!block) return AppendText(key, text);
        const auto stored = TextAt(*block);
        if (!stored) return Fail(stored.error());
        if (*stored != text) return Fail(ValueDiffers);
        return {};
    }

    tl::expected<std::string, uint32_t> ReadString(uint32_t key) const override {
        return Find(key).and_then([this](std::size_t block) { return TextAt(block); });
    }

    tl::expected<void, uint32_t> ReplaceString(uint32_t key, std::string_view new_text,
                                               std::string_view expected_text) override {
        if (new_text.find('\0') != std::string_view::npos) return Fail(ZeroInText);
        const auto stored = ReadString(key);
        if (!stored) return Fail(stored.error());
        if (*stored != expected_text) return Fail(ExpectedValueDiffers);
        return AppendText(key, new_text);
    }

    tl::expected<void, uint32_t> WriteByte(uint32_t key, uint8_t value) override {
        const auto stored = ReadByte(key);
        if (!stored) return AppendByte(key, value);
        if (*stored != value) return Fail(ValueDiffers);
        return {};
    }

    tl::expected<uint8_t, uint32_t> ReadByte(uint32_t key) const override {
        return Find(key).map([this](std::size_t block) {
            return std::to_integer<uint8_t>(area_[block * BlockSize + kKeySize]);
        });
    }

    tl::expected<void, uint32_t> ReplaceByte(uint32_t key, uint8_t new_value,
                                             uint8_t expected_value) override {
        const auto stored = ReadByte(key);
        if (!stored) return Fail(stored.error());
        if (*stored != expected_value) return Fail(ExpectedValueDiffers);
        return AppendByte(key, new_value);
    }

    tl::expected<void, uint32_t> WriteStringList(uint32_t key,
                                                 std::span<const std::string_view> lines) override {
        const auto text = impl::JoinLines(lines);
        if (!text) return Fail(text.error());
        return WriteString(key, *text);
    }

    tl::expected<std::vector<std::string>, uint32_t> ReadStringList(uint32_t key) const override {
        return ReadString(key).map([](const std::string& text) { return impl::SplitLines(text); });
    }

    tl::expected<void, uint32_t> ReplaceStringList(
        uint32_t key, std::span<const std::string_view> new_lines,
        std::span<const std::string_view> expected_lines) override {
        const auto new_text = impl::JoinLines(new_lines);
        if (!new_text) return Fail(new_text.error());
        const auto expected_text = impl::JoinLines(expected_lines);
        if (!expected_text) return Fail(expected_text.error());
        return ReplaceString(key, *new_text, *expected_text);
    }

    size_t GetFreeBlockCount() const override {
        std::size_t count = 0;
        for (std::size_t b = 0; b < BlocksRead(); ++b) count += IsFree(b) ? 1 : 0;
        return count;
    }

private:
    static constexpr std::size_t kKeySize = 4;

    static tl::unexpected<uint32_t> Fail(uint32_t error) { return tl::unexpected<uint32_t>(error); }

    std::size_t BlocksRead() const { return area_.size() / BlockSize; }
    bool IsComplete() const { return area_.size() == kAreaSize; }
    Block BlockAt(std::size_t b) const {
        return area_.subspan(b * BlockSize).template first<BlockSize>();
    }
    bool IsFree(std::size_t b) const {
        return std::ranges::all_of(BlockAt(b), [](std::byte x) { return x == std::byte{0xFF}; });
    }

    // The lowest block that starts with the key. An erased block holds no
    // record, even for the key whose bytes are all 0xFF.
    tl::expected<std::size_t, uint32_t> Find(uint32_t key) const {
        const impl::KeyBytes wanted = impl::ToByteTuple(key);
        for (std::size_t b = 0; b < BlocksRead(); ++b) {
            const Block block = BlockAt(b);
            if (impl::KeyBytes{block[0], block[1], block[2], block[3]} == wanted && !IsFree(b)) {
                return b;
            }
        }
        return Fail(NotFound);
    }

    // The text runs to the first zero byte; with none it ends at the area's end,
    // unless the area was read only in part and the rest is unknown.
    tl::expected<std::string, uint32_t> TextAt(std::size_t block) const {
        const auto text = area_.subspan(block * BlockSize + kKeySize);
        const auto zero = std::ranges::find(text, std::byte{0});
        if (zero == text.end() && !IsComplete()) return Fail(IncompleteArea);
        return std::string(impl::ToStringView(text.first(zero - text.begin())));
    }

    tl::expected<void, uint32_t> AppendText(uint32_t key, std::string_view text) {
        if (text.size() >= kAreaSize) return Fail(NoSpace);
        const std::size_t blocks = (kKeySize + text.size() + 1 + BlockSize - 1) / BlockSize;
        std::vector<std::byte> record(blocks * BlockSize, std::byte{0});
        PutKey(record, key);
        std::ranges::transform(text, record.begin() + kKeySize,
                               [](char c) { return std::byte(static_cast<unsigned char>(c)); });
        return Append(record);
    }

    tl::expected<void, uint32_t> AppendByte(uint32_t key, uint8_t value) {
        std::vector<std::byte> record(BlockSize, std::byte{0});
        PutKey(record, key);
        record[kKeySize] = std::byte{value};
        return Append(record);
    }

    static void PutKey(std::span<std::byte> record, uint32_t key) {
        std::tie(record[0], record[1], record[2], record[3]) = impl::ToByteTuple(key);
    }

    // The record goes directly below the lowest used block, not below the free
    // count: where a foreign layout or a text block of 0xFF bytes leaves free
    // blocks above a used one, the count would point into programmed blocks and
    // the new record could land above an older one of its key.
    tl::expected<void, uint32_t> Append(std::span<const std::byte> record) {
        if (!IsComplete()) return Fail(IncompleteArea);
        std::size_t lowest_used = 0;
        while (lowest_used < BlocksRead() && IsFree(lowest_used)) ++lowest_used;
        const std::size_t blocks = record.size() / BlockSize;
        if (blocks > lowest_used) return Fail(NoSpace);
        const std::size_t first = lowest_used - blocks;
        // The key block is written last, so an interrupted append leaves no
        // findable record.
        for (std::size_t j = blocks; j-- > 0;) {
            const Block block = record.subspan(j * BlockSize).template first<BlockSize>();
            const uint32_t status = writer_(block, static_cast<uint8_t>(first + j));
            if (status != 0) return Fail(WriterFailedError(status));
        }
        return {};
    }

    std::span<const std::byte> area_;  // complete blocks only, at most BlockCount
    BlockWriter writer_;
};

extern template class OtpHandler<16, 32>;

}  // namespace otp
