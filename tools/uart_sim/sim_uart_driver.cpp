#include "tools/uart_sim/sim_uart_driver.h"

#include <utility>

namespace sim {

namespace {
constexpr hal::uart::IUartDriver::Setup_t kInitialSetup{hal::uart::IUartDriver::Rate{4},
                                                        hal::uart::IUartDriver::Settings{1}};
}  // namespace

struct SimUartDriver::RxSlot {
    std::mutex mutex;  // held while the callback runs, so a release waits for it
    hal::uart::RxByte_ISR callback;
    std::uint64_t subscription = 0;
};

SimUartDriver::SimUartDriver(BootloaderConfig config, Faults faults)
    : rx_(std::make_shared<RxSlot>()),
      device_(std::move(config), std::move(faults)),
      schedule_(device_.Config().pace_link),
      setup_(kInitialSetup),
      thread_([this] { Run(); }) {}

SimUartDriver::~SimUartDriver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SimUartDriver::Setup(Rate rate, Settings settings) {
    std::lock_guard lock(mutex_);
    setup_ = {rate, settings};
    setup_calls_.push_back(setup_);
}

hal::uart::IUartDriver::Setup_t SimUartDriver::GetSetup() const {
    std::lock_guard lock(mutex_);
    return setup_;
}

void SimUartDriver::Transmit(std::span<const std::byte> data) {
    {
        std::lock_guard lock(mutex_);
        if (device_.LinkClosed()) return;
        const auto now = Clock::now();
        for (std::byte b : data) to_device_.push_back({schedule_.ToDevice(now), b});
    }
    wake_.notify_all();
}

bool SimUartDriver::TransmitHighPriority(std::span<const std::byte, 2> /*data*/) {
    return false;
}

void SimUartDriver::TransmitBreak() {}

ListenerCookie SimUartDriver::SubscribeOnRx(const hal::uart::RxByte_ISR& callback) {
    std::lock_guard lock(rx_->mutex);
    rx_->callback = callback;
    const std::uint64_t subscription = ++rx_->subscription;
    return CreateListenerCookie([slot = rx_, subscription](int*) {
        std::lock_guard slot_lock(slot->mutex);
        if (slot->subscription == subscription) slot->callback = nullptr;
    });
}

ListenerCookie SimUartDriver::SubscribeOnError(const std::function<void(unsigned int)>&) {
    return ListenerCookie(nullptr, [](int*) {});
}

ListenerCookie SimUartDriver::SubscribeOnBreak(const std::function<void()>&) {
    return ListenerCookie(nullptr, [](int*) {});
}

ListenerCookie SimUartDriver::SubscribeOnTransmitComplete(const std::function<void()>&) {
    return ListenerCookie(nullptr, [](int*) {});
}

bool SimUartDriver::TransmitterActive() const {
    return false;
}

bool SimUartDriver::Idle() const {
    return to_device_.empty() && to_host_.empty() && !delivering_;
}

bool SimUartDriver::WaitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return Idle(); });
}

std::vector<std::byte> SimUartDriver::Flash() const {
    std::lock_guard lock(mutex_);
    return {device_.Flash().begin(), device_.Flash().end()};
}

std::vector<std::byte> SimUartDriver::Otp() const {
    std::lock_guard lock(mutex_);
    return {device_.Otp().begin(), device_.Otp().end()};
}

std::vector<LogEntry> SimUartDriver::CommandLog() const {
    std::lock_guard lock(mutex_);
    return device_.Log();
}

std::optional<std::uint32_t> SimUartDriver::GoAddress() const {
    std::lock_guard lock(mutex_);
    return device_.GoAddress();
}

bool SimUartDriver::LinkClosed() const {
    std::lock_guard lock(mutex_);
    return device_.LinkClosed();
}

std::size_t SimUartDriver::BytesReceived() const {
    std::lock_guard lock(mutex_);
    return device_.BytesReceived();
}

std::size_t SimUartDriver::BytesSent() const {
    std::lock_guard lock(mutex_);
    return device_.BytesSent();
}

std::vector<hal::uart::IUartDriver::Setup_t> SimUartDriver::SetupCalls() const {
    std::lock_guard lock(mutex_);
    return setup_calls_;
}

// The device: takes host bytes as they arrive over the line and hands its answers to the
// receive callback as they arrive at the host. Nothing else runs in this thread.
void SimUartDriver::Run() {
    std::vector<std::byte> arrived;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = Clock::now();
        while (!to_device_.empty() && to_device_.front().due <= now) {
            const auto [due, byte] = to_device_.front();
            to_device_.pop_front();
            if (!schedule_.Hears(due)) continue;
            schedule_.ToHost(due, device_.Receive(byte), to_host_);
            if (device_.LinkClosed()) {  // what was still on its way is lost with the line
                to_device_.clear();
                while (!to_host_.empty() && to_host_.back().due > due) to_host_.pop_back();
            }
        }
        arrived.clear();
        while (!to_host_.empty() && to_host_.front().due <= now) {
            arrived.push_back(to_host_.front().byte);
            to_host_.pop_front();
        }
        if (!arrived.empty()) {
            delivering_ = true;
            lock.unlock();
            {
                std::lock_guard rx_lock(rx_->mutex);
                if (rx_->callback) {
                    for (std::byte b : arrived) rx_->callback(b);
                }
            }
            lock.lock();
            delivering_ = false;
        }
        changed_.notify_all();

        auto next = Clock::time_point::max();
        if (!to_device_.empty()) next = to_device_.front().due;
        if (!to_host_.empty()) next = std::min(next, to_host_.front().due);
        if (stopping_) break;  // checked under the lock, so a stop cannot slip by the wait
        if (next <= Clock::now()) continue;
        if (next == Clock::time_point::max()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, next);
        }
    }
}

}  // namespace sim
