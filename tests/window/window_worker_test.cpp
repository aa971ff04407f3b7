// The window wired to a real worker in its thread: what the worker reports across the thread,
// and what it leaves unsaid (a failed connection sends no status), reaches the line under the
// bar. Against a silent pseudo-terminal and the simulated DFU device.
#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "shared/device_access.h"
#include "tests/app/demo_device.h"
#include "tests/uart/pty.h"
#include "tools/uart_sim/child_process.h"
#include "window_fixture.h"

namespace {

constexpr int kAnswerMs = 60000;  // only catches a hang; the sim answers within seconds

// The simulated device in `folder` is attached while this lives.
class Attached {
public:
    explicit Attached(const QString& folder) { qputenv("VANTREL_DFU_SIM_DIR", folder.toUtf8()); }
    ~Attached() { qunsetenv("VANTREL_DFU_SIM_DIR"); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
};

bool ShowsLine(const WindowHarness& h, const QString& line) {
    return QTest::qWaitFor([&] { return h.Status()->text() == line; }, kAnswerMs);
}

TEST(WindowWorker, SilentBootloaderBehindABridgeIsSaidAndAskedAgainLater) {
    const test::Pty pty;  // nobody answers at its far end
    ASSERT_TRUE(pty.Ok());
    WindowHarness h("product_list=Bridge:10c4:ea60\ndevice_id_list=3\n", UART, "debian",
                    "/nonexistent/dfu-util", true);
    MainWindow& w = h.Build();
    h.log.ports = {{pty.SlavePath(), 0x10c4, 0xea60}};
    w.onCheckForUnit();
    ASSERT_TRUE(ShowsLine(h, QString::fromUtf8(failure_line::kNotAnswering)))
        << h.Status()->text().toStdString();
    EXPECT_EQ(h.Bar()->format(), QString::fromUtf8(kConnectionErrorText));
    EXPECT_EQ(h.log.checks.back(), 4000);
}

// A removal of read protection that fails sends no status either.
TEST(WindowWorker, RemovalThatEndsWithoutAStatusIsSaidToo) {
    const test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    WindowHarness h("product_list=Bridge:10c4:ea60\ndevice_id_list=3\n", UART, "debian",
                    "/nonexistent/dfu-util", true);
    h.log.go_ahead = true;
    MainWindow& w = h.Build();
    QSignalSpy removals(&w, &MainWindow::RemoveReadProtection);
    h.log.ports = {{pty.SlavePath(), 0x10c4, 0xea60}};
    w.onCheckForUnit();
    // As a protected chip's connection reports it; the silent one then fails the removal.
    emit h.Worker()->ReadProtected();
    ASSERT_TRUE(ShowsLine(h, QString::fromUtf8(failure_line::kNotAnswering)))
        << h.Status()->text().toStdString();
    EXPECT_EQ(removals.count(), 1);
    EXPECT_EQ(h.log.checks.back(), 4000);
}

TEST(WindowWorker, IdentityTheDeviceHoldsIsNamedWhenItIsNotInTheList) {
    const QTemporaryDir device;
    MakeDevice(device.path(), 5);
    const Attached attached(device.path());
    WindowHarness h("interface=usb\nproduct_list=Board:0483:df11\ndevice_id_list=1, 3\n", USB,
                    "debian", VANTREL_DFU_SIM_TOOL, true);
    MainWindow& w = h.Build();
    w.onCheckForUnit();
    ASSERT_TRUE(
        ShowsLine(h, "Device not accepted: this board's type (5) is not one this firmware is for"))
        << h.Status()->text().toStdString();
    EXPECT_EQ(h.log.checks.back(), 4000);
}

const QByteArray kOldFirmware(4096, '\x5a');

struct ProtectionCase {
    const char* name;
    const char* conf;
    bool go_ahead;
    std::function<void(const WindowHarness&, const QDir& device)> expect;
};

class WindowWorkerProtection : public testing::TestWithParam<ProtectionCase> {};

TEST_P(WindowWorkerProtection, ProtectedFlashIsErasedOnlyOnTheGoAhead) {
    const QTemporaryDir device;
    MakeDevice(device.path(), 3);
    {
        QFile flash(device.filePath("flash.bin"));
        ASSERT_TRUE(flash.open(QIODevice::WriteOnly));
        flash.write(kOldFirmware);
        QFile conf(device.filePath("device.conf"));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write(GetParam().conf);
    }
    const Attached attached(device.path());
    WindowHarness h("interface=usb\nproduct_list=Board:0483:df11\ndevice_id_list=3\n", USB,
                    "debian", VANTREL_DFU_SIM_TOOL, true);
    h.log.go_ahead = GetParam().go_ahead;
    MainWindow& w = h.Build();
    QSignalSpy removals(&w, &MainWindow::RemoveReadProtection);
    w.onCheckForUnit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.log.confirmed.empty(); }, kAnswerMs));
    EXPECT_EQ(h.log.confirmed, std::vector<QString>{"Read-protected device"});
    EXPECT_EQ(removals.count(), GetParam().go_ahead ? 1 : 0);
    GetParam().expect(h, QDir(device.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WindowWorkerProtection,
    testing::Values(
        ProtectionCase{"cancel", "read_protected 1\n", false,
                       [](const WindowHarness& h, const QDir& device) {
                           EXPECT_EQ(h.Status()->text(),
                                     QString::fromUtf8(failure_line::kReadProtected));
                           EXPECT_EQ(ReadAll(device.filePath("flash.bin")), kOldFirmware);
                           EXPECT_EQ(ReadAll(device.filePath("device.conf")), "read_protected 1\n");
                       }},
        // Removed, then the identity read from the unprotected chip and the device offered.
        ProtectionCase{
            "go_ahead", "read_protected 1\n", true,
            [](const WindowHarness& h, const QDir& device) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return h.Button()->isEnabled(); }, kAnswerMs))
                    << h.Status()->text().toStdString();
                EXPECT_EQ(ReadAll(device.filePath("flash.bin")).left(4096),
                          QByteArray(4096, '\xff'));
            }},
        // The chip resets for longer than the back end waits for it: the removal fails
        // without a status.
        ProtectionCase{"go_ahead_device_not_back", "read_protected 1\nreset_ms 600000\n", true,
                       [](const WindowHarness& h, const QDir&) {
                           ASSERT_TRUE(ShowsLine(h, QString::fromUtf8(failure_line::kNotAnswering)))
                               << h.Status()->text().toStdString();
                           EXPECT_EQ(h.log.checks.back(), 4000);
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the simulated bootloader behind a bridge, with the window's own worker ---

// A bridge whose simulated chip holds identity 3, and an image for the window to write.
class UartBench {
public:
    explicit UartBench(std::vector<std::string> faults = {})
        : h("product_list=Bridge:10c4:ea60\ndevice_id_list=3\n", UART, "debian",
            "/nonexistent/dfu-util", true) {
        MakeDevice(device.path(), 3);
        QByteArray image(64 * 1024, '\0');
        for (int i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 1);
        image.replace(0, 4, QByteArray("\x00\x40\x01\x20", 4));  // a vector table's stack
        QFile file(h.dir.filePath("fw.bin"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(image);
        file.close();
        std::vector<std::string> argv{sim::Stm32UartSimPath(),
                                      "--otp",
                                      device.filePath("otp.bin").toStdString(),
                                      "--log-out",
                                      device.filePath("log.txt").toStdString(),
                                      "--linger-ms",
                                      "300"};
        argv.insert(argv.end(), faults.begin(), faults.end());
        simulator = std::make_unique<sim::ChildProcess>(argv);
        port = QString::fromStdString(simulator->ReadLine(std::chrono::seconds(10)).value_or(""));
        window = &h.Build();
        h.log.ports = {{port, 0x10c4, 0xea60}};
    }
    bool Offered() const {
        return QTest::qWaitFor(
            [&] { return h.Button()->isEnabled() && h.Button()->text() == "UPDATE"; }, kAnswerMs);
    }
    // What the chip was asked, once the simulator has ended.
    QString Log() {
        simulator->Terminate();
        return QString::fromUtf8(ReadAll(device.filePath("log.txt")));
    }

    QTemporaryDir device;
    WindowHarness h;
    std::unique_ptr<sim::ChildProcess> simulator;
    QString port;
    MainWindow* window = nullptr;
};

// The port of a failed update stays open with the worker; the retry must not take the
// window's own lock for another program's.
TEST(WindowWorker, FailedUartUpdateIsOfferedAgainWithoutItsOwnPortCalledBusy) {
    UartBench bench({"--nack", "data:1:11:0x31"});  // the first Write refused eleven times
    ASSERT_FALSE(bench.port.isEmpty());
    bench.window->onCheckForUnit();
    ASSERT_TRUE(bench.Offered()) << bench.h.Status()->text().toStdString();
    bench.window->onUpdateButtonClicked();
    ASSERT_TRUE(ShowsLine(bench.h,
                          "Update failed: check the cable and keep the device in its "
                          "bootloader"))
        << bench.h.Status()->text().toStdString();
    EXPECT_EQ(bench.h.log.checks.back(), 4000);

    bench.window->onCheckForUnit();  // the check the failure armed
    EXPECT_FALSE(bench.h.Status()->text().startsWith("Port busy"));
    ASSERT_TRUE(bench.Offered()) << bench.h.Status()->text().toStdString();
}

// Yes to the question stops the update at its safe point: the window's end does not wait
// for the whole image, and the chip stays in its bootloader, never started.
TEST(WindowWorker, UartUpdateClosedOnYesStopsAtItsSafePointAndReleasesThePort) {
    UartBench bench({"--write-ms-per-256", "20"});  // about 5 s for the image
    ASSERT_FALSE(bench.port.isEmpty());
    bench.window->onCheckForUnit();
    ASSERT_TRUE(bench.Offered()) << bench.h.Status()->text().toStdString();
    bench.window->onUpdateButtonClicked();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bench.h.Bar()->value() > 0; }, kAnswerMs));
    bench.h.log.answer = QMessageBox::Yes;
    ASSERT_TRUE(bench.window->close());
    bench.h.window.reset();  // as the application ends: the worker's thread is waited for

    EXPECT_TRUE(device_access::SerialPortHolder(bench.port) == std::nullopt);
    EXPECT_FALSE(QFile::exists(device_access::SerialPortLockPath(bench.port)));
    const QString log = bench.Log();
    EXPECT_FALSE(log.contains("Go ")) << "the firmware was started";
    EXPECT_LT(log.count("Write Memory"), 64 * 1024 / 256) << "the image was written to its end";
}

}  // namespace
