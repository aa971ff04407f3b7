#include <gtest/gtest.h>

#include <QRegularExpression>

#include "shared/device_access.h"
#include "tests/support/thread_count.h"
#include "tools/uart_sim/child_process.h"
#include "worker_harness.h"

namespace {

using namespace std::chrono_literals;
using test::QuietThreadCount;
using test::SettledThreadCount;

// The simulated bootloader on a pseudo-terminal, reached through the product's own Uart.
class UartWorker : public testing::Test {
protected:
    void SetUp() override {
        options.interface_type = UART;
        options.firmware_path = files.filePath("fw.bin");
        options.start_address = 0x08000400;
        WriteFile(options.firmware_path, image);
        WriteFile(files.filePath("otp.bin"), OtpWithIdentity(3));
    }

    // Starts a simulator and returns its terminal's path.
    QString StartSimulator(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{sim::Stm32UartSimPath(), "--otp",           Path("otp.bin"),
                                      "--flash-out",           Path("flash.bin"), "--log-out",
                                      Path("log.txt"),         "--linger-ms",     "300"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        simulator = std::make_unique<sim::ChildProcess>(argv);
        const auto pty = simulator->ReadLine(10s);
        EXPECT_TRUE(pty.has_value());
        return QString::fromStdString(pty.value_or(""));
    }
    // Ends the simulator so it writes what the device holds; after Go it leaves by itself.
    void StopSimulator(bool after_go = false) {
        if (!after_go || !simulator->Wait(5s)) simulator->Terminate();
    }
    std::string Path(const char* name) const { return files.filePath(name).toStdString(); }
    QByteArray Flash() const { return ReadFile(files.filePath("flash.bin")); }
    QString Log() const { return QString::fromUtf8(ReadFile(files.filePath("log.txt"))); }

    QTemporaryDir files;
    QByteArray image = TestImage(10 * 1024 + 10);  // pads to a multiple of 4
    WorkerHarness::Options options;
    std::unique_ptr<sim::ChildProcess> simulator;
};

TEST_F(UartWorker, AcceptedDeviceIsWrittenMarkedLastAndStartedAtStartAddress) {
    const QString pty = StartSimulator();
    WorkerHarness h(options);
    h.Connect(pty, {1, 3}, true);
    ASSERT_TRUE(h.WaitForAnyStatus());
    ASSERT_EQ(h.events, QStringList{"status 0"});
    h.StartUpdate();
    ASSERT_TRUE(h.WaitFor("finished true"));
    StopSimulator(true);

    // Progress comes every 8 KiB written; the erase is not reported on this road.
    EXPECT_EQ(h.events.mid(1),
              (QStringList{"started", "progress 0", "progress 79", "finished true"}));

    QByteArray padded = image + QByteArray(2, '\0');
    padded.replace(padded.size() - 4, 4, QByteArray("\x01\x00\x00\x00", 4));
    EXPECT_EQ(Flash().left(padded.size()), padded);
    EXPECT_EQ(Flash().at(padded.size()), '\xff');
    const QString log = Log();
    EXPECT_TRUE(log.contains("Go 0x08000400 ACK")) << log.toStdString();
    // The marker word's whole 8-byte unit is the last write before Go.
    const QStringList lines = log.split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[lines.size() - 2].startsWith(
        QString("Write Memory 0x%1 8 ACK").arg(0x08000000 + padded.size() - 4, 8, 16, QChar('0'))))
        << log.toStdString();
}

TEST_F(UartWorker, RejectedIdentityLeavesNoSerialThread) {
    const QString pty = StartSimulator();
    WorkerHarness h(options);
    const int before = QuietThreadCount();
    h.Connect(pty, {1, 2}, true);
    ASSERT_TRUE(h.WaitForAnyStatus());
    EXPECT_EQ(h.events, QStringList{"status 2"});
    EXPECT_EQ(SettledThreadCount(before), before);
}

TEST_F(UartWorker, ServiceTargetConnectsWithoutReadingOtp) {
    const QString pty = StartSimulator();
    options.fw_target_type = "service";
    WorkerHarness h(options);
    h.Connect(pty, {}, true);
    ASSERT_TRUE(h.WaitForAnyStatus());
    EXPECT_EQ(h.events, QStringList{"status 0"});
    h.Disconnect();
    ASSERT_TRUE(h.WaitFor("status 1"));
    StopSimulator();
    // The chip's own registers are read; its OTP area (0x1FFF7000-0x1FFF73FF) is not.
    EXPECT_FALSE(Log().contains(QRegularExpression("Read Memory 0x1fff7[0-3]")))
        << Log().toStdString();
    EXPECT_TRUE(Log().contains("Read Memory 0x1fff75e0 2")) << Log().toStdString();
}

TEST_F(UartWorker, SilentDeviceFailsTheConnectionQuietlyAndLeavesNoSerialThread) {
    const QString pty = StartSimulator({"--silent-after", "0"});
    WorkerHarness h(options);
    const int before = QuietThreadCount();
    h.Connect(pty, {3}, true);
    h.Disconnect();  // queued behind the connection attempt
    ASSERT_TRUE(h.WaitFor("status 1", 30000));
    EXPECT_EQ(h.events, QStringList{"status 1"});  // the failed attempt reports nothing
    EXPECT_EQ(SettledThreadCount(before), before);
}

TEST_F(UartWorker, SecondConnectReplacesTheFirstSerialThread) {
    const QString first = StartSimulator();
    auto first_simulator = std::move(simulator);
    const QString second = StartSimulator();
    WorkerHarness h(options);
    const int before = QuietThreadCount();
    h.Connect(first, {3}, true);
    ASSERT_TRUE(h.WaitFor("status 0"));
    h.Connect(second, {3}, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.events.count("status 0") == 2; }, 30000));
    EXPECT_EQ(SettledThreadCount(before + 1), before + 1);
    h.Disconnect();
    ASSERT_TRUE(h.WaitFor("status 1"));
    EXPECT_EQ(SettledThreadCount(before), before);
}

TEST_F(UartWorker, DestroyingTheWorkerStopsItsSerialThread) {
    const QString pty = StartSimulator();
    int before = 0;
    {
        WorkerHarness h(options);
        before = QuietThreadCount();
        h.Connect(pty, {3}, true);
        ASSERT_TRUE(h.WaitFor("status 0"));
        EXPECT_EQ(SettledThreadCount(before + 1), before + 1);
    }
    EXPECT_EQ(SettledThreadCount(before - 1), before - 1);  // the worker's own thread has gone too
}

TEST_F(UartWorker, EmptyImageFailsTheUpdateWithoutTouchingTheDevice) {
    WriteFile(options.firmware_path, {});
    options.fw_target_type = "service";  // the connection's commands, no OTP reads
    const QString pty = StartSimulator();
    WorkerHarness h(options);
    h.Connect(pty, {}, true);
    ASSERT_TRUE(h.WaitFor("status 0"));
    h.StartUpdate();
    ASSERT_TRUE(h.WaitFor("finished false"));
    h.Disconnect();
    ASSERT_TRUE(h.WaitFor("status 1"));
    StopSimulator();
    EXPECT_EQ(h.events, (QStringList{"status 0", "started", "finished false", "status 1"}));
    // The bootloader's log of every command it was sent: the connection's, nothing after them.
    EXPECT_EQ(Log().toStdString(),
              "Sync ACK\nGet ACK\nGet ID ACK\nRead Memory 0x1fff75e0 2 ACK\n"
              "Read Memory 0x1fff7800 4 ACK\nRead Memory 0x1fff7590 12 ACK\n");
}

TEST_F(UartWorker, FailedWriteReportsFailureAndNeverStartsTheFirmware) {
    const QString pty = StartSimulator({"--nack", "data:3:11:0x31"});
    WorkerHarness h(options);
    h.Connect(pty, {3}, true);
    ASSERT_TRUE(h.WaitFor("status 0"));
    h.StartUpdate();
    ASSERT_TRUE(h.WaitFor("finished false"));
    StopSimulator();
    EXPECT_FALSE(Log().contains("Go")) << Log().toStdString();
}

}  // namespace

namespace {

TEST_F(UartWorker, FirmwareWrittenButNotStartedIsAFailure) {
    const QString pty = StartSimulator({"--nack", "command:1:1:0x21"});
    WorkerHarness h(options);
    h.Connect(pty, {3}, true);
    ASSERT_TRUE(h.WaitFor("status 0"));
    h.StartUpdate();
    ASSERT_TRUE(h.WaitFor("finished false"));
    EXPECT_FALSE(h.events.contains("finished true"));
}

// An image gone after the device was connected ends the process, as documented, but not with
// the port's lock left behind for the next start to call the port busy.
TEST_F(UartWorker, ImageGoneAtTheUpdateEndsTheProcessWithItsReasonAndNoLockLeft) {
    // Forked where it stands, beside this simulator: a child that started its own would leave
    // it holding the death test's pipe.
    GTEST_FLAG_SET(death_test_style, "fast");
    const QString pty = StartSimulator();
    const QString lock = device_access::SerialPortLockPath(pty);
    EXPECT_EXIT(
        {
            WorkerHarness h(options);
            h.Connect(pty, {3}, true);
            if (!h.WaitForAnyStatus() || !QFile::exists(lock)) _exit(97);
            QFile::remove(options.firmware_path);
            h.StartUpdate();
            h.WaitFor("finished false", 10000);
        },
        testing::ExitedWithCode(1),
        "The firmware image .*fw.bin could not be read \\(.*\\); the updater ends");
    EXPECT_FALSE(QFile::exists(lock)) << lock.toStdString();
}

}  // namespace
