#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "tools/uart_sim/bootloader.h"
#include "tools/uart_sim/link_schedule.h"
#include "uart/iuart_driver.h"

namespace sim {

// A UART whose far end is a simulated bootloader. The device runs in its own thread and
// hands its answers, byte by byte, to the callback installed with SubscribeOnRx, as the
// serial thread does in the product. With timing or pacing configured the answers come
// late and in pieces, as on the wire.
class SimUartDriver final : public hal::uart::IUartDriver {
public:
    explicit SimUartDriver(BootloaderConfig config = {}, Faults faults = {});
    ~SimUartDriver() override;
    SimUartDriver(const SimUartDriver&) = delete;
    SimUartDriver& operator=(const SimUartDriver&) = delete;

    // Stored and reported back by GetSetup; the simulated line ignores them.
    void Setup(Rate rate, Settings settings) override;
    // Rate 4 and settings 1 until Setup is called, as the product's driver reports.
    Setup_t GetSetup() const override;
    // Returns once the bytes are queued for the device; dropped once the link is closed.
    void Transmit(std::span<const std::byte> data) override;
    bool TransmitHighPriority(std::span<const std::byte, 2> data) override;
    void TransmitBreak() override;
    // Replaces the receive callback. Releasing the cookie removes the callback if it is
    // still the installed one, and returns only when no call of it is running.
    ListenerCookie SubscribeOnRx(const hal::uart::RxByte_ISR& callback) override;
    // The three below are never called; their cookies are empty.
    ListenerCookie SubscribeOnError(const std::function<void(unsigned int)>& callback) override;
    ListenerCookie SubscribeOnBreak(const std::function<void()>& callback) override;
    ListenerCookie SubscribeOnTransmitComplete(const std::function<void()>& callback) override;
    bool TransmitterActive() const override;

    // Waits until every byte handed over was handled and every answer delivered (or
    // dropped for want of a callback). False when `timeout` passed first.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);

    // Snapshots of the device, safe to take while it runs.
    std::vector<std::byte> Flash() const;
    std::vector<std::byte> Otp() const;
    std::vector<LogEntry> CommandLog() const;
    std::optional<std::uint32_t> GoAddress() const;
    bool LinkClosed() const;
    std::size_t BytesReceived() const;  // by the device
    std::size_t BytesSent() const;      // by the device
    std::vector<Setup_t> SetupCalls() const;

private:
    using Clock = LinkSchedule::Clock;
    struct RxSlot;

    void Run();
    bool Idle() const;

    std::shared_ptr<RxSlot> rx_;  // shared with the cookies, which may outlive the driver

    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the device thread waits on it
    std::condition_variable changed_;  // WaitUntilIdle waits on it
    Bootloader device_;
    LinkSchedule schedule_;
    std::deque<LinkSchedule::Timed> to_device_;
    std::deque<LinkSchedule::Timed> to_host_;
    bool delivering_ = false;
    Setup_t setup_;
    std::vector<Setup_t> setup_calls_;
    bool stopping_ = false;

    std::thread thread_;  // last: starts once everything it uses exists
};

}  // namespace sim
