#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace stm32_updater {

// Lock-free single-producer single-consumer ring of bytes. One slot always
// stays empty, so Capacity bytes can wait.
template <size_t Capacity>
class RxByteQueue {
public:
    // Producer side. False (and the byte dropped) when the queue is full.
    bool Push(std::byte byte) noexcept {
        const uint32_t write = write_.load(std::memory_order_relaxed);
        const uint32_t next = Next(write);
        if (next == read_.load(std::memory_order_acquire)) return false;
        slots_[write] = byte;
        write_.store(next, std::memory_order_release);
        return true;
    }

    // Consumer side. Empty when no byte waits.
    std::optional<std::byte> Pop() noexcept {
        const uint32_t read = read_.load(std::memory_order_relaxed);
        if (read == write_.load(std::memory_order_acquire)) return std::nullopt;
        const std::byte byte = slots_[read];
        read_.store(Next(read), std::memory_order_release);
        return byte;
    }

private:
    static constexpr uint32_t kSlots = Capacity + 1;
    static constexpr uint32_t Next(uint32_t index) noexcept { return (index + 1) % kSlots; }

    std::array<std::byte, kSlots> slots_{};
    std::atomic<uint32_t> write_{0};
    std::atomic<uint32_t> read_{0};
};

}  // namespace stm32_updater
