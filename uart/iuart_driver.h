#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "shared/listener_cookie.h"

namespace hal::uart {

// Called once per received byte, in the thread that receives.
using RxByte_ISR = std::function<void(std::byte)>;

// A microcontroller-style UART driver: the bootloader back end's only view of the link.
class IUartDriver {
public:
    enum class Rate : uint32_t {};
    enum class Settings : uint32_t {};
    using Setup_t = std::pair<Rate, Settings>;

    virtual void Setup(Rate rate, Settings settings) = 0;
    virtual Setup_t GetSetup() const = 0;
    virtual void Transmit(std::span<const std::byte> data) = 0;
    virtual bool TransmitHighPriority(std::span<const std::byte, 2> data) = 0;
    virtual void TransmitBreak() = 0;
    virtual ListenerCookie SubscribeOnRx(const RxByte_ISR& callback) = 0;
    virtual ListenerCookie SubscribeOnError(const std::function<void(unsigned int)>& callback) = 0;
    virtual ListenerCookie SubscribeOnBreak(const std::function<void()>& callback) = 0;
    virtual ListenerCookie SubscribeOnTransmitComplete(const std::function<void()>& callback) = 0;
    virtual bool TransmitterActive() const = 0;
    virtual ~IUartDriver() = default;
};

}  // namespace hal::uart
