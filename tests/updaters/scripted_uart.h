#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/updaters/peer_uart.h"

namespace test {

// A UART whose far end follows a script: each Transmit takes the next scripted
// answer, which a delivery thread hands to the receive callback piece by piece,
// as the serial thread does in the product. With no answer left the line stays
// silent.
class ScriptedUart final : public PeerUart {
public:
    struct Piece {
        std::chrono::milliseconds delay;  // after the previous piece (or the transmission)
        std::vector<std::byte> bytes;
    };
    using Answer = std::vector<Piece>;

    ScriptedUart() : thread_([this] { Run(); }) {}
    ~ScriptedUart() override {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    ScriptedUart(const ScriptedUart&) = delete;
    ScriptedUart& operator=(const ScriptedUart&) = delete;

    void QueueAnswer(std::vector<std::byte> bytes) { QueueAnswer(Answer{{{}, std::move(bytes)}}); }
    void QueueAnswer(Answer answer) {
        const std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    // Bytes that arrive now, unasked.
    void Inject(std::vector<std::byte> bytes) {
        {
            const std::lock_guard lock(mutex_);
            deliveries_.push_back({{{}, std::move(bytes)}});
        }
        wake_.notify_all();
    }
    // Blocks until every queued delivery has been handed over.
    void WaitDelivered() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return deliveries_.empty() && !delivering_; });
    }

    std::vector<std::vector<std::byte>> Sent() const {
        const std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<Setup_t> SetupCalls() const {
        const std::lock_guard lock(mutex_);
        return setup_calls_;
    }
    bool Subscribed() const {
        const std::lock_guard lock(mutex_);
        return static_cast<bool>(callback_);
    }

    void Setup(Rate rate, Settings settings) override {
        const std::lock_guard lock(mutex_);
        setup_calls_.emplace_back(rate, settings);
        setup_ = {rate, settings};
    }
    Setup_t GetSetup() const override {
        const std::lock_guard lock(mutex_);
        return setup_;
    }
    void Transmit(std::span<const std::byte> data) override {
        {
            const std::lock_guard lock(mutex_);
            sent_.emplace_back(data.begin(), data.end());
            if (answers_.empty()) return;
            deliveries_.push_back(std::move(answers_.front()));
            answers_.pop_front();
        }
        wake_.notify_all();
    }
    ListenerCookie SubscribeOnRx(const hal::uart::RxByte_ISR& callback) override {
        const std::lock_guard lock(mutex_);
        const unsigned id = ++subscription_;
        callback_ = callback;
        return CreateListenerCookie([this, id](int*) {
            // Waits for a running call: the subscriber may be gone right after.
            const std::lock_guard call_lock(call_mutex_);
            const std::lock_guard lock(mutex_);
            if (subscription_ == id) callback_ = nullptr;
        });
    }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || !deliveries_.empty(); });
            if (stopping_) return;
            Answer answer = std::move(deliveries_.front());
            deliveries_.pop_front();
            delivering_ = true;
            for (const Piece& piece : answer) {
                if (wake_.wait_for(lock, piece.delay, [this] { return stopping_; })) return;
                lock.unlock();
                {
                    const std::lock_guard call_lock(call_mutex_);
                    hal::uart::RxByte_ISR callback;
                    {
                        const std::lock_guard inner(mutex_);
                        callback = callback_;
                    }
                    if (callback) {
                        for (const std::byte b : piece.bytes) callback(b);
                    }
                }
                lock.lock();
            }
            delivering_ = false;
            idle_.notify_all();
        }
    }

    mutable std::mutex mutex_;
    std::mutex call_mutex_;  // held while the callback runs
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Answer> answers_;
    std::deque<Answer> deliveries_;
    bool delivering_ = false;
    std::vector<std::vector<std::byte>> sent_;
    std::vector<Setup_t> setup_calls_;
    Setup_t setup_{static_cast<Rate>(4), static_cast<Settings>(1)};
    hal::uart::RxByte_ISR callback_;
    unsigned subscription_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once everything it uses exists
};

}  // namespace test
