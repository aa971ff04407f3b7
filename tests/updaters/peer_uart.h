#pragma once

#include <functional>
#include <span>

#include "uart/iuart_driver.h"

namespace test {

// A driver whose far end is a peer inside the test: nothing to set up, no priority
// transmission, break, line errors or transmit-complete events. The deriving peer takes
// what is transmitted and answers through the receive callback.
class PeerUart : public hal::uart::IUartDriver {
public:
    void Setup(Rate, Settings) override {}
    Setup_t GetSetup() const override { return {}; }
    bool TransmitHighPriority(std::span<const std::byte, 2>) override { return false; }
    void TransmitBreak() override {}
    ListenerCookie SubscribeOnError(const std::function<void(unsigned int)>&) override {
        return ListenerCookie(nullptr, [](int*) {});
    }
    ListenerCookie SubscribeOnBreak(const std::function<void()>&) override {
        return ListenerCookie(nullptr, [](int*) {});
    }
    ListenerCookie SubscribeOnTransmitComplete(const std::function<void()>&) override {
        return ListenerCookie(nullptr, [](int*) {});
    }
    bool TransmitterActive() const override { return false; }
};

}  // namespace test
