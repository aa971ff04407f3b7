#include "tools/uart_sim/sim_uart_driver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Generous: only a hang should ever reach it.
constexpr auto kHangLimit = 10s;

// The host side: collects what the device sends, with the thread and time of arrival.
class Host {
public:
    explicit Host(sim::SimUartDriver& driver) : driver_(driver) { Subscribe(); }

    void Subscribe() {
        cookie_ = driver_.SubscribeOnRx([this](std::byte b) {
            std::lock_guard lock(mutex_);
            received_.push_back(std::to_integer<std::uint8_t>(b));
            threads_.push_back(std::this_thread::get_id());
            last_arrival_ = Clock::now();
            arrived_.notify_all();
        });
    }

    void Send(const Bytes& bytes) {
        std::vector<std::byte> data;
        for (std::uint8_t b : bytes) data.push_back(std::byte{b});
        driver_.Transmit(data);
    }

    // The next `count` bytes, or fewer if they did not come in time.
    Bytes Receive(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, kHangLimit, [&] { return received_.size() - taken_ >= count; });
        const std::size_t n = std::min(count, received_.size() - taken_);
        Bytes out(received_.begin() + static_cast<std::ptrdiff_t>(taken_),
                  received_.begin() + static_cast<std::ptrdiff_t>(taken_ + n));
        taken_ += n;
        return out;
    }

    std::size_t ReceivedCount() {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    Clock::time_point LastArrival() {
        std::lock_guard lock(mutex_);
        return last_arrival_;
    }
    ListenerCookie& Cookie() { return cookie_; }

private:
    sim::SimUartDriver& driver_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    Bytes received_;
    std::size_t taken_ = 0;
    std::vector<std::thread::id> threads_;
    Clock::time_point last_arrival_;
    ListenerCookie cookie_;
};

TEST(SimUartDriver, DeliversAnswersFromItsOwnThread) {
    sim::SimUartDriver driver;
    Host host(driver);
    host.Send({0x7F});
    EXPECT_EQ(host.Receive(1), Bytes{0x79});
    host.Send({0x02, 0xFD});
    EXPECT_EQ(host.Receive(5), (Bytes{0x79, 0x01, 0x04, 0x69, 0x79}));
    for (auto id : host.Threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(SimUartDriver, ReleasedCookieStopsDeliveryButAnOlderOneDoesNotUnsubscribe) {
    sim::SimUartDriver driver;
    Host host(driver);
    ListenerCookie old = std::move(host.Cookie());
    host.Subscribe();
    old.reset();  // the newer subscription stays
    host.Send({0x7F});
    EXPECT_EQ(host.Receive(1), Bytes{0x79});

    host.Cookie().reset();
    host.Send({0x02, 0xFD});
    ASSERT_TRUE(driver.WaitUntilIdle(kHangLimit));
    EXPECT_EQ(host.ReceivedCount(), 1u);
}

TEST(SimUartDriver, SetupIsRecordedAndReportedBack) {
    sim::SimUartDriver driver;
    using Driver = hal::uart::IUartDriver;
    EXPECT_EQ(driver.GetSetup(), Driver::Setup_t(Driver::Rate{4}, Driver::Settings{1}));
    driver.Setup(Driver::Rate{1}, Driver::Settings{1});
    EXPECT_EQ(driver.GetSetup(), Driver::Setup_t(Driver::Rate{1}, Driver::Settings{1}));
    EXPECT_EQ(driver.SetupCalls().size(), 1u);
}

TEST(SimUartDriver, PacedAnswerTakesAtLeastItsWireTime) {
    sim::BootloaderConfig config;
    config.pace_link = true;
    sim::SimUartDriver driver(config);
    Host host(driver);
    host.Send({0x7F});
    ASSERT_EQ(host.Receive(1), Bytes{0x79});

    // Read 256 bytes: 9 bytes out, 3 ACKs and 256 bytes back.
    const auto sent = Clock::now();
    host.Send({0x11, 0xEE});
    ASSERT_EQ(host.Receive(1), Bytes{0x79});
    host.Send({0x08, 0x00, 0x00, 0x00, 0x08});
    ASSERT_EQ(host.Receive(1), Bytes{0x79});
    host.Send({0xFF, 0x00});
    ASSERT_EQ(host.Receive(257).size(), 257u);
    EXPECT_GE(host.LastArrival() - sent, (9 + 259) * sim::kLinkByteTime);
}

TEST(SimUartDriver, EraseAnswerWaitsForTheErase) {
    sim::BootloaderConfig config;
    config.erase_time_per_page = 50ms;
    sim::SimUartDriver driver(config);
    Host host(driver);
    host.Send({0x7F, 0x44, 0xBB});
    ASSERT_EQ(host.Receive(2), (Bytes{0x79, 0x79}));
    const auto sent = Clock::now();
    host.Send({0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01});
    ASSERT_EQ(host.Receive(1), Bytes{0x79});
    EXPECT_GE(host.LastArrival() - sent, 150ms);
}

TEST(SimUartDriver, ShutsDownWhileTheDeviceIsBusyOrMidCommand) {
    sim::BootloaderConfig config;
    config.erase_time_per_page = 1h;
    {
        sim::SimUartDriver driver(config);
        Host host(driver);
        host.Send({0x7F, 0x44, 0xBB, 0xFF, 0xFF, 0x00});  // an erase that would take days
        host.Send({0x02});                                // and half a command behind it
    }
    {
        sim::SimUartDriver driver;
        Host host(driver);
        host.Send({0x7F, 0x31, 0xCE, 0x08});  // stops inside an address frame
    }
}

TEST(SimUartDriver, ClosedLinkDropsWhatFollows) {
    sim::Faults faults;
    faults.close_after_bytes = 3;
    sim::SimUartDriver driver({}, faults);
    Host host(driver);
    host.Send({0x7F, 0x02, 0xFD, 0x7F});
    ASSERT_TRUE(driver.WaitUntilIdle(kHangLimit));
    EXPECT_TRUE(driver.LinkClosed());
    EXPECT_EQ(host.ReceivedCount(), 1u);
    EXPECT_EQ(driver.CommandLog().size(), 1u);
}

TEST(SimUartDriver, SyncSentWhileTheChipRestartsIsLost) {
    sim::BootloaderConfig config;
    config.read_protected = true;
    config.reset_time = 1h;  // the next byte certainly arrives within it
    sim::SimUartDriver driver(config);
    Host host(driver);
    host.Send({0x7F, 0x92, 0x6D});
    ASSERT_EQ(host.Receive(3), Bytes(3, 0x79));
    host.Send({0x7F});
    ASSERT_TRUE(driver.WaitUntilIdle(kHangLimit));
    EXPECT_EQ(host.ReceivedCount(), 3u);
    EXPECT_EQ(driver.CommandLog().size(), 2u);
    EXPECT_EQ(driver.BytesReceived(), 3u);
}

TEST(SimUartDriver, FlashHasThePartsSize) {
    sim::SimUartDriver driver({.chip = sim::kChips[2], .flash_kib = 1024});
    EXPECT_EQ(driver.Flash().size(), 1024u * 1024u);
}

TEST(SimUartDriver, ExposesWhatTheDeviceHolds) {
    sim::BootloaderConfig config;
    config.otp = {std::byte{0x42}};
    sim::SimUartDriver driver(config);
    Host host(driver);
    host.Send({0x7F, 0x31, 0xCE, 0x08, 0x00, 0x00, 0x10, 0x18, 0x03, 1, 2, 3, 4, 0x07});
    host.Send({0x21, 0xDE, 0x08, 0x00, 0x00, 0x00, 0x08});
    ASSERT_EQ(host.Receive(6), Bytes(6, 0x79));
    ASSERT_TRUE(driver.WaitUntilIdle(kHangLimit));
    EXPECT_EQ(driver.Flash()[0x10], std::byte{1});
    EXPECT_EQ(driver.Flash().size(), 512u * 1024u);
    EXPECT_EQ(driver.Otp()[0], std::byte{0x42});
    EXPECT_EQ(driver.GoAddress(), 0x08000000u);
    EXPECT_EQ(driver.CommandLog().back().name, "Go");
    EXPECT_EQ(driver.BytesReceived(), 21u);
    EXPECT_EQ(driver.BytesSent(), 6u);
}

}  // namespace
