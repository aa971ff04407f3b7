/*
 * Turns commands into byte frames and received bytes back into frames, answers and readable texts.
 * Encode lays out a start byte, a 16-bit payload length, sequence, code, payload and a 32-bit CRC,
 * with numbers lowest byte first; Decoder undoes this on a stream that may begin mid-frame or
 * contain damage. The payload builders fill a command's payload before Encode, while ParseAnswer
 * and the parsers after it take apart what Decoder yields. Decoder's buffer is the only state kept
 * between calls.
 */
#include "updaters/ram_loader_protocol.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace ram_loader {
namespace {

// Lowest byte first: 0x1234 is appended as 34 12.
void Put16(std::vector<std::byte>& out, uint16_t value) {
    out.push_back(static_cast<std::byte>(value & 0xFFu));
    out.push_back(static_cast<std::byte>(value >> 8));
}

void Put32(std::vector<std::byte>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::byte>(value >> shift));
}

// Does no bounds check: the caller must know that four bytes exist from `offset` on.
uint32_t Get32(std::span<const std::byte> bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= std::to_integer<uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

uint16_t Get16(std::span<const std::byte> bytes, size_t offset) {
    return static_cast<uint16_t>(std::to_integer<unsigned>(bytes[offset]) |
                                 std::to_integer<unsigned>(bytes[offset + 1]) << 8);
}

// The table of the MSB-first CRC with the CRC unit's polynomial, one byte at a time.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        // Each entry is the CRC register after eight shifts of its index from the top byte. Index
        // 1 starts as 0x01000000, reaches 0x80000000 after seven shifts, and the eighth drops that
        // bit and leaves 0x04C11DB7.
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}();

uint32_t CrcByte(uint32_t crc, uint8_t byte) {
    // The register's top byte, combined with the input byte, picks the entry; the other 24 bits
    // move up.
    return (crc << 8) ^ kCrcTable[(crc >> 24) ^ byte];
}

std::vector<std::byte> AddressPayload(uint32_t address) {
    std::vector<std::byte> out;
    Put32(out, address);
    return out;
}

}  // namespace

// Works in 4-byte words and pads the last with zeros: bytes A B C D E enter as D C B A 0 0 0 E.
// Passing an earlier result as `from` continues a CRC correctly only if the earlier piece was a
// multiple of four bytes long. An empty span returns `from` unchanged.
uint32_t Crc32(std::span<const std::byte> bytes, uint32_t from) {
    uint32_t crc = from;
    for (size_t word = 0; word < bytes.size(); word += 4) {
        // The CRC unit shifts a written word in from its most significant bit, and the word
        // holds its first byte in its least significant bits.
        for (size_t i = 4; i-- > 0;) {
            const size_t at = word + i;
            crc = CrcByte(crc, at < bytes.size() ? std::to_integer<uint8_t>(bytes[at]) : 0);
        }
    }
    return crc;
}

std::vector<std::byte> Encode(const Frame& frame) {
    std::vector<std::byte> out;
    out.reserve(frame.payload.size() + LOADER_FRAME_OVERHEAD);
    out.push_back(std::byte{LOADER_FRAME_START});
    // The length field has 16 bits, and Decoder discards lengths above `kMaxPayload`, so a longer
    // payload would not be decoded.
    Put16(out, static_cast<uint16_t>(frame.payload.size()));
    out.push_back(std::byte{frame.sequence});
    out.push_back(std::byte{frame.code});
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    // The CRC covers length, sequence, code and payload but not the start byte, and is computed
    // before its own bytes are appended. TakeOne checks the same range.
    Put32(out, Crc32(std::span(out).subspan(1)));
    return out;
}

std::vector<Decoder::Result> Decoder::Feed(std::span<const std::byte> bytes) {
    std::vector<Result> results;
    for (const std::byte byte : bytes) {
        // Retrying after each byte yields a frame as soon as its last byte is in. The inner loop
        // goes on because dropping a false start can uncover further results already buffered.
        buffer.push_back(byte);
        while (auto result = TakeOne()) results.push_back(std::move(*result));
    }
    return results;
}

std::optional<Decoder::Result> Decoder::TakeOne() {
    for (;;) {
        const auto start = std::ranges::find(buffer, std::byte{LOADER_FRAME_START});
        // Anything before the first start byte is noise and goes; without a start byte the buffer
        // ends up empty.
        buffer.erase(buffer.begin(), start);
        if (buffer.size() < LOADER_HEADER_BYTES) return std::nullopt;
        const size_t length = Get16(buffer, 1);
        // Such a length cannot belong to a real frame. Only the start byte is dropped, because the
        // true start may be among the bytes behind it; waiting for the claimed length would hold
        // up good frames.
        if (length > kMaxPayload) {
            buffer.erase(buffer.begin());
            continue;
        }
        // A payload of 8 bytes makes 5 + 8 + 4 = 17 in all, of which the CRC check covers 12: all
        // but the start byte and the CRC itself.
        const size_t total = LOADER_HEADER_BYTES + length + LOADER_CRC_BYTES;
        if (buffer.size() < total) return std::nullopt;
        const std::span<const std::byte> whole(buffer.data(), total);
        const auto sequence = std::to_integer<uint8_t>(buffer[3]);
        if (Crc32(whole.subspan(1, total - 1 - LOADER_CRC_BYTES)) !=
            Get32(whole, total - LOADER_CRC_BYTES)) {
            // Again only one byte goes, so a good frame swallowed by a false start is still found
            // on the next call. The reported sequence comes from the damaged bytes and may itself
            // be wrong.
            buffer.erase(buffer.begin());
            return Damaged{sequence};
        }
        Frame frame{sequence, std::to_integer<uint8_t>(buffer[4]),
                    std::vector<std::byte>(whole.begin() + LOADER_HEADER_BYTES,
                                           whole.end() - LOADER_CRC_BYTES)};
        // `whole` points into the buffer, so the payload has to be copied out before this erase.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total));
        return frame;
    }
}

std::vector<std::byte> PageCrcsPayload(uint32_t address, uint16_t page_count) {
    auto out = AddressPayload(address);
    Put16(out, page_count);
    return out;
}

std::vector<std::byte> ErasePagePayload(uint32_t address, uint32_t page_crc) {
    auto out = AddressPayload(address);
    Put32(out, page_crc);
    return out;
}

// Carries no length field: the data's size follows from the frame's length less the four address
// bytes, as WorkTime also reckons it.
std::vector<std::byte> WritePayload(uint32_t address, std::span<const std::byte> data) {
    auto out = AddressPayload(address);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<std::byte> CrcRangePayload(uint32_t address, uint32_t length,
                                       std::optional<uint32_t> from) {
    // The optional start value goes last, so the length stays right behind the address, where
    // WorkTime reads it. The payload has 8 bytes without `from` and 12 with it.
    auto out = AddressPayload(address);
    Put32(out, length);
    if (from) Put32(out, *from);
    return out;
}

std::vector<std::byte> ReadPayload(uint32_t address, uint16_t length) {
    auto out = AddressPayload(address);
    Put16(out, length);
    return out;
}

std::vector<std::byte> GoPayload(uint32_t address) {
    return AddressPayload(address);
}

std::optional<Answer> ParseAnswer(const Frame& frame) {
    // An answer opens with a status word and an error address. Exactly 8 bytes is a valid answer
    // with empty data; anything shorter yields nothing, and Link::Handle then ignores the frame.
    if (frame.payload.size() < 8) return std::nullopt;
    return Answer{frame.code, Get32(frame.payload, 0), Get32(frame.payload, 4),
                  std::vector<std::byte>(frame.payload.begin() + 8, frame.payload.end())};
}

std::optional<Greeting> ParseGreeting(const Answer& answer) {
    // ParseAnswer has already cut off 8 bytes, so they are added back for the comparison. A longer
    // greeting is accepted and its extra bytes are ignored.
    if (answer.code != LOADER_ANSWER_GREETING || answer.data.size() + 8 < LOADER_GREETING_BYTES)
        return std::nullopt;
    // The field offsets count from the payload's start, before the status and address words.
    const std::span<const std::byte> data = answer.data;
    const auto at = [](size_t offset) { return offset - 8; };
    // The values are matched to Greeting's members by position, so their order here must follow
    // the struct's.
    return Greeting{std::to_integer<uint8_t>(data[at(LOADER_GREETING_VERSION)]),
                    Get16(data, at(LOADER_GREETING_PRODUCT)),
                    Get32(data, at(LOADER_GREETING_RING)),
                    Get16(data, at(LOADER_GREETING_MAX_DATA)),
                    Get32(data, at(LOADER_GREETING_PAGE_BYTES)),
                    Get32(data, at(LOADER_GREETING_FLASH_BYTES)),
                    std::to_integer<uint8_t>(data[at(LOADER_GREETING_UNIT_BYTES)])};
}

std::optional<std::vector<uint32_t>> ParsePageCrcs(const Answer& answer, size_t page_count) {
    // The size must match exactly: 3 pages need 12 bytes. An empty optional means a mismatch,
    // whereas a `page_count` of 0 with no data gives an empty list.
    if (answer.data.size() != page_count * 4) return std::nullopt;
    std::vector<uint32_t> crcs;
    for (size_t i = 0; i < page_count; ++i) crcs.push_back(Get32(answer.data, 4 * i));
    return crcs;
}

std::string StatusText(uint32_t status) {
    static constexpr std::pair<uint32_t, const char*> kNames[] = {
        {LOADER_STATUS_OPERATION, "OPERR"},
        {LOADER_STATUS_PROGRAMMING, "PROGERR"},
        {LOADER_STATUS_PROTECTED, "WRPERR"},
        {LOADER_STATUS_ALIGNMENT, "PGAERR"},
        {LOADER_STATUS_SIZE, "SIZERR"},
        {LOADER_STATUS_SEQUENCE, "PGSERR"},
        {LOADER_STATUS_MISSED, "MISSERR"},
        {LOADER_STATUS_LOCKED, "flash stayed locked"},
        {LOADER_STATUS_TIMEOUT, "flash busy too long"},
        {LOADER_STATUS_VERIFY, "programmed bytes read back different"},
    };
    std::string text;
    // Several bits can be set at once; their names are joined in table order, as in "PROGERR,
    // PGSERR". Bits missing from the table add nothing, so a status made only of those reads
    // "none".
    for (const auto& [bit, name] : kNames) {
        if ((status & bit) == 0) continue;
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text.empty() ? "none" : text;
}

std::string CommandName(uint8_t code) {
    switch (code) {
        case LOADER_CMD_PAGE_CRCS:
            return "Page CRCs";
        case LOADER_CMD_ERASE_PAGE:
            return "Erase Page";
        case LOADER_CMD_WRITE:
            return "Write";
        case LOADER_CMD_CRC_RANGE:
            return "CRC";
        case LOADER_CMD_READ:
            return "Read";
        case LOADER_CMD_GO:
            return "Go";
        case LOADER_CMD_TO_BOOTLOADER:
            return "To Bootloader";
        default:
            // A code outside the list is shown as two hex digits, so a failure text can still
            // identify the frame.
            return fmt::format("command 0x{:02X}", code);
    }
}

std::string RefusalText(uint8_t reason) {
    switch (reason) {
        case LOADER_REFUSED_UNKNOWN_COMMAND:
            return "a command the loader does not know";
        case LOADER_REFUSED_LENGTH:
            return "a payload of the wrong length";
        case LOADER_REFUSED_ADDRESS:
            return "an address outside main flash";
        case LOADER_REFUSED_ALIGNMENT:
            return "an address or length not aligned as the command needs";
        case LOADER_REFUSED_FLASH_ERROR:
            return "an earlier flash error";
        default:
            // An unlisted reason keeps its decimal number. Link::Handle passes 0 when the refusal
            // carried no reason byte.
            return "reason " + std::to_string(reason);
    }
}

}  // namespace ram_loader
