#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "shared/listener_cookie.h"
#include "shared/message.h"
#include "shared/task.h"

class IListener {
public:
    // Receives the whole message, header included.
    virtual void OnMessage(std::span<const std::byte> message) = 0;
    virtual ~IListener() = default;
};

class IFastListener {
public:
    virtual void OnFastMessage(Receiver sender, std::span<const std::byte, 2> data) = 0;
    virtual ~IFastListener() = default;
};

class DummyListener final : public IListener {
public:
    void OnMessage(std::span<const std::byte>) override {}
    static DummyListener& Shared();
};

using MessagePair = std::pair<SubsystemId, MessageId>;

// What an endpoint needs of a dispatcher.
class IDispatcher {
public:
    virtual Receiver AllocateEndpointId() = 0;
    virtual ListenerCookie AddListener(Receiver receiver, std::span<const MessagePair> messages,
                                       IListener& listener) = 0;
    virtual void SendMessage(std::span<const std::byte> message) const = 0;
    virtual ~IDispatcher() = default;
};

namespace dispatcher {

class IMasterDispatcher : public IDispatcher {
public:
    virtual ListenerCookie AddFastListener(Receiver receiver, IFastListener& listener) = 0;
    virtual void SendFastMessage(Receiver sender, std::span<const std::byte, 2> data) const = 0;
    virtual std::vector<MessagePair> GetAllMessageIds() const = 0;
    virtual bool TaskIsAttached(Receiver receiver) const = 0;
};

// Hands out endpoint ids cyclically, skipping the fixed endpoints.
class DispatcherEndpointIdAllocator {
public:
    explicit DispatcherEndpointIdAllocator(uint8_t first) : next_(first) {}
    Receiver GetNextDispatcherEndpointId();

private:
    uint8_t next_;
};

class Dispatcher final : public IMasterDispatcher {
public:
    static constexpr std::size_t kListenerSlots = 32;  // one bit of a mask each
    static constexpr std::size_t kFastListenerSlots = 4;

    Dispatcher(std::span<const SubsystemId> subsystems, uint8_t firstEndpointId);

    // Call only while no listener is registered.
    void SetupSubsystem(SubsystemId id, uint8_t highestMessageId);

    Receiver AllocateEndpointId() override;
    ListenerCookie AddListener(Receiver receiver, std::span<const MessagePair> messages,
                               IListener& listener) override;
    ListenerCookie AddFastListener(Receiver receiver, IFastListener& listener) override;
    void SendMessage(std::span<const std::byte> message) const override;
    void SendFastMessage(Receiver sender, std::span<const std::byte, 2> data) const override;
    std::vector<MessagePair> GetAllMessageIds() const override;
    bool TaskIsAttached(Receiver receiver) const override;

private:
    enum SlotState : uint8_t { kFree = 0, kActive = 1, kRemoving = 2 };

    // A release waits until no send is between its look at a slot and the end of its call of
    // the slot's listener, so that the listener can be destroyed once its cookie is released.
    // A send counts itself in before it looks; a release makes the slot look unused before it
    // waits. Both use sequentially consistent atomics, so one of the two always sees the other.
    struct ListenerSlot {
        Receiver receiver = 0;
        std::atomic<uint8_t> state{kFree};
        IListener* listener = nullptr;
        mutable std::atomic<uint32_t> sends{0};  // in flight through this slot
    };

    struct FastListenerSlot {
        Receiver receiver = 0;
        std::atomic<IFastListener*> listener{nullptr};
        mutable std::atomic<uint32_t> sends{0};
    };

    struct SubsystemTable {
        explicit SubsystemTable(uint8_t highest)
            : highest_message_id(highest),
              masks(std::make_unique<std::atomic<uint32_t>[]>(std::size_t{highest} + 1)) {}
        uint8_t highest_message_id;
        std::unique_ptr<std::atomic<uint32_t>[]> masks;
    };

    [[nodiscard]] std::atomic<uint32_t>* MaskOf(SubsystemId subsystem, MessageId message) const;
    void ReleaseListener(std::size_t slot, const std::vector<MessagePair>& messages,
                         Receiver receiver);
    void ReleaseFastListener(const IFastListener* listener);

    std::array<ListenerSlot, kListenerSlots> slots_;
    std::vector<std::unique_ptr<SubsystemTable>> subsystems_;
    std::array<FastListenerSlot, kFastListenerSlots> fast_slots_;
    std::array<std::atomic<bool>, 256> attached_{};
    task::scheduler_lock lock_;
    DispatcherEndpointIdAllocator allocator_;
};

}  // namespace dispatcher
