/*
 * Checks how the driver interface paces frames and hands over callbacks, with no serial port
 * behind it. Transmit takes the semaphore's single token and emits the frame as a signal; whoever
 * plays the port gives the token back once the frame counts as written. SlowPort does so from
 * other threads after a delay, while other tests use signal spies and release the token by hand or
 * not at all. The remaining tests cover the fixed setup, subscriptions, operations without effect
 * and casts by name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSemaphore>
#include <QSignalSpy>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bytes.h"
#include "uart/uart_interface.h"

namespace {

using std::chrono::milliseconds;

// Stands in for the serial thread: reports each write some time later, from
// another thread, and keeps the order of what happened.
class SlowPort {
public:
    SlowPort(UartInterface& driver, QSemaphore& semaphore, milliseconds delay)
        : semaphore_(semaphore), delay_(delay) {
        // Connected without a receiver object, the lambda runs directly inside Transmit, in the
        // caller's thread. It captures this and nothing disconnects it, so the driver must not
        // transmit after the SlowPort is gone.
        QObject::connect(&driver, &UartInterface::TransmitData, [this](const QByteArray& data) {
            Note("written " + data.toHex().toStdString());
            // The frame is captured by value because the signal's reference may not last until the
            // thread wakes.
            reporters_.emplace_back([this, data] {
                std::this_thread::sleep_for(delay_);
                // Noted before the release: the other way round, the next frame's "written" could
                // slip in ahead of this entry.
                Note("reported " + data.toHex().toStdString());
                semaphore_.release(1);
            });
        });
    }
    ~SlowPort() { Join(); }
    // Waits until every frame handed over so far was reported.
    void Join() {
        // Threads already joined are skipped, so a test may call this before the destructor does.
        // Destroying a thread that is still joinable would end the program.
        for (auto& t : reporters_) {
            if (t.joinable()) t.join();
        }
    }
    void Note(std::string event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> Events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }

private:
    QSemaphore& semaphore_;
    milliseconds delay_;
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::thread> reporters_;
};

// One frame at a time is in flight: a Transmit returns with its frame still unreported,
// and the next one goes out only after that report.
TEST(UartInterface, EachFrameWaitsForThePreviousFramesWriteReport) {
    QSemaphore semaphore(1);
    UartInterface driver(&semaphore);
    QSignalSpy spy(&driver, &UartInterface::TransmitData);
    SlowPort port(driver, semaphore, milliseconds(50));
    driver.Transmit(Bytes({0x01, 0x02, 0x03}));
    // Blocks for about 50 ms, until the first frame's reporter returns the token.
    driver.Transmit(Bytes({0x31, 0xCE}));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[0][0].toByteArray(), QByteArray("\x01\x02\x03", 3));
    // The second frame's report is still pending here, so the events are complete only after
    // joining.
    port.Join();
    EXPECT_THAT(port.Events(), testing::ElementsAre("written 010203", "reported 010203",
                                                    "written 31ce", "reported 31ce"));
    EXPECT_EQ(semaphore.available(), 1) << "the token is back for the next transmission";
}

TEST(UartInterface, TransmitDoesNotWaitForItsOwnFrame) {
    QSemaphore semaphore(1);
    UartInterface driver(&semaphore);
    driver.Transmit(Bytes({0x7F}));  // nobody reports it written
    EXPECT_EQ(semaphore.available(), 0) << "the frame in flight holds the token";
}

TEST(UartInterface, SilentPortIsWaitedForOnlyUpToItsBoundAndALaterReportStillCounts) {
    QSemaphore semaphore(1);
    UartInterface driver(&semaphore);
    QSignalSpy spy(&driver, &UartInterface::TransmitData);
    driver.Transmit(Bytes({0x7F}));  // nobody reports it written
    // Taken after the first Transmit, which found a token, so only the second one's wait is
    // measured.
    const auto start = std::chrono::steady_clock::now();
    driver.Transmit(Bytes({0x00, 0xFF}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, UartInterface::kBytesWrittenTimeout);
    EXPECT_EQ(spy.count(), 2) << "the next frame still goes out";

    // The second frame went out without a token, leaving the count at 0. This release makes it 1
    // and the third frame takes it back to 0, so the timed-out wait left no surplus behind.
    semaphore.release(1);  // the port reports again
    driver.Transmit(Bytes({0x02, 0xFD}));
    EXPECT_EQ(spy.count(), 3);
    EXPECT_EQ(semaphore.available(), 0);
}

TEST(UartInterface, EmptyTransmitSendsNothingAndDoesNotWait) {
    QSemaphore semaphore(1);
    UartInterface driver(&semaphore);
    QSignalSpy spy(&driver, &UartInterface::TransmitData);
    driver.Transmit({});
    EXPECT_EQ(spy.count(), 0);
    // Still 1: no token was taken, so nobody has to give one back.
    EXPECT_EQ(semaphore.available(), 1);
}

TEST(UartInterface, SetupIsFixedAtRateFourSettingsOne) {
    QSemaphore semaphore(1);
    UartInterface driver(&semaphore);
    using Rate = hal::uart::IUartDriver::Rate;
    using Settings = hal::uart::IUartDriver::Settings;
    const hal::uart::IUartDriver::Setup_t fixed{static_cast<Rate>(4), static_cast<Settings>(1)};
    EXPECT_EQ(driver.GetSetup(), fixed);
    // Only the rate differs from the fixed setup, and GetSetup must still answer 4 and 1.
    driver.Setup(static_cast<Rate>(1), static_cast<Settings>(1));
    EXPECT_EQ(driver.GetSetup(), fixed);
}

TEST(UartInterface, EachSubscriptionInstallsItsCallbackAndTheHandleIsEmpty) {
    QSemaphore semaphore(1);
    UartInterface driver(&semaphore);
    QSignalSpy spy(&driver, &UartInterface::SetRxCallback);
    std::vector<int> heard;
    {
        const ListenerCookie first = driver.SubscribeOnRx([&](std::byte) { heard.push_back(1); });
        // The cookie holds nothing, so its end cannot unsubscribe. A callback must therefore not
        // rely on the handle's scope to be removed, and what it captures has to outlive its use.
        EXPECT_EQ(first.get(), nullptr);
    }
    EXPECT_EQ(spy.count(), 1) << "dropping the handle uninstalls nothing";
    const ListenerCookie second = driver.SubscribeOnRx([&](std::byte) { heard.push_back(2); });
    ASSERT_EQ(spy.count(), 2);
    // The callbacks are taken from the recorded signal arguments and called by hand; the first
    // still works although its handle is gone.
    spy[0][0].value<hal::uart::RxByte_ISR>()(std::byte{0});
    spy[1][0].value<hal::uart::RxByte_ISR>()(std::byte{0});
    EXPECT_THAT(heard, testing::ElementsAre(1, 2));
}

TEST(UartInterface, UnusedOperationsSendNothingAndNeverCallBack) {
    QSemaphore semaphore(1);
    UartInterface driver(&semaphore);
    QSignalSpy transmits(&driver, &UartInterface::TransmitData);
    QSignalSpy callbacks(&driver, &UartInterface::SetRxCallback);
    bool called = false;
    const std::array<std::byte, 2> two{};
    EXPECT_FALSE(driver.TransmitHighPriority(two));
    driver.TransmitBreak();
    EXPECT_FALSE(driver.TransmitterActive());
    EXPECT_EQ(driver.SubscribeOnError([&](unsigned) { called = true; }).get(), nullptr);
    EXPECT_EQ(driver.SubscribeOnBreak([&] { called = true; }).get(), nullptr);
    EXPECT_EQ(driver.SubscribeOnTransmitComplete([&] { called = true; }).get(), nullptr);
    // Neither count can be negative, so a sum of 0 means that neither signal was emitted.
    EXPECT_EQ(transmits.count() + callbacks.count(), 0);
    EXPECT_FALSE(called);
}

TEST(UartInterface, MetaCastAnswersBothNames) {
    QSemaphore semaphore(1);
    UartInterface driver(&semaphore);
    // The interface is a base class whose part may lie at another address than the object itself.
    // The second expectation therefore converts to the interface type before comparing as void*.
    EXPECT_EQ(driver.qt_metacast("UartInterface"), static_cast<void*>(&driver));
    EXPECT_EQ(driver.qt_metacast("hal::uart::IUartDriver"),
              static_cast<void*>(static_cast<hal::uart::IUartDriver*>(&driver)));
}

}  // namespace
