#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "shared/dispatcher.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/bytes.h"
#include "tests/updaters/peer_uart.h"
#include "updaters/stm32_uart_updater.h"

namespace {

// Answers inside Transmit, in the caller's thread, so that nothing but the back
// end allocates while a count runs.
class InstantUart final : public test::PeerUart {
public:
    void QueueAnswer(std::vector<std::byte> bytes) { answers_.push_back(std::move(bytes)); }
    void Deliver(std::byte b) { callback_(b); }

    void Transmit(std::span<const std::byte>) override {
        if (answers_.empty()) return;
        for (const std::byte b : answers_.front()) callback_(b);
        answers_.pop_front();
    }
    ListenerCookie SubscribeOnRx(const hal::uart::RxByte_ISR& callback) override {
        callback_ = callback;
        return ListenerCookie(nullptr, [](int*) {});
    }

private:
    std::deque<std::vector<std::byte>> answers_;
    hal::uart::RxByte_ISR callback_;
};

// The OTP area is read twice, and the two reads must agree.
void QueueOtpRead(InstantUart& uart, std::size_t size) {
    for (int read = 0; read < 2; ++read) {
        uart.QueueAnswer(Bytes({0x79}));
        uart.QueueAnswer(Bytes({0x79}));
        std::vector<std::byte> answer = Bytes({0x79});
        answer.resize(1 + size, std::byte{0x5A});
        uart.QueueAnswer(answer);
    }
}

class ReceivePath : public testing::Test {
protected:
    void SetUp() override {
        uart.QueueAnswer(Bytes({0x79}));
        uart.QueueAnswer(Bytes({0x79, 0x03, 0x31, 0x00, 0x01, 0x44, 0x79}));
        uart.QueueAnswer(Bytes({0x79, 0x01, 0x04, 0x69, 0x79}));
        ASSERT_TRUE(updater.ConnectDevice());
    }

    InstantUart uart;
    dispatcher::Dispatcher dispatcher{{}, 1};
    std::mutex mutex;
    stm32_updater::Stm32UartUpdater updater{[](bool) {}, [](bool) {}, uart, dispatcher,
                                            mutex,       1,           false};
};

TEST_F(ReceivePath, ReceivingBytesAllocatesNothing) {
    const long before = allocation_counter::Count();
    for (unsigned i = 0; i < 100000; ++i) uart.Deliver(static_cast<std::byte>(i));
    EXPECT_EQ(allocation_counter::Count() - before, 0);
}

TEST_F(ReceivePath, ReadingAnswersAllocatesNothingPerByte) {
    QueueOtpRead(uart, 4);
    long before = allocation_counter::Count();
    ASSERT_EQ(updater.GetOtp(0x1FFF7000, 4).size(), 4u);
    const long short_read = allocation_counter::Count() - before;

    QueueOtpRead(uart, 32);
    before = allocation_counter::Count();
    ASSERT_EQ(updater.GetOtp(0x1FFF7000, 32).size(), 32u);
    const long long_read = allocation_counter::Count() - before;
    EXPECT_EQ(long_read, short_read) << "the result vector is the only allocation";
    EXPECT_LE(long_read, 1);
}

}  // namespace
