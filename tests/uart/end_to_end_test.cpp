/*
 * Runs the updater against a simulator process through a pseudo-terminal, with the real serial
 * object working in its own thread. Start launches the simulator, learns the terminal's path from
 * its output and opens the port there; the updater's calls in the test thread then become driver
 * signals that the serial thread handles. The driver and the port share one semaphore, which paces
 * the frames. The simulator writes its flash and a command log into a temporary directory, and the
 * tests judge a run by these files, the updater's results or its printed output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "shared/dispatcher.h"
#include "tools/uart_sim/child_process.h"
#include "uart/uart.h"
#include "uart/uart_interface.h"
#include "updaters/stm32_uart_updater.h"

namespace {

using std::chrono::milliseconds;
using State = IFwUpdater::State;

constexpr uint32_t kFlashStart = 0x08000000;
constexpr uint32_t kOtpAddress = 0x1FFF7000;

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::vector<std::byte> RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::byte> bytes(size);
    for (auto& b : bytes) b = static_cast<std::byte>(random() & 0xFF);
    return bytes;
}

// A file that cannot be opened reads as empty, which then fails the caller's comparison.
std::vector<std::byte> ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray all = file.readAll();
    const auto* data = reinterpret_cast<const std::byte*>(all.constData());
    return {data, data + all.size()};
}

void WriteFile(const QString& path, const std::vector<std::byte>& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

// The simulator on its pseudo-terminal and the product's serial objects wired
// to it as the worker wires them.
class EndToEnd : public testing::Test {
protected:
    void Start(std::vector<std::string> options) {
        ASSERT_TRUE(dir.isValid());
        std::vector<std::string> argv = {
            sim::Stm32UartSimPath(), "--flash-out", Path("flash.bin"), "--log-out", Path("log.txt"),
            "--linger-ms",           "200"};
        argv.insert(argv.end(), options.begin(), options.end());
        simulator.emplace(argv);
        // The port can only be opened once the simulator has named its terminal, so this waits up
        // to 10 s for that line.
        const auto pty = simulator->ReadLine(milliseconds(10000));
        ASSERT_TRUE(pty.has_value()) << "the simulator printed no terminal path";

        // The object has no parent because Qt refuses to move one with a parent to another thread.
        // It is deleted when that thread finishes, so the pointer dangles after TearDown.
        uart = new Uart(QString::fromStdString(*pty), 460800, &tx_semaphore);
        uart->moveToThread(&serial_thread);
        QObject::connect(&serial_thread, &QThread::finished, uart, &QObject::deleteLater);
        serial_thread.start();
        QObject::connect(&driver, &UartInterface::TransmitData, uart, &Uart::onTransmit);
        QObject::connect(&driver, &UartInterface::SetRxCallback, uart, &Uart::onSetRxCallback);
    }
    void TearDown() override {
        // The updater refers to the driver, so it goes while the serial thread still runs. The
        // wait matters too: destroying a running QThread aborts the program, and the port must be
        // gone before the semaphore it points to.
        updater.reset();
        serial_thread.quit();
        serial_thread.wait();
    }
    std::string Path(const char* name) const { return dir.filePath(name).toStdString(); }

    // Declared first and so destroyed last, after the simulator that writes into it.
    QTemporaryDir dir;
    std::optional<sim::ChildProcess> simulator;
    QSemaphore tx_semaphore{1};
    UartInterface driver{&tx_semaphore};
    QThread serial_thread;
    Uart* uart = nullptr;
    dispatcher::Dispatcher dispatcher{{}, 1};
    std::mutex mutex;
    std::unique_ptr<IStm32Updater> updater = std::make_unique<stm32_updater::Stm32UartUpdater>(
        [](bool) {}, [](bool) {}, driver, dispatcher, mutex, 1, false);
};

TEST_F(EndToEnd, ConnectReadOtpUpdateAndStartThroughTheRealSerialPort) {
    const auto otp = RandomBytes(1024, 5);
    WriteFile(dir.filePath("otp.bin"), otp);
    Start({"--product", "0x479", "--otp", Path("otp.bin")});

    ASSERT_TRUE(updater->ConnectDevice());
    EXPECT_EQ(updater->GetOtp(kOtpAddress, 1024), otp);
    // 100 * 1024 + 4 is 102404 bytes, so the last word starts a new 8-byte unit at offset 102400
    // (0x19000).
    auto image = RandomBytes(100 * 1024 + 4, 6);
    image[3] = std::byte{0x20};  // a stack pointer in RAM, like a real vector table
    std::vector<uint32_t> progress;
    ASSERT_TRUE(updater->Update(
        image, [&](State, uint32_t p) { progress.push_back(p); }, kFlashStart));
    EXPECT_EQ(progress.front(), 0u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    updater->DisconnectDevice();
    EXPECT_TRUE(updater->ExitDfu(kFlashStart));

    ASSERT_EQ(simulator->Wait(milliseconds(10000)), 0) << "the simulator ends a while after Go";
    // Flash beyond the image stays erased at 0xFF. The image's own last word is not expected back:
    // bytes 102400 to 102403 must read 01 00 00 00, the marker.
    std::vector<std::byte> expected(512 * 1024, std::byte{0xFF});
    std::copy(image.begin(), image.end() - 4, expected.begin());
    expected[image.size() - 4] = std::byte{1};
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(image.size()) - 3, 3, std::byte{0});
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print two half-megabyte
    // vectors.
    EXPECT_TRUE(ReadFile(dir.filePath("flash.bin")) == expected) << "simulated flash differs";

    std::ifstream log(Path("log.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // An assertion, since size() - 2 below would wrap around on a shorter log.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Go 0x08000000 ACK");
    // The marker word goes last, in its whole 8-byte programming unit.
    EXPECT_EQ(lines[lines.size() - 2], "Write Memory 0x08019000 8 ACK");
}

TEST_F(EndToEnd, LinkClosedMidRunFailsTheRunInsteadOfHanging) {
    Start({"--close-after", "3000"});
    ASSERT_TRUE(updater->ConnectDevice());
    // Capturing starts after the connection, so the text checked below was printed during Update.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(updater->Update(
        RandomBytes(16 * 1024, 7), [](State, uint32_t) {}, kFlashStart));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::HasSubstr("\nreceive timeout for 1 bytes, command Write"));
}

}  // namespace
