/*
 * Delivers messages to registered listeners by subsystem, message id and receiver, and short
 * two-byte messages to fast listeners without such a choice. Each registration takes a slot, and
 * the slot's bit is set in the mask of every message it wants; a send walks the bits of one mask
 * and calls the listeners behind them. Registering and releasing run under lock_, while sends take
 * no lock and rely on the atomics and a counter per slot. The cookies' release functions hold a
 * pointer to the dispatcher, so it has to outlive them.
 */
#include "shared/dispatcher.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <thread>

DummyListener& DummyListener::Shared() {
    static DummyListener instance;
    return instance;
}

namespace dispatcher {
namespace {

// The sends this thread is making now, innermost last, by the counter of the slot they went
// through: a listener may release its own registration from inside its call, and that release
// must not wait for the call it is made from. Deeper nesting than this is not recorded.
struct SendsOfThisThread {
    std::array<const std::atomic<uint32_t>*, 16> counters{};
    // Goes on counting past the size of the array, so that each exit matches its entry; readers
    // have to cap it.
    std::size_t depth = 0;
};
thread_local SendsOfThisThread this_thread_sends;

// Counts a send in on a slot's counter for as long as it lives.
class SendInFlight {
public:
    explicit SendInFlight(std::atomic<uint32_t>& sends) : sends_(sends) {
        sends_.fetch_add(1);
        SendsOfThisThread& own = this_thread_sends;
        if (own.depth < own.counters.size()) own.counters[own.depth] = &sends_;
        ++own.depth;
    }
    // Objects of this class live in nested scopes and end in reverse order, so lowering the depth
    // drops exactly the entry this one made.
    ~SendInFlight() {
        --this_thread_sends.depth;
        sends_.fetch_sub(1);
    }
    SendInFlight(const SendInFlight&) = delete;
    SendInFlight& operator=(const SendInFlight&) = delete;

private:
    std::atomic<uint32_t>& sends_;
};

// Returns once the only sends through `sends` are this thread's own.
void WaitForOtherSends(const std::atomic<uint32_t>& sends) {
    const SendsOfThisThread& own = this_thread_sends;
    const std::size_t recorded = std::min(own.depth, own.counters.size());
    const auto mine = static_cast<uint32_t>(
        std::count(own.counters.begin(), own.counters.begin() + recorded, &sends));
    while (sends.load() != mine) std::this_thread::yield();
}

}  // namespace

Receiver DispatcherEndpointIdAllocator::GetNextDispatcherEndpointId() {
    Receiver candidate = 0;
    do {
        // next_ is eight bits wide and goes from 255 back to 0, so ids come round again after a
        // full cycle; nothing here checks whether an id is still in use.
        candidate = next_++;
    } while (std::ranges::find(message::kFixedEndpoints, candidate) !=
             message::kFixedEndpoints.end());
    return candidate;
}

Dispatcher::Dispatcher(std::span<const SubsystemId> subsystems, uint8_t firstEndpointId)
    : allocator_(firstEndpointId) {
    // The library subsystem gets its table whether or not the caller lists it. The dereference
    // requires a highest message id to be known for subsystem 0.
    SetupSubsystem(message::kLibrarySubsystem, *message::HighestMessageId(0));
    for (const SubsystemId id : subsystems) {
        // An id without a known highest message id gets no table: nothing can be
        // registered for it and its messages are dropped.
        if (const auto highest = message::HighestMessageId(id)) SetupSubsystem(id, *highest);
    }
}

// Ids in between that were not set up stay null, which MaskOf checks for. Setting up an id again
// replaces its table with cleared masks, so bits of registered listeners would be lost.
void Dispatcher::SetupSubsystem(SubsystemId id, uint8_t highestMessageId) {
    if (subsystems_.size() <= id) subsystems_.resize(std::size_t{id} + 1);
    subsystems_[id] = std::make_unique<SubsystemTable>(highestMessageId);
}

Receiver Dispatcher::AllocateEndpointId() {
    return allocator_.GetNextDispatcherEndpointId();
}

// Null stands for an unknown subsystem as well as for an id above its highest one, which itself is
// still valid. AddListener refuses such a pair, and SendMessage drops the message.
std::atomic<uint32_t>* Dispatcher::MaskOf(SubsystemId subsystem, MessageId message) const {
    if (subsystem >= subsystems_.size() || !subsystems_[subsystem]) return nullptr;
    const SubsystemTable& table = *subsystems_[subsystem];
    if (message > table.highest_message_id) return nullptr;
    return &table.masks[message];
}

ListenerCookie Dispatcher::AddListener(Receiver receiver, std::span<const MessagePair> messages,
                                       IListener& listener) {
    std::lock_guard guard(lock_);
    // Every pair is checked before anything is changed, so a refused registration leaves no bits
    // behind and the loop below can use MaskOf without a null check.
    const bool all_known = std::ranges::all_of(
        messages, [this](const MessagePair& m) { return MaskOf(m.first, m.second) != nullptr; });
    if (!all_known) return {};

    const auto free_slot =
        std::ranges::find_if(slots_, [](const ListenerSlot& s) { return s.state.load() == kFree; });
    if (free_slot == slots_.end()) return {};
    const auto index = static_cast<std::size_t>(free_slot - slots_.begin());

    // Receiver and listener are written before the state and the mask bits, because a send may
    // read them without the lock as soon as it sees the slot active and its bit set.
    free_slot->receiver = receiver;
    free_slot->listener = &listener;
    free_slot->state.store(kActive);
    const uint32_t bit = 1u << index;
    for (const auto& [subsystem, id] : messages) MaskOf(subsystem, id)->fetch_or(bit);
    if (receiver != message::kEveryListener) attached_[receiver].store(true);

    // The pairs are copied because the caller's span need not live as long as the cookie, and the
    // release needs them to clear the same bits.
    return CreateListenerCookie(
        [this, index, stored = std::vector<MessagePair>(messages.begin(), messages.end()),
         receiver](int*) { ReleaseListener(index, stored, receiver); });
}

void Dispatcher::ReleaseListener(std::size_t slot, const std::vector<MessagePair>& messages,
                                 Receiver receiver) {
    std::lock_guard guard(lock_);
    // kRemoving stops sends from using the slot while also keeping it from being handed out. It
    // becomes kFree only after the wait, when no other thread can still be in the old listener's
    // call.
    slots_[slot].state.store(kRemoving);
    // For slot 5 the bit is 0x20, so keep has every bit but that one and the other listeners of
    // the message stay registered.
    const uint32_t keep = ~(1u << slot);
    for (const auto& [subsystem, id] : messages) MaskOf(subsystem, id)->fetch_and(keep);
    // A flag, not a count: any release of the endpoint clears it.
    attached_[receiver].store(false);
    WaitForOtherSends(slots_[slot].sends);
    slots_[slot].state.store(kFree);
}

ListenerCookie Dispatcher::AddFastListener(Receiver receiver, IFastListener& listener) {
    std::lock_guard guard(lock_);
    const auto holds = [&listener](const FastListenerSlot& s) {
        return s.listener.load() == &listener;
    };
    // A listener can hold only one fast registration at a time, since the release finds its slot
    // by the listener's address.
    if (std::ranges::any_of(fast_slots_, holds)) return {};
    const auto free_slot = std::ranges::find_if(
        fast_slots_, [](const FastListenerSlot& s) { return s.listener.load() == nullptr; });
    if (free_slot == fast_slots_.end()) return {};
    // Storing the listener is what makes the slot visible to SendFastMessage, so the receiver has
    // to be in place first.
    free_slot->receiver = receiver;
    free_slot->listener.store(&listener);
    return CreateListenerCookie([this, target = &listener](int*) { ReleaseFastListener(target); });
}

void Dispatcher::ReleaseFastListener(const IFastListener* listener) {
    std::lock_guard guard(lock_);
    for (auto& slot : fast_slots_) {
        if (slot.listener.load() != listener) continue;
        // Cleared before the wait, so that sends which start now find null and only those already
        // counted in are waited for.
        slot.listener.store(nullptr);
        WaitForOtherSends(slot.sends);
    }
}

void Dispatcher::SendMessage(std::span<const std::byte> message) const {
    if (message.size() < message::kHeaderSize) return;
    const auto subsystem = std::to_integer<SubsystemId>(message[message::kSubsystemOffset]);
    const auto id = std::to_integer<MessageId>(message[message::kMessageOffset]);
    const auto receiver = std::to_integer<Receiver>(message[message::kReceiverOffset]);
    const auto sender = std::to_integer<Receiver>(message[message::kSenderOffset]);

    const std::atomic<uint32_t>* mask = MaskOf(subsystem, id);
    if (mask == nullptr) return;
    // Clearing the lowest set bit each round visits the slots in rising order: 0b10010 gives slot
    // 1, then slot 4. The bits are a copy, so a listener added during the send is not called by
    // it.
    for (uint32_t bits = mask->load(); bits != 0; bits &= bits - 1) {
        const auto index = std::countr_zero(bits);
        const ListenerSlot& slot = slots_[static_cast<std::size_t>(index)];
        const SendInFlight counted(slot.sends);
        // Looked at again once counted in: the slot may have been released, and even taken
        // by another registration, since the mask was read.
        if (slot.state.load() != kActive || (mask->load() & (1u << index)) == 0) continue;
        // An endpoint does not get its own messages back, not even those sent to every listener.
        if (slot.receiver == sender) continue;
        if (receiver == message::kEveryListener || slot.receiver == receiver ||
            slot.receiver == message::kEveryListener) {
            slot.listener->OnMessage(message);
        }
    }
}

void Dispatcher::SendFastMessage(Receiver sender, std::span<const std::byte, 2> data) const {
    for (const auto& slot : fast_slots_) {
        const SendInFlight counted(slot.sends);
        // Loaded once, after counting in, so that the null check and the call use the same pointer
        // even if a release clears the slot in between.
        IFastListener* const listener = slot.listener.load();
        if (listener != nullptr && slot.receiver != sender) listener->OnFastMessage(sender, data);
    }
}

std::vector<MessagePair> Dispatcher::GetAllMessageIds() const {
    std::vector<MessagePair> ids;
    for (std::size_t s = 0; s < subsystems_.size(); ++s) {
        if (!subsystems_[s]) continue;
        // The counter is wider than the id on purpose: with a highest id of 255, an eight-bit one
        // would wrap to 0 and never end the loop.
        for (unsigned m = 0; m <= subsystems_[s]->highest_message_id; ++m)
            ids.emplace_back(static_cast<SubsystemId>(s), static_cast<MessageId>(m));
    }
    return ids;
}

// Only AddListener sets this flag, and not for kEveryListener; a fast listener alone does not make
// its receiver attached.
bool Dispatcher::TaskIsAttached(Receiver receiver) const {
    return attached_[receiver].load();
}

}  // namespace dispatcher
