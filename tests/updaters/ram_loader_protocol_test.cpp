/*
 * Checks the RAM loader's wire format byte for byte. Checksums, frames and payloads are built and
 * compared with bytes written out by hand; streams that are whole, spoiled or cut short go through
 * a Decoder and are compared with the results and the count of bytes still waiting. Answers and
 * greetings are then parsed from such payloads, including ones a byte too short. Small helpers
 * build or spoil byte vectors and hand back new ones, so the tests share no state and need no
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "tests/support/bytes.h"
#include "updaters/ram_loader_protocol.h"

namespace {

using ram_loader::Damaged;
using ram_loader::Decoder;
using ram_loader::Frame;

// The CRC unit as its reference manual draws it: each 32-bit word XORed into the register,
// then 32 shifts from the most significant bit. Words are the bytes read little-endian, a
// tail completed with zeros.
uint32_t CrcUnit(const std::vector<std::byte>& bytes) {
    // The register starts with all bits set, so no input at all gives 0xFFFFFFFF, which the "no
    // bytes" case relies on.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t at = 0; at < bytes.size(); at += 4) {
        // Missing tail bytes stay zero in the word: "123456789" goes in as 0x34333231, 0x38373635
        // and 0x00000039.
        uint32_t word = 0;
        for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
            word |= std::to_integer<uint32_t>(bytes[at + i]) << (8 * i);
        crc ^= word;
        // The top bit is tested before the shift drops it; when it was set, the polynomial is
        // XORed into the shifted register.
        for (int bit = 0; bit < 32; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Bytes counting up from `first`, wrapping at 256, so neighbours differ and a lost or swapped byte
// shows. Ramp(300) reaches 0xFF at index 255 and starts again from 0.
std::vector<std::byte> Ramp(size_t count, unsigned first = 0) {
    std::vector<std::byte> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::byte>(first + i);
    return bytes;
}

// The characters alone, without the terminating zero, which would otherwise count as a byte of the
// CRC.
std::vector<std::byte> Text(const std::string& text) {
    std::vector<std::byte> bytes;
    for (const char c : text) bytes.push_back(static_cast<std::byte>(c));
    return bytes;
}

// Fixed values tie both Crc32 and the bitwise model to known results; the model then stands in for
// fixed values at many lengths.
TEST(RamLoaderCrc, IsWhatTheCrcUnitComputesFromItsResetConfiguration) {
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        uint32_t crc;
    };
    const Case cases[] = {
        // The value application notes give for the word 0x12345678 written to CRC_DR.
        {"one word", Bytes({0x78, 0x56, 0x34, 0x12}), 0xDF8A8A2Bu},
        {"no bytes: the initial value", {}, 0xFFFFFFFFu},
        {"a partial word is completed with zeros", Text("123456789"), 0xAFF19057u},
        {"an erased 2 KiB page", std::vector<std::byte>(2048, std::byte{0xFF}), 0x01745503u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are held against the constant, so a mistake shared by the two cannot pass by their
        // merely agreeing.
        EXPECT_EQ(ram_loader::Crc32(c.bytes), c.crc);
        EXPECT_EQ(CrcUnit(c.bytes), c.crc);
    }
    // Lengths 1 to 40 meet every tail of one to three bytes as well as whole words, up to ten of
    // them.
    for (size_t size = 1; size <= 40; ++size) {
        const auto bytes = Ramp(size, 0xA0);
        EXPECT_EQ(ram_loader::Crc32(bytes), CrcUnit(bytes)) << size << " bytes";
    }
}

TEST(RamLoaderFrame, IsByteExact) {
    const Frame frame{7, LOADER_CMD_ERASE_PAGE,
                      ram_loader::ErasePagePayload(0x08000800, 0xFFFFFFFFu)};
    // The length field counts the payload alone: four bytes of address and four of page CRC make
    // 8, sent low byte first, in a frame of 5 + 8 + 4 = 17 bytes.
    EXPECT_EQ(ram_loader::Encode(frame),
              Bytes({0x5A, 0x08, 0x00, 0x07, 0x02,                    // start, length, seq, code
                     0x00, 0x08, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF,  // address, page CRC
                     0x79, 0x56, 0x3E, 0xA7}));                       // CRC of length..payload
}

// Addresses and numbers go low byte first with no padding. The page count and the read length take
// two bytes, the other numbers four: 1024 to read becomes 00 04, and 0x0102 pages become 02 01.
TEST(RamLoaderPayloads, AreByteExact) {
    struct Case {
        const char* name;
        std::vector<std::byte> built;
        std::vector<std::byte> expected;
    };
    const Case cases[] = {
        {"page CRCs", ram_loader::PageCrcsPayload(0x08040000, 0x0102),
         Bytes({0x00, 0x00, 0x04, 0x08, 0x02, 0x01})},
        {"erase page", ram_loader::ErasePagePayload(0x0807F800, 0x11223344),
         Bytes({0x00, 0xF8, 0x07, 0x08, 0x44, 0x33, 0x22, 0x11})},
        {"write", ram_loader::WritePayload(0x08000010, Bytes({1, 2, 3, 4, 5, 6, 7, 8})),
         Bytes({0x10, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"CRC of a range", ram_loader::CrcRangePayload(0x08000000, 0x00080000),
         Bytes({0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x08, 0x00})},
        {"read", ram_loader::ReadPayload(0x081FFC00, 1024),
         Bytes({0x00, 0xFC, 0x1F, 0x08, 0x00, 0x04})},
        {"go", ram_loader::GoPayload(0x08004000), Bytes({0x00, 0x40, 0x00, 0x08})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built, c.expected);
    }
}

std::vector<std::byte> Concat(std::initializer_list<std::vector<std::byte>> parts) {
    std::vector<std::byte> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Flips one bit of the byte at `at`. The vector comes by value, so the caller's good frame stays
// usable; an index past the end throws.
std::vector<std::byte> Damage(std::vector<std::byte> bytes, size_t at) {
    bytes.at(at) ^= std::byte{0x10};
    return bytes;
}

// Rewrites the length, low byte first, in the two bytes after the start byte. The CRC is left as
// it was, so it no longer fits the frame.
std::vector<std::byte> WithLength(std::vector<std::byte> bytes, uint16_t length) {
    bytes.at(1) = static_cast<std::byte>(length & 0xFF);
    bytes.at(2) = static_cast<std::byte>(length >> 8);
    return bytes;
}

TEST(RamLoaderDecoder, FindsFramesAndTellsDamagedOnes) {
    const Frame write{1, LOADER_CMD_WRITE, ram_loader::WritePayload(0x08000000, Ramp(64))};
    const Frame next{2, LOADER_CMD_CRC_RANGE, ram_loader::CrcRangePayload(0x08000000, 64)};
    const Frame wrapped{255, LOADER_CMD_READ, ram_loader::ReadPayload(0x08000000, 16)};
    const Frame after_wrap{0, LOADER_CMD_READ, ram_loader::ReadPayload(0x08000010, 16)};
    // This payload begins with 0x5A, the start byte, so a decoder that looked for a start inside a
    // frame it is still collecting would fail here.
    const Frame largest{9, LOADER_ANSWER_DONE, Ramp(ram_loader::kMaxPayload, 0x5A)};
    const Frame empty{3, LOADER_CMD_TO_BOOTLOADER, {}};
    const auto write_bytes = ram_loader::Encode(write);
    const auto next_bytes = ram_loader::Encode(next);
    using Results = std::vector<Decoder::Result>;
    struct Case {
        const char* name;
        std::vector<std::byte> line;
        Results results;
        size_t pending;  // bytes left waiting for more
    };
    // Damaged carries the sequence number read from the spoiled frame. In the garbage, 5A FF 13
    // looks like a start with length 0x13FF, which must be dropped at once, not waited for. A
    // length of 12 on a frame that has 8 makes the decoder take 21 bytes, four of them the next
    // frame's; after the CRC fails it must search again within those bytes, or the next frame is
    // lost.
    const Case cases[] = {
        {"a good frame", write_bytes, {write}, 0},
        {"two frames back to back", Concat({write_bytes, next_bytes}), {write, next}, 0},
        {"a frame without a payload", ram_loader::Encode(empty), {empty}, 0},
        {"sequence numbers wrap",
         Concat({ram_loader::Encode(wrapped), ram_loader::Encode(after_wrap)}),
         {wrapped, after_wrap},
         0},
        {"the largest payload", ram_loader::Encode(largest), {largest}, 0},
        {"garbage before a frame",
         Concat({Bytes({0x00, 0x5A, 0xFF, 0x13}), next_bytes}),
         {next},
         0},
        {"a damaged payload byte, then a good frame",
         Concat({Damage(write_bytes, 20), next_bytes}),
         {Damaged{1}, next},
         0},
        {"a damaged CRC", Damage(next_bytes, next_bytes.size() - 1), {Damaged{2}}, 0},
        {"a short frame waits for the rest",
         std::vector<std::byte>(write_bytes.begin(), write_bytes.end() - 1),
         {},
         write_bytes.size() - 1},
        {"a length beyond the largest payload is no frame",
         Concat({WithLength(next_bytes, ram_loader::kMaxPayload + 1), next_bytes}),
         {next},
         0},
        {"a length longer than the frame waits, then fails and finds the next",
         Concat({WithLength(next_bytes, 12), next_bytes}),
         {Damaged{2}, next},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder for each case, since one keeps unfinished bytes between calls and the
        // short frame would spill into the next case.
        Decoder decoder;
        EXPECT_EQ(decoder.Feed(c.line), c.results);
        EXPECT_EQ(decoder.Pending(), c.pending);
    }
}

// A serial line may deliver bytes singly. The 300-byte payload needs both length bytes (2C 01) and
// holds 0x5A at index 90, so the decoder must keep its place across calls.
TEST(RamLoaderDecoder, TakesAFrameGivenOneByteAtATime) {
    const Frame frame{42, LOADER_ANSWER_DONE, Ramp(300)};
    Decoder decoder;
    std::vector<Decoder::Result> results;
    for (const std::byte byte : ram_loader::Encode(frame)) {
        auto some = decoder.Feed(std::span(&byte, 1));
        // Gathers what every call returns, so a frame reported early or twice shows as well as one
        // not reported.
        results.insert(results.end(), some.begin(), some.end());
    }
    EXPECT_EQ(results, std::vector<Decoder::Result>{frame});
}

TEST(RamLoaderAnswers, CarryStatusAddressAndData) {
    // The first word is the status, 2, the second the address 0x08000810; what follows the eight
    // bytes, here 0xAB, is the answer's data.
    const Frame done{5, LOADER_ANSWER_DONE,
                     Bytes({0x02, 0x00, 0x00, 0x00, 0x10, 0x08, 0x00, 0x08, 0xAB})};
    EXPECT_EQ(ram_loader::ParseAnswer(done),
              (ram_loader::Answer{LOADER_ANSWER_DONE, LOADER_STATUS_PROGRAMMING, 0x08000810,
                                  Bytes({0xAB})}));
    EXPECT_EQ(ram_loader::ParseAnswer(Frame{5, LOADER_ANSWER_DONE, Bytes({0, 0, 0, 0, 0, 0, 0})}),
              std::nullopt)
        << "shorter than its status and address words";

    // Eight data bytes hold exactly two CRCs. Asking for three needs twelve, and the parser must
    // give nothing rather than a shorter list.
    const ram_loader::Answer crcs{LOADER_ANSWER_DONE, 0, 0,
                                  Bytes({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})};
    EXPECT_EQ(ram_loader::ParsePageCrcs(crcs, 2), (std::vector<uint32_t>{1, 0xFFFFFFFFu}));
    EXPECT_EQ(ram_loader::ParsePageCrcs(crcs, 3), std::nullopt) << "one CRC short";
}

TEST(RamLoaderAnswers, GreetingGivesTheLoaderAndThePart) {
    // Fields follow each other unaligned, low byte first: 00 40 00 00 is a ring of 16384 and 00 08
    // 00 00 a page of 2048. Eight bytes of status and address and eighteen of fields make 26.
    auto payload = Bytes({0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,  // status, address
                          LOADER_PROTOCOL_VERSION,
                          0x69,
                          0x04,  // product
                          0x00,
                          0x40,
                          0x00,
                          0x00,  // ring
                          0x00,
                          0x04,  // largest data
                          0x00,
                          0x08,
                          0x00,
                          0x00,  // page
                          0x00,
                          0x00,
                          0x08,
                          0x00,  // flash
                          8});
    ASSERT_EQ(payload.size(), LOADER_GREETING_BYTES);
    const auto answer = ram_loader::ParseAnswer(Frame{0, LOADER_ANSWER_GREETING, payload});
    // Stops the test here, since the answer is dereferenced below.
    ASSERT_TRUE(answer);
    EXPECT_EQ(
        ram_loader::ParseGreeting(*answer),
        (ram_loader::Greeting{LOADER_PROTOCOL_VERSION, 0x469, 16384, 1024, 2048, 0x80000, 8}));

    // The shortened payload still has its status and address words, so ParseAnswer accepts it and
    // the refusal must come from ParseGreeting.
    payload.pop_back();
    EXPECT_EQ(ram_loader::ParseGreeting(
                  *ram_loader::ParseAnswer(Frame{0, LOADER_ANSWER_GREETING, payload})),
              std::nullopt)
        << "a field short";
    // Same complete data under another code, so the code alone must make the parser refuse it.
    auto done = *answer;
    done.code = LOADER_ANSWER_DONE;
    EXPECT_EQ(ram_loader::ParseGreeting(done), std::nullopt) << "not a greeting";
}

// The texts end up in failure messages: flags are joined with a comma, and zero has a word of its
// own instead of an empty text.
TEST(RamLoaderStatus, NamesEveryFlagSet) {
    EXPECT_EQ(ram_loader::StatusText(0), "none");
    EXPECT_EQ(ram_loader::StatusText(LOADER_STATUS_PROGRAMMING | LOADER_STATUS_PROTECTED),
              "PROGERR, WRPERR");
    EXPECT_EQ(ram_loader::StatusText(LOADER_STATUS_TIMEOUT), "flash busy too long");
}

}  // namespace
