// The hand-over between the worker thread and the thread that serves the serial port, built
// to run under ThreadSanitizer (the `tsan` preset) without Qt's event loop or threads, which
// the sanitizer cannot see into: the serial side is a plain std::thread (the simulated
// driver's device thread, or a stand-in port), so every access the sanitizer judges is in
// the project's own instrumented code. The semaphores wrap QSemaphore, whose inside it cannot
// see either; no data travels through them, only a count, so they can hide no race.
#include <gtest/gtest.h>

#include <QSemaphore>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/task.h"
#include "tests/updaters/sim_updater_fixture.h"
#include "uart/uart_interface.h"
#include "updaters/rx_byte_queue.h"

namespace {

using namespace std::chrono_literals;

// The receive path's own pattern: the receiving thread pushes and releases one token per
// byte; the worker takes a token, with a time limit, and pops.
TEST(HandOver, QueueAndSemaphorePassEveryByteInOrder) {
    constexpr uint32_t kBytes = 200'000;
    stm32_updater::RxByteQueue<64> queue;
    task::counting_semaphore<1> tokens(0);
    std::atomic<uint32_t> dropped{0};
    std::thread receiver([&] {
        for (uint32_t i = 0; i < kBytes; ++i) {
            // A full queue drops the byte, as on the device; the producer here waits instead,
            // so that the order can be checked.
            while (!queue.Push(static_cast<std::byte>(i & 0xFF))) {
                dropped.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::yield();
            }
            tokens.release(1);
        }
    });
    uint32_t received = 0;
    while (received < kBytes) {
        if (const auto byte = queue.Pop()) {
            ASSERT_EQ(std::to_integer<uint32_t>(*byte), received & 0xFF) << "at byte " << received;
            ++received;
            continue;
        }
        ASSERT_TRUE(tokens.try_acquire_for_ms(std::chrono::duration<uint32_t, std::milli>(5000)))
            << "a byte was pushed but no token came";
    }
    receiver.join();
    EXPECT_FALSE(queue.Pop().has_value());
}

sim::BootloaderConfig PacedChip() {
    sim::BootloaderConfig config;
    config.pace_link = true;  // answers trickle in while the worker waits for them
    const uint8_t record[] = {0x11, 0x47, 0x23, 0x01, 0x03};
    config.otp.assign(512, std::byte{0xFF});
    for (std::size_t i = 0; i < sizeof record; ++i) config.otp[496 + i] = std::byte{record[i]};
    config.erase_time_per_page = 2ms;
    return config;
}

// Whole sessions: every byte of every answer crosses from the device's thread.
TEST(HandOver, WholeSessionsOnAPacedLine) {
    const auto image = test::Image(8 * 1024 + 4, 3);
    for (int session = 0; session < 3; ++session) {
        SCOPED_TRACE(session);
        test::SimUpdater s(PacedChip());
        ASSERT_TRUE(s.updater.ConnectDevice());
        EXPECT_EQ(s.updater.GetOtp(0x1FFF7000, 512).size(), 512u);
        ASSERT_TRUE(s.updater.Update(image, nullptr, 0x08000000));
        s.updater.DisconnectDevice();
        EXPECT_TRUE(s.updater.ExitDfu(0x08000000));
        ASSERT_TRUE(s.chip.WaitUntilIdle(2000ms));
        EXPECT_EQ(s.chip.GoAddress(), 0x08000000u);
    }
}

// An answer that comes about when the worker gives up on it: the worker drops its
// subscription while the device's thread may be handing that answer over. Which side wins
// varies from session to session; either way nothing may race.
TEST(HandOver, LateAnswerMeetsAWorkerThatHasMovedOn) {
    const auto image = test::Image(2048, 4);
    for (const auto extra : {1099ms, 1100ms, 1101ms, 1105ms}) {
        SCOPED_TRACE(extra.count());
        sim::Faults faults;
        // One page: the acknowledge is awaited 1.1 s.
        faults.erase_extra_delay = extra;
        test::SimUpdater s(PacedChip(), faults);
        ASSERT_TRUE(s.updater.ConnectDevice());
        testing::internal::CaptureStdout();
        const bool written = s.updater.Update(image, nullptr, 0x08000000);
        s.updater.DisconnectDevice();
        const std::string out = testing::internal::GetCapturedStdout();
        if (!written) {
            EXPECT_NE(out.find("receive timeout for 1 bytes, command Erase Ext"), std::string::npos)
                << out;
        }
        ASSERT_TRUE(s.chip.WaitUntilIdle(3000ms));
    }
}

// The transmit direction: UartInterface hands each frame to the serial side once that side
// reported the previous one written, releasing the one token it took.
class StandInPort {
public:
    StandInPort(UartInterface& driver, QSemaphore& tokens) : tokens_(tokens) {
        QObject::connect(
            &driver, &UartInterface::TransmitData, &driver,
            [this](const QByteArray& data) {
                const std::lock_guard lock(mutex_);
                pending_.push_back(data);
                most_in_flight_ = std::max(most_in_flight_, pending_.size() + (busy_ ? 1 : 0));
                wake_.notify_one();
            },
            Qt::DirectConnection);
        thread_ = std::thread([this] { Run(); });
    }
    ~StandInPort() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    // Waits until every frame handed over was written.
    std::vector<QByteArray> Written() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return pending_.empty() && !busy_; });
        return written_;
    }
    std::size_t MostInFlight() {
        const std::lock_guard lock(mutex_);
        return most_in_flight_;
    }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;
            QByteArray data = std::move(pending_.front());
            pending_.pop_front();
            busy_ = true;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(data.size() % 50));
            lock.lock();
            written_.push_back(std::move(data));
            busy_ = false;
            tokens_.release(1);  // the port's bytes-written report
            wake_.notify_all();
        }
    }

    QSemaphore& tokens_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<QByteArray> pending_;
    std::vector<QByteArray> written_;
    bool stopping_ = false;
    bool busy_ = false;
    std::size_t most_in_flight_ = 0;
    std::thread thread_;
};

TEST(HandOver, FramesGoOutWholeInOrderOneAtATime) {
    QSemaphore tokens(1);
    UartInterface driver(&tokens);
    StandInPort port(driver, tokens);
    std::vector<QByteArray> sent;
    for (int i = 0; i < 2000; ++i) {
        const std::vector<std::byte> frame(1 + i % 258, static_cast<std::byte>(i & 0xFF));
        driver.Transmit(frame);
        sent.emplace_back(reinterpret_cast<const char*>(frame.data()),
                          static_cast<qsizetype>(frame.size()));
    }
    EXPECT_EQ(port.Written(), sent);
    EXPECT_EQ(port.MostInFlight(), 1u);
    EXPECT_EQ(tokens.available(), 1);
}

}  // namespace
