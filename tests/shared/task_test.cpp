#include <gtest/gtest.h>

#include <thread>

#include "shared/task.h"

namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<uint32_t, std::milli>;
using Micros = std::chrono::duration<uint32_t, std::micro>;

TEST(CountingSemaphore, CountIsNotCappedAtItsNominalMaximum) {
    task::counting_semaphore<1> semaphore(0);
    EXPECT_FALSE(semaphore.try_acquire());
    semaphore.release(1);
    semaphore.release(1);
    EXPECT_EQ(task::counting_semaphore<1>::max(), 1);
    EXPECT_TRUE(semaphore.try_acquire());
    EXPECT_TRUE(semaphore.try_acquire());
    EXPECT_FALSE(semaphore.try_acquire());
}

TEST(CountingSemaphore, ZeroTimeoutOnEmptySemaphoreFails) {
    task::counting_semaphore<1> semaphore(0);
    EXPECT_FALSE(semaphore.try_acquire_for_ms(Millis(0)));
}

TEST(CountingSemaphore, TimedWaitTakesTokenReleasedByAnotherThread) {
    task::counting_semaphore<1> semaphore(0);
    // The waiter's deadline is far beyond any scheduling delay; the test only
    // checks that the token released elsewhere is taken.
    std::thread releaser([&] { semaphore.release(1); });
    EXPECT_TRUE(semaphore.try_acquire_for_ms(Millis(10'000)));
    releaser.join();
    EXPECT_FALSE(semaphore.try_acquire());
}

TEST(CountingSemaphore, AcquireBlocksUntilReleased) {
    task::counting_semaphore<1> semaphore(0);
    std::thread releaser([&] { semaphore.release(1); });
    semaphore.acquire();
    releaser.join();
}

TEST(Time, GetTimeSinceBootStartsAtZeroAndAdvancesWithSleep) {
    // Only the first call of the process returns 0; this test binary calls it first here.
    EXPECT_EQ(task::GetTimeSinceBoot(), 0u);
    vantrel::time::delay(Micros(20'000));
    const uint32_t later = task::GetTimeSinceBoot();
    EXPECT_GE(later, 20u);
    EXPECT_GE(vantrel::time::GetTimestamp(), later * 1000u);
}

TEST(Time, ZeroDelayReturns) {
    vantrel::time::delay(Micros(0));
}

TEST(Time, TimestampDifferenceConversions) {
    const vantrel::time::TimestampDifference difference(5'000'000);
    using Nanos = std::chrono::duration<uint32_t, std::nano>;
    EXPECT_EQ(static_cast<Micros>(difference).count(), 5000u);
    EXPECT_EQ(static_cast<Nanos>(difference).count(), 5u);
}

TEST(Context, NeverInInterrupt) {
    EXPECT_FALSE(context::InInterruptContext());
}

}  // namespace
