#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

class QSemaphore;

namespace task {

// The kernel's counting semaphore on the desktop. LeastMaxValue is nominal:
// the count is not capped.
template <long LeastMaxValue>
class counting_semaphore;

template <>
class counting_semaphore<1> {
public:
    explicit counting_semaphore(long initial) noexcept;
    ~counting_semaphore();
    counting_semaphore(const counting_semaphore&) = delete;
    counting_semaphore& operator=(const counting_semaphore&) = delete;

    void release(long count) noexcept;
    void acquire() noexcept;
    bool try_acquire() noexcept;
    // Pass less than 2^31 ms: the wait takes a signed 32-bit count.
    bool try_acquire_for_ms(std::chrono::duration<uint32_t, std::milli> timeout) noexcept;
    static constexpr long max() noexcept { return 1; }

private:
    std::unique_ptr<QSemaphore> semaphore_;
};

// Excludes nothing on the desktop; kept so shared code reads as on the device.
class scheduler_lock {
public:
    scheduler_lock() noexcept = default;
    void lock() noexcept {}
    void unlock() noexcept {}
};

// Milliseconds since the first call in the process; wraps after 2^32 ms.
uint32_t GetTimeSinceBoot() noexcept;

}  // namespace task

namespace context {
inline bool InInterruptContext() noexcept {
    return false;
}
}  // namespace context

namespace vantrel::time {

void delay(std::chrono::duration<uint32_t, std::micro> duration);

// Microseconds with millisecond granularity; wraps after 2^32 µs.
uint32_t GetTimestamp() noexcept;

// A count of nanoseconds (up to about 4.29 s).
class TimestampDifference {
public:
    explicit constexpr TimestampDifference(uint32_t count) noexcept : count_(count) {}
    explicit constexpr operator std::chrono::duration<uint32_t, std::micro>() const noexcept {
        return std::chrono::duration<uint32_t, std::micro>(count_ / 1'000);
    }
    explicit constexpr operator std::chrono::duration<uint32_t, std::nano>() const noexcept {
        return std::chrono::duration<uint32_t, std::nano>(count_);
    }

private:
    uint32_t count_;
};

}  // namespace vantrel::time
