#pragma once

#include <mutex>
#include <vector>

#include "uart/iuart_driver.h"

namespace test {

// Passes everything to another driver; a double overrides what it changes on the way.
class ForwardingUart : public hal::uart::IUartDriver {
public:
    explicit ForwardingUart(hal::uart::IUartDriver& inner) : inner_(inner) {}

    void Setup(Rate rate, Settings settings) override { inner_.Setup(rate, settings); }
    Setup_t GetSetup() const override { return inner_.GetSetup(); }
    void Transmit(std::span<const std::byte> data) override { inner_.Transmit(data); }
    bool TransmitHighPriority(std::span<const std::byte, 2> data) override {
        return inner_.TransmitHighPriority(data);
    }
    void TransmitBreak() override { inner_.TransmitBreak(); }
    ListenerCookie SubscribeOnRx(const hal::uart::RxByte_ISR& callback) override {
        return inner_.SubscribeOnRx(callback);
    }
    ListenerCookie SubscribeOnError(const std::function<void(unsigned int)>& callback) override {
        return inner_.SubscribeOnError(callback);
    }
    ListenerCookie SubscribeOnBreak(const std::function<void()>& callback) override {
        return inner_.SubscribeOnBreak(callback);
    }
    ListenerCookie SubscribeOnTransmitComplete(const std::function<void()>& callback) override {
        return inner_.SubscribeOnTransmitComplete(callback);
    }
    bool TransmitterActive() const override { return inner_.TransmitterActive(); }

protected:
    hal::uart::IUartDriver& inner_;
};

// Keeps a copy of each transmission, so a test can check the bytes on the wire.
class RecordingUart final : public ForwardingUart {
public:
    using ForwardingUart::ForwardingUart;

    std::vector<std::vector<std::byte>> Sent() const {
        const std::lock_guard lock(mutex_);
        return sent_;
    }

    void Transmit(std::span<const std::byte> data) override {
        {
            const std::lock_guard lock(mutex_);
            sent_.emplace_back(data.begin(), data.end());
        }
        inner_.Transmit(data);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::byte>> sent_;
};

}  // namespace test
