#pragma once

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "tests/uart/pty.h"
#include "window/main_window.h"

// A failed comparison shows the texts, not their UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

// Stand-ins for everything the window asks of the system.
struct FakeDrivers : IDriverManager {
    int version = SameDriver;
    bool uninstall_result = true;
    bool enabled = true;
    unsigned long install_ms = 0;  // how long the install takes
    std::vector<QString> calls;
    int CheckDriverVersion() override {
        calls.push_back("version");
        return version;
    }
    bool UninstallDriver() override {
        calls.push_back("uninstall");
        return uninstall_result;
    }
    bool InstallDriver() override {
        calls.push_back("install");
        QThread::msleep(install_ms);
        return true;
    }
    bool CheckDriverEnabled() override {
        calls.push_back("enabled");
        return enabled;
    }
};

struct PlatformLog {
    std::vector<int> checks;     // intervals of armed device checks, in order
    std::vector<int> quits;      // intervals of armed quit timers
    std::vector<QString> asked;  // titles of question boxes
    std::vector<QString> informed;
    int withdrawn = 0;
    std::function<void()> while_asked;  // what happens while a question is open  // questions closed because what they asked about was over
    std::vector<QString> confirmed;  // titles of the questions that wait for their answer
    QMessageBox::StandardButton answer = QMessageBox::No;
    // The answer to such a question: given at once when set, otherwise kept in `pending`.
    std::optional<bool> go_ahead;
    WindowPlatform::Answer pending;
    QList<detection::SerialPortEntry> ports;
};

// A stand-in dfu-util whose listing is whatever Show() last gave it.
class ListingTool {
public:
    ListingTool() {
        Show("dfu-util 0.11\n");
        QFile script(Path());
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\n[ \"$1 $2\" = \"-l -a0\" ] || exit 9\ncat '" +
                     QFile::encodeName(dir.filePath("listing")) + "'\ncat '" +
                     QFile::encodeName(dir.filePath("errors")) + "' >&2\nexit 0\n");
        script.close();
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }
    QString Path() const { return dir.filePath("dfu-util"); }
    // `errors`: what dfu-util says on standard error, such as a device it may not open.
    void Show(const QByteArray& listing, const QByteArray& errors = {}) const {
        QFile file(dir.filePath("listing"));
        file.open(QIODevice::WriteOnly);
        file.write(listing);
        QFile error_file(dir.filePath("errors"));
        error_file.open(QIODevice::WriteOnly);
        error_file.write(errors);
    }

private:
    QTemporaryDir dir;
};

// The listing's line for an STM32 in DFU mode plugged in at `path`.
inline QByteArray DfuLine(const char* path = "1-1") {
    return QByteArray("Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path=\"") + path +
           "\", alt=0, name=\"@Internal Flash  /0x08000000/256*02Kg\", serial=\"206B32\"\n";
}

// The window's own device folder and lock folder, never the machine's: ttyUSB0 and ttyUSB1
// are terminals there (one pseudo-terminal), whatever the machine's own ports are doing.
class PortFolders {
public:
    PortFolders() {
        QDir(dir.path()).mkpath("dev");
        QDir(dir.path()).mkpath("lock");
        for (const char* name : {"ttyUSB0", "ttyUSB1"}) Link(name);
    }
    // A terminal named `name` in the device folder.
    void Link(const QString& name) const {
        QFile::link(pty.SlavePath(), Node(name));
    }
    QString Node(const QString& name) const { return dir.filePath("dev/" + name); }
    device_access::PortPaths Paths() const {
        return {dir.filePath("dev"), {dir.filePath("lock")}};
    }

private:
    QTemporaryDir dir;
    test::Pty pty;
};

class WindowHarness {
public:
    WindowHarness(const QByteArray& ini, targetInterfaceType interface_type,
                  QString product_type = "debian", QString dfu_util_path = "/nonexistent/dfu-util",
                  bool keep_worker_wiring = false)
        : drivers(std::make_shared<FakeDrivers>()) {
        QFile file(dir.filePath("config.ini"));
        file.open(QIODevice::WriteOnly);
        file.write(ini);
        // The image the window opens with, where the worker is told to find it.
        if (!ini.contains("firmware_filename=")) file.write("\nfirmware_filename=fw.bin\n");
        file.close();
        QFile image(dir.filePath("fw.bin"));
        image.open(QIODevice::WriteOnly);
        image.write(QByteArray(1024, '\x5a'));
        product_type_ = product_type;
        dfu_util_path_ = dfu_util_path;
        interface_type_ = interface_type;
        keep_worker_wiring_ = keep_worker_wiring;
    }

    // Separate from construction so tests can set the stand-ins' answers first.
    MainWindow& Build() {
        const QSettings settings(dir.filePath("config.ini"), QSettings::IniFormat);
        WindowPlatform platform;
        platform.product_type = product_type_;
        platform.schedule_check = [this](int ms) { log.checks.push_back(ms); };
        if (partial_platform) return BuildWith(settings, platform);
        platform.drivers = drivers;
        platform.ask = [this](QWidget*, const QString& title, const QString&) {
            log.asked.push_back(title);
            return log.answer;
        };
        platform.ask_risky = [this](QWidget*, const QString& title, const QString&) {
            log.asked.push_back(title);
            if (log.while_asked) log.while_asked();
            return log.answer;
        };
        platform.inform = [this](QWidget*, const QString& title, const QString&) {
            log.informed.push_back(title);
        };
        platform.confirm = [this](QWidget*, const QString& title, const QString&, const QString&,
                                  const WindowPlatform::Answer& answer) {
            log.confirmed.push_back(title);
            if (log.go_ahead) {
                answer(*log.go_ahead);
            } else {
                log.pending = answer;
            }
        };
        platform.serial_ports = [this] { return log.ports; };
        platform.port_paths = ports.Paths();
        platform.schedule_quit = [this](int ms) { log.quits.push_back(ms); };
        platform.withdraw_risky = [this](QWidget*) { ++log.withdrawn; };
        if (system_risky_question) {
            const WindowPlatform system = WindowPlatform::System();
            platform.ask_risky = system.ask_risky;
            platform.withdraw_risky = system.withdraw_risky;
        }
        if (system_quit_timer) {
            platform.schedule_quit = [this, quit = WindowPlatform::System().schedule_quit](int ms) {
                log.quits.push_back(ms);
                quit(ms);
            };
        }
        return BuildWith(settings, platform);
    }

    MainWindow& BuildWith(const QSettings& settings, const WindowPlatform& platform) {
        auto worker = std::make_unique<DfuUpdater>(
            interface_type_, dir.filePath("fw.bin"), 0x08000000, 0x08000000, 0x1FFF7000, 512,
            settings.value("fw_target_type").toString(), dfu_util_path_);
        worker_ = worker.get();
        window = std::make_unique<MainWindow>(
            QDir(resources_path.isEmpty() ? dir.path() : resources_path), settings, dfu_util_path_,
            interface_type_, std::move(worker), platform);
        if (!keep_worker_wiring_) {
            // Detection tests watch the requests; no device exists to act on them.
            QObject::disconnect(window.get(), &MainWindow::ConnectToDevice, nullptr, nullptr);
            QObject::disconnect(window.get(), &MainWindow::RemoveReadProtection, nullptr, nullptr);
            QObject::disconnect(window.get(), &MainWindow::DisconnectFromDevice, nullptr, nullptr);
            QObject::disconnect(window.get(), &MainWindow::UpdateDevice, nullptr, nullptr);
        }
        return *window;
    }

    template <typename T>
    T* Widget(const char* name) const {
        return window->findChild<T*>(name);
    }
    QPushButton* Button() const { return Widget<QPushButton>("updateButton"); }
    QProgressBar* Bar() const { return Widget<QProgressBar>("progressBar"); }
    QLabel* Status() const { return Widget<QLabel>("statusLabel"); }
    // The whole line, also when the label shows it shortened.
    QString Line() const {
        return Status()->toolTip().isEmpty() ? Status()->text() : Status()->toolTip();
    }
    DfuUpdater* Worker() const { return worker_; }

    QTemporaryDir dir;
    bool system_quit_timer = false;  // the application's own quit timer, not a stand-in
    bool system_risky_question = false;  // the application's own question box, not a stand-in
    // Only the product type and the check recorder: every other member keeps its default.
    bool partial_platform = false;
    QString resources_path;  // the window's resources folder; empty: `dir`
    std::shared_ptr<FakeDrivers> drivers;
    PlatformLog log;
    PortFolders ports;
    std::unique_ptr<MainWindow> window;

private:
    QString product_type_;
    QString dfu_util_path_;
    targetInterfaceType interface_type_ = UART;
    bool keep_worker_wiring_ = false;
    DfuUpdater* worker_ = nullptr;
};
