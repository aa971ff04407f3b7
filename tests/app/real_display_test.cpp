#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

#include "app/startup.h"
#include "demo_device.h"
#include "product/config.h"
#include "tests/support/text_fit.h"
#include "window/main_window.h"

namespace {

constexpr int kShownMs = 10000;
constexpr int kFoundMs = 60000;  // detection, the OTP upload and the identity check
constexpr int kUpdatedMs = 120000;
constexpr int kToolMs = 10000;

// The window as the X server holds it: painted and flushed now, then read back from the
// server, which handles one client's requests in order.
QImage Screenshot(QWidget& window) {
    window.repaint();
    return window.screen()->grabWindow(window.winId()).toImage();
}

void Save(const QImage& shot, const char* name) {
    const QDir folder(VANTREL_SCREENSHOT_DIR);
    ASSERT_TRUE(folder.mkpath("."));
    EXPECT_TRUE(shot.save(folder.filePath(name))) << folder.filePath(name).toStdString();
}

// xdotool moves the pointer and presses through the XTEST extension, so the click reaches the
// window as a user's does: from the X server through Qt's xcb input.
void ClickThroughX(const QWidget& window, QPoint at) {
    QProcess xdotool;
    xdotool.start(VANTREL_XDOTOOL,
                  {"mousemove", "--sync", "--window", QString::number(window.winId()),
                   QString::number(at.x()), QString::number(at.y()), "click", "1"});
    ASSERT_TRUE(xdotool.waitForFinished(kToolMs)) << "xdotool did not finish";
    ASSERT_EQ(xdotool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().toStdString();
}

TEST(RealDisplay, DemoWindowUpdatesTheDeviceOnAClickFromTheXServer) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    QTemporaryDir device;
    MakeDemoDevice(device);
    qputenv("VANTREL_DFU_SIM_DIR", device.path().toUtf8());
    const QDir resources(VANTREL_DEMO_RESOURCES);
    const QSettings settings(resources.filePath("config.ini"), QSettings::IniFormat);
    const config::StartupConfig demo = config::ReadStartupConfig(settings, resources);

    const auto window = startup::CreateMainWindow(resources.path());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kShownMs));
    for (const text_fit::ShownText& shown : text_fit::WindowTexts(*window->centralWidget())) {
        SCOPED_TRACE((shown.widget + ": " + shown.text).toStdString());
        EXPECT_FALSE(shown.ink.isEmpty());
        EXPECT_TRUE(shown.room.contains(shown.ink)) << text_fit::Describe(shown);
    }

    auto* button = window->findChild<QPushButton*>("updateButton");
    auto* bar = window->findChild<QProgressBar*>("progressBar");
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, kFoundMs))
        << "the device was not found";
    Save(Screenshot(*window), "window-before-update.png");

    ClickThroughX(*window, button->mapTo(window.get(), button->rect().center()));
    const bool done = QTest::qWaitFor([&] { return button->text() == "DONE"; }, kUpdatedMs);
    Save(Screenshot(*window), "window-after-update.png");
    ASSERT_TRUE(done) << "the button shows " << button->text().toStdString();
    EXPECT_EQ(bar->value(), 100);

    ExpectImageWrittenAndStarted(device, demo.firmware_path);
}

}  // namespace

// The window on a real X server (xvfb-run gives each run its own); the offscreen platform
// would skip the display server and its input path.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fputs("No X display: run this test under xvfb-run -a.\n", stderr);
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    // No session bus: xvfb-run starts none, and libdbus's failed attempt to launch one leaks a
    // buffer that LeakSanitizer reports. The window needs no bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    QApplication app(argc, argv);
    QApplication::setStyle("fusion");  // as the application's entry point does
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
