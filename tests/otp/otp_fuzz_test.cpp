/*
 * Runs random reads and writes against simulated devices and checks rules that must hold whatever
 * the bytes are. A FuzzDevice owns the device bytes; an operation takes a fresh snapshot, builds a
 * Handler on it and calls the method under test, while the Writer callback programs the device
 * itself. ExpectReadError and ExpectWrite judge the result, and a successful write is read back
 * through a second snapshot. The randomness comes from one seeded generator passed by reference,
 * so adding or reordering a draw changes what follows it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "otp/otp_handler.h"
#include "tests/otp/simulated_otp.h"

namespace {

using otp_test::BlockBytes;
using otp_test::Describe;
using otp_test::Handler;
using otp_test::kAreaSize;
using otp_test::kBlockCount;
using otp_test::kBlockSize;

// Fixed, so that the area number in a failure's trace leads to the same bytes on the next run with
// the same standard library; uniform_int_distribution may draw differently in another one.
constexpr uint32_t kSeed = 0x07F5EED;
constexpr int kAreas = 3000;
constexpr int kOperationsPerArea = 8;
constexpr std::size_t kDeviceBytes = kAreaSize + 3 * kBlockSize;  // the area and bytes after it
// A few keys, so that random areas hold their records. The all-ones key is left
// out: a record under it whose key block is all 0xFF looks erased and is lost.
constexpr std::array<uint32_t, 4> kKeys = {otp::kDeviceIdentityKey, 0xA1B2C3D4, 0, 0xFF};

bool IsErased(std::span<const std::byte> bytes) {
    return std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0xFF}; });
}

// One random device and its reads. Every read copies the first `length` bytes
// into a heap block of exactly that size, so AddressSanitizer catches any
// read past the bytes read.
class FuzzDevice {
public:
    // The generator is held by reference, so the next device continues its sequence instead of
    // repeating this one.
    FuzzDevice(std::mt19937& rng) : rng_(rng), device_(kDeviceBytes) {
        // Pure noise, a mix of blocks, or (most often) free blocks below a random
        // boundary as the write-once layout leaves them.
        const std::size_t kind = Below(4);
        // Kinds 2 and 3 get a boundary from 0 to 32: 0 leaves no block free on purpose, 32 erases
        // the whole area. The blocks past the area stay random either way.
        const std::size_t free_below = kind >= 2 ? Below(kBlockCount + 1) : 0;
        for (std::size_t b = 0; b < device_.size() / kBlockSize; ++b) {
            BlockBytes block = kind == 0 ? RandomBytes() : RandomBlock();
            if (b < free_below) block.fill(std::byte{0xFF});
            std::ranges::copy(block, device_.begin() + b * kBlockSize);
        }
        // Half of the devices are read exactly to the area's end. The others stop anywhere from 0
        // to 560 bytes, which covers empty reads, partial blocks and reads that go on past the
        // area.
        length_ = Below(2) == 0 ? kAreaSize : Below(kDeviceBytes + 1);
    }

    void RunOperation() {
        // The writer changes device_ and not this snapshot, so a new one is needed before the next
        // operation. It is a member so that it outlives the handler, which gets only a pointer and
        // a length.
        bytes_ = CopyOfRead();
        writes_.clear();
        Handler handler({bytes_.get(), length_}, Writer());
        const uint32_t key = kKeys[Below(kKeys.size())];
        // A partial last block does not count, nor do blocks past the area: 100 bytes give 6
        // blocks, 560 bytes give 32.
        const std::size_t complete_blocks = std::min(length_, kAreaSize) / kBlockSize;
        EXPECT_LE(handler.GetFreeBlockCount(), complete_blocks);

        switch (Below(9)) {
            case 0:
                ExpectReadError(handler.ReadByte(key), {otp::NotFound});
                break;
            case 1:
                ExpectReadError(handler.ReadString(key), {otp::NotFound, otp::IncompleteArea});
                break;
            case 2:
                ExpectReadError(handler.ReadStringList(key), {otp::NotFound, otp::IncompleteArea});
                break;
            case 3: {
                const uint8_t value = RandomByte();
                if (ExpectWrite(handler.WriteByte(key, value), key)) ExpectByte(key, value);
                break;
            }
            case 4: {
                const uint8_t value = RandomByte();
                const auto current = handler.ReadByte(key);
                // Half of the time the expected value is the one just read, so that replacements
                // get past the comparison; a random byte would match only once in 256 draws.
                const uint8_t expected = current && Below(2) == 0 ? *current : RandomByte();
                if (ExpectWrite(handler.ReplaceByte(key, value, expected), key)) {
                    ExpectByte(key, value);
                }
                break;
            }
            case 5: {
                const std::string text = RandomText();
                if (ExpectWrite(handler.WriteString(key, text), key)) ExpectText(key, text);
                break;
            }
            case 6: {
                const std::string text = RandomText();
                const auto current = handler.ReadString(key);
                const std::string expected = current && Below(2) == 0 ? *current : RandomText();
                if (ExpectWrite(handler.ReplaceString(key, text, expected), key)) {
                    ExpectText(key, text);
                }
                break;
            }
            case 7: {
                const std::vector<std::string> lines = RandomLines();
                const std::vector<std::string_view> views(lines.begin(), lines.end());
                if (ExpectWrite(handler.WriteStringList(key, views), key)) {
                    // Compared as one text and not as lines, because a list of one empty line and
                    // an empty list are both stored as empty text.
                    ExpectText(key, Joined(lines));
                }
                break;
            }
            case 8: {
                const std::vector<std::string> lines = RandomLines();
                const std::vector<std::string_view> views(lines.begin(), lines.end());
                const auto current = handler.ReadStringList(key);
                std::vector<std::string> expected = RandomLines();
                if (current && Below(2) == 0) expected = *current;
                // The views point into expected, so they are made only after its last assignment;
                // assigning afterwards could leave them dangling.
                const std::vector<std::string_view> expected_views(expected.begin(),
                                                                   expected.end());
                if (ExpectWrite(handler.ReplaceStringList(key, views, expected_views), key)) {
                    ExpectText(key, Joined(lines));
                }
                break;
            }
        }
        // Writing a value the key already holds succeeds without a writer call, and so does not
        // count as an append.
        appends_ += writes_.empty() ? 0 : 1;
    }

    int Appends() const { return appends_; }

private:
    std::size_t Below(std::size_t n) {
        // The distribution includes both ends, hence n - 1. n must be at least 1, as 0 would wrap
        // to the largest size_t.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    uint8_t RandomByte() { return static_cast<uint8_t>(Below(256)); }

    BlockBytes RandomBytes() {
        BlockBytes block;
        for (std::byte& b : block) b = std::byte{RandomByte()};
        return block;
    }

    // Mostly erased blocks and record-like blocks under the pool's keys.
    BlockBytes RandomBlock() {
        BlockBytes block = RandomBytes();
        switch (Below(6)) {
            case 0:
            case 1:
                block.fill(std::byte{0xFF});
                return block;
            case 2:
                block.fill(std::byte{0});
                return block;
            case 3:
                return block;
            default:
                // Half of these blocks take the shape of a byte record: 4 key bytes, 1 value byte,
                // 11 zeros. The rest keep 12 random bytes, usually without a zero, so their text
                // runs on into the next block.
                if (Below(2) == 0) std::fill(block.begin() + 5, block.end(), std::byte{0});
                std::tie(block[0], block[1], block[2], block[3]) =
                    otp::impl::ToByteTuple(kKeys[Below(kKeys.size())]);
                return block;
        }
    }

    // Short texts over an alphabet that holds the bytes with a meaning (zero,
    // line feed, 0xFF), now and then one long enough to fill the area.
    std::string RandomText() {
        // The length is given because the literal holds a zero, at which the view would otherwise
        // end after three characters.
        static constexpr std::string_view kAlphabet("ab\n\0\xFF", 5);
        // One text in 16 has 200 to 529 bytes. The longest that fits an area is 507, so some of
        // these are too long even for an erased one.
        const std::size_t length = Below(16) == 0 ? 200 + Below(330) : Below(40);
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text += Below(8) == 0 ? kAlphabet[Below(kAlphabet.size())]
                                  : static_cast<char>('c' + Below(20));
        }
        return text;
    }

    std::vector<std::string> RandomLines() {
        std::vector<std::string> lines(Below(5));
        // A line may itself contain a line feed or a zero, which lets the list writes reach those
        // refusals too.
        for (std::string& line : lines) line = RandomText().substr(0, Below(20));
        return lines;
    }

    static std::string Joined(const std::vector<std::string>& lines) {
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
        return text;
    }

    std::unique_ptr<std::byte[]> CopyOfRead() const {
        auto bytes = std::make_unique<std::byte[]>(length_);
        std::copy_n(device_.begin(), length_, bytes.get());
        return bytes;
    }

    // Programs the device like OTP: a programmed block is never programmed again,
    // and an append's blocks come in one run downwards.
    Handler::BlockWriter Writer() {
        return [this](Handler::Block block, uint8_t index) -> uint32_t {
            // After block 31 only block 30 may follow. The index is recorded even if the write is
            // then rejected, so ExpectWrite sees the attempt.
            const bool in_run = writes_.empty() || index + 1 == writes_.back();
            writes_.push_back(index);
            const auto target = std::span(device_).subspan(index * kBlockSize, kBlockSize);
            if (index >= kBlockCount || !in_run || !IsErased(target)) {
                ADD_FAILURE() << "write to block " << int{index} << " after " << writes_.size() - 1
                              << " writes breaks the OTP rules";
                return 1;
            }
            std::ranges::copy(block, target.begin());
            return 0;
        };
    }

    template <typename T>
    void ExpectReadError(const tl::expected<T, uint32_t>& result,
                         std::initializer_list<uint32_t> allowed) {
        if (!result) {
            EXPECT_EQ(std::ranges::count(allowed, result.error()), 1) << Describe(result);
        }
    }

    // True on success; a refused write must have programmed nothing.
    bool ExpectWrite(const tl::expected<void, uint32_t>& result, uint32_t key) {
        if (!result) {
            // A writer failure is not listed: Writer returns non-zero only after it has reported a
            // broken rule.
            constexpr std::array kRefusals = {
                otp::NotFound,  otp::ValueDiffers,   otp::ExpectedValueDiffers,
                otp::NoSpace,   otp::LineFeedInLine, otp::IncompleteArea,
                otp::ZeroInText};
            EXPECT_EQ(std::ranges::count(kRefusals, result.error()), 1) << Describe(result);
            EXPECT_TRUE(writes_.empty()) << Describe(result);
            return false;
        }
        if (!writes_.empty()) {
            // The last index written is the record's lowest block. Its first four bytes are read
            // from the device, not from the snapshot, which predates the write.
            const auto key_block = std::span(device_).subspan(writes_.back() * kBlockSize, 4);
            const auto [b0, b1, b2, b3] = otp::impl::ToByteTuple(key);
            EXPECT_TRUE(std::ranges::equal(key_block, std::array{b0, b1, b2, b3}))
                << "the key block is not written last";
        }
        return true;
    }

    // A successful write reads back from a fresh read of the device.
    void ExpectByte(uint32_t key, uint8_t value) {
        // The same length is read again. An append needs the whole area to have been read, so the
        // new blocks lie inside this copy.
        const auto bytes = CopyOfRead();
        const Handler reread({bytes.get(), length_}, Writer());
        EXPECT_EQ(Describe(reread.ReadByte(key)), Describe<uint8_t>(value));
    }

    void ExpectText(uint32_t key, const std::string& text) {
        const auto bytes = CopyOfRead();
        const Handler reread({bytes.get(), length_}, Writer());
        EXPECT_EQ(Describe(reread.ReadString(key)), Describe<std::string>(text));
    }

    std::mt19937& rng_;
    std::vector<std::byte> device_;
    std::size_t length_ = 0;
    std::unique_ptr<std::byte[]> bytes_;
    // Block indices passed to the writer during the current operation, in call order.
    std::vector<uint8_t> writes_;
    int appends_ = 0;
};

TEST(OtpFuzz, RandomAreasGiveKnownResultsAndWritesReadBack) {
    std::mt19937 rng(kSeed);
    int appends = 0;
    // Stops after the first failing area, as the later ones would mostly bury its report.
    for (int area = 0; area < kAreas && !HasFailure(); ++area) {
        SCOPED_TRACE(testing::Message() << "area " << area);
        FuzzDevice device(rng);
        for (int op = 0; op < kOperationsPerArea; ++op) device.RunOperation();
        appends += device.Appends();
    }
    // Random areas must still leave room for appends, or the write checks above saw nothing.
    EXPECT_GT(appends, kAreas / 4);
}

}  // namespace
