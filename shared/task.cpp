#include "shared/task.h"

#include <QSemaphore>
#include <thread>

namespace task {

counting_semaphore<1>::counting_semaphore(long initial) noexcept
    : semaphore_(std::make_unique<QSemaphore>(static_cast<int>(initial))) {}

counting_semaphore<1>::~counting_semaphore() = default;

void counting_semaphore<1>::release(long count) noexcept {
    semaphore_->release(static_cast<int>(count));
}

void counting_semaphore<1>::acquire() noexcept {
    semaphore_->acquire(1);
}

bool counting_semaphore<1>::try_acquire() noexcept {
    return semaphore_->tryAcquire(1);
}

bool counting_semaphore<1>::try_acquire_for_ms(
    std::chrono::duration<uint32_t, std::milli> timeout) noexcept {
    return semaphore_->tryAcquire(1, static_cast<int32_t>(timeout.count()));
}

uint32_t GetTimeSinceBoot() noexcept {
    static const auto start = std::chrono::steady_clock::now();
    const int64_t elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
    return static_cast<uint32_t>(elapsed_ns / 1'000'000);
}

}  // namespace task

namespace vantrel::time {

void delay(std::chrono::duration<uint32_t, std::micro> duration) {
    if (duration.count() == 0) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(uint64_t{duration.count()} * 1000));
}

uint32_t GetTimestamp() noexcept {
    return task::GetTimeSinceBoot() * 1000u;
}

}  // namespace vantrel::time
