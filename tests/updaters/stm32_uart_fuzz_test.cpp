/*
 * Drives the UART back end with random device answers and checks how each session ends, not which
 * bytes were sent. Every session owns its ScriptedUpdater: answers are queued first, then
 * connecting, an OTP read, an update, the disconnect and the start command run in that order,
 * whatever the earlier steps returned. Six threads repeat this until a shared deadline. Their
 * printed output goes into one capture, which is matched line by line against the known failure
 * texts after the threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/updaters/uart_updater_fixture.h"

namespace {

using test::ScriptedUart;
using test::ScriptedUpdater;
using Clock = std::chrono::steady_clock;

// Answer bytes a confused, noisy or foreign device might send: mostly
// acknowledges, so that runs get past their first command.
std::byte RandomAnswerByte(std::mt19937& random) {
    // Of 100 draws, 50 give 0x79, 10 give 0x1F, 5 give 0x75 and 3 give 0x3F on average; the other
    // 32 give a byte from the full range, which may again be one of those four.
    const unsigned pick = random() % 100;
    if (pick < 50) return std::byte{0x79};
    if (pick < 60) return std::byte{0x1F};
    if (pick < 65) return std::byte{0x75};
    if (pick < 68) return std::byte{0x3F};
    return static_cast<std::byte>(random() & 0xFF);
}

ScriptedUart::Answer RandomAnswer(std::mt19937& random) {
    ScriptedUart::Answer answer;
    // One to three pieces of 0 to 23 bytes, each with a delay of 0 to 2 ms. An answer can be empty
    // altogether, which the back end sees as silence.
    const unsigned pieces = 1 + random() % 3;
    for (unsigned p = 0; p < pieces; ++p) {
        std::vector<std::byte> bytes(random() % 24);
        for (auto& b : bytes) b = RandomAnswerByte(random);
        answer.push_back({std::chrono::milliseconds(random() % 3), std::move(bytes)});
    }
    return answer;
}

// One back end through a whole device session on a random line.
void RandomSession(std::mt19937& random) {
    ScriptedUpdater s;
    if (random() % 2 == 0) {
        // A real connection first, so the random answers reach reads and writes.
        test::ChipAnswers chip;
        if (random() % 2 == 0) chip.commands.push_back(0x43);
        test::QueueConnect(s.uart, chip);
    }
    for (int i = 0; i < 400; ++i) s.uart.QueueAnswer(RandomAnswer(random));
    const bool connected = s.updater.ConnectDevice();
    (void)s.updater.GetOtp(0x1FFF7000, random() % 80);
    // Whole words from 0 to 2396 bytes, so the empty image is among the cases.
    std::vector<std::byte> image(4 * (random() % 600));
    for (auto& b : image) b = static_cast<std::byte>(random() & 0xFF);
    // Steps of 0x2000 from the start of flash, half of them moved back by 0x800. With 0 and 1
    // drawn this is 0x07FFF800, just below flash; with 1 and 1 it is 0x08001800.
    const uint32_t address = 0x08000000 + 4 * (random() % 4) * 0x800 - (random() % 2) * 0x800;
    const bool written = s.updater.Update(
        image, [](auto, auto) {}, address);
    // An implication, not an equality: a connected session may still fail on its random answers.
    EXPECT_TRUE(connected || !written) << "a run without a connection must not succeed";
    s.updater.DisconnectDevice();
    s.updater.ExitDfu(0x08000000);
}

// Every line the back end may print after a failure.
const std::regex kKnownFailure(
    R"(receive timeout for \d+ bytes, command .*)"
    R"(|Too many bytes to receive, command .*)"
    R"(|Invalid ACK byte setup 0x[0-9a-f]{2}, command .*)"
    R"(|Invalid ACK/NACK received 0x[0-9a-f]{2}, command .*)"
    R"(|NACK received, command .*)"
    R"(|protocol version wrong: 0x[0-9a-f]{2})"
    R"(|product ID 0x[0-9a-f]{3,4} is not supported: .*)"
    R"(|Invalid DFU version, command Get Ver Rops)"
    R"(|Too many bytes, not \d+)"
    R"(|10 NACKs received, command Write)"
    R"(|Go refused the start address 0x[0-9a-f]{8})"
    R"(|no answer to the start command; the firmware may have started: .*)"
    R"(|the answer to the start command was 0x[0-9a-f]{2}, neither ACK nor NACK; .*)"
    R"(|the bootloader refused Read Memory after the connection found the chip .*)"
    R"(|the bootloader refused twice to read \d+ bytes of the OTP area at 0x[0-9a-f]{8}: .*)"
    R"(|the device is read-protected: .*)"
    R"(|the OTP area at 0x[0-9a-f]{8} read differently twice; .*)"
    R"(|the bootloader would not read the unique device ID at 0x[0-9a-f]{8}; going on without it)"
    R"(|address 0x[0-9a-f]{8} is not on a \d+-byte programming unit .*, nothing erased)"
    R"(|no chip connected, nothing erased)"
    R"(|empty image, nothing erased)"
    R"(|address 0x[0-9a-f]{8} outside flash .*, nothing erased)"
    R"(|image of \d+ bytes at 0x[0-9a-f]{8} does not fit in flash .*, nothing erased)"
    R"(|No erase methods)");

TEST(RandomAnswers, EndInAResultOrAKnownFailureText) {
    // Bounded in time, not in rounds: sanitizer builds simply run fewer.
    constexpr auto kBudget = std::chrono::seconds(6);
    constexpr unsigned kThreads = 6;
    std::atomic<unsigned> sessions{0};
    // The capture takes the whole process's stdout, so it starts before the first thread and ends
    // after the last join.
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    const auto end = Clock::now() + kBudget;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, end, &sessions] {
            // Fixed seeds 1234 to 1239 make each thread's draws repeatable; how many sessions fit
            // in the time still varies.
            std::mt19937 random(1234 + t);
            while (Clock::now() < end) {
                RandomSession(random);
                ++sessions;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string out = testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    std::size_t failures = 0;
    for (std::string line; std::getline(lines, line);) {
        // Failure texts are printed with a newline in front, which leaves an empty line at the
        // start.
        if (line.empty()) continue;
        ++failures;
        EXPECT_TRUE(std::regex_match(line, kKnownFailure)) << line;
    }
    // Without this the test would pass even if nothing had been printed at all.
    EXPECT_GT(failures, 0u);
    std::printf("%u sessions, %zu failure texts\n", sessions.load(), failures);
}

}  // namespace
