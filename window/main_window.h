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
#include <QTimer>
#include <functional>
#include <memory>

#include "product/config.h"
#include "product/device_detection.h"
#include "shared/device_access.h"
#include "window/driver_manager.h"
#include "window/failure_line.h"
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
    // A question whose safe answer, No, is the default.
    std::function<QMessageBox::StandardButton(QWidget*, const QString&, const QString&)> ask_risky =
        [](QWidget*, const QString&, const QString&) { return QMessageBox::No; };
    // Closes such a question, if one is open, as answered No: what it asked about is over.
    std::function<void(QWidget*)> withdraw_risky = [](QWidget*) {};
    std::function<void(QWidget*, const QString&, const QString&)> inform =
        [](QWidget*, const QString&, const QString&) {};
    // Asks without blocking the window: `answer` comes later, true for the `go_ahead` button,
    // false for Cancel or a closed box.
    using Answer = std::function<void(bool)>;
    std::function<void(QWidget*, const QString& title, const QString& text, const QString& go_ahead,
                       const Answer& answer)>
        confirm = [](QWidget*, const QString&, const QString&, const QString&,
                     const Answer& answer) { answer(false); };
    std::function<QList<detection::SerialPortEntry>()> serial_ports = [] {
        return QList<detection::SerialPortEntry>();
    };
    // Where a port's device node and its lock file are looked for.
    device_access::PortPaths port_paths = device_access::PortPaths::System();
    // Arms the single pending device check (a later call replaces it), or the quit timer,
    // after `ms`. Without a schedule_check the window arms its own single-shot timer.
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
    QLabel* statusLabel = nullptr;  // what went wrong, under the bar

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
    // As ConnectToDevice, after the user agreed to have the whole flash erased.
    void RemoveReadProtection(const QString& port_name, QList<uint8_t> device_ids,
                              const bool& verify);
    void DisconnectFromDevice();

public slots:
    void onUpdateButtonClicked();
    void onWorkerThreadStarted();
    void onWorkerThreadFinished(bool status);
    void onConnectionStatus(ConnectionStatus status);
    void onEraseStarted();
    void onEraseFinished();
    void onCheckForUnit();
    // The worker's connect slot has returned. A failed connection sends no status, so this,
    // with no status before it, is how the window learns of it.
    void onConnectAttemptEnded();
    void onFailureDetail(const QString& reason, bool refused_before_erasing);
    void onReadProtected();
    void onStartRefused(uint32_t address);
    void onStartUnanswered(uint32_t address);
    void onFactsReported(const DeviceFacts& facts);
    void onProgress(int percent);

protected:
    // An update is never left running unseen: closing asks first, and on yes the update stops
    // at its safe point before the window goes.
    void closeEvent(QCloseEvent* event) override;

private:
    // What the window is doing with a device; the worker is busy only while connecting and
    // updating, and then no device check runs.
    enum class Phase { Looking, Connecting, Offered, Updating, Asking };
    // Which event clears the status line.
    enum class LineKind {
        None,
        Start,       // what the window looks for, or what keeps it from finding anything
        Several,     // more than one device: until one is alone
        Access,      // a device the user may not open: once it can be opened
        Connection,  // once a connection succeeds
        Outcome,     // an update's outcome: once the next update starts, or another device comes
    };

    void SetupDfuUpdater();
    void ImportFonts();
    void SetupWindowStyle(const QSettings& settings);
    void SetupInstructionsLabel(const QSettings& settings);
    void SetupUpdateButton();
    void SetupProgressBar();
    // False when start-up ends here and no device is looked for. Sets `quit` when the
    // application is to end after the quit delay.
    bool RunDriverCheck(bool& quit);
    void LogAccess(const QString& text);
    void CheckUsbDevice();
    void CheckUartDevice();
    // Acts on one check: `found` is the device to take (empty: none, or more than one);
    // `held_there`, that the device the worker holds is still there to be used.
    void Follow(const QString& found, bool held_there);
    // The image as it is now: read at each press and compared with the one the window opened
    // with. False when it must not be written.
    bool ImageStillShown();
    // Says so when another program holds the port or the user may not open it.
    bool PortRefused(const QString& port_name);
    void Connect();
    void Fail(failure_line::Step step);
    void LogBoardAnswered();
    void AskToRemoveProtection();
    void onProtectionAnswer(bool remove);
    void ShowFailure(LineKind kind, const QString& line);
    void ShowStartState();
    void ShowLine(LineKind kind, const QString& text);
    void ShowAccessLine(const QString& text);
    // The line only says what is going on (nothing, the start, several devices): the next
    // state's line may replace it.
    bool LinePasses() const;
    // The line of the start state: what is looked for, or the configuration's fault.
    QString StartLine() const;
    // An outcome on screen gives way to the start state once the devices listed change: after
    // DONE, once any device but the updated one is listed; after a failure, at any change.
    void ClearOutcomeFor(const QStringList& listed);
    // Whether a listed device is the one DONE is shown for: by its own ID on the same path
    // (USB: the serial number), never by the path alone.
    bool IsUpdatedDevice(const QString& listed) const;
    // Several devices: nothing is offered, and the line says why.
    void ShowSeveral(int found);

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
    Phase phase = Phase::Looking;
    // The device last taken or seen alone: the port's name (UART), or the listing's identifiers,
    // path and serial number (USB). Empty once none was there.
    QString device;
    // The worker holds a connection that must be dropped when the device goes: the port it
    // opened (UART), the device it offered (USB).
    bool holds_device = false;
    // The device is not taken again until it has gone: updated, or its user said no.
    bool wait_for_leave = false;
    failure_line::WorkerReport report;
    LineKind line_kind = LineKind::None;
    QString logged_access;  // the last access failure logged, until the checks clear it
    // What keeps the window from finding or accepting a device, found at start: config.ini
    // missing, dfu-util missing, a device_id_list entry that is not a number. Empty: none.
    QString configuration_fault;
    bool identity_list_fault = false;  // configuration_fault is device_id_list's
    QString done_device;  // DONE is on screen for this device; empty when it is not
    bool outcome_shown = false;  // DONE, or a failure's button, bar and line, is on screen
    QStringList outcome_listed;  // the devices listed when that outcome came
    QStringList last_listed;     // the devices of the last check
    bool protection_removed = false;   // the connection under way follows a removal
    int several_found = 0;             // accepted devices in the last check, when not one
    QString firmware_path;
    // The image the window opened with, its SHA-256; empty when it could not be read.
    QString shown_image_sha256;
    QTimer check_timer;
    QFont font_regular_10;
    QFont font_regular_12;
    QFont font_bold_16;
    QFont font_bold_20;
    WindowPlatform platform;
};
