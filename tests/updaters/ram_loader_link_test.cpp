#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/updaters/loader_line.h"
#include "updaters/ram_loader_link.h"
#include "updaters/ram_loader_protocol.h"

namespace {

using namespace std::chrono_literals;
using ram_loader::Frame;
using ram_loader::Link;

// The loader's side of the line, in process: it takes frames as the loader does (in order,
// a damaged or missing frame asked for again once, a frame done already answered again, not
// done again) and answers at once, inside Transmit. Faults are scripted by the index of the
// transmission they strike.
class LoaderPeer final : public LoaderLine {
public:
    enum class Fault { Lose, Garble, LoseAnswer, FlashError, Refuse, SilentFromHere };
    struct Scripted {
        unsigned transmission;
        Fault fault;
    };

    explicit LoaderPeer(std::vector<Scripted> script) : script(std::move(script)) {}

    // The sequence numbers of the frames done, in the order done.
    std::vector<uint8_t> done;
    // Every frame that arrived whole, sent again or not.
    std::vector<uint8_t> received;
    unsigned transmissions = 0;

    void Transmit(std::span<const std::byte> data) override {
        const unsigned index = transmissions++;
        const std::optional<Fault> fault = FaultAt(index);
        if (silent || fault == Fault::Lose) return;
        if (fault == Fault::SilentFromHere) {
            silent = true;
            return;
        }
        std::vector<std::byte> bytes(data.begin(), data.end());
        if (fault == Fault::Garble) bytes.at(bytes.size() / 2) ^= std::byte{0x01};
        for (const auto& result : decoder.Feed(bytes)) {
            if (std::holds_alternative<ram_loader::Damaged>(result)) {
                AskAgain();
                continue;
            }
            Take(std::get<Frame>(result), fault);
        }
    }


    static constexpr uint32_t kErrorAddress = 0x08000A08;

    // The loader's first frame, unasked; `damaged` spoils its CRC.
    void Greet(const std::vector<std::byte>& fields, bool damaged = false) {
        std::vector<std::byte> payload(8, std::byte{0});
        payload.insert(payload.end(), fields.begin(), fields.end());
        auto bytes = ram_loader::Encode(Frame{0, LOADER_ANSWER_GREETING, payload});
        if (damaged) bytes.back() ^= std::byte{0x80};
        for (const std::byte byte : bytes) rx(byte);
    }

private:
    std::optional<Fault> FaultAt(unsigned index) const {
        for (const auto& s : script)
            if (s.transmission == index) return s.fault;
        return std::nullopt;
    }

    void AskAgain() {
        if (!again_asked) Answer(expected, LOADER_ANSWER_AGAIN);
        again_asked = true;
    }

    void Take(const Frame& frame, std::optional<Fault> fault) {
        received.push_back(frame.sequence);
        const auto behind = static_cast<uint8_t>(expected - frame.sequence);
        if (behind > 0 && behind <= 128) {
            Answer(frame.sequence, LOADER_ANSWER_DONE, Bytes({frame.sequence}));
            return;
        }
        if (frame.sequence != expected) {
            AskAgain();
            return;
        }
        ++expected;
        again_asked = false;
        done.push_back(frame.sequence);
        if (fault == Fault::FlashError) {
            status |= LOADER_STATUS_PROGRAMMING;
            error_address = kErrorAddress;
        }
        if (fault == Fault::LoseAnswer) return;
        if (fault == Fault::Refuse) {
            Answer(frame.sequence, LOADER_ANSWER_REFUSED, Bytes({LOADER_REFUSED_ADDRESS}));
            return;
        }
        // The answer's data names its frame, so a mismatched answer shows.
        Answer(frame.sequence, LOADER_ANSWER_DONE, Bytes({frame.sequence}));
    }

    std::vector<Scripted> script;
    uint8_t expected = 0;
    bool again_asked = false;
    bool silent = false;
};

Link::Options ShortTimes() {
    Link::Options options;
    options.answer_margin = 30ms;
    options.max_resends = 2;
    return options;
}

std::vector<std::byte> WriteAt(uint32_t address) {
    return ram_loader::WritePayload(address, std::vector<std::byte>(64, std::byte{0x5A}));
}

std::vector<uint8_t> Sequence(unsigned count) {
    std::vector<uint8_t> numbers;
    for (unsigned i = 0; i < count; ++i) numbers.push_back(static_cast<uint8_t>(i));
    return numbers;
}

TEST(RamLoaderLink, EveryFrameIsDoneOnceInOrderAndItsOwnAnswerReturns) {
    using Fault = LoaderPeer::Fault;
    struct Case {
        const char* name;
        std::vector<LoaderPeer::Scripted> script;
        unsigned resends;
    };
    const Case cases[] = {
        {"in order", {}, 0},
        // Frame 4 shows the gap, and the next Send acts on the loader's request: 3 and 4 again.
        {"one lost", {{3, Fault::Lose}}, 2},
        // The loader asks at once; the next Send brings 3 again before 4 goes out.
        {"one garbled", {{3, Fault::Garble}}, 1},
        // The loader asks once per awaited frame: the damaged resend leaves frames 3 to 9
        // unanswered until the time of frame 3 runs out, and all seven go again.
        {"the resent frame garbled too", {{3, Fault::Garble}, {4, Fault::Garble}}, 8},
        // Nothing follows the last frame: only its time running out brings it again.
        {"the last one lost", {{9, Fault::Lose}}, 1},
        // Done, but its answer lost: sent again, answered again, not done again.
        {"an answer lost", {{4, Fault::LoseAnswer}}, 1},
        {"the last answer lost", {{9, Fault::LoseAnswer}}, 1},
    };
    constexpr unsigned kFrames = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderPeer peer(c.script);
        Link link(peer, ShortTimes());
        std::vector<std::vector<std::byte>> answers(kFrames);
        for (unsigned i = 0; i < kFrames; ++i) {
            ASSERT_TRUE(link.Send(LOADER_CMD_WRITE, WriteAt(0x08000000 + 64 * i),
                                  [&answers, i](const ram_loader::Answer& answer) {
                                      answers[i].insert(answers[i].end(), answer.data.begin(),
                                                        answer.data.end());
                                  }))
                << link.Failure();
        }
        ASSERT_TRUE(link.Flush()) << link.Failure();
        EXPECT_EQ(peer.done, Sequence(kFrames));
        for (unsigned i = 0; i < kFrames; ++i)
            EXPECT_EQ(answers[i], Bytes({i})) << "frame " << i << " got another's answer";
        EXPECT_EQ(link.Resends(), c.resends);
    }
}

TEST(RamLoaderLink, SequenceNumbersWrapAround) {
    LoaderPeer peer({{300, LoaderPeer::Fault::Garble}});
    Link link(peer, ShortTimes());
    for (unsigned i = 0; i < 600; ++i)
        ASSERT_TRUE(link.Send(LOADER_CMD_CRC_RANGE, ram_loader::CrcRangePayload(0x08000000, 4)))
            << link.Failure();
    ASSERT_TRUE(link.Flush()) << link.Failure();
    ASSERT_EQ(peer.done.size(), 600u);
    for (size_t i = 0; i < peer.done.size(); ++i) ASSERT_EQ(peer.done[i], i % 256) << i;
}

TEST(RamLoaderLink, FailuresNameTheirCause) {
    using Fault = LoaderPeer::Fault;
    struct Case {
        const char* name;
        std::vector<LoaderPeer::Scripted> script;
        std::string failure;
        unsigned transmissions;
    };
    const Case cases[] = {
        {"a flash error in the status names its address",
         {{2, Fault::FlashError}},
         "Flash error at 0x08000A08: PROGERR (reported after Write at 0x08000080 (frame 2))",
         3},
        {"a refusal names the frame and the reason",
         {{1, Fault::Refuse}},
         "The RAM loader refused Write at 0x08000040 (frame 1): an address outside main flash",
         2},
        // Three frames sent, and twice again: then the loader is taken for gone.
        {"a silent loader",
         {{0, Fault::SilentFromHere}},
         "The RAM loader did not take Write at 0x08000000 (frame 0) in 3 attempts: check the "
         "cable",
         9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderPeer peer(c.script);
        Link link(peer, ShortTimes());
        bool sent = true;
        for (unsigned i = 0; i < 3 && sent; ++i)
            sent = link.Send(LOADER_CMD_WRITE, WriteAt(0x08000000 + 64 * i));
        EXPECT_FALSE(link.Flush());
        EXPECT_EQ(link.Failure(), c.failure);
        EXPECT_FALSE(link.Send(LOADER_CMD_WRITE, WriteAt(0x08000100))) << "goes on after failing";
        EXPECT_EQ(peer.transmissions, c.transmissions);
    }
}

TEST(RamLoaderLink, FramesInFlightNeverExceedTheLoadersRing) {
    // The loader stays silent: frames go out until the window is full, and the one that does
    // not fit waits until the link gives up.
    struct Case {
        const char* name;
        size_t window_bytes;
        size_t data_bytes;
        unsigned sent;
    };
    const size_t frame = 4 + 64 + LOADER_FRAME_OVERHEAD;  // a Write of 64 bytes
    const Case cases[] = {
        {"three frames fill it exactly", 3 * frame, 64, 3},
        {"a byte short of three", 3 * frame - 1, 64, 2},
        {"a frame larger than the window still goes out alone", frame - 1, 64, 1},
        {"never more frames than sequence numbers tell apart", 1 << 20, 8, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderPeer peer({{0, LoaderPeer::Fault::SilentFromHere}});
        auto options = ShortTimes();
        options.window_bytes = c.window_bytes;
        options.max_resends = 0;
        Link link(peer, options);
        unsigned accepted = 0;
        while (accepted < 100 &&
               link.Send(LOADER_CMD_WRITE, ram_loader::WritePayload(
                                               0x08000000, std::vector<std::byte>(c.data_bytes))))
            ++accepted;
        EXPECT_EQ(accepted, c.sent);
        EXPECT_EQ(peer.transmissions, c.sent);
    }
}

TEST(RamLoaderLink, GreetingIsAwaitedAndRead) {
    const auto fields = Bytes({LOADER_PROTOCOL_VERSION, 0x82, 0x04, 0x00, 0x40, 0x00, 0x00, 0x00,
                               0x04, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 16});
    {
        LoaderPeer peer({});
        Link link(peer, ShortTimes());
        EXPECT_EQ(link.AwaitGreeting(20ms), std::nullopt) << "nothing came";
    }
    {
        LoaderPeer peer({});
        Link link(peer, ShortTimes());
        peer.Greet(fields, /*damaged=*/true);
        EXPECT_EQ(link.AwaitGreeting(20ms), std::nullopt) << "a damaged greeting is none";
    }
    LoaderPeer peer({});
    Link link(peer, ShortTimes());
    peer.Greet(fields);
    EXPECT_EQ(link.AwaitGreeting(20ms), (ram_loader::Greeting{LOADER_PROTOCOL_VERSION, 0x482, 16384,
                                                              1024, 8192, 0x200000, 16}));
}

}  // namespace
