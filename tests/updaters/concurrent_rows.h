#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace test {

// Runs one body per row, all at once: rows that each wait out real time-outs
// then cost the longest row's time instead of the sum. The failure texts go to
// standard output, which is captured for the whole group and returned.
template <typename Row, typename Body>
std::string RunRowsConcurrently(std::span<const Row> rows, Body body) {
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    threads.reserve(rows.size());
    for (const Row& row : rows) {
        threads.emplace_back([&row, &body] {
            SCOPED_TRACE(row.name);
            body(row);
        });
    }
    for (auto& t : threads) t.join();
    return testing::internal::GetCapturedStdout();
}

// How often `needle` occurs in `text`.
inline std::size_t Occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace test
