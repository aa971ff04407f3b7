#include <gtest/gtest.h>

#include <atomic>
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

// Releases one token after a pause, having first noted that it is about to: a wait that
// returned before the note did not wait for the token.
class LateReleaser {
public:
    explicit LateReleaser(task::counting_semaphore<1>& semaphore)
        : thread_([this, &semaphore] {
              std::this_thread::sleep_for(50ms);
              releasing_ = true;
              semaphore.release(1);
          }) {}
    ~LateReleaser() { thread_.join(); }
    bool Releasing() const { return releasing_; }

private:
    std::atomic<bool> releasing_{false};
    std::thread thread_;
};

TEST(CountingSemaphore, TimedWaitTakesTokenReleasedByAnotherThread) {
    task::counting_semaphore<1> semaphore(0);
    {
        // The waiter's deadline is far beyond any scheduling delay.
        LateReleaser releaser(semaphore);
        EXPECT_TRUE(semaphore.try_acquire_for_ms(Millis(10'000)));
        EXPECT_TRUE(releaser.Releasing()) << "returned before the token was released";
    }
    EXPECT_FALSE(semaphore.try_acquire()) << "the token was not taken";
}

TEST(CountingSemaphore, AcquireBlocksUntilReleased) {
    task::counting_semaphore<1> semaphore(0);
    {
        LateReleaser releaser(semaphore);
        semaphore.acquire();
        EXPECT_TRUE(releaser.Releasing()) << "returned before the token was released";
    }
    EXPECT_FALSE(semaphore.try_acquire()) << "the token was not taken";
}

TEST(Time, GetTimeSinceBootStartsAtZeroAndAdvancesWithSleep) {
    // Only the first call of the process returns 0; this test binary calls it first here.
    EXPECT_EQ(task::GetTimeSinceBoot(), 0u);
    vantrel::time::delay(Micros(20'000));
    const uint32_t later = task::GetTimeSinceBoot();
    EXPECT_GE(later, 20u);
    EXPECT_GE(vantrel::time::GetTimestamp(), later * 1000u);
}

TEST(Time, ZeroDelayReturnsWithoutSleeping) {
    // A hundred zero delays cost next to nothing; had each slept only 5 ms they would take
    // the half second that no scheduling hiccup comes near.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) vantrel::time::delay(Micros(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(Time, DelaySleepsItsTime) {
    const auto start = std::chrono::steady_clock::now();
    vantrel::time::delay(Micros(30'000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Time, TimestampDifferenceGivesEachUnitItsValue) {
    using Nanos = std::chrono::duration<uint32_t, std::nano>;
    const vantrel::time::TimestampDifference difference(5'000'000);  // 5 ms
    EXPECT_EQ(static_cast<Micros>(difference).count(), 5'000u);
    EXPECT_EQ(static_cast<Nanos>(difference).count(), 5'000'000u);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(static_cast<Nanos>(difference)),
              static_cast<Micros>(difference));
}

TEST(Context, NeverInInterrupt) {
    EXPECT_FALSE(context::InInterruptContext());
}

}  // namespace
