#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "loader/protocol.h"

// The host's half of the RAM loader's protocol (loader/protocol.h): frames and payloads as
// plain data.
namespace ram_loader {

inline constexpr size_t kMaxPayload = LOADER_MAX_PAYLOAD;
inline constexpr size_t kMaxFrameBytes = LOADER_MAX_PAYLOAD + LOADER_FRAME_OVERHEAD;

// The loader's CRC-32 (CRC unit, 32-bit words, MSB first) of `bytes`, a last partial word
// completed with zero bytes.
uint32_t Crc32(std::span<const std::byte> bytes, uint32_t from = 0xFFFFFFFFu);

struct Frame {
    uint8_t sequence = 0;
    uint8_t code = 0;
    std::vector<std::byte> payload;
    bool operator==(const Frame&) const = default;
};

// The frame's bytes on the line; the payload is at most kMaxPayload bytes.
std::vector<std::byte> Encode(const Frame& frame);

// A complete frame whose CRC did not match.
struct Damaged {
    uint8_t sequence;  // as received, perhaps itself damaged
    bool operator==(const Damaged&) const = default;
};

// Takes the line's bytes one at a time and finds frames in them. Bytes before a start byte
// are dropped; a length beyond kMaxPayload or a CRC that does not match makes the search
// start again at the byte after the start byte, so a frame right behind garbage is found.
class Decoder {
public:
    using Result = std::variant<Frame, Damaged>;
    // Every frame, and every damaged one, that `bytes` complete, in order.
    std::vector<Result> Feed(std::span<const std::byte> bytes);
    // Bytes held while a frame is incomplete.
    size_t Pending() const { return buffer.size(); }
    void Reset() { buffer.clear(); }

private:
    std::optional<Result> TakeOne();
    std::vector<std::byte> buffer;
};

// Command payloads (loader/protocol.h gives their fields).
std::vector<std::byte> PageCrcsPayload(uint32_t address, uint16_t page_count);
std::vector<std::byte> ErasePagePayload(uint32_t address, uint32_t page_crc);
std::vector<std::byte> WritePayload(uint32_t address, std::span<const std::byte> data);
std::vector<std::byte> CrcRangePayload(uint32_t address, uint32_t length,
                                       std::optional<uint32_t> from = std::nullopt);
std::vector<std::byte> ReadPayload(uint32_t address, uint16_t length);
std::vector<std::byte> GoPayload(uint32_t address);

// An answer's common words and its own data; empty when the payload is shorter than them.
struct Answer {
    uint8_t code = 0;
    uint32_t status = 0;
    uint32_t error_address = 0;
    std::vector<std::byte> data;
    bool operator==(const Answer&) const = default;
};
std::optional<Answer> ParseAnswer(const Frame& frame);

struct Greeting {
    uint8_t version = 0;
    uint16_t product_id = 0;
    uint32_t ring_bytes = 0;
    uint16_t max_data = 0;
    uint32_t page_bytes = 0;
    uint32_t flash_bytes = 0;
    uint8_t unit_bytes = 0;
    bool operator==(const Greeting&) const = default;
};
// Empty unless `answer` is a greeting with all its fields.
std::optional<Greeting> ParseGreeting(const Answer& answer);

// The CRCs of a Page CRCs answer; empty when its data is not `page_count` words.
std::optional<std::vector<uint32_t>> ParsePageCrcs(const Answer& answer, size_t page_count);

// The status bits by their flash controller names ("PROGERR, WRPERR"); "none" for 0.
std::string StatusText(uint32_t status);
// A command's name for failure texts ("Write").
std::string CommandName(uint8_t code);
// What a refusal byte means, as a failure text fragment.
std::string RefusalText(uint8_t reason);

}  // namespace ram_loader
