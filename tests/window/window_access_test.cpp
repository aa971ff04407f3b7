// The window and the real dfu-util with a simulated device the user may not open.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include "shared/device_access.h"
#include "window_fixture.h"

namespace {

const QByteArray kUsbProducts = "interface=usb\nproduct_list=Board:0483:df11\n";

// A Qt message handler is a plain function without state of its own, so Capture finds its list
// here. It is set while an AccessLog lives and null otherwise.
QStringList* captured = nullptr;

void Capture(QtMsgType type, const QMessageLogContext& /*context*/, const QString& text) {
    if (type == QtWarningMsg && text.contains("LIBUSB_ERROR_ACCESS")) captured->append(text);
}

// Warnings about access, for as long as it lives.
class AccessLog {
public:
    AccessLog() : previous_(qInstallMessageHandler(Capture)) { captured = &lines; }
    ~AccessLog() {
        // The old handler goes back first; after that no message can reach Capture and its cleared
        // pointer.
        qInstallMessageHandler(previous_);
        captured = nullptr;
    }
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;
    QStringList lines;

private:
    QtMessageHandler previous_;
};

TEST(WindowAccess, DeviceItMayNotOpenIsShownUnderTheBarAndLoggedOncePerEpisode) {
    const QTemporaryDir device;
    // The file is closed, and so flushed, when the lambda returns, before the next check can read
    // it.
    const auto configure = [&](const QByteArray& conf) {
        QFile file(device.filePath("device.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(conf);
    };
    configure("access_denied 1\n");
    qputenv("VANTREL_DFU_SIM_DIR", device.path().toLocal8Bit());
    WindowHarness h(kUsbProducts, USB, "debian", VANTREL_DFU_SIM_TOOL);
    MainWindow& w = h.Build();
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    const AccessLog log;
    const QString line = failure_line::NoUsbPermission(
        device_access::UdevRulesInstalled(device_access::SystemRulesFolders()));

    w.onCheckForUnit();
    EXPECT_EQ(h.Status()->text(), line);
    // A second check in the same episode shows the same line and must add no warning.
    w.onCheckForUnit();
    configure("present 0\n");  // unplugged
    w.onCheckForUnit();
    EXPECT_EQ(h.Status()->text(), failure_line::Looking(true));
    configure("access_denied 1\n");  // plugged in again, still without access
    w.onCheckForUnit();
    EXPECT_EQ(h.Status()->text(), line);
    // Environment variables outlive the test, so later ones in this process would inherit the
    // simulated device.
    qunsetenv("VANTREL_DFU_SIM_DIR");

    const QString text = device_access::UsbAccessText({"0483:df11"});
    // Four checks, two warnings: one for the first two checks, none while unplugged, one after
    // plugging in again.
    EXPECT_EQ(log.lines.join('\n').toStdString(), (text + '\n' + text).toStdString());
    EXPECT_EQ(connects.count(), 0);
    EXPECT_EQ(h.log.checks.back(), 2000);  // still searching
}

}  // namespace
