#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>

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
// A failed device is asked again after 4 s; detection, the upload and the check follow.
constexpr int kRetriedMs = 60000;

// The window as the X server holds it: painted and flushed now, then read back from the
// server, which handles one client's requests in order.
QImage Screenshot(QWidget& window) {
    window.repaint();
    return window.screen()->grabWindow(window.winId()).toImage();
}

// The screen where the window and any box over it lie: a dialog is a window of its own.
QImage ScreenshotWith(QWidget& window, QWidget& dialog) {
    window.repaint();
    dialog.repaint();
    const QRect area = window.frameGeometry().united(dialog.frameGeometry());
    return window.screen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage();
}

void Save(const QImage& shot, const char* name) {
    const QDir folder(VANTREL_SCREENSHOT_DIR);
    ASSERT_TRUE(folder.mkpath("."));
    EXPECT_TRUE(shot.save(folder.filePath(name))) << folder.filePath(name).toStdString();
}

// xdotool moves the pointer and presses through the XTEST extension, so the click reaches the
// window as a user's does: from the X server through Qt's xcb input.
// "mousemove --sync" waits until the pointer moved, for ever when it is already there (a
// second click on the same button): it goes one pixel aside first.
void ClickThroughX(const QWidget& window, QPoint at) {
    const QString id = QString::number(window.winId());
    QProcess xdotool;
    xdotool.start(VANTREL_XDOTOOL,
                  {"mousemove", "--sync", "--window", id, QString::number(at.x() + 1),
                   QString::number(at.y() + 1), "mousemove", "--sync", "--window", id,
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

void ClickButton(QWidget& window) {
    auto* button = window.findChild<QPushButton*>("updateButton");
    ClickThroughX(window, button->mapTo(&window, button->rect().center()));
}

// Replaced whole, so the simulated device never reads half of it.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path + ".new");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    ASSERT_TRUE(QFile::remove(path) || !QFile::exists(path));
    ASSERT_TRUE(QFile::rename(path + ".new", path));
}

// A bench of the demo window with its own resources: identities 3 and 7 accepted, simulated
// devices on USB ports 1-1, 1-2 and on, and a dfu-util that notes each of its calls and the
// process id it runs as.
class Bench {
public:
    explicit Bench(int devices = 2) {
        const QDir demo(VANTREL_DEMO_RESOURCES);
        const QDir resources(dir.filePath("Resources"));
        EXPECT_TRUE(resources.mkpath("."));
        for (const QString& name : demo.entryList(QDir::Files)) {
            if (name != "config.ini" && name != "dfu-util") {
                EXPECT_TRUE(QFile::copy(demo.filePath(name), resources.filePath(name)));
            }
        }
        QByteArray ini = ReadAll(demo.filePath("config.ini"));
        EXPECT_TRUE(ini.contains("device_id_list=3\n"));
        ini.replace("device_id_list=3\n", "device_id_list=3, 7\n");
        WriteFile(resources.filePath("config.ini"), ini);
        WriteFile(resources.filePath("dfu-util"),
                  "#!/bin/sh\necho \"$*\" >> '" + QFile::encodeName(Calls()) + "'\necho $$ >> '" +
                      QFile::encodeName(Pids()) + "'\nexec '" +
                      QFile::encodeName(demo.filePath("dfu-util")) + "' \"$@\"\n");
        QFile::setPermissions(resources.filePath("dfu-util"),
                              QFile::permissions(demo.filePath("dfu-util")));
        QStringList folders;
        for (int port = 1; port <= devices; ++port) folders.append(Device(port));
        qputenv("VANTREL_DFU_SIM_DIR", folders.join(':').toUtf8());
        const QSettings settings(resources.filePath("config.ini"), QSettings::IniFormat);
        firmware = config::ReadStartupConfig(settings, resources).firmware_path;
        resources_path = resources.path();
    }
    ~Bench() { qunsetenv("VANTREL_DFU_SIM_DIR"); }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    QString Device(int port) const { return dir.filePath(QString("device%1").arg(port)); }
    QString Calls() const { return dir.filePath("calls.log"); }
    QString Pids() const { return dir.filePath("pids.log"); }
    // The dfu-util processes that still run (a zombie has ended).
    int ToolsRunning() const {
        int running = 0;
        for (const QByteArray& pid : ReadAll(Pids()).split('\n')) {
            if (pid.isEmpty()) continue;
            QFile stat("/proc/" + pid + "/stat");
            if (stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z ")) ++running;
        }
        return running;
    }
    // dfu-util's calls whose arguments contain `part`.
    qsizetype CallsWith(const QByteArray& part) const {
        qsizetype count = 0;
        for (const QByteArray& call : ReadAll(Calls()).split('\n'))
            if (call.contains(part)) ++count;
        return count;
    }
    void Configure(int port, const QByteArray& conf) const {
        WriteFile(QDir(Device(port)).filePath("device.conf"), conf);
    }
    void Flash(int port, const QByteArray& bytes) const {
        WriteFile(QDir(Device(port)).filePath("flash.bin"), bytes);
    }

    std::unique_ptr<MainWindow> Show() {
        auto window = startup::CreateMainWindow(resources_path);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), kShownMs));
        return window;
    }

    QTemporaryDir dir;
    QString firmware;

private:
    QString resources_path;
};

bool Offered(QWidget& window, int ms = kFoundMs) {
    auto* button = window.findChild<QPushButton*>("updateButton");
    return QTest::qWaitFor([&] { return button->isEnabled() && button->text() == "UPDATE"; }, ms);
}

bool Done(QWidget& window) {
    auto* button = window.findChild<QPushButton*>("updateButton");
    return QTest::qWaitFor([&] { return button->text() == "DONE"; }, kUpdatedMs);
}

QString StatusLine(QWidget& window) {
    return window.findChild<QLabel*>("statusLabel")->text();
}

void ExpectStatusLineFits(QWidget& window) {
    const auto* label = window.findChild<QLabel*>("statusLabel");
    const QRect room = label->contentsRect();
    const text_fit::ShownText shown{
        "statusLabel", label->text(), room,
        text_fit::PaintedInk(*label, room, int(label->alignment()), label->text())};
    EXPECT_FALSE(shown.ink.isEmpty());
    EXPECT_TRUE(shown.room.contains(shown.ink)) << text_fit::Describe(shown);
}

TEST(RealDisplay, SecondDeviceIsUpdatedWithoutARestart) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Bench bench;
    MakeDevice(bench.Device(1), 3);
    MakeDevice(bench.Device(2), 7);
    bench.Configure(2, "present 0\n");
    const auto window = bench.Show();

    ASSERT_TRUE(Offered(*window)) << "the first device was not found";
    ClickButton(*window);
    ASSERT_TRUE(Done(*window));
    ExpectImageWrittenAndStarted(bench.Device(1), bench.firmware);

    // The first is unplugged, the second plugged into the next port.
    bench.Configure(1, "present 0\n");
    bench.Configure(2, "");
    ASSERT_TRUE(Offered(*window)) << "the second device was not found";
    // Its own identity was read, not the first one's taken for it.
    EXPECT_EQ(bench.CallsWith("-a 2 -s 0x1fff7000:512 -U"), 2);
    ClickButton(*window);
    ASSERT_TRUE(Done(*window));
    ExpectImageWrittenAndStarted(bench.Device(2), bench.firmware);
    ExpectImageWrittenAndStarted(bench.Device(1), bench.firmware);
}

TEST(RealDisplay, FailedUpdateIsRetriedOnTheSameDeviceWithoutARestart) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Bench bench;
    MakeDevice(bench.Device(1), 3);
    bench.Configure(1, "vanish_at 0x08006000\n");  // unplugged in the middle of the download
    const auto window = bench.Show();

    ASSERT_TRUE(Offered(*window));
    ClickButton(*window);
    auto* bar = window->findChild<QProgressBar*>("progressBar");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return bar->format() == QString::fromUtf8(kConnectionErrorText); }, kUpdatedMs));
    Save(Screenshot(*window), "window-update-failed.png");
    EXPECT_EQ(StatusLine(*window),
              "Update failed: check the cable and keep the device in its bootloader");
    // The bar keeps what the download reached: never full for a half-written board.
    EXPECT_LT(bar->value(), 100);
    ExpectStatusLineFits(*window);

    // Plugged in again, still in its bootloader: offered again as it is.
    bench.Configure(1, "");
    ASSERT_TRUE(Offered(*window, kRetriedMs)) << "the device was not offered again";
    ClickButton(*window);
    ASSERT_TRUE(Done(*window));
    ExpectImageWrittenAndStarted(bench.Device(1), bench.firmware);
}

// The question that waits for an answer, once it is on the screen.
QMessageBox* Question(QWidget& window) {
    QMessageBox* box = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            box = window.findChild<QMessageBox*>();
            return box != nullptr && box->isVisible();
        },
        kFoundMs);
    if (!shown) return nullptr;
    if (!QTest::qWaitForWindowExposed(box, kShownMs)) return nullptr;
    return box;
}

void Answer(QMessageBox& box, const std::function<bool(QAbstractButton*)>& which) {
    for (QAbstractButton* button : box.buttons()) {
        if (which(button)) {
            ClickThroughX(box, button->mapTo(&box, button->rect().center()));
            return;
        }
    }
    ADD_FAILURE() << "no such button";
}

TEST(RealDisplay, ReadProtectedFlashIsErasedOnlyAfterTheGoAhead) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Bench bench;
    const QByteArray old_firmware(8192, '\x5a');
    for (const int port : {1, 2}) {
        MakeDevice(bench.Device(port), 3);
        bench.Flash(port, old_firmware);
    }
    bench.Configure(1, "read_protected 1\n");
    bench.Configure(2, "read_protected 1\npresent 0\n");
    const auto window = bench.Show();

    QPointer<QMessageBox> first = Question(*window);
    ASSERT_TRUE(first) << "no question about the protection";
    EXPECT_EQ(first->windowTitle(), "Read-protected device");
    EXPECT_TRUE(first->text().contains("erases the whole flash")) << first->text().toStdString();
    Save(ScreenshotWith(*window, *first), "window-read-protected.png");
    Answer(*first, [&](QAbstractButton* b) { return b == first->button(QMessageBox::Cancel); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, kShownMs));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return StatusLine(*window) == QString::fromUtf8(failure_line::kReadProtected); },
        kShownMs));
    ExpectStatusLineFits(*window);

    // The next device, also protected: this time the user agrees.
    bench.Configure(1, "read_protected 1\npresent 0\n");
    bench.Configure(2, "read_protected 1\n");
    QMessageBox* second = Question(*window);
    ASSERT_NE(second, nullptr) << "the next device was not asked about";
    Answer(*second, [](QAbstractButton* b) { return b->text() == "Remove protection"; });
    ASSERT_TRUE(Offered(*window)) << StatusLine(*window).toStdString();
    ClickButton(*window);
    ASSERT_TRUE(Done(*window));
    ExpectImageWrittenAndStarted(bench.Device(2), bench.firmware);

    // Every request the first device's Cancel could have made came before the second's: one
    // Read Unprotect in all, and the first device as it was.
    EXPECT_EQ(bench.CallsWith(":unprotect:force"), 1);
    EXPECT_EQ(ReadAll(QDir(bench.Device(1)).filePath("flash.bin")), old_firmware);
    EXPECT_FALSE(
        ReadAll(QDir(bench.Device(1)).filePath("device.conf")).contains("read_protected 0"));
}

// After DONE the updated board has left DFU mode; two fresh boards come. The window goes back
// to its start state within one listing and says why it takes neither.
TEST(RealDisplay, DoneGivesWayToTheStartStateWhenOtherDevicesCome) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Bench bench(3);
    for (const int port : {1, 2, 3}) MakeDevice(bench.Device(port), 3);
    bench.Configure(2, "present 0\n");
    bench.Configure(3, "present 0\n");
    const auto window = bench.Show();
    ASSERT_TRUE(Offered(*window));
    ClickButton(*window);
    ASSERT_TRUE(Done(*window));

    bench.Configure(2, "");
    bench.Configure(3, "");
    auto* button = window->findChild<QPushButton*>("updateButton");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return StatusLine(*window) == "Connect one device at a time (2 found)"; }, kFoundMs))
        << StatusLine(*window).toStdString();
    Save(Screenshot(*window), "window-two-devices.png");
    EXPECT_EQ(button->text(), "UPDATE");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(window->findChild<QProgressBar*>("progressBar")->value(), 0);
    ExpectStatusLineFits(*window);
}

// What a close during an update asked, and how it was answered.
struct CloseQuestion {
    bool asked = false;
    QString text;
    bool no_is_default = false;
    bool closed = false;
};

// The question's own loop runs inside close(), so it is answered from a timer that fires in
// that loop, as the technician's click would come.
CloseQuestion CloseAndAnswer(QWidget& window, QMessageBox::StandardButton answer,
                             const char* screenshot = nullptr) {
    CloseQuestion seen;
    QTimer watch;
    watch.setInterval(100);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = window.findChild<QMessageBox*>();
        if (box == nullptr || !box->isVisible() || !QTest::qWaitForWindowExposed(box, kShownMs))
            return;
        watch.stop();
        seen.asked = true;
        seen.text = box->text();
        seen.no_is_default = box->defaultButton() == box->button(QMessageBox::No);
        if (screenshot != nullptr) Save(ScreenshotWith(window, *box), screenshot);
        Answer(*box, [&](QAbstractButton* b) { return b == box->button(answer); });
    });
    watch.start();
    seen.closed = window.close();
    return seen;
}

// Closing asks while an update runs: No keeps it going to DONE; Yes stops it at its safe
// point, ends dfu-util and leaves the device in its bootloader, never started.
TEST(RealDisplay, ClosingDuringAnUpdateAsksFirst) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Bench bench;
    for (const int port : {1, 2}) {
        MakeDevice(bench.Device(port), 3);
        bench.Configure(port, port == 1 ? "write_ms 150\n" : "write_ms 150\npresent 0\n");
    }
    auto window = bench.Show();
    auto* bar = window->findChild<QProgressBar*>("progressBar");
    const auto start_update = [&] {
        ClickButton(*window);
        return QTest::qWaitFor([&] { return bar->format() == "%p%" && bar->value() > 0; },
                               kUpdatedMs);
    };

    ASSERT_TRUE(Offered(*window));
    ASSERT_TRUE(start_update());
    const CloseQuestion kept =
        CloseAndAnswer(*window, QMessageBox::No, "window-close-question.png");
    ASSERT_TRUE(kept.asked) << "closing asked nothing";
    EXPECT_TRUE(kept.text.startsWith("An update is running.")) << kept.text.toStdString();
    EXPECT_TRUE(kept.no_is_default);
    EXPECT_FALSE(kept.closed);
    ASSERT_TRUE(Done(*window));
    EXPECT_TRUE(window->isVisible());
    ExpectImageWrittenAndStarted(bench.Device(1), bench.firmware);

    bench.Configure(1, "present 0\n");
    bench.Configure(2, "write_ms 150\n");
    ASSERT_TRUE(Offered(*window));
    ASSERT_TRUE(start_update());
    const CloseQuestion ended = CloseAndAnswer(*window, QMessageBox::Yes);
    ASSERT_TRUE(ended.asked);
    EXPECT_TRUE(ended.closed);
    window.reset();  // as the application ends: the worker's thread is waited for
    EXPECT_EQ(bench.ToolsRunning(), 0);
    EXPECT_FALSE(QFile::exists(QDir(bench.Device(2)).filePath("left_dfu")))
        << "the firmware was started";
    const QByteArray image = ReadAll(bench.firmware);
    EXPECT_NE(ReadAll(QDir(bench.Device(2)).filePath("flash.bin")).left(image.size()), image)
        << "the update ran to its end";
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
    const int failed = RUN_ALL_TESTS();
    // Each test is run on an X server of its own by its name: a name that matches nothing
    // must not pass.
    if (testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fputs("No test matches the filter.\n", stderr);
        return 1;
    }
    return failed;
}
