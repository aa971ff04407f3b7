#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QSerialPort>
#include <QThread>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/uart/pty.h"
#include "uart/uart.h"
#include "uart/uart_interface.h"

namespace {

using std::chrono::milliseconds;

// Polls `done` for up to `timeout`; the generous bound only catches a hang.
template <typename Pred>
bool WaitFor(Pred done, milliseconds timeout = milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// Bytes heard by a receive callback, with the thread each arrived in.
struct Heard {
    std::mutex mutex;
    std::vector<std::byte> bytes;
    std::vector<Qt::HANDLE> threads;

    hal::uart::RxByte_ISR Callback() {
        return [this](std::byte b) {
            const std::lock_guard lock(mutex);
            bytes.push_back(b);
            threads.push_back(QThread::currentThreadId());
        };
    }
    std::size_t Count() {
        const std::lock_guard lock(mutex);
        return bytes.size();
    }
};

// A serial port object in its own thread, wired to a driver interface the way
// the worker wires them.
class SerialThreadTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        uart = new Uart(pty.SlavePath(), 460800, &semaphore);
        uart->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, uart, &QObject::deleteLater);
        thread.start();
        QObject::connect(&driver, &UartInterface::TransmitData, uart, &Uart::onTransmit);
        QObject::connect(&driver, &UartInterface::SetRxCallback, uart, &Uart::onSetRxCallback);
    }
    void TearDown() override {
        thread.quit();
        thread.wait();
    }

    test::Pty pty;
    QSemaphore semaphore{1};
    UartInterface driver{&semaphore};
    QThread thread;
    Uart* uart = nullptr;
};

TEST_F(SerialThreadTest, ReceivedBytesReachTheCallbackInOrderInTheSerialThread) {
    Heard heard;
    const ListenerCookie cookie = driver.SubscribeOnRx(heard.Callback());
    // A transmission after the subscription: the callback is in place once it
    // was reported written.
    driver.Transmit(Bytes({0x7F}));
    EXPECT_EQ(pty.Read(1, milliseconds(5000)), Bytes({0x7F}));
    pty.Write(Bytes({1, 2, 3, 4, 5}));
    ASSERT_TRUE(WaitFor([&] { return heard.Count() >= 5; }));
    const std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.bytes, Bytes({1, 2, 3, 4, 5}));
    const Qt::HANDLE serial = heard.threads.front();
    EXPECT_NE(serial, QThread::currentThreadId());
    EXPECT_THAT(heard.threads, testing::Each(serial));
}

TEST_F(SerialThreadTest, TransmittedFramesLeaveThePortWholeAndInOrder) {
    driver.Transmit(Bytes({0x31, 0xCE}));
    driver.Transmit(Bytes({0x08, 0x00, 0x00, 0x00, 0x08}));
    std::vector<std::byte> frame(258);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::byte>(i);
    driver.Transmit(frame);
    auto expected = Bytes({0x31, 0xCE, 0x08, 0x00, 0x00, 0x00, 0x08});
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(pty.Read(expected.size(), milliseconds(5000)), expected);
    // The last frame's token comes back with its written report, which may follow the bytes.
    EXPECT_TRUE(semaphore.tryAcquire(1, 5000));
    EXPECT_EQ(semaphore.available(), 0) << "one token, never more";
}

TEST_F(SerialThreadTest, NewCallbackHearsOnlyBytesReadAfterIt) {
    Heard first;
    Heard second;
    driver.SubscribeOnRx(first.Callback());
    driver.Transmit(Bytes({0x00}));
    pty.Write(Bytes({0xA1, 0xA2}));
    ASSERT_TRUE(WaitFor([&] { return first.Count() >= 2; }));
    driver.SubscribeOnRx(second.Callback());
    driver.Transmit(Bytes({0x00}));
    pty.Write(Bytes({0xB1}));
    ASSERT_TRUE(WaitFor([&] { return second.Count() >= 1; }));
    EXPECT_EQ(first.bytes, Bytes({0xA1, 0xA2}));
    EXPECT_EQ(second.bytes, Bytes({0xB1}));
}

TEST_F(SerialThreadTest, EndOfTheThreadDeletesTheObjectAndClosesThePort) {
    EXPECT_FALSE(pty.SlaveClosed());
    thread.quit();
    thread.wait();
    EXPECT_TRUE(WaitFor([&] { return pty.SlaveClosed(); }));
}

TEST_F(SerialThreadTest, VanishedPortIsClosedInsteadOfReportingErrorsForEver) {
    auto* port = uart->findChild<QSerialPort*>();
    ASSERT_NE(port, nullptr);
    const auto port_open = [&] {
        bool open = false;
        QMetaObject::invokeMethod(
            uart, [&] { open = port->isOpen(); }, Qt::BlockingQueuedConnection);
        return open;
    };
    ASSERT_TRUE(port_open());
    pty.CloseMaster();
    EXPECT_TRUE(WaitFor([&] { return !port_open(); }));
    // Nothing is written to a closed port, so no write is ever reported: the frame's token
    // comes back at once instead of after the transmit bound.
    ASSERT_TRUE(semaphore.tryAcquire(1));
    QMetaObject::invokeMethod(
        uart, [&] { uart->onTransmit(QByteArray("\x7f", 1)); }, Qt::BlockingQueuedConnection);
    EXPECT_EQ(semaphore.available(), 1);
}

TEST(Uart, OpensAtTheRequestedRateWithEightDataBits) {
    test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    QSemaphore semaphore(1);
    Uart uart(pty.SlavePath(), 460800, &semaphore);
    termios settings{};
    ASSERT_EQ(tcgetattr(pty.Master(), &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), B460800);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & CSTOPB, 0u);
}

// A byte with a parity error is dropped by the driver, never handed over as data.
TEST(Uart, ChecksParityOnInputAndDropsBytesThatFailIt) {
    test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    QSemaphore semaphore(1);
    Uart uart(pty.SlavePath(), 460800, &semaphore);
    termios settings{};
    ASSERT_EQ(tcgetattr(pty.Master(), &settings), 0);
    EXPECT_EQ(settings.c_iflag & (INPCK | IGNPAR | PARMRK), static_cast<tcflag_t>(INPCK | IGNPAR));
}

// With HUPCL the driver drops DTR and RTS when the port closes: a board whose reset line
// follows an inverted DTR would be held in reset, and BOOT0 would fall under a chip left in
// its bootloader. Once a line was driven, the port keeps them as they are.
TEST(Uart, ADrivenLineIsKeptWhenThePortCloses) {
    test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    // A serial driver's default; a pseudo-terminal starts without it.
    termios settings{};
    ASSERT_EQ(tcgetattr(pty.Master(), &settings), 0);
    settings.c_cflag |= HUPCL;
    ASSERT_EQ(tcsetattr(pty.Master(), TCSANOW, &settings), 0);
    QSemaphore semaphore(1);
    Uart uart(pty.SlavePath(), 460800, &semaphore);
    uart.onSetLine(hal::uart::ModemLine::Dtr, true);
    ASSERT_EQ(tcgetattr(pty.Master(), &settings), 0);
    EXPECT_EQ(settings.c_cflag & HUPCL, 0u);
}

TEST(Uart, AWrittenFrameGivesTheOneTokenBackAndNeverMore) {
    test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    QSemaphore semaphore(0);
    Uart uart(pty.SlavePath(), 460800, &semaphore);
    uart.onBytesWritten(3);
    EXPECT_EQ(semaphore.available(), 1);
    uart.onBytesWritten(2);  // a frame reported in pieces
    EXPECT_EQ(semaphore.available(), 1);
    uart.onTransmit(QByteArray());
    QCoreApplication::processEvents();
    EXPECT_EQ(semaphore.available(), 1);
}

TEST(UartDeathTest, PortThatCannotBeOpenedEndsTheProcess) {
    QSemaphore semaphore(1);
    EXPECT_EXIT(Uart("/dev/does-not-exist-vantrel", 460800, &semaphore), testing::ExitedWithCode(1),
                "Failed to open port \"/dev/does-not-exist-vantrel\"");
}

// Root may open any port, so the dying child gives up root first; anyone else gives up the
// permission.
void LoseAccessTo(const QString& port) {
    if (geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
    } else if (chmod(port.toLocal8Bit().constData(), 0) != 0) {
        _exit(99);
    }
}

TEST(UartDeathTest, PortTheUserMayNotOpenEndsTheProcessNamingTheGroupToJoin) {
    const test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    QSemaphore semaphore(1);
    EXPECT_EXIT(
        {
            LoseAccessTo(pty.SlavePath());
            Uart(pty.SlavePath(), 460800, &semaphore);
        },
        testing::ExitedWithCode(1),
        "Failed to open port .*\nconnection failed: no permission to open the serial port "
        "/dev/pts/[0-9]+; add your user to its group [a-z]+ \\(sudo usermod -aG");
}

QStringList g_warnings;
void CollectWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg) g_warnings << text;
}

// A rate only tried is taken where the port runs at it and told by BaudRate() where it does
// not, without the warning a rate the link needs gets.
TEST(Uart, ARateOnlyTriedIsToldByTheRateThePortRunsAtWithoutAWarning) {
    test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    QSemaphore semaphore(1);
    Uart uart(pty.SlavePath(), 460800, &semaphore);
    EXPECT_EQ(uart.BaudRate(), 460800u);
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(CollectWarning);
    uart.onTryBaudRate(2000000);
    const unsigned taken = uart.BaudRate();
    termios settings{};
    const bool read = tcgetattr(pty.Master(), &settings) == 0;
    // No port runs at a rate of 0.
    uart.onTryBaudRate(0);
    const unsigned after_refused_try = uart.BaudRate();
    const QStringList tried_warnings = g_warnings;
    uart.onSetBaudRate(0);
    qInstallMessageHandler(previous);
    EXPECT_EQ(taken, 2000000u);
    ASSERT_TRUE(read);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B2000000));
    EXPECT_EQ(after_refused_try, 2000000u);
    EXPECT_TRUE(tried_warnings.isEmpty()) << tried_warnings.join('\n').toStdString();
    EXPECT_EQ(g_warnings.size(), 1);
}

}  // namespace
