#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace test {

// The threads the kernel lists for this process.
inline int ThreadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// A thread whose join() or QThread::wait() has returned stays listed a little longer, until
// the kernel has released it (milliseconds at most), so a count taken at once can be one too
// high. These wait, within `bound`, for the listing to catch up.

// Waits for the count to be `expected`; returns the last count seen, so that
// EXPECT_EQ(SettledThreadCount(n), n) reports the count that stayed.
inline int SettledThreadCount(int expected,
                              std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int count = ThreadCount();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = ThreadCount();
    }
    return count;
}

// For a baseline: the count once it has stayed the same for `quiet`, so that a thread
// finished just before is no longer in it.
inline int QuietThreadCount(std::chrono::milliseconds quiet = std::chrono::milliseconds(50),
                            std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int count = ThreadCount();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < quiet &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int now = ThreadCount();
        if (now != count) {
            count = now;
            since = std::chrono::steady_clock::now();
        }
    }
    return count;
}

}  // namespace test
