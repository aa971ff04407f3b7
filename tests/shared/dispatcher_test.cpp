#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "shared/dispatcher.h"
#include "tests/support/bytes.h"

namespace {

using dispatcher::Dispatcher;
using testing::ElementsAre;

struct RecordingListener : IListener {
    void OnMessage(std::span<const std::byte> message) override {
        received.emplace_back(message.begin(), message.end());
    }
    std::vector<std::vector<std::byte>> received;
};

struct RecordingFastListener : IFastListener {
    void OnFastMessage(Receiver sender, std::span<const std::byte, 2>) override {
        senders.push_back(sender);
    }
    std::vector<Receiver> senders;
};

const std::vector<MessagePair> kPair31 = {{3, 1}};
const std::array<SubsystemId, 1> kSubsystem3 = {3};

TEST(Dispatcher, ShortSequenceIsDroppedHeaderOnlyIsDelivered) {
    Dispatcher d(kSubsystem3, 1);
    RecordingListener l;
    auto cookie = d.AddListener(0, kPair31, l);
    d.SendMessage(Bytes({3, 1, 0}));
    EXPECT_TRUE(l.received.empty());
    d.SendMessage(Bytes({3, 1, 0, 9}));
    EXPECT_THAT(l.received, ElementsAre(Bytes({3, 1, 0, 9})));
}

struct RoutingCase {
    const char* name;
    Receiver receiver;
    bool five, six, zero;
};

class DispatcherRouting : public testing::TestWithParam<RoutingCase> {};

TEST_P(DispatcherRouting, ReachesSelectedListenersButNeverEchoesToSender) {
    const RoutingCase& c = GetParam();
    Dispatcher d(kSubsystem3, 1);
    RecordingListener l5, l6, l0;
    auto c5 = d.AddListener(5, kPair31, l5);
    auto c6 = d.AddListener(6, kPair31, l6);
    auto c0 = d.AddListener(0, kPair31, l0);
    d.SendMessage(Bytes({3, 1, c.receiver, 5}));
    EXPECT_EQ(l5.received.size(), c.five ? 1u : 0u);
    EXPECT_EQ(l6.received.size(), c.six ? 1u : 0u);
    EXPECT_EQ(l0.received.size(), c.zero ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatcherRouting,
                         testing::Values(RoutingCase{"to_everyone", 0, false, true, true},
                                         RoutingCase{"to_six", 6, false, true, true},
                                         RoutingCase{"to_seven", 7, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatcher, UnknownMessagesAreDropped) {
    Dispatcher d({}, 1);
    RecordingListener l;
    const std::vector<MessagePair> last = {{0, 9}};
    auto cookie = d.AddListener(0, last, l);
    d.SendMessage(Bytes({0, 10, 0, 1}));
    d.SendMessage(Bytes({12, 0, 0, 1}));
    d.SendMessage(Bytes({255, 255, 0, 1}));
    d.SendMessage(Bytes({0, 8, 0, 1}));  // known, but nobody listens
    EXPECT_TRUE(l.received.empty());
}

struct RefusedCase {
    const char* name;
    std::vector<MessagePair> messages;
};

class DispatcherRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(DispatcherRefuses, RegistrationNamingUnknownMessageTakesNoSlot) {
    Dispatcher d({}, 1);
    RecordingListener l;
    EXPECT_FALSE(d.AddListener(4, GetParam().messages, l));
    EXPECT_FALSE(d.TaskIsAttached(4));
    // Every one of the 32 slots is still free.
    std::vector<ListenerCookie> cookies;
    for (int i = 0; i < 32; ++i) cookies.push_back(d.AddListener(1, {}, l));
    EXPECT_TRUE(std::ranges::all_of(cookies, [](const auto& c) { return c != nullptr; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatcherRefuses,
                         testing::Values(RefusedCase{"subsystem_12", {{0, 1}, {12, 0}}},
                                         RefusedCase{"message_above_highest", {{0, 10}}},
                                         RefusedCase{"extra_subsystem_not_set_up", {{5, 0}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatcher, ThirtyThirdRegistrationIsRefusedUntilASlotIsReleased) {
    Dispatcher d({}, 1);
    RecordingListener l;
    std::vector<ListenerCookie> cookies;
    for (int i = 0; i < 32; ++i) cookies.push_back(d.AddListener(1, {}, l));
    EXPECT_FALSE(d.AddListener(1, {}, l));
    cookies[7].reset();
    EXPECT_TRUE(d.AddListener(1, {}, l));
}

TEST(Dispatcher, ReleasedListenerHearsNothingMore) {
    Dispatcher d(kSubsystem3, 1);
    RecordingListener l;
    auto cookie = d.AddListener(2, kPair31, l);
    cookie.reset();
    d.SendMessage(Bytes({3, 1, 0, 9}));
    EXPECT_TRUE(l.received.empty());
}

TEST(Dispatcher, AttachedIsAFlagSetByRegistrationClearedByAnyRelease) {
    Dispatcher d({}, 1);
    RecordingListener l;
    auto first = d.AddListener(7, {}, l);
    EXPECT_TRUE(d.TaskIsAttached(7));
    auto second = d.AddListener(7, {}, l);
    first.reset();
    EXPECT_FALSE(d.TaskIsAttached(7));
    auto everyone = d.AddListener(0, {}, l);
    EXPECT_FALSE(d.TaskIsAttached(0));
}

TEST(Dispatcher, FastListenersAreUniqueFourAtMostAndNotEchoed) {
    Dispatcher d({}, 1);
    RecordingFastListener a, b, c, e, f;
    auto ca = d.AddFastListener(1, a);
    EXPECT_FALSE(d.AddFastListener(2, a));
    auto cb = d.AddFastListener(2, b);
    auto cc = d.AddFastListener(3, c);
    auto ce = d.AddFastListener(4, e);
    EXPECT_FALSE(d.AddFastListener(5, f));

    const std::array<std::byte, 2> data{};
    d.SendFastMessage(2, data);
    EXPECT_THAT(a.senders, ElementsAre(2));
    EXPECT_TRUE(b.senders.empty());  // its own message
    EXPECT_THAT(c.senders, ElementsAre(2));
    EXPECT_THAT(e.senders, ElementsAre(2));
    EXPECT_TRUE(f.senders.empty());  // refused

    cb.reset();
    auto cf = d.AddFastListener(5, f);
    EXPECT_TRUE(cf);
    d.SendFastMessage(4, data);
    EXPECT_THAT(a.senders, ElementsAre(2, 4));
    EXPECT_TRUE(b.senders.empty());  // released
    EXPECT_THAT(c.senders, ElementsAre(2, 4));
    EXPECT_THAT(e.senders, ElementsAre(2));  // its own message
    EXPECT_THAT(f.senders, ElementsAre(4));
}

TEST(Dispatcher, AllocatorSkipsFixedEndpointsAndWraps) {
    Dispatcher d({}, 1);
    std::vector<Receiver> ids;
    for (int i = 0; i < 252; ++i) ids.push_back(d.AllocateEndpointId());
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[17], 18);
    EXPECT_EQ(ids[18], 20);
    EXPECT_NE(std::ranges::find(ids, 199), ids.end());
    EXPECT_EQ(*(std::ranges::find(ids, 199) + 1), 201);
    EXPECT_EQ(*(std::ranges::find(ids, 237) + 1), 240);
    EXPECT_EQ(ids[251], 0);
    EXPECT_EQ(d.AllocateEndpointId(), 1);
}

TEST(Dispatcher, ListsEveryMessageIdOfEachSubsystemInOrder) {
    const std::array<SubsystemId, 1> five = {5};
    const auto ids = Dispatcher(five, 1).GetAllMessageIds();
    ASSERT_EQ(ids.size(), 10u + 36u);
    EXPECT_EQ(ids.front(), MessagePair(0, 0));
    EXPECT_EQ(ids[9], MessagePair(0, 9));
    EXPECT_EQ(ids[10], MessagePair(5, 0));
    EXPECT_EQ(ids.back(), MessagePair(5, 35));
    EXPECT_EQ(Dispatcher({}, 1).GetAllMessageIds().size(), 10u);
}

TEST(Dispatcher, SubsystemOutsideKnownTableGetsNoTable) {
    const std::array<SubsystemId, 1> unknown = {40};
    EXPECT_EQ(Dispatcher(unknown, 1).GetAllMessageIds().size(), 10u);
}

TEST(Dispatcher, ListenerMaySendFromInsideOnMessage) {
    const std::array<SubsystemId, 1> subsystems = {3};
    Dispatcher d(subsystems, 1);
    struct Relay : IListener {
        Dispatcher* d = nullptr;
        void OnMessage(std::span<const std::byte>) override { d->SendMessage(Bytes({3, 2, 0, 1})); }
    } relay;
    relay.d = &d;
    RecordingListener tail;
    const std::vector<MessagePair> first = {{3, 1}}, second = {{3, 2}};
    auto c1 = d.AddListener(4, first, relay);
    auto c2 = d.AddListener(5, second, tail);
    d.SendMessage(Bytes({3, 1, 0, 9}));
    EXPECT_EQ(tail.received.size(), 1u);
}

TEST(Dispatcher, ListenerMayReleaseItsOwnRegistrationFromInsideOnMessage) {
    Dispatcher d(kSubsystem3, 1);
    struct Leaver : IListener {
        ListenerCookie cookie;
        int calls = 0;
        void OnMessage(std::span<const std::byte>) override {
            ++calls;
            cookie.reset();
        }
    } leaver;
    leaver.cookie = d.AddListener(2, kPair31, leaver);
    d.SendMessage(Bytes({3, 1, 0, 9}));
    d.SendMessage(Bytes({3, 1, 0, 9}));
    EXPECT_EQ(leaver.calls, 1);

    struct FastLeaver : IFastListener {
        ListenerCookie cookie;
        int calls = 0;
        void OnFastMessage(Receiver, std::span<const std::byte, 2>) override {
            ++calls;
            cookie.reset();
        }
    } fast_leaver;
    fast_leaver.cookie = d.AddFastListener(2, fast_leaver);
    const std::array<std::byte, 2> data{};
    d.SendFastMessage(1, data);
    d.SendFastMessage(1, data);
    EXPECT_EQ(fast_leaver.calls, 1);
}

// Registers, releases and forgets listeners while another thread sends to them: once a
// release has returned, its listener is never called again, so it may be destroyed.
class ReleaseRace {
public:
    static constexpr int kRounds = 3000;

    struct Listener : IListener, IFastListener {
        std::atomic<bool> released{false};
        std::atomic<int>* late_calls = nullptr;
        void Heard() {
            if (released.load()) late_calls->fetch_add(1);
            // Stays in the call a moment, as a real listener would, so that a release made
            // meanwhile has the chance to return too early.
            for (int i = 0; i < 50; ++i) std::this_thread::yield();
            if (released.load()) late_calls->fetch_add(1);
        }
        void OnMessage(std::span<const std::byte>) override { Heard(); }
        void OnFastMessage(Receiver, std::span<const std::byte, 2>) override { Heard(); }
    };

    // `add` registers a listener; `send` sends once. Returns the calls made after a release.
    template <typename Add, typename Send>
    int Run(Add add, Send send, bool destroy) {
        std::atomic<int> late_calls{0};
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop.load()) send();
        });
        std::vector<std::unique_ptr<Listener>> kept;
        for (int round = 0; round < kRounds; ++round) {
            auto listener = std::make_unique<Listener>();
            listener->late_calls = &late_calls;
            ListenerCookie cookie = add(*listener);
            std::this_thread::yield();
            cookie.reset();
            listener->released.store(true);
            // Destroyed at once, a late call is a use after free that the sanitizers see;
            // kept, it is counted.
            if (!destroy) kept.push_back(std::move(listener));
        }
        stop.store(true);
        sender.join();
        return late_calls.load();
    }
};

TEST(DispatcherConcurrency, ReleaseWaitsForASendThatIsCallingTheListener) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed after release" : "kept after release");
        Dispatcher d(kSubsystem3, 1);
        const auto message = Bytes({3, 1, 0, 9});
        const int late = ReleaseRace().Run(
            [&](ReleaseRace::Listener& l) { return d.AddListener(2, kPair31, l); },
            [&] { d.SendMessage(message); }, destroy);
        EXPECT_EQ(late, 0);
    }
}

// A send reads the mask once, then goes through its slots in turn: the call of the listener in
// slot 0 holds it between reading the mask and counting itself in on slot 1, while another
// thread releases slot 1 (and, in the second case, registers a listener for another message
// there). What slot 1 holds by the time the send gets there must not hear this message.
TEST(DispatcherConcurrency, SlotReleasedAfterTheSendReadTheMaskIsNotCalled) {
    for (const bool taken_again : {false, true}) {
        SCOPED_TRACE(taken_again ? "slot taken by another registration" : "slot released");
        Dispatcher d(kSubsystem3, 1);
        std::binary_semaphore in_first_call{0};
        std::binary_semaphore released{0};
        struct Holder : IListener {
            std::binary_semaphore* entered = nullptr;
            std::binary_semaphore* resume = nullptr;
            void OnMessage(std::span<const std::byte>) override {
                entered->release();
                resume->acquire();
            }
        } holder;
        holder.entered = &in_first_call;
        holder.resume = &released;
        RecordingListener late, newcomer;
        auto first = d.AddListener(2, kPair31, holder);
        auto second = d.AddListener(3, kPair31, late);
        ListenerCookie third;

        std::thread sender([&] { d.SendMessage(Bytes({3, 1, 0, 9})); });
        in_first_call.acquire();
        second.reset();
        const std::vector<MessagePair> other = {{3, 2}};
        if (taken_again) third = d.AddListener(4, other, newcomer);
        released.release();
        sender.join();

        EXPECT_TRUE(late.received.empty());
        EXPECT_TRUE(newcomer.received.empty());
    }
}

TEST(DispatcherConcurrency, FastReleaseWaitsForASendThatIsCallingTheListener) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed after release" : "kept after release");
        Dispatcher d({}, 1);
        const std::array<std::byte, 2> data{};
        const int late =
            ReleaseRace().Run([&](ReleaseRace::Listener& l) { return d.AddFastListener(2, l); },
                              [&] { d.SendFastMessage(1, data); }, destroy);
        EXPECT_EQ(late, 0);
    }
}

TEST(ListenerCookie, RunsReleaseOnceAndEmptyHandleDoesNothing) {
    int runs = 0;
    {
        ListenerCookie cookie = CreateListenerCookie([&](int*) { ++runs; });
        ListenerCookie moved = std::move(cookie);
        cookie.reset();
    }
    EXPECT_EQ(runs, 1);
    ListenerCookie empty;
    empty.reset();
}

}  // namespace
