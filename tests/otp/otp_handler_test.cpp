/*
 * Pins the record format and the rules of the OTP handler with tables of named cases, mostly run
 * against a SimulatedOtp. A case lays out blocks with Put or starts from an erased area, gets a
 * Handler from Read, runs one operation and compares the result as text through Describe, together
 * with the list of writes the simulation logged. After a write the tests call Read again before
 * they check the contents. A record starts with its key, low byte first, new records go below
 * older ones, and the lowest match wins; most expected block numbers follow from this.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "otp/otp_handler.h"
#include "tests/otp/simulated_otp.h"

namespace {

using otp_test::BlockBytes;
using otp_test::Bytes;
using otp_test::Describe;
using otp_test::Handler;
using otp_test::KeyBlock;
using otp_test::SimulatedOtp;
using Write = SimulatedOtp::Write;
using Lines = std::vector<std::string_view>;
using Status = tl::expected<void, uint32_t>;
using Operation = std::function<Status(Handler&)>;

constexpr uint32_t kId = otp::kDeviceIdentityKey;
constexpr uint32_t kKey = 0xA1B2C3D4;
constexpr uint32_t kOther = 0x00C0FFEE;

// Wraps a code so that one table entry can stand for a failed text, byte or write result.
tl::unexpected<uint32_t> Error(uint32_t error) {
    return tl::unexpected<uint32_t>(error);
}

// The name becomes part of the test's name, so within a suite it must be unique and consist of
// letters, digits and underscores.
const auto CaseName = [](const auto& info) { return std::string(info.param.name); };

TEST(KeyBytes, StoredLeastSignificantByteFirst) {
    using otp::impl::KeyBytes;
    using otp::impl::ToByteTuple;
    const auto b = [](unsigned v) { return std::byte(v); };
    EXPECT_EQ(ToByteTuple(0x01234711), (KeyBytes{b(0x11), b(0x47), b(0x23), b(0x01)}));
    // The top bit must end up in the last byte and leave the two middle bytes zero.
    EXPECT_EQ(ToByteTuple(0x80000001), (KeyBytes{b(0x01), b(0x00), b(0x00), b(0x80)}));
    EXPECT_EQ(ToByteTuple(0), (KeyBytes{b(0), b(0), b(0), b(0)}));
}

TEST(KeyBytes, ByteViewKeepsEmbeddedZerosAndLength) {
    const std::byte bytes[] = {std::byte{'a'}, std::byte{0}, std::byte{0xFF}};
    // The view needs its length of 3, since the literal would otherwise end at the zero after the
    // first letter.
    EXPECT_EQ(otp::impl::ToStringView(bytes), std::string_view("a\0\xFF", 3));
}

// Appends to an erased area: which blocks are written, with which bytes, in which order.
struct LayoutCase {
    const char* name;
    Operation operation;
    // The expected writer calls in order, not just the final contents; a record's key block comes
    // last in the list.
    std::vector<Write> writes;
};

class AppendLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(AppendLayout, WritesRecordBlocksTopDownWithKeyBlockLast) {
    SimulatedOtp otp;
    // The handler is a named variable because the operation takes it by non-const reference.
    Handler handler = otp.Read();
    EXPECT_EQ(Describe(GetParam().operation(handler)), "ok");
    EXPECT_EQ(otp.writes, GetParam().writes);
}

// A text takes (length + 20) / 16 blocks: 4 key bytes, the text and a zero, rounded up to 16. With
// 11 bytes that is 31 / 16 = 1 block, with 12 it is 32 / 16 = 2. The second block of the 12-byte
// text holds nothing but its terminator and the zeros that pad it, and it is still written first,
// so that the key never appears above an unfinished text.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendLayout,
    testing::Values(LayoutCase{"byte_record_is_key_value_and_eleven_zeros_in_block_31",
                               [](Handler& h) { return h.WriteByte(kId, 0x03); },
                               {{31, Bytes("\x11\x47\x23\x01\x03")}}},
                    LayoutCase{"three_byte_text_goes_to_block_31_alone",
                               [](Handler& h) { return h.WriteString(kKey, "abc"); },
                               {{31, KeyBlock(kKey, "abc")}}},
                    LayoutCase{"eleven_byte_text_and_terminator_fit_one_block",
                               [](Handler& h) { return h.WriteString(kKey, "hello world"); },
                               {{31, KeyBlock(kKey, "hello world")}}},
                    LayoutCase{"twelve_byte_text_needs_a_second_block_for_its_terminator",
                               [](Handler& h) { return h.WriteString(kKey, "hello world!"); },
                               {{31, Bytes("")}, {30, KeyBlock(kKey, "hello world!")}}},
                    LayoutCase{"text_runs_on_into_continuation_blocks_without_key",
                               [](Handler& h) {
                                   // These 30 bytes take (30 + 20) / 16 = 3 blocks: 12 bytes
                                   // beside the key in block 29, 16 in block 30, and the last 2
                                   // with the terminator in block 31. The text reads upwards while
                                   // the writes go downwards.
                                   return h.WriteString(kKey, "abcdefghijklmnopqrstuvwxyz0123");
                               },
                               {{31, Bytes("23")},
                                {30, Bytes("mnopqrstuvwxyz01")},
                                {29, KeyBlock(kKey, "abcdefghijkl")}}},
                    LayoutCase{"empty_text_is_key_and_terminator",
                               [](Handler& h) { return h.WriteString(kKey, ""); },
                               {{31, KeyBlock(kKey, "")}}},
                    LayoutCase{"list_lines_are_joined_by_one_line_feed",
                               [](Handler& h) {
                                   // The feed stands only between lines, so two lines of one
                                   // letter take three bytes.
                                   return h.WriteStringList(kKey, Lines{"a", "b"});
                               },
                               {{31, KeyBlock(kKey, "a\nb")}}},
                    LayoutCase{"empty_list_is_stored_as_empty_text",
                               [](Handler& h) { return h.WriteStringList(kKey, Lines{}); },
                               {{31, KeyBlock(kKey, "")}}}),
    CaseName);

TEST(AppendLayout, LongestTextFillsEveryBlockAndOneByteMoreHasNoSpace) {
    const std::string longest(507, 'x');  // (507 + 20) / 16 = 32 blocks
    SimulatedOtp otp;
    // 508 bytes would need 528 / 16 = 33 blocks. The refusal must come before the first write, as
    // an erased area would otherwise be partly used up.
    EXPECT_EQ(Describe(otp.Read().WriteString(kKey, longest + "y")), "error 0x4");
    EXPECT_TRUE(otp.writes.empty());

    EXPECT_EQ(Describe(otp.Read().WriteString(kKey, longest)), "ok");
    // ASSERT, because front() and back() below need a non-empty vector.
    ASSERT_EQ(otp.writes.size(), 32u);
    EXPECT_EQ(otp.writes.front().block_index, 31);
    // Block 0 holds the key and 12 bytes, blocks 1 to 30 hold 480, and block 31 holds the last 15
    // and the zero, together 507.
    EXPECT_EQ(otp.writes.back(), (Write{0, KeyBlock(kKey, "xxxxxxxxxxxx")}));
    EXPECT_EQ(Describe(otp.Read().ReadString(kKey)), Describe<std::string>(longest));
    EXPECT_EQ(otp.Read().GetFreeBlockCount(), 0u);
}

// Lookup over laid-out areas; every record is read both as text and as a byte.
struct LookupCase {
    const char* name;
    // Pairs of block index and contents; blocks that are not named stay erased.
    std::vector<std::pair<std::size_t, BlockBytes>> blocks;
    uint32_t key;
    tl::expected<std::string, uint32_t> text;
    // The byte is the first one after the key. A record carries no mark of its type, so a text
    // read as a byte gives its first letter.
    tl::expected<uint8_t, uint32_t> byte;
};

class Lookup : public testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, FindsLowestBlockStartingWithKey) {
    const LookupCase& c = GetParam();
    SimulatedOtp otp;
    // Put sets up the device directly and is not logged as a write, which lets other tests count
    // the handler's writes alone.
    for (const auto& [index, block] : c.blocks) otp.Put(index, block);
    const Handler handler = otp.Read();
    EXPECT_EQ(Describe(handler.ReadString(c.key)), Describe(c.text));
    EXPECT_EQ(Describe(handler.ReadByte(c.key)), Describe(c.byte));
}

// Two rules are easy to break here. An erased block starts with the bytes of key 0xFFFFFFFF, so
// erased blocks must be passed over even when that key is asked for. And a text has no length
// field: "hello world!" fills block 30 up to its end, so reading goes on in block 31 whatever that
// block holds, even if it also starts with another key and is found as a record of its own. At the
// end of block 31 the area's end takes the place of the zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lookup,
    testing::Values(
        LookupCase{
            "erased_area_holds_no_record", {}, kId, Error(otp::NotFound), Error(otp::NotFound)},
        LookupCase{"erased_block_is_no_record_even_for_the_all_ones_key",
                   {},
                   0xFFFFFFFF,
                   Error(otp::NotFound),
                   Error(otp::NotFound)},
        LookupCase{"identity_byte_record", {{31, KeyBlock(kId, "\x03")}}, kId, "\x03", 0x03},
        LookupCase{
            "byte_record_of_zero_reads_as_empty_text", {{31, KeyBlock(kId, "")}}, kId, "", 0x00},
        LookupCase{"newer_record_in_lower_block_shadows_older",
                   {{20, KeyBlock(kKey, "new")}, {31, KeyBlock(kKey, "old")}},
                   kKey,
                   "new",
                   'n'},
        LookupCase{"key_stored_most_significant_byte_first_is_not_the_key",
                   {{31, Bytes("\x01\x23\x47\x11\x03")}},
                   kId,
                   Error(otp::NotFound),
                   Error(otp::NotFound)},
        LookupCase{"text_runs_on_into_the_next_block",
                   {{30, KeyBlock(kKey, "hello world!")}, {31, Bytes("more")}},
                   kKey,
                   "hello world!more",
                   'h'},
        LookupCase{"text_without_zero_in_block_31_ends_at_the_area_end",
                   {{31, KeyBlock(kKey, "hello world!")}},
                   kKey,
                   "hello world!",
                   'h'},
        LookupCase{"text_ends_at_its_first_zero",
                   {{31, KeyBlock(kKey, std::string("ab\0cd", 5))}},
                   kKey,
                   "ab",
                   'a'},
        LookupCase{"continuation_block_is_scanned_like_any_block",
                   {{30, KeyBlock(kKey, "hello world!")}, {31, KeyBlock(kOther, "tail")}},
                   kOther,
                   "tail",
                   't'}),
    CaseName);

// A line list is stored as one text; reading it cuts the text at every line feed.
struct ListCase {
    const char* name;
    Lines lines;
    // Kept apart from read_back because joining loses information: both {} and {""} are stored as
    // "".
    std::string stored;
    std::vector<std::string> read_back;
};

class StringList : public testing::TestWithParam<ListCase> {};

TEST_P(StringList, StoresJoinedTextAndReadsLinesBack) {
    const ListCase& c = GetParam();
    SimulatedOtp otp;
    EXPECT_EQ(Describe(otp.Read().WriteStringList(kKey, c.lines)), "ok");
    // Reads the device again, so that the checks go by what was programmed and not by what the
    // writing handler was given.
    const Handler handler = otp.Read();
    EXPECT_EQ(Describe(handler.ReadString(kKey)), Describe<std::string>(c.stored));
    EXPECT_EQ(Describe(handler.ReadStringList(kKey)),
              Describe<std::vector<std::string>>(c.read_back));
}

// A text with n line feeds gives n + 1 lines, so a lone feed gives two empty ones; only the empty
// text gives none. The long list joins to 10 + 1 + 11 + 1 + 10 = 33 bytes, which take (33 + 20) /
// 16 = 3 blocks, so its lines cross block borders.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringList,
    testing::Values(ListCase{"two_one_letter_lines", {"a", "b"}, "a\nb", {"a", "b"}},
                    ListCase{"one_line", {"abc"}, "abc", {"abc"}},
                    ListCase{"empty_list", {}, "", {}},
                    ListCase{"empty_line_in_the_middle", {"a", "", "b"}, "a\n\nb", {"a", "", "b"}},
                    ListCase{"two_empty_lines", {"", ""}, "\n", {"", ""}},
                    // The format cannot tell one empty line from no line.
                    ListCase{"one_empty_line_reads_back_as_empty_list", {""}, "", {}},
                    ListCase{"long_list_spans_blocks",
                             {"first line", "second line", "third line"},
                             "first line\nsecond line\nthird line",
                             {"first line", "second line", "third line"}}),
    CaseName);

TEST(StringList, TextEndingInLineFeedReadsAsTrailingEmptyLine) {
    SimulatedOtp otp;
    // The cut after the last feed leaves an empty piece, which must be kept: {"a", ""} is stored
    // as these same bytes.
    otp.Put(31, KeyBlock(kKey, "a\n"));
    EXPECT_EQ(Describe(otp.Read().ReadStringList(kKey)),
              Describe<std::vector<std::string>>(std::vector<std::string>{"a", ""}));
}

// Writes that must be refused without programming a single block.
struct RefusalCase {
    const char* name;
    // May be null, which means the area stays erased.
    std::function<void(SimulatedOtp&)> setup;
    Operation operation;
    uint32_t error;
};

class RefusedWrite : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedWrite, ReturnsErrorAndWritesNothing) {
    const RefusalCase& c = GetParam();
    SimulatedOtp otp;
    // A null setup makes an empty std::function, and calling that would throw.
    if (c.setup) c.setup(otp);
    // A copy taken after the setup. Comparing the bytes as well as the number of writes also
    // catches a change that was never logged.
    const auto area = otp.area;
    const std::size_t writes = otp.writes.size();
    Handler handler = otp.Read();
    EXPECT_EQ(Describe(c.operation(handler)), Describe<void>(Error(c.error)));
    EXPECT_EQ(otp.writes.size(), writes);
    EXPECT_EQ(otp.area, area);
}

void FillWithByteRecords(SimulatedOtp& otp, std::size_t count) {
    // Puts keys 0x100, 0x101 and so on into blocks 31, 30 and down, one byte record in each with
    // the value 1. The keys differ, so no record shadows another, and none is kId or kKey. The
    // count must not exceed 32, or 31 - i would wrap around; 31 leaves just block 0 free.
    for (std::size_t i = 0; i < count; ++i)
        otp.Put(31 - i, KeyBlock(static_cast<uint32_t>(0x100 + i), "\x01"));
}

// A plain write is refused if the key holds anything else, even a longer or shorter version of the
// new text; only the Replace methods may change a value, and they need the key to exist and its
// value to match the expected one. Space comes into play after that: replacing key 0x100 in the
// full area passes the comparison and still fails, since the old block cannot be reused. Line
// feeds are checked before the key is looked up, so an absent key does not hide them.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedWrite,
    testing::Values(
        RefusalCase{"write_byte_over_another_value",
                    [](SimulatedOtp& o) { o.Put(31, KeyBlock(kId, "\x01")); },
                    [](Handler& h) { return h.WriteByte(kId, 0x02); }, otp::ValueDiffers},
        RefusalCase{"write_string_over_another_text",
                    [](SimulatedOtp& o) { o.Put(31, KeyBlock(kKey, "abc")); },
                    [](Handler& h) { return h.WriteString(kKey, "abd"); }, otp::ValueDiffers},
        RefusalCase{"write_string_over_its_own_prefix",
                    [](SimulatedOtp& o) { o.Put(31, KeyBlock(kKey, "abc")); },
                    [](Handler& h) { return h.WriteString(kKey, "abcd"); }, otp::ValueDiffers},
        RefusalCase{"write_string_shorter_than_stored",
                    [](SimulatedOtp& o) { o.Put(31, KeyBlock(kKey, "abc")); },
                    [](Handler& h) { return h.WriteString(kKey, "ab"); }, otp::ValueDiffers},
        RefusalCase{"write_list_over_another_list",
                    [](SimulatedOtp& o) { o.Put(31, KeyBlock(kKey, "a\nb")); },
                    [](Handler& h) {
                        // The stored and the new text have the same length and differ only in the
                        // last line, so comparing the first line or the length would miss it.
                        return h.WriteStringList(kKey, Lines{"a", "c"});
                    },
                    otp::ValueDiffers},
        RefusalCase{"replace_byte_of_absent_key", nullptr,
                    [](Handler& h) { return h.ReplaceByte(kId, 2, 1); }, otp::NotFound},
        RefusalCase{"replace_string_of_absent_key", nullptr,
                    [](Handler& h) { return h.ReplaceString(kKey, "new", ""); }, otp::NotFound},
        RefusalCase{"replace_list_of_absent_key", nullptr,
                    [](Handler& h) { return h.ReplaceStringList(kKey, Lines{"a"}, Lines{}); },
                    otp::NotFound},
        RefusalCase{"replace_byte_expecting_another_value",
                    [](SimulatedOtp& o) { o.Put(31, KeyBlock(kId, "\x01")); },
                    [](Handler& h) { return h.ReplaceByte(kId, 2, 3); }, otp::ExpectedValueDiffers},
        RefusalCase{"replace_string_expecting_another_text",
                    [](SimulatedOtp& o) { o.Put(31, KeyBlock(kKey, "abc")); },
                    [](Handler& h) { return h.ReplaceString(kKey, "new", "ab"); },
                    otp::ExpectedValueDiffers},
        RefusalCase{"replace_list_expecting_another_list",
                    [](SimulatedOtp& o) { o.Put(31, KeyBlock(kKey, "a\nb")); },
                    [](Handler& h) { return h.ReplaceStringList(kKey, Lines{"c"}, Lines{"a"}); },
                    otp::ExpectedValueDiffers},
        RefusalCase{"byte_record_into_full_area",
                    [](SimulatedOtp& o) { FillWithByteRecords(o, 32); },
                    [](Handler& h) { return h.WriteByte(kId, 1); }, otp::NoSpace},
        RefusalCase{"two_block_text_into_one_free_block",
                    [](SimulatedOtp& o) { FillWithByteRecords(o, 31); },
                    [](Handler& h) { return h.WriteString(kKey, "hello world!"); }, otp::NoSpace},
        RefusalCase{"replace_into_full_area", [](SimulatedOtp& o) { FillWithByteRecords(o, 32); },
                    [](Handler& h) { return h.ReplaceByte(0x100, 2, 1); }, otp::NoSpace},
        RefusalCase{"line_feed_inside_a_line", nullptr,
                    [](Handler& h) {
                        // Joined, this would be "a\nb\nc" and read back as three lines instead of
                        // two. In the case below with a feed in the expected lines, the single
                        // line "a\nb" would even equal the stored text of two lines, so the
                        // replacement would go through on a list that is not the same.
                        return h.WriteStringList(kKey, Lines{"a", "b\nc"});
                    },
                    otp::LineFeedInLine},
        RefusalCase{"line_feed_in_new_lines_is_reported_before_absent_key", nullptr,
                    [](Handler& h) { return h.ReplaceStringList(kKey, Lines{"a\n"}, Lines{"b"}); },
                    otp::LineFeedInLine},
        RefusalCase{"line_feed_in_expected_lines",
                    [](SimulatedOtp& o) { o.Put(31, KeyBlock(kKey, "a\nb")); },
                    [](Handler& h) { return h.ReplaceStringList(kKey, Lines{"c"}, Lines{"a\nb"}); },
                    otp::LineFeedInLine},
        RefusalCase{"zero_byte_inside_a_text", nullptr,
                    [](Handler& h) { return h.WriteString(kKey, std::string_view("a\0b", 3)); },
                    otp::ZeroInText},
        RefusalCase{
            "zero_byte_inside_a_new_text",
            [](SimulatedOtp& o) { o.Put(31, KeyBlock(kKey, "abc")); },
            [](Handler& h) { return h.ReplaceString(kKey, std::string_view("a\0", 2), "abc"); },
            otp::ZeroInText},
        RefusalCase{
            "zero_byte_inside_a_line", nullptr,
            [](Handler& h) { return h.WriteStringList(kKey, Lines{std::string_view("\0", 1)}); },
            otp::ZeroInText}),
    CaseName);

// Writing the value a key already holds needs no block: OTP space is not spent.
struct SameValueCase {
    const char* name;
    // Lies in block 31 before the operation, so the handler must find and compare it before it
    // looks for space.
    BlockBytes stored;
    Operation operation;
};

class SameValueWrite : public testing::TestWithParam<SameValueCase> {};

TEST_P(SameValueWrite, SucceedsWithoutCallingTheWriter) {
    SimulatedOtp otp;
    otp.Put(31, GetParam().stored);
    Handler handler = otp.Read();
    EXPECT_EQ(Describe(GetParam().operation(handler)), "ok");
    // The result alone would not show the difference: an append of the same value would also
    // return ok, but use up a block.
    EXPECT_TRUE(otp.writes.empty());
}

// The list is compared in its joined form, so writing {"a", "b"} matches a record that was laid
// down as the text "a\nb".
INSTANTIATE_TEST_SUITE_P(
    Cases, SameValueWrite,
    testing::Values(SameValueCase{"byte", KeyBlock(kId, "\x07"),
                                  [](Handler& h) { return h.WriteByte(kId, 7); }},
                    SameValueCase{"text", KeyBlock(kKey, "abc"),
                                  [](Handler& h) { return h.WriteString(kKey, "abc"); }},
                    SameValueCase{"list", KeyBlock(kKey, "a\nb"),
                                  [](Handler& h) {
                                      return h.WriteStringList(kKey, Lines{"a", "b"});
                                  }}),
    CaseName);

TEST(Shadowing, ReplacedByteReadsBackNewAndOldValueNoLongerMatches) {
    SimulatedOtp otp;
    ASSERT_EQ(Describe(otp.Read().WriteByte(kId, 1)), "ok");
    // ASSERT on the two setup steps, as the block numbers and values below rest on them: value 1
    // is now in block 31 and value 2 in block 30.
    ASSERT_EQ(Describe(otp.Read().ReplaceByte(kId, 2, 1)), "ok");
    EXPECT_EQ(otp.writes.back().block_index, 30);
    EXPECT_EQ(Describe(otp.Read().ReadByte(kId)), "byte 0x02");
    // The old record still holds 1, but only the current value counts. Both this and the next call
    // must therefore fail, although a search through the older blocks would find a match.
    EXPECT_EQ(Describe(otp.Read().ReplaceByte(kId, 3, 1)), "error 0x2");
    EXPECT_EQ(Describe(otp.Read().WriteByte(kId, 1)), "error 0x1");
    EXPECT_EQ(Describe(otp.Read().WriteByte(kId, 2)), "ok");
    // 32 blocks less the two records; the refused calls and the repeated write of 2 took none.
    EXPECT_EQ(otp.Read().GetFreeBlockCount(), 30u);
}

TEST(Shadowing, ReplacedTextAndListReadBackNew) {
    SimulatedOtp otp;
    ASSERT_EQ(Describe(otp.Read().WriteString(kKey, "v1")), "ok");
    // "version two!" has 12 bytes and takes blocks 30 and 29 below "v1" in block 31, so the
    // replacement may be longer than the old record.
    ASSERT_EQ(Describe(otp.Read().ReplaceString(kKey, "version two!", "v1")), "ok");
    EXPECT_EQ(Describe(otp.Read().ReadString(kKey)), "text \"version two!\"");

    ASSERT_EQ(Describe(otp.Read().WriteStringList(kOther, Lines{"a", "b"})), "ok");
    ASSERT_EQ(Describe(otp.Read().ReplaceStringList(kOther, Lines{"c"}, Lines{"a", "b"})), "ok");
    EXPECT_EQ(Describe(otp.Read().ReadStringList(kOther)), "lines \"c\"");
    // Checked again after the list records went into blocks 28 and 27, so that an append under
    // another key cannot have disturbed this text.
    EXPECT_EQ(Describe(otp.Read().ReadString(kKey)), "text \"version two!\"");
}

TEST(Shadowing, ReplaceAboveFreeBlocksStillLandsBelowTheOldRecord) {
    // Free blocks above a record: placing by the free count would write the new
    // record at block 30, where the old one in block 10 would shadow it.
    SimulatedOtp otp;
    otp.Put(10, KeyBlock(kId, "\x01"));
    // 31 of the 32 blocks are erased, but only blocks 0 to 9 can take a record that a search from
    // the bottom meets first.
    ASSERT_EQ(Describe(otp.Read().ReplaceByte(kId, 2, 1)), "ok");
    ASSERT_EQ(otp.writes.size(), 1u);
    EXPECT_EQ(otp.writes[0].block_index, 9);
    EXPECT_EQ(Describe(otp.Read().ReadByte(kId)), "byte 0x02");
}

TEST(Shadowing, TextBlockOfErasedBytesIsNotOverwrittenByTheNextRecord) {
    // The middle block of this text is all 0xFF and so counts as free; the next
    // record must still go below the text's key block, not onto it.
    const std::string text = std::string(12, 'a') + std::string(16, '\xFF') + "z";
    SimulatedOtp otp;
    // 12 + 16 + 1 = 29 bytes take (29 + 20) / 16 = 3 blocks: the key and the letters a in block
    // 29, the 0xFF bytes in block 30, and "z" with its zero in block 31.
    ASSERT_EQ(Describe(otp.Read().WriteString(kKey, text)), "ok");
    // 29 blocks below the text and the all-0xFF block inside it. Taking this count for a position
    // would give 30 - 1 = 29, the block with the text's key.
    EXPECT_EQ(otp.Read().GetFreeBlockCount(), 30u);
    EXPECT_EQ(Describe(otp.Read().WriteByte(kId, 5)), "ok");
    EXPECT_EQ(otp.writes.back().block_index, 28);
    const Handler handler = otp.Read();
    EXPECT_EQ(Describe(handler.ReadString(kKey)), Describe<std::string>(text));
    EXPECT_EQ(Describe(handler.ReadByte(kId)), "byte 0x05");
}

// The writer's non-zero status comes back with bit 19 set over its low 19 bits.
struct WriterStatusCase {
    const char* name;
    uint32_t status;
    // The result is 0x80000 | (status & 0x7FFFF). For 0x12345678 the low 19 bits are 0x45678,
    // which gives 0xC5678.
    uint32_t error;
};

class WriterFailure : public testing::TestWithParam<WriterStatusCase> {};

TEST_P(WriterFailure, MapsStatusIntoWriterFailed) {
    SimulatedOtp otp;
    // Writes are counted from 1, so this fails the only block of the byte record.
    otp.fail_on_write = 1;
    otp.fail_status = GetParam().status;
    EXPECT_EQ(Describe(otp.Read().WriteByte(kId, 1)), Describe<void>(Error(GetParam().error)));
    // 0x0 is the code for a key that is not found; the failed write must leave no record behind.
    EXPECT_EQ(Describe(otp.Read().ReadByte(kId)), "error 0x0");
}

// The status 0x80000 has no bit among the kept 19, and the result is still 0x80000: the marker bit
// alone tells a writer failure from codes such as 0x4.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterFailure,
    testing::Values(WriterStatusCase{"one", 1, 0x80001},
                    WriterStatusCase{"largest_kept_status", 0x7FFFF, 0xFFFFF},
                    WriterStatusCase{"status_with_only_bit_19_set", 0x80000, 0x80000},
                    WriterStatusCase{"high_bits_are_dropped", 0x12345678, 0x80000 | 0x45678},
                    WriterStatusCase{"all_ones", 0xFFFFFFFF, 0xFFFFF}),
    CaseName);

struct InterruptCase {
    const char* name;
    // Counted from 1 in the order of the writes, so 3 means the key block of a text that takes
    // three.
    std::size_t failing_write;
    // Includes the block whose write failed, since the simulation logs the attempt, but none after
    // it.
    std::vector<uint8_t> blocks_tried;
};

class InterruptedAppend : public testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptedAppend, StopsAtFirstFailureAndLeavesNoFindableRecord) {
    SimulatedOtp otp;
    otp.fail_on_write = GetParam().failing_write;
    // The text takes blocks 31, 30 and 29 in this order. As the key comes with the last one, a
    // stop after the first or second leaves only blocks without a key, which no search for kKey
    // can match.
    EXPECT_EQ(Describe(otp.Read().WriteString(kKey, "abcdefghijklmnopqrstuvwxyz0123")),
              Describe<void>(Error(otp::WriterFailedError(1))));
    std::vector<uint8_t> tried;
    for (const Write& w : otp.writes) tried.push_back(w.block_index);
    EXPECT_EQ(tried, GetParam().blocks_tried);
    EXPECT_EQ(Describe(otp.Read().ReadString(kKey)), "error 0x0");
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedAppend,
                         testing::Values(InterruptCase{"first_write", 1, {31}},
                                         InterruptCase{"middle_write", 2, {31, 30}},
                                         InterruptCase{"key_block_write", 3, {31, 30, 29}}),
                         CaseName);

// An area read in part (or in excess): the handler sees only the complete
// blocks of the first 512 bytes and never touches a byte past those read. The
// bytes live in a heap block of exactly the length read, so AddressSanitizer
// reports any read past it.
struct ShortReadCase {
    const char* name;
    // Bytes handed to the handler, from 0 up to the 544 that the simulated device holds.
    std::size_t length;
    std::vector<std::pair<std::size_t, BlockBytes>> blocks;  // block 32 lies past the area
    uint32_t key;
    tl::expected<std::string, uint32_t> text;
    tl::expected<uint8_t, uint32_t> byte;
    std::size_t free_blocks;
};

class ShortRead : public testing::TestWithParam<ShortReadCase> {};

TEST_P(ShortRead, SearchesOnlyCompleteBlocksOfBytesRead) {
    const ShortReadCase& c = GetParam();
    // 512 + 32 = 544 bytes, so that a block can be placed behind the area to show that a longer
    // read does not bring it in.
    std::vector<std::byte> device(otp_test::kAreaSize + 2 * otp_test::kBlockSize, std::byte{0xFF});
    for (const auto& [index, block] : c.blocks) {
        std::ranges::copy(block, device.begin() + index * otp_test::kBlockSize);
    }
    const auto bytes = std::make_unique<std::byte[]>(c.length);
    std::copy_n(device.begin(), c.length, bytes.get());

    // Only lends its writer, which the handler needs to be built; the bytes searched are the ones
    // copied above.
    SimulatedOtp otp;
    const Handler handler({bytes.get(), c.length}, otp.Writer());
    EXPECT_EQ(Describe(handler.ReadString(c.key)), Describe(c.text));
    EXPECT_EQ(Describe(handler.ReadByte(c.key)), Describe(c.byte));
    EXPECT_EQ(handler.GetFreeBlockCount(), c.free_blocks);
}

// In the 100-byte case blocks 0 to 5 are complete and bytes 96 to 99 are exactly the key of the
// record in block 6, yet it must not match. A text that fills block 5 of a 96-byte read has no
// known end, so it gives IncompleteArea while its first byte can still be read. The same text in
// block 31 of a 544-byte read is complete, because there the area itself ends, and block 32 adds
// nothing to it. Free counts follow the same limit: 511 bytes give 31.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortRead,
    testing::Values(
        ShortReadCase{"nothing_read", 0, {}, kId, Error(otp::NotFound), Error(otp::NotFound), 0},
        ShortReadCase{"less_than_one_block",
                      15,
                      {{0, KeyBlock(kId, "\x03")}},
                      kId,
                      Error(otp::NotFound),
                      Error(otp::NotFound),
                      0},
        ShortReadCase{"one_complete_block", 16, {{0, KeyBlock(kId, "\x03")}}, kId, "\x03", 3, 0},
        ShortReadCase{"record_in_partial_last_block_is_not_searched",
                      100,
                      {{6, KeyBlock(kId, "\x03")}},
                      kId,
                      Error(otp::NotFound),
                      Error(otp::NotFound),
                      6},
        ShortReadCase{"record_in_block_31_of_511_bytes_is_not_searched",
                      511,
                      {{31, KeyBlock(kId, "\x03")}},
                      kId,
                      Error(otp::NotFound),
                      Error(otp::NotFound),
                      31},
        ShortReadCase{
            "text_ending_inside_bytes_read", 96, {{5, KeyBlock(kKey, "abc")}}, kKey, "abc", 'a', 5},
        ShortReadCase{"text_running_past_bytes_read_is_unknown",
                      96,
                      {{5, KeyBlock(kKey, "hello world!")}},
                      kKey,
                      Error(otp::IncompleteArea),
                      'h',
                      5},
        ShortReadCase{"text_stops_at_area_end_in_a_longer_read",
                      544,
                      {{31, KeyBlock(kKey, "hello world!")}, {32, Bytes("more")}},
                      kKey,
                      "hello world!",
                      'h',
                      31},
        ShortReadCase{"record_past_the_area_in_a_longer_read",
                      544,
                      {{32, KeyBlock(kId, "\x03")}},
                      kId,
                      Error(otp::NotFound),
                      Error(otp::NotFound),
                      32}),
    CaseName);

TEST(ShortRead, WritesAreRefusedSinceBlocksNotReadMayHoldTheKey) {
    std::vector<std::byte> bytes(100, std::byte{0xFF});
    // Block 0 holds the record, and blocks 1 to 5 are seen as erased. There is thus free space in
    // view, and the refusals below come from the short read alone.
    std::ranges::copy(KeyBlock(kId, "\x03"), bytes.begin());
    SimulatedOtp otp;
    Handler handler(bytes, otp.Writer());
    EXPECT_EQ(Describe(handler.WriteByte(kOther, 1)), "error 0x6");
    EXPECT_EQ(Describe(handler.WriteStringList(kOther, Lines{"a"})), "error 0x6");
    // The expected value 3 is right, so this gets as far as needing a new block and is refused for
    // the same reason as the writes above.
    EXPECT_EQ(Describe(handler.ReplaceByte(kId, 4, 3)), "error 0x6");
    EXPECT_EQ(Describe(handler.WriteByte(kId, 3)), "ok");  // already holds it: nothing to write
    EXPECT_TRUE(otp.writes.empty());
}

}  // namespace
