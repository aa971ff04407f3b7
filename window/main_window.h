#pragma once

#include <QDir>
#include <QFont>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QMessageBox>
#include <QPair>
#include <QSettings>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>

#include "product/config.h"
#include "product/device_detection.h"
#include "window/driver_manager.h"
#include "worker/dfu_updater.h"

class QLabel;
class QProgressBar;
class QPushButton;

extern const char* const dimmed_button_style;
extern const char* const normal_button_style;
// The em dash is U+2014.
inline constexpr const char* kConnectionErrorText =
    "Error connecting to device \u2014 Disconnect device and repeat step 1-3";

// What the window asks of the system; tests put stand-ins here. Every member has a
// default that shows nothing and blocks nothing, so a partly filled platform works.
struct WindowPlatform {
    QString product_type;
    std::shared_ptr<IDriverManager> drivers = std::make_shared<NoDriverManager>();
    std::function<QMessageBox::StandardButton(QWidget*, const QString&, const QString&)> ask =
        [](QWidget*, const QString&, const QString&) { return QMessageBox::No; };
    std::function<void(QWidget*, const QString&, const QString&)> inform =
        [](QWidget*, const QString&, const QString&) {};
    std::function<QList<detection::SerialPortEntry>()> serial_ports = [] {
        return QList<detection::SerialPortEntry>();
    };
    // Arms the single pending device check, or the quit timer, after `ms`. Without a
    // schedule_check the window arms its own single-shot timer.
    std::function<void(int ms)> schedule_check;
    std::function<void(int ms)> schedule_quit = [](int) {};

    // The running system: QSysInfo, QMessageBox, QSerialPortInfo and QTimer.
    static WindowPlatform System();
};

struct MainWindowForm {
    QWidget* centralwidget = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* productLabel = nullptr;
    QLabel* typeLabel = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* updateButton = nullptr;
    QLabel* instructionsLabel = nullptr;
    QLabel* versionNumberLabel = nullptr;
    QLabel* versionLabel = nullptr;
    QLabel* progressBarFrame = nullptr;
    QLabel* infoLabel = nullptr;

    void Setup(QMainWindow* window);
};

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow(QDir resources_dir, const QSettings& settings, QString dfu_util_path,
               targetInterfaceType interface_type, std::unique_ptr<DfuUpdater> worker);
    MainWindow(QDir resources_dir, const QSettings& settings, QString dfu_util_path,
               targetInterfaceType interface_type, std::unique_ptr<DfuUpdater> worker,
               WindowPlatform platform);
    ~MainWindow() override;

signals:
    void UpdateDevice();
    void ConnectToDevice(const QString& port_name, QList<uint8_t> device_ids, const bool& verify);
    void DisconnectFromDevice();

public slots:
    void onUpdateButtonClicked();
    void onWorkerThreadStarted();
    void onWorkerThreadFinished(bool status);
    void onConnectionStatus(ConnectionStatus status);
    void onEraseStarted();
    void onEraseFinished();
    void onCheckForUnit();

private:
    void SetupDfuUpdater();
    void ImportFonts();
    void SetupWindowStyle(const QSettings& settings);
    void SetupInstructionsLabel(const QSettings& settings);
    void SetupUpdateButton();
    void SetupProgressBar();
    // False when start-up ends here and no device is looked for. Sets `quit` when the
    // application is to end after the quit delay.
    bool RunDriverCheck(bool& quit);
    QStringList GetUsbDfuDevices();
    void LogUsbAccess(const QStringList& refused);
    void CheckUsbDevice();
    void CheckUartDevice();

    int CheckDriverVersion();
    bool UninstallDriver();
    bool InstallDriver();
    bool CheckDriverEnabled();

    std::unique_ptr<MainWindowForm> form;
    std::unique_ptr<DfuUpdater> worker;
    std::unique_ptr<QThread> worker_thread;
    QDir resources_dir;
    targetInterfaceType interface_type;
    QString dfu_util_path;
    config::ProductTable products;
    QList<uint8_t> device_ids;
    QString port_name;
    bool device_connected = false;
    // UART with uart_boot_lines: after a failed update the click connects again (which resets
    // the chip into its bootloader) and then updates.
    bool boot_lines = false;
    bool reconnect_before_update = false;
    bool update_when_connected = false;
    QString logged_usb_access;  // the last access failure logged, until the listing clears it
    QFont font_regular_10;
    QFont font_regular_12;
    QFont font_bold_16;
    QFont font_bold_20;
    WindowPlatform platform;
};
