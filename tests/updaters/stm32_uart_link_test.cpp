/*
 * Pins down the link side of the UART back end against scripted devices: the exact frames sent,
 * the failure texts printed, the driver setup changes and the time-outs. A test queues one answer
 * per expected transmission, calls the updater, then compares what the scripted UART recorded.
 * Most tests connect first and skip the connection's frames by counting ConnectTransmissions()
 * from the start of the record. The receive queue is also tested by itself, on one thread and
 * across two. Tables of connection and time-out cases run their rows concurrently, each with its
 * own updater.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shared/message_helper.h"
#include "tests/updaters/concurrent_rows.h"
#include "tests/updaters/uart_updater_fixture.h"
#include "updaters/rx_byte_queue.h"

namespace {

using test::ChipAnswers;
using test::ConnectScript;
using test::ConnectTransmissions;
using test::QueueConnect;
using test::ScriptedUart;
using test::ScriptedUpdater;
using Answer = ScriptedUart::Answer;

// Consecutive byte values that wrap after 0xFF, so a lost, repeated or shifted byte shows in a
// comparison. Ramp(70, 3) runs from 3 to 72.
std::vector<std::byte> Ramp(std::size_t count, unsigned start = 0) {
    std::vector<std::byte> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::byte>(start + i);
    return bytes;
}

// Joins the parts in the order given, mostly to put an acknowledge in front of data within one
// answer.
std::vector<std::byte> Concat(std::initializer_list<std::vector<std::byte>> parts) {
    std::vector<std::byte> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// All 64 places must be usable, and a refused Push must leave the stored bytes as they were: 0xEE
// may not turn up among the popped values.
TEST(RxByteQueue, HoldsSixtyFourBytesAndDropsTheNext) {
    stm32_updater::RxByteQueue<64> queue;
    for (unsigned i = 0; i < 64; ++i) EXPECT_TRUE(queue.Push(static_cast<std::byte>(i)));
    EXPECT_FALSE(queue.Push(std::byte{0xEE}));
    for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(queue.Pop(), static_cast<std::byte>(i));
    EXPECT_EQ(queue.Pop(), std::nullopt);
    // The indices wrap: the queue keeps working past its end.
    for (unsigned round = 0; round < 3; ++round) {
        // Rounds of 50 against 64 places start at a different offset each time. After the first 64
        // pushes, round two covers pushes 115 to 164 and crosses 128, round three covers 165 to
        // 214 and crosses 192.
        for (unsigned i = 0; i < 50; ++i) ASSERT_TRUE(queue.Push(static_cast<std::byte>(i)));
        for (unsigned i = 0; i < 50; ++i) ASSERT_EQ(queue.Pop(), static_cast<std::byte>(i));
    }
}

// One thread pushes and the other pops, each yielding when the queue is full or empty. The values
// repeat every 251 bytes, which shares no factor with 64, so a slip by a whole queue length, or by
// 256 bytes, still gives a mismatch.
TEST(RxByteQueue, HandsBytesAcrossThreadsInOrder) {
    stm32_updater::RxByteQueue<64> queue;
    constexpr unsigned kBytes = 200000;
    std::thread producer([&] {
        for (unsigned i = 0; i < kBytes; ++i) {
            while (!queue.Push(static_cast<std::byte>(i % 251))) std::this_thread::yield();
        }
    });
    // Mismatches are counted and checked once at the end, which keeps the consumer loop short and
    // avoids thousands of failure messages.
    unsigned mismatches = 0;
    for (unsigned i = 0; i < kBytes;) {
        if (const auto b = queue.Pop()) {
            if (*b != static_cast<std::byte>(i % 251)) ++mismatches;
            // The index advances only on a received byte, so the loop ends when all 200000 have
            // come through, and the producer has then finished pushing.
            ++i;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(mismatches, 0u);
}

// One connection attempt. The text also decides the expected result: ConnectDevice must return
// true exactly when it is empty.
struct ConnectRow {
    const char* name;
    std::vector<Answer> answers;  // one per transmission
    std::string text;             // empty: the connection succeeds
};

// The version byte holds the major number in its high digit and the minor in its low one: 0x33
// stands for 3.3.
ChipAnswers WithVersion(unsigned version) {
    ChipAnswers chip;
    chip.version = version;
    return chip;
}
// ID bytes go most significant first: {0x04, 0x69} reads as 0x469, while {0x69} alone reads as
// 0x069.
ChipAnswers WithId(std::vector<unsigned> id) {
    ChipAnswers chip;
    chip.id = std::move(id);
    return chip;
}
// The count must be at least 1, since the first entry is overwritten.
ChipAnswers WithCommandCount(std::size_t count) {
    ChipAnswers chip;
    chip.commands.assign(count, 0x63);
    chip.commands[0] = 0x01;
    return chip;
}

// 67 bytes in all: more than the receive queue holds at once, so the second
// half comes once the first was surely taken.
std::vector<Answer> FullGetAnswerInTwoPieces() {
    // Entry 0 of the script answers the synchronisation, entry 1 answers Get. The 67 bytes are the
    // acknowledge, the count, the version, 63 commands and the closing acknowledge; 34 go out at
    // once and 33 follow 200 ms later.
    auto script = ConnectScript(WithCommandCount(63));
    auto& get = script[1][0].bytes;
    // The tail has to be copied before the resize below cuts it off.
    const std::vector<std::byte> rest(get.begin() + 34, get.end());
    get.resize(34);
    // Adding a piece may move the existing ones in memory, so the reference taken above must not
    // be used after this line.
    script[1].push_back({std::chrono::milliseconds(200), rest});
    return script;
}

// A chip left synchronised answers the synchronisation's NACK, and its pair is learnt from it.
std::vector<Answer> NackedSynchronisation() {
    // Only the first answer is replaced. The remaining ones still acknowledge with 0x79, so the
    // connection succeeds only if 0x1F selected the 0x79/0x1F pair.
    auto script = ConnectScript();
    script[0] = {{{}, Bytes({0x1F})}};
    return script;
}

// Each row changes one property of an otherwise normal connection. The limits are tested from both
// sides: count byte 63 is accepted and 64 is refused, version 3.3 passes and 3.2 does not. In the
// garbage row the first byte decides; the 0x79 behind it does not rescue the synchronisation.
TEST(Connect, AcceptsOnlySupportedBootloadersAndChips) {
    ChipAnswers alternate_pair;
    alternate_pair.ack = 0x75;
    const std::vector<ConnectRow> rows = {
        {"product 0x469", ConnectScript(WithId({0x04, 0x69})), ""},
        {"product 0x479", ConnectScript(WithId({0x04, 0x79})), ""},
        {"product 0x482", ConnectScript(WithId({0x04, 0x82})), ""},
        {"product 0x468", ConnectScript(WithId({0x04, 0x68})), 
         "product ID 0x468 is not supported: this updater knows only 0x469, 0x479, 0x482; "
         "nothing was erased; use a device this firmware is meant for"},
        {"one-byte Get ID answer is the whole ID", ConnectScript(WithId({0x69})),
         "product ID 0x069 is not supported: this updater knows only 0x469, 0x479, 0x482; "
         "nothing was erased; use a device this firmware is meant for"},
        {"three-byte Get ID answer", ConnectScript(WithId({0x00, 0x04, 0x69})),
         "Too many bytes, not 3"},
        {"protocol version 3.3", ConnectScript(WithVersion(0x33)), ""},
        {"protocol version 3.0", ConnectScript(WithVersion(0x30)), "protocol version wrong: 0x30"},
        {"protocol version 3.2", ConnectScript(WithVersion(0x32)), "protocol version wrong: 0x32"},
        {"protocol version 4.0", ConnectScript(WithVersion(0x40)), "protocol version wrong: 0x40"},
        {"Get count byte 63 fills the answer buffer", FullGetAnswerInTwoPieces(), ""},
        {"Get count byte 64 overflows the answer buffer", ConnectScript(WithCommandCount(64)),
         "Too many bytes to receive, command Get"},
        {"alternate acknowledge pair", ConnectScript(alternate_pair), ""},
        {"NACK to the synchronisation: a chip already synchronised", NackedSynchronisation(), ""},
        {"garbage answer to the synchronisation",
         {{{{}, Bytes({0x00, 0x79})}}},
         "Invalid ACK byte setup 0x00, command Init con"},
    };
    // Rows share no updater or UART, so they can run at the same time without taking each other's
    // answers.
    const auto run = test::RunRowsConcurrently<ConnectRow>(rows, [](const ConnectRow& row) {
        ScriptedUpdater s;
        for (const auto& a : row.answers) s.uart.QueueAnswer(a);
        EXPECT_EQ(s.updater.ConnectDevice(), row.text.empty());
        const auto sent = s.uart.Sent();
        // Stops this row before sent[0] is read from an empty record. Rows that fail must have
        // sent the synchronisation byte too.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], Bytes({0x7F})) << "synchronisation first";
    });
    test::ExpectEachRowsText<ConnectRow>(rows, run);
}

// Follows the link through connecting and disconnecting: one setup change each way, and no
// subscription left at the end.
TEST(Connect, SendsTheQueriesInOrderAndSetsTheLinkUp) {
    ScriptedUpdater s;
    QueueConnect(s.uart);
    ASSERT_TRUE(s.updater.ConnectDevice());
    const auto sent = s.uart.Sent();
    ASSERT_EQ(sent.size(), ConnectTransmissions());
    // A command goes out with its complement, such as 0x11 with 0xEE. The address 0x1FFF75E0 is
    // followed by the XOR of its four bytes, 0x75. A length is sent as one less than the count, so
    // two bytes become 0x01 with the complement 0xFE. Frames after the sixth are covered here only
    // by the size check above.
    EXPECT_THAT(std::vector(sent.begin(), sent.begin() + 6),
                testing::ElementsAre(Bytes({0x7F}), Bytes({0x00, 0xFF}), Bytes({0x02, 0xFD}),
                                     Bytes({0x11, 0xEE}), Bytes({0x1F, 0xFF, 0x75, 0xE0, 0x75}),
                                     Bytes({0x01, 0xFE})))
        << "Get, Get ID, then the flash size's two bytes";
    using Rate = hal::uart::IUartDriver::Rate;
    using Settings = hal::uart::IUartDriver::Settings;
    const hal::uart::IUartDriver::Setup_t link{static_cast<Rate>(1), static_cast<Settings>(1)};
    // The setup the driver had before connecting, which the disconnect must put back.
    const hal::uart::IUartDriver::Setup_t before{static_cast<Rate>(4), static_cast<Settings>(1)};
    EXPECT_THAT(s.uart.SetupCalls(), testing::ElementsAre(link));
    s.updater.DisconnectDevice();
    EXPECT_THAT(s.uart.SetupCalls(), testing::ElementsAre(link, before));
    EXPECT_FALSE(s.uart.Subscribed());
}

// The stray bytes are injected from the hook that runs between the first and the second switching
// of the first output. If they were kept, they would be read in place of the scripted answers, and
// the connection would go wrong from the synchronisation on.
TEST(Connect, DiscardsApplicationChatterBeforeTheSynchronisation) {
    ScriptedUart uart;
    dispatcher::Dispatcher dispatcher{{}, 1};
    std::mutex mutex;
    // Arrives during the outputs' first hold, once the back end listens and before anything
    // was sent; 0x1F would be taken for a NACK of the synchronisation.
    const auto chatter = [&uart] {
        uart.Inject(Bytes({0x1F, 0x00, 0x42}));
        // Holds the hook until the bytes have reached the listener. Otherwise they might arrive
        // after the back end has emptied its queue, and the test would no longer check the
        // discarding.
        uart.WaitDelivered();
    };
    // The UART, dispatcher and mutex are declared before the updater that works with them, so they
    // are destroyed after it.
    stm32_updater::Stm32UartUpdater updater([](bool) {}, [](bool) {}, uart, dispatcher, mutex, 1,
                                            false, chatter);
    QueueConnect(uart);
    ASSERT_TRUE(uart.Sent().empty());
    EXPECT_TRUE(updater.ConnectDevice());
}

// On the desktop no output line is wired: none is driven, and connecting and programming
// work all the same.
TEST(Connect, WithoutOutputHooksTheDeviceIsStillConnectedAndProgrammed) {
    ScriptedUart uart;
    dispatcher::Dispatcher dispatcher{{}, 1};
    std::mutex mutex;
    stm32_updater::Stm32UartUpdater updater(nullptr, nullptr, uart, dispatcher, mutex, 1, false);
    QueueConnect(uart);
    ASSERT_TRUE(updater.ConnectDevice());
    uart.QueueAnswer(Bytes({0x79, 0x31, 0x00, 0x00, 0x79}));      // Get Version
    // Answers go one per transmission: two for the erase (command, page list) and three for the
    // single Write (command, address, data).
    for (int i = 0; i < 5; ++i) uart.QueueAnswer(Bytes({0x79}));  // Extended Erase, Write
    EXPECT_TRUE(updater.Update(Bytes({1, 2, 3, 4, 5, 6, 7, 8}), [](auto, auto) {}));
}

// Records both outputs and both hooks in one list, so their order relative to each other is
// checked, not just that each was called.
TEST(Connect, CallsTheOutputHooksAroundTheSynchronisation) {
    ScriptedUart uart;
    dispatcher::Dispatcher dispatcher{{}, 1};
    std::mutex mutex;
    std::vector<std::string> calls;
    const auto out = [&calls](const char* name) {
        // The name is captured by value because the outer lambda's parameter is gone when the hook
        // runs; the list is captured by reference and outlives the updater.
        return [&calls, name](bool on) { calls.push_back(std::string(name) + (on ? "+" : "-")); };
    };
    stm32_updater::Stm32UartUpdater updater(
        out("a"), out("b"), uart, dispatcher, mutex, 1, false, [&] { calls.push_back("before"); },
        [&] { calls.push_back("after"); });
    QueueConnect(uart);
    ASSERT_TRUE(updater.ConnectDevice());
    // The first output is switched on again after the "before" hook, together with the second, and
    // released before "after" runs. No "b-" appears: the second output is still on when
    // ConnectDevice returns.
    EXPECT_THAT(calls, testing::ElementsAre("a+", "before", "a+", "b+", "a-", "after"));
}

// No connection has saved a setup, so zeros are written back. The driver still gets exactly one
// Setup call.
TEST(Connect, DisconnectWithoutConnectRestoresTheZeroSetup) {
    ScriptedUpdater s;
    s.updater.DisconnectDevice();
    using Rate = hal::uart::IUartDriver::Rate;
    using Settings = hal::uart::IUartDriver::Settings;
    EXPECT_THAT(s.uart.SetupCalls(), testing::ElementsAre(hal::uart::IUartDriver::Setup_t{
                                         static_cast<Rate>(0), static_cast<Settings>(0)}));
}

// The synchronisation answered with 0x75 makes 0x75/0x3F the valid pair. From then on 0x79 is an
// invalid byte, and 0x3F must be reported as a refusal.
TEST(AckPair, SyncAnswerFixesThePairForTheSession) {
    ScriptedUpdater s;
    ChipAnswers chip;
    chip.ack = 0x75;
    QueueConnect(s.uart, chip);
    ASSERT_TRUE(s.updater.ConnectDevice());
    // 0x3F is this pair's NACK; 0x79 is no answer of this chip.
    s.uart.QueueAnswer(Bytes({0x79}));
    testing::internal::CaptureStdout();
    // The 0x79 answers the Read command frame, so this read ends at its first frame and leaves no
    // answer behind for the next one.
    EXPECT_TRUE(s.updater.GetOtp(0x1FFF7000, 4).empty());
    // Each round acknowledges the command and refuses the address. Two rounds are needed because a
    // refused read is tried once more before it is given up.
    for (int refusal = 0; refusal < 2; ++refusal) {
        s.uart.QueueAnswer(Bytes({0x75}));
        s.uart.QueueAnswer(Bytes({0x3F}));
    }
    EXPECT_TRUE(s.updater.GetOtp(0x1FFF7000, 4).empty());
    const std::string out = testing::internal::GetCapturedStdout();
    // Both reads print into the same capture, so each text is looked for as a part of it.
    EXPECT_THAT(out, testing::HasSubstr("\nInvalid ACK/NACK received 0x79, command Read"));
    EXPECT_THAT(out, testing::HasSubstr("\nthe bootloader refused twice to read 4 bytes of the "
                                        "OTP area at 0x1fff7000"));
}

TEST(AckPair, NextConnectionLearnsThePairAgain) {
    // A chip with the other pair, or a noise byte 0x75 taken for its acknowledge,
    // must not shut out the devices connected after it.
    ScriptedUpdater s;
    ChipAnswers alternate;
    alternate.ack = 0x75;
    QueueConnect(s.uart, alternate);
    ASSERT_TRUE(s.updater.ConnectDevice());
    // There is no DisconnectDevice in between: ConnectDevice itself has to drop the pair learnt
    // before, or the 0x79 of this chip would be rejected.
    QueueConnect(s.uart);
    EXPECT_TRUE(s.updater.ConnectDevice());
}

// 70 bytes are split into pieces of 32, 32 and 6. The test checks both the assembled data and each
// frame that asked for it.
TEST(GetOtp, ReadsInPiecesOfThirtyTwoBytes) {
    ScriptedUpdater s;
    QueueConnect(s.uart);
    ASSERT_TRUE(s.updater.ConnectDevice());
    const auto otp = Ramp(70, 3);
    // Each piece twice: Read Memory's answer has no checksum, so the two must agree.
    for (std::size_t at = 0; at < otp.size(); at += 32) {
        for (int read = 0; read < 2; ++read) {
            // One read takes three answers: an acknowledge for the command, one for the address,
            // and one for the length with the data right behind it.
            s.uart.QueueAnswer(Bytes({0x79}));
            s.uart.QueueAnswer(Bytes({0x79}));
            // The last piece is shorter: at 64, min(32, 70 - 64) gives 6.
            const std::size_t n = std::min<std::size_t>(32, otp.size() - at);
            s.uart.QueueAnswer(Concat({Bytes({0x79}), {otp.begin() + at, otp.begin() + at + n}}));
        }
    }
    EXPECT_EQ(s.updater.GetOtp(0x12345678, 70), otp);
    const auto sent = s.uart.Sent();
    // Three pieces, each read twice, with three frames a read: 3 * 2 * 3 = 18.
    ASSERT_EQ(sent.size(), ConnectTransmissions() + 18u);
    const auto read = [](std::vector<std::byte> address, std::vector<std::byte> length) {
        return std::vector{Bytes({0x11, 0xEE}), address, length};
    };
    std::vector<std::vector<std::byte>> expected;
    // The address advances by 0x20 a piece, from 0x78 to 0x98 to 0xB8 in its last byte, and the
    // checksum follows: 0x12 ^ 0x34 ^ 0x56 ^ 0x98 is 0xE8. Length bytes hold the count less one,
    // so 32 is 0x1F and 6 is 0x05.
    for (const auto& piece : {read(Bytes({0x12, 0x34, 0x56, 0x78, 0x08}), Bytes({0x1F, 0xE0})),
                              read(Bytes({0x12, 0x34, 0x56, 0x98, 0xE8}), Bytes({0x1F, 0xE0})),
                              read(Bytes({0x12, 0x34, 0x56, 0xB8, 0xC8}), Bytes({0x05, 0xFA}))}) {
        // Inserted twice in a row: the second read of a piece comes before the next piece is
        // started.
        expected.insert(expected.end(), piece.begin(), piece.end());
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(
        std::vector(sent.begin() + static_cast<std::ptrdiff_t>(ConnectTransmissions()), sent.end()),
        expected);
}

// No connection is made here, so the record must be empty altogether, without even a
// synchronisation byte.
TEST(GetOtp, SizeZeroSendsNothing) {
    ScriptedUpdater s;
    EXPECT_TRUE(s.updater.GetOtp(0x1FFF7000, 0).empty());
    EXPECT_TRUE(s.uart.Sent().empty());
}

// Fills the receive queue before anyone reads, adds one byte too many, and then lets GetOtp work
// from what was stored. This relies on GetOtp using bytes that already wait in the queue rather
// than discarding them first.
TEST(ReceivePath, ByteBeyondTheFullQueueIsDroppedAndLaterBytesStillArrive) {
    ScriptedUpdater s;
    QueueConnect(s.uart);
    ASSERT_TRUE(s.updater.ConnectDevice());
    // OTP reads of 32 bytes, each answered by three acknowledges and its data, arrive while
    // nobody waits: as many as fill the queue, the last one cut short, and one byte that
    // finds the queue full. Each piece of the area is read twice.
    constexpr std::size_t kRead = stm32_updater::limits::kOtpReadChunkBytes;
    constexpr std::size_t kCapacity = stm32_updater::limits::kAnswerCapacityBytes;
    // Worked through for an assumed capacity of 64 and reads of 32 bytes: a read takes 35 bytes,
    // so one whole read fits, and the cut one gets 64 - 35 - 3 = 26 data bytes. The remaining 6
    // come later.
    constexpr std::size_t kWhole = kCapacity / (3 + kRead);
    constexpr std::size_t kCut = kCapacity - kWhole * (3 + kRead) - 3;  // data of the last read
    // The three acknowledges of the cut read must still fit, or the unsigned subtraction above
    // would wrap.
    static_assert(kCapacity - kWhole * (3 + kRead) >= 3);
    static_assert((kWhole + 1) % 2 == 0, "whole pieces, each read twice");
    std::vector<std::vector<std::byte>> reads;
    std::vector<std::byte> early;
    for (std::size_t i = 0; i <= kWhole; ++i) {
        // The integer division comes first, so reads 0 and 1 both start at 0, and reads 2 and 3 at
        // kRead. Both reads of a piece must carry equal data to be accepted.
        reads.push_back(Ramp(kRead, static_cast<unsigned>(i / 2 * kRead)));
        const auto acks = Bytes({0x79, 0x79, 0x79});
        early.insert(early.end(), acks.begin(), acks.end());
        early.insert(early.end(), reads.back().begin(),
                     reads.back().begin() + static_cast<std::ptrdiff_t>(i < kWhole ? kRead : kCut));
    }
    // The byte that finds no room. If it were stored, it would sit in the middle of the cut read's
    // data and spoil the comparison at the end.
    early.push_back(std::byte{0xEE});
    ASSERT_EQ(early.size(), kCapacity + 1);
    s.uart.Inject(early);
    // The queue must be full before GetOtp starts to empty it; otherwise the extra byte might find
    // room.
    s.uart.WaitDelivered();
    // Three frames a read; the last frame's answer is the rest of the cut read.
    for (std::size_t i = 0; i < 3 * (kWhole + 1) - 1; ++i)
        s.uart.QueueAnswer(std::vector<std::byte>{});
    // Sent only in reply to the last frame, when reading has made room again, so these bytes show
    // that reception goes on after the drop.
    s.uart.QueueAnswer(std::vector<std::byte>(reads.back().begin() + kCut, reads.back().end()));
    std::vector<std::byte> expected;
    // Takes one read of each equal pair, since GetOtp returns a piece once.
    for (std::size_t i = 0; i < reads.size(); i += 2)
        expected.insert(expected.end(), reads[i].begin(), reads[i].end());
    EXPECT_EQ(s.updater.GetOtp(0x1FFF7000, (kWhole + 1) / 2 * kRead), expected);
}

// ExitDfu runs after the disconnect here, so it has to set up the bootloader link by itself and
// restore the driver's setup when done.
TEST(ExitDfu, SendsGoAndTheAddressAndCountsTheStartOnlyWhenTheAddressIsAcknowledged) {
    ScriptedUpdater s;
    QueueConnect(s.uart);
    ASSERT_TRUE(s.updater.ConnectDevice());
    s.updater.DisconnectDevice();
    // One acknowledge for the command frame and one for the address frame; the second is what
    // makes ExitDfu return true.
    s.uart.QueueAnswer(Bytes({0x79}));
    s.uart.QueueAnswer(Bytes({0x79}));
    EXPECT_TRUE(s.updater.ExitDfu(0x08000000));
    const auto sent = s.uart.Sent();
    EXPECT_THAT(
        std::vector(sent.begin() + static_cast<std::ptrdiff_t>(ConnectTransmissions()), sent.end()),
        testing::ElementsAre(Bytes({0x21, 0xDE}), Bytes({0x08, 0x00, 0x00, 0x00, 0x08})));
    const auto setups = s.uart.SetupCalls();
    // Two setups from connecting and disconnecting, two from ExitDfu. The count is asserted
    // because the entries are indexed below.
    ASSERT_EQ(setups.size(), 4u);
    EXPECT_EQ(setups[2], setups[0]) << "the bootloader link while Go is sent";
    EXPECT_EQ(setups[3], setups[1]) << "the driver's own setup afterwards";
    EXPECT_FALSE(s.uart.Subscribed());
}

// One way for the start command to fail. The flag separates a clear refusal from the cases in
// which the device may have left its bootloader.
struct GoRow {
    const char* name;
    std::vector<std::vector<std::byte>> answers;  // to Go's command frame, then its address
    std::size_t frames_sent;                      // Go's frames that went out
    std::string text;
    bool unanswered;  // told apart from a refusal: the firmware may be running
};

// The firmware only runs once the bootloader accepted the address; anything else leaves
// the device in its bootloader and must not count as started.
TEST(ExitDfu, RefusedOrUnansweredGoIsReportedAsNotStartedAndTheDriverSetupRestored) {
    // A refused command ends the exchange after one frame, and the address is not sent. An empty
    // answer means that the device stays silent.
    const std::vector<GoRow> rows = {
        {"Go refused", {Bytes({0x1F})}, 1, "\nNACK received, command Go", false},
        {"start address refused",
         {Bytes({0x79}), Bytes({0x1F})},
         2,
         "\nGo refused the start address 0x08000000",
         false},
        // A started firmware's first byte is no refusal.
        {"start address answered by the firmware",
         {Bytes({0x79}), Bytes({0x66})},
         2,
         "\nthe answer to the start command was 0x66, neither ACK nor NACK; the firmware may "
         "have started and be sending: reset the device and check it",
         true},
        {"start address unanswered",
         {Bytes({0x79}), {}},
         2,
         "\nno answer to the start command; the firmware may have started: reset the device "
         "and check it",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedUpdater s;
        QueueConnect(s.uart);
        ASSERT_TRUE(s.updater.ConnectDevice());
        s.updater.DisconnectDevice();
        for (const auto& answer : row.answers) s.uart.QueueAnswer(answer);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(s.updater.ExitDfu(0x08000000));
        // Compared as a whole, so a second message for the same failure would be noticed.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.text);
        // Set for silence and also for a byte that is neither acknowledge nor refusal, since both
        // may come from a firmware that has started.
        EXPECT_EQ(s.updater.LastFailure().start_unanswered, row.unanswered);
        const auto sent = s.uart.Sent();
        ASSERT_EQ(sent.size(), ConnectTransmissions() + row.frames_sent);
        EXPECT_EQ(sent[ConnectTransmissions()], Bytes({0x21, 0xDE}));
        const auto setups = s.uart.SetupCalls();
        ASSERT_EQ(setups.size(), 4u);
        EXPECT_EQ(setups[3], setups[1]);
        EXPECT_FALSE(s.uart.Subscribed());
    }
}

// The chip offers neither 0x43 nor 0x44. The missing erase is reported, but Update goes on to
// write and returns true.
TEST(Update, WithoutEraseCommandsReportsItAndWritesAnyway) {
    ScriptedUpdater s;
    ChipAnswers chip;
    chip.commands = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31};
    QueueConnect(s.uart, chip);
    ASSERT_TRUE(s.updater.ConnectDevice());
    s.uart.QueueAnswer(Bytes({0x79, 0x10, 0x00, 0x00, 0x79}));  // Get Version
    // More acknowledges than are used: the one Write takes three, for its command, address and
    // data.
    for (int i = 0; i < 6; ++i) s.uart.QueueAnswer(Bytes({0x79}));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(s.updater.Update(Bytes({1, 2, 3, 4, 5, 6, 7, 8}), [](auto, auto) {}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nNo erase methods");
    // The data frame starts with the count less one, 0x07. Input bytes 5 to 8 do not go out,
    // because the marker 01 00 00 00 takes their place. The checksum covers the count as well: 7 ^
    // 1 ^ 2 ^ 3 ^ 4 ^ 1 = 2.
    const auto sent = s.uart.Sent();
    // Eight bytes are one programming unit: one Write, with the marker in its last word.
    EXPECT_THAT(std::vector(sent.begin() + static_cast<std::ptrdiff_t>(ConnectTransmissions(chip)),
                            sent.end()),
                testing::ElementsAre(Bytes({0x01, 0xFE}), Bytes({0x31, 0xCE}),
                                     Bytes({0x08, 0x00, 0x00, 0x00, 0x08}),
                                     Bytes({0x07, 1, 2, 3, 4, 0x01, 0x00, 0x00, 0x00, 0x02})));
}

// Hears the log records the process's logger sends.
struct LogSink : IListener {
    // Expects at least the six header bytes, since the text length is the message size less the
    // header. The text is copied into a string of its own.
    void OnMessage(std::span<const std::byte> message) override {
        constexpr std::size_t kHeader = 6;  // subsystem, message, to, from, level, length
        texts.emplace_back(reinterpret_cast<const char*>(message.data()) + kHeader,
                           message.size() - kHeader);
    }
    std::vector<std::string> texts;
};

// Lets one failure reach both outputs and compares them: the console gets the full text, the log
// record a cut one.
TEST(FailureReport, PrintsTheWholeTextAndLogsItsFirstHundredCharacters) {
    dispatcher::Dispatcher log_dispatcher{{}, 1};
    LogSink sink;
    const std::vector<MessagePair> log_message = {{0, 7}};
    // Declared after the sink and the dispatcher, so it is destroyed before either of them.
    const ListenerCookie sink_cookie = log_dispatcher.AddListener(0, log_message, sink);
    MessageHelper helper(log_dispatcher, 44);
    // Not called directly in this test; while it exists, the updater's failure report reaches the
    // sink through it.
    logger::Logger logger(helper);

    ScriptedUpdater s;
    QueueConnect(s.uart);
    ASSERT_TRUE(s.updater.ConnectDevice());
    // Four bytes more than the 512 KiB from 0x08000000 to 0x0807ffff, the smallest excess in whole
    // words: 524288 + 4 = 524292.
    const std::vector<std::byte> image(512 * 1024 + 4);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.updater.Update(image, [](auto, auto) {}));
    const std::string text =
        "image of 524292 bytes at 0x08000000 does not fit in flash 0x08000000-0x0807ffff of "
        "product ID 0x469, nothing erased";
    // A text of 100 characters or fewer would pass without showing the cut.
    ASSERT_GT(text.size(), 100u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n" + text);
    EXPECT_THAT(sink.texts, testing::ElementsAre(text.substr(0, 100)));
}

// Passes no image and no callback together. Update must return false with the text for the empty
// image.
TEST(Update, EmptyProgressCallbackIsNoReasonToCrash) {
    ScriptedUpdater s;
    QueueConnect(s.uart);
    ASSERT_TRUE(s.updater.ConnectDevice());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.updater.Update({}, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nempty image, nothing erased");
}

// Time-outs cost real seconds each, so their rows run side by side.

enum class Operation { Connect, ReadOtp, Go };

// One operation that ends in silence. The row passes if it takes at least at_least and less than
// that plus kTimeoutSlack.
struct TimeoutRow {
    const char* name;
    Operation operation;
    std::vector<Answer> answers;  // for the operation (after a connection, unless Connect)
    // Used by ReadOtp alone; the other operations leave it at 0.
    std::size_t otp_size;
    std::string text;
    std::chrono::milliseconds at_least;  // after the operation started
};

// The synchronisation gives up once its last 0x7F went unanswered.
constexpr auto kSilentSynchronisation =
    stm32_updater::limits::kFirstSyncAnswerWait +
    stm32_updater::limits::kSyncAnswerWait *
        static_cast<std::chrono::milliseconds::rep>(stm32_updater::limits::kMaxSyncBytes - 1);

// A time-out that waits longer than it should shows as a row that takes longer than its
// lower bound by a whole second or more; scheduling adds milliseconds.
constexpr std::chrono::milliseconds kTimeoutSlack{800};

// Checks the text and the duration of each time-out. The number in the text is what was being
// waited for: count byte 8 announces nine more bytes, and a three-byte read reports 3 although two
// had arrived.
TEST(Timeouts, EndTheOperationWithTheCommandsText) {
    using std::chrono::milliseconds;
    const auto ack = Bytes({0x79});
    // One silent wait lasts a second. The Get row adds 300 ms spent before it, 1300 in all. In the
    // late-byte row two bytes arrive after 500 ms and the wait starts anew from them, giving 500 +
    // 1000 = 1500; a wait counted from the start would end at 1000 and miss the lower bound. In
    // the silent read, the fourth answer acknowledges the second read's command, and its address
    // then goes unanswered.
    const std::vector<TimeoutRow> rows = {
        {"nothing answers the synchronisation",
         Operation::Connect,
         {},
         0,
         "receive timeout for 1 bytes, command Init con",
         milliseconds(300) + kSilentSynchronisation},
        {"Get answer stops after the count byte",
         Operation::Connect,
         {{{{}, ack}}, {{{}, Bytes({0x79, 0x08})}}},
         0,
         "receive timeout for 9 bytes, command Get",
         milliseconds(1300)},
        {"second of three reads goes silent",
         Operation::ReadOtp,
         {{{{}, ack}}, {{{}, ack}}, {{{}, Concat({ack, Ramp(32)})}}, {{{}, ack}}},
         70,
         "receive timeout for 1 bytes, command Read",
         milliseconds(1000)},
        {"read answer one byte short, its last byte late",
         Operation::ReadOtp,
         {{{{}, ack}}, {{{}, ack}}, {{{}, ack}, {milliseconds(500), Bytes({1, 2})}}},
         3,
         "receive timeout for 3 bytes, command Read",
         milliseconds(1500)},
        {"Go unanswered",
         Operation::Go,
         {},
         0,
         "receive timeout for 1 bytes, command Go",
         milliseconds(1000)},
    };
    const auto run = test::RunRowsConcurrently<TimeoutRow>(rows, [](const TimeoutRow& row) {
        ScriptedUpdater s;
        if (row.operation != Operation::Connect) {
            QueueConnect(s.uart);
            ASSERT_TRUE(s.updater.ConnectDevice());
        }
        for (const auto& a : row.answers) s.uart.QueueAnswer(a);
        // Taken after the connection and the queueing, so the bounds cover just the operation
        // itself.
        const auto start = std::chrono::steady_clock::now();
        switch (row.operation) {
            case Operation::Connect:
                EXPECT_FALSE(s.updater.ConnectDevice());
                break;
            case Operation::ReadOtp:
                EXPECT_TRUE(s.updater.GetOtp(0x1FFF7000, row.otp_size).empty());
                break;
            case Operation::Go:
                // Called while still connected, unlike in the ExitDfu tests above.
                EXPECT_FALSE(s.updater.ExitDfu(0x08000000));
                break;
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, row.at_least);
        // The slack stays below one second, so a single extra one-second wait fails the row.
        EXPECT_LT(took, row.at_least + kTimeoutSlack);
    });
    test::ExpectEachRowsText<TimeoutRow>(rows, run);
}

}  // namespace
