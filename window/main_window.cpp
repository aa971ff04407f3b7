#include "window/main_window.h"

#include <algorithm>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QSysInfo>
#include <QTimer>

#include "shared/device_access.h"

const char* const dimmed_button_style =
    "background-color: rgba(249, 249, 249,1); color: rgba(204, 204, 204, 1); border: none; "
    "border-radius: 3px;";
const char* const normal_button_style =
    "background-color: rgba(249, 249, 249,1); color: rgba(0, 0, 0, 1); border: none; "
    "border-radius: 3px;";

namespace {

constexpr const char* kFontFamily = "Vantrel Sans";
constexpr int kQuitDelayMs = 1000;
constexpr int kWindowWidth = 665;
constexpr int kWindowHeight = 517;

constexpr const char* kProtectionTitle = "Read-protected device";
constexpr const char* kProtectionText =
    "This device's flash is read-protected, so it cannot be updated.\n\n"
    "Removing the protection erases the whole flash: the firmware and all data on it. The "
    "device's identity is kept apart and stays.\n\n"
    "Cancel leaves the device untouched.";
constexpr const char* kProtectionGoAhead = "Remove protection";
constexpr const char* kRiskyQuestionName = "riskyQuestion";
constexpr const char* kCloseTitle = "Update running";
constexpr const char* kCloseText =
    "An update is running. Closing now leaves the device without working firmware (it stays in "
    "its bootloader and can be updated again). Close anyway?";

QPalette ProgressBarPalette(QPalette palette) {
    const QColor dark(191, 0, 191);
    const QColor mint(152, 255, 152);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setBrush(group, QPalette::Dark, dark);
        palette.setBrush(group, QPalette::HighlightedText, Qt::black);
        palette.setBrush(group, QPalette::AlternateBase, mint);
    }
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setBrush(group, QPalette::Text, Qt::white);
        palette.setBrush(group, QPalette::Base, Qt::black);
        palette.setBrush(group, QPalette::Highlight, Qt::white);
    }
    palette.setBrush(QPalette::Active, QPalette::ButtonText, Qt::white);
    palette.setBrush(QPalette::Active, QPalette::Window, Qt::black);
    palette.setBrush(QPalette::Inactive, QPalette::Window, QColor(0, 1, 0));
    palette.setBrush(QPalette::Disabled, QPalette::Highlight, QColor(255, 226, 54));
    return palette;
}

void SetTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// The form was measured where a point is a pixel (macOS). Elsewhere a point is larger than a
// pixel, so the faces take their sizes in pixels there and the texts still fit their labels.
QFont Face(const char* style, int size, bool size_in_points) {
    QFont font = QFontDatabase::font(kFontFamily, style, size);
    if (!size_in_points) font.setPixelSize(size);
    return font;
}

QLabel* MakeLabel(QWidget* parent, const char* name, QRect geometry, const QString& text = {}) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setGeometry(geometry);
    label->setText(text);
    return label;
}

}  // namespace

WindowPlatform WindowPlatform::System() {
    WindowPlatform platform;
    platform.product_type = QSysInfo::productType();
    if (platform.product_type == QLatin1String("macos")) {
        platform.drivers = std::make_shared<DriverManager>(
            DriverEnvironment::ForApplicationDir(QCoreApplication::applicationDirPath()));
    }
    platform.ask = [](QWidget* parent, const QString& title, const QString& text) {
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::NoButton);
    };
    platform.ask_risky = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                        parent);
        box.setObjectName(kRiskyQuestionName);
        box.setDefaultButton(QMessageBox::No);
        return static_cast<QMessageBox::StandardButton>(box.exec());
    };
    platform.withdraw_risky = [](QWidget* parent) {
        for (auto* box : parent->findChildren<QMessageBox*>(kRiskyQuestionName))
            box->done(QMessageBox::No);
    };
    platform.inform = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::information(parent, title, text, QMessageBox::Ok);
    };
    platform.confirm = [](QWidget* parent, const QString& title, const QString& text,
                          const QString& go_ahead, const Answer& answer) {
        auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Cancel, parent);
        QAbstractButton* go = box->addButton(go_ahead, QMessageBox::DestructiveRole);
        box->setDefaultButton(QMessageBox::Cancel);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, box,
                         [box, go, answer] { answer(box->clickedButton() == go); });
        // Window-modal without a loop of its own: the worker's signals keep arriving.
        box->open();
    };
    platform.serial_ports = &detection::AvailableSerialPorts;
    platform.schedule_quit = [](int ms) {
        QTimer::singleShot(ms, QCoreApplication::instance(), &QCoreApplication::quit);
    };
    return platform;
}

void MainWindowForm::Setup(QMainWindow* window) {
    window->setObjectName("MainWindow");
    window->resize(kWindowWidth, kWindowHeight);
    window->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    window->setMinimumSize(kWindowWidth, kWindowHeight);
    window->setMaximumSize(kWindowWidth, kWindowHeight);

    centralwidget = new QWidget(window);
    centralwidget->setObjectName("centralwidget");
    centralwidget->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);

    // Creation order is stacking order: the frame label lies over the progress bar.
    titleLabel = MakeLabel(centralwidget, "titleLabel", {40, 30, 201, 21}, "Firmware upgrade");
    productLabel = MakeLabel(centralwidget, "productLabel", {40, 55, 201, 21});
    typeLabel = MakeLabel(centralwidget, "typeLabel", {40, 80, 181, 21});

    progressBar = new QProgressBar(centralwidget);
    progressBar->setObjectName("progressBar");
    progressBar->setGeometry(148, 400, 477, 40);
    progressBar->setPalette(ProgressBarPalette(progressBar->palette()));

    updateButton = new QPushButton(centralwidget);
    updateButton->setObjectName("updateButton");
    updateButton->setGeometry(40, 400, 99, 40);
    updateButton->setText("UPDATE");

    instructionsLabel = MakeLabel(centralwidget, "instructionsLabel", {40, 160, 201, 231});
    instructionsLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    instructionsLabel->setMinimumHeight(200);
    instructionsLabel->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    // A product team's longer line wraps inside the label instead of being cut.
    instructionsLabel->setWordWrap(true);

    versionNumberLabel = MakeLabel(centralwidget, "versionNumberLabel", {560, 55, 58, 16});
    versionNumberLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    versionLabel = MakeLabel(centralwidget, "versionLabel", {520, 30, 101, 16}, "Version");
    versionLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    progressBarFrame = MakeLabel(centralwidget, "progressBarFrame", {148, 400, 477, 40});
    progressBarFrame->setStyleSheet("border: 1px solid white; border-radius: 3px;");

    infoLabel = MakeLabel(centralwidget, "infoLabel", {40, 478, 311, 31},
                          "Update requires cable with USB-C connector.");
    statusLabel = MakeLabel(centralwidget, "statusLabel", {40, 446, 585, 24});

    window->setCentralWidget(centralwidget);
}

MainWindow::MainWindow(QDir resources_dir, const QSettings& settings, QString dfu_util_path,
                       targetInterfaceType interface_type, std::unique_ptr<DfuUpdater> worker)
    : MainWindow(std::move(resources_dir), settings, std::move(dfu_util_path), interface_type,
                 std::move(worker), WindowPlatform::System()) {}

MainWindow::MainWindow(QDir resources_dir, const QSettings& settings, QString dfu_util_path,
                       targetInterfaceType interface_type, std::unique_ptr<DfuUpdater> worker,
                       WindowPlatform platform)
    : QMainWindow(nullptr),
      form(std::make_unique<MainWindowForm>()),
      worker(std::move(worker)),
      worker_thread(std::make_unique<QThread>()),
      resources_dir(std::move(resources_dir)),
      interface_type(interface_type),
      dfu_util_path(std::move(dfu_util_path)),
      platform(std::move(platform)) {
    check_timer.setSingleShot(true);
    connect(&check_timer, &QTimer::timeout, this, &MainWindow::onCheckForUnit);
    if (!this->platform.schedule_check) {
        this->platform.schedule_check = [this](int ms) { check_timer.start(ms); };
    }
    if (this->platform.product_type == QLatin1String("windows"))
        setWindowIcon(QIcon(this->resources_dir.filePath("AppIcon.ico")));

    SetupDfuUpdater();
    form->Setup(this);
    ImportFonts();
    SetupWindowStyle(settings);
    SetupInstructionsLabel(settings);
    SetupUpdateButton();
    SetupProgressBar();
    firmware_path = QDir::cleanPath(
        this->resources_dir.filePath(settings.value("firmware_filename").toString()));
    if (const auto image = config::ReadImage(firmware_path)) shown_image_sha256 = image->sha256;
    products = config::ToProducts(settings.value("product_list"));
    const QVariant raw_device_ids = settings.value("device_id_list");
    const QFileInfo ini(this->resources_dir.filePath("config.ini"));
    if (!ini.isFile() || !ini.isReadable() || settings.status() != QSettings::NoError) {
        configuration_fault =
            QStringLiteral("Nothing configured: %1 is missing or unreadable").arg(ini.filePath());
    } else if (interface_type == USB && !QFileInfo(this->dfu_util_path).isExecutable()) {
        configuration_fault = QStringLiteral("dfu-util not found at %1: reinstall the updater")
                                  .arg(this->dfu_util_path);
    } else if (const std::optional<QString> bad = config::BadDeviceIdEntry(raw_device_ids)) {
        configuration_fault =
            QStringLiteral(
                "config.ini's device_id_list entry %1 is not a decimal number: correct it")
                .arg(*bad);
        identity_list_fault = true;
    }
    if (!configuration_fault.isEmpty()) qWarning().noquote() << configuration_fault;
    ShowLine(LineKind::Start, StartLine());

    bool quit = false;
    if (RunDriverCheck(quit)) {
        QCoreApplication::processEvents();
        if (CheckDriverEnabled()) {
            device_ids = config::ToDeviceIds(raw_device_ids);
            this->platform.schedule_check(detection::kFirstCheckMs);
        } else {
            this->platform.inform(this, "Driver Status",
                                  "Driver not enabled. To enable open System Settings -> "
                                  "Security & Privacy and click allow for CP210xVCPDriver");
            quit = true;
        }
    }
    // The quit timer starts only now: one started before a slow driver install, or before a
    // dialog, would run out inside processEvents() or the dialog's own loop, where no
    // application event loop is running yet, and its quit would be lost.
    if (quit) this->platform.schedule_quit(kQuitDelayMs);
}

MainWindow::~MainWindow() {
    worker_thread->quit();
    worker_thread->wait();
}

bool MainWindow::RunDriverCheck(bool& quit) {
    switch (CheckDriverVersion()) {
        case IDriverManager::NoDriver:
            if (platform.ask(this, "No driver detected",
                             "No driver is installed. Do you want to proceed with the "
                             "installation of the driver? (you will be prompted for your "
                             "password)") == QMessageBox::Yes) {
                InstallDriver();
                return true;
            }
            quit = true;
            return false;
        case IDriverManager::OldDriver:
            if (platform.ask(this, "Old driver detected",
                             "An old version of the driver is installed. Do you want to proceed "
                             "with the installation of the new driver? (you will be prompted for "
                             "your password)") == QMessageBox::Yes) {
                if (!UninstallDriver()) quit = true;
                InstallDriver();
            } else {
                quit = true;
            }
            return true;
        default:
            return true;
    }
}

int MainWindow::CheckDriverVersion() {
    return platform.drivers->CheckDriverVersion();
}

bool MainWindow::UninstallDriver() {
    return platform.drivers->UninstallDriver();
}

bool MainWindow::InstallDriver() {
    platform.drivers->InstallDriver();
    return true;
}

bool MainWindow::CheckDriverEnabled() {
    return platform.drivers->CheckDriverEnabled();
}

void MainWindow::SetupDfuUpdater() {
    worker->moveToThread(worker_thread.get());
    worker_thread->start();
    connect(this, &MainWindow::UpdateDevice, worker.get(), &DfuUpdater::onStartUpdate);
    connect(worker.get(), &DfuUpdater::UpdateStarted, this, &MainWindow::onWorkerThreadStarted);
    connect(worker.get(), &DfuUpdater::UpdateFinished, this, &MainWindow::onWorkerThreadFinished);
    connect(worker.get(), &DfuUpdater::UpdateConnectionStatus, this,
            &MainWindow::onConnectionStatus);
    connect(this, &MainWindow::ConnectToDevice, worker.get(), &DfuUpdater::onConnectToDevice);
    connect(this, &MainWindow::RemoveReadProtection, worker.get(),
            &DfuUpdater::onRemoveReadProtection);
    // Queued into the worker's thread behind the request, so it runs once that slot returned;
    // what it posts back arrives after everything the slot emitted.
    const auto attempt_ended = [this] {
        QMetaObject::invokeMethod(this, &MainWindow::onConnectAttemptEnded, Qt::QueuedConnection);
    };
    connect(this, &MainWindow::ConnectToDevice, worker.get(), attempt_ended);
    connect(this, &MainWindow::RemoveReadProtection, worker.get(), attempt_ended);
    connect(this, &MainWindow::DisconnectFromDevice, worker.get(), &DfuUpdater::onDisconnectDevice);
    connect(worker.get(), &DfuUpdater::FailureDetail, this, &MainWindow::onFailureDetail);
    connect(worker.get(), &DfuUpdater::ReadProtected, this, &MainWindow::onReadProtected);
    connect(worker.get(), &DfuUpdater::StartRefused, this, &MainWindow::onStartRefused);
    connect(worker.get(), &DfuUpdater::StartUnanswered, this, &MainWindow::onStartUnanswered);
    connect(worker.get(), &DfuUpdater::FactsReported, this, &MainWindow::onFactsReported);
}

void MainWindow::ImportFonts() {
    for (const QString& name : resources_dir.entryList({"*.otf"}, QDir::Files, QDir::Unsorted))
        QFontDatabase::addApplicationFont(resources_dir.absoluteFilePath(name));
    const bool in_points = platform.product_type == QLatin1String("macos");
    font_regular_10 = Face("Regular", 10, in_points);
    font_regular_12 = Face("Regular", 12, in_points);
    font_bold_16 = Face("Bold", 16, in_points);
    font_bold_20 = Face("Bold", 20, in_points);
}

void MainWindow::SetupWindowStyle(const QSettings& settings) {
    const QStringList pictures = resources_dir.entryList({"*.png"}, QDir::Files, QDir::Unsorted);
    setWindowTitle(config::ToWindowTitle(settings.value("window_title")));
    // Without a picture the window keeps the style's own background.
    if (pictures.isEmpty()) return;
    // Quoted, so that a folder name with a quote, a bracket or a space keeps the picture.
    QString path = resources_dir.absoluteFilePath(pictures.first());
    path.replace('\\', QLatin1String("\\\\")).replace('"', QLatin1String("\\\""));
    setStyleSheet(QStringLiteral("#centralwidget {\n") + "border-image: url(\"" + path + "\") " +
                  "0 0 0 0 stretch stretch;\n" + "}\n");
}

void MainWindow::SetupInstructionsLabel(const QSettings& settings) {
    form->titleLabel->setFont(font_bold_20);
    SetTextColour(form->titleLabel, Qt::white);
    form->versionLabel->setFont(font_bold_20);
    SetTextColour(form->versionLabel, Qt::white);

    form->instructionsLabel->setFont(font_regular_12);
    form->instructionsLabel->setText(settings.value("instructions_text").toString());
    SetTextColour(form->instructionsLabel, Qt::lightGray);

    form->productLabel->setFont(font_bold_20);
    form->productLabel->setText(settings.value("product_text").toString());
    SetTextColour(form->productLabel, Qt::lightGray);

    form->versionNumberLabel->setFont(font_bold_20);
    form->versionNumberLabel->setText(settings.value("fw_version").toString());
    SetTextColour(form->versionNumberLabel, Qt::lightGray);

    form->infoLabel->setFont(font_regular_10);
    SetTextColour(form->infoLabel, Qt::black);

    form->statusLabel->setFont(font_regular_12);
    SetTextColour(form->statusLabel, Qt::white);

    const QString target_type = settings.value("fw_target_type").toString();
    if (target_type != QLatin1String("customer")) {
        QString shown = target_type;
        if (!shown.isEmpty()) shown[0] = shown[0].toUpper();
        form->typeLabel->setFont(font_bold_20);
        form->typeLabel->setText(shown);
        SetTextColour(form->typeLabel, Qt::yellow);
    }
}

void MainWindow::SetupUpdateButton() {
    form->updateButton->setFont(font_bold_16);
    form->updateButton->setEnabled(false);
    form->updateButton->setText("UPDATE");
    form->updateButton->setStyleSheet(dimmed_button_style);
    connect(form->updateButton, &QPushButton::clicked, this, &MainWindow::onUpdateButtonClicked);
}

void MainWindow::SetupProgressBar() {
    form->progressBar->setFont(font_regular_12);
    form->progressBar->setValue(0);
    form->progressBar->setFormat(QString());
    connect(worker.get(), &DfuUpdater::ProgressUpdate, this, &MainWindow::onProgress);
    if (interface_type == USB) {
        connect(worker.get(), &DfuUpdater::EraseStarted, this, &MainWindow::onEraseStarted);
        connect(worker.get(), &DfuUpdater::EraseFinished, this, &MainWindow::onEraseFinished);
    }
}

void MainWindow::onUpdateButtonClicked() {
    // Disabled before the signal goes out, so a second press cannot start a second run.
    form->updateButton->setEnabled(false);
    if (!ImageStillShown()) return;
    phase = Phase::Updating;
    report = {};
    outcome_shown = false;
    // The last outcome, or the offer, is over with the press.
    ShowLine(LineKind::None, {});
    emit UpdateDevice();
}

bool MainWindow::ImageStillShown() {
    const tl::expected<config::ImageFacts, QString> image = config::ReadImage(firmware_path);
    if (!image) {
        // The worker, asked to write it, ends the program as documented, its port released.
        platform.inform(this, "Firmware image missing",
                        QStringLiteral("The firmware image %1 cannot be read (%2). The updater "
                                       "ends; put the image back and start it again.")
                            .arg(firmware_path, image.error()));
        return true;
    }
    if (image->sha256 == shown_image_sha256) return true;
    qWarning().noquote() << QStringLiteral(
                                "The firmware image %1 changed since the updater started: "
                                "SHA-256 %2 then, %3 now; nothing was written")
                                .arg(firmware_path, shown_image_sha256, image->sha256);
    form->updateButton->setStyleSheet(dimmed_button_style);
    ShowLine(LineKind::Outcome,
             QStringLiteral("Image changed since start (%1 bytes, SHA-256 %2…): restart the "
                            "updater")
                 .arg(image->size)
                 .arg(image->sha256.left(8)));
    return false;
}

void MainWindow::onWorkerThreadStarted() {
    form->updateButton->setText("UPDATING");
    form->updateButton->setStyleSheet(normal_button_style);
    if (interface_type == UART) form->progressBar->setFormat("%p%");
    ShowLine(LineKind::None, {});
}

void MainWindow::onEraseStarted() {
    form->progressBar->setFormat("Erasing");
}

void MainWindow::onEraseFinished() {
    form->progressBar->setValue(0);
    form->progressBar->setFormat("%p%");
}

void MainWindow::onWorkerThreadFinished(bool status) {
    // A question about closing during this update is over with it.
    platform.withdraw_risky(this);
    // Over USB the worker keeps nothing open between two requests.
    if (interface_type == USB) holds_device = false;
    if (!status && report.read_protected) {
        AskToRemoveProtection();
        return;
    }
    if (!status) {
        Fail(failure_line::Step::Update);
        return;
    }
    done_device = device;
    outcome_shown = true;
    form->updateButton->setEnabled(false);
    form->updateButton->setText("DONE");
    form->updateButton->setStyleSheet(normal_button_style);
    form->progressBar->setValue(100);
    phase = Phase::Looking;
    // Over USB it has left DFU mode, so the next device is looked for at once; a device still
    // there (a UART bridge) is the one just updated.
    wait_for_leave = true;
    platform.schedule_check(detection::kSearchIntervalMs);
}

void MainWindow::onConnectionStatus(ConnectionStatus status) {
    if (phase == Phase::Connecting && (status == Connected || status == VerificationFailed))
        LogBoardAnswered();
    switch (status) {
        case Connected:
            form->updateButton->setEnabled(true);
            form->updateButton->setText("UPDATE");
            form->updateButton->setStyleSheet(normal_button_style);
            form->progressBar->setValue(0);
            form->progressBar->setFormat(QString());
            if (line_kind == LineKind::Connection || LinePasses()) ShowLine(LineKind::None, {});
            if (protection_removed) {
                ShowLine(LineKind::Outcome, QString::fromUtf8(failure_line::kFlashErased));
            } else if (line_kind == LineKind::None) {
                ShowLine(LineKind::Start, QString::fromUtf8(failure_line::kReady));
            }
            protection_removed = false;
            holds_device = true;
            outcome_shown = false;
            phase = Phase::Offered;
            platform.schedule_check(detection::kSearchIntervalMs);
            break;
        case Disconnected:
            ShowStartState();
            holds_device = false;
            if (phase == Phase::Offered || phase == Phase::Looking) {
                phase = Phase::Looking;
                device.clear();
                wait_for_leave = false;
            }
            break;
        case VerificationFailed:
            // The worker let the port go.
            holds_device = false;
            Fail(failure_line::Step::Identity);
            break;
    }
}

void MainWindow::onConnectAttemptEnded() {
    if (phase != Phase::Connecting) return;
    holds_device = false;
    protection_removed = false;
    if (report.read_protected) {
        AskToRemoveProtection();
        return;
    }
    Fail(failure_line::Step::Connection);
}

void MainWindow::onFailureDetail(const QString& reason, bool refused_before_erasing) {
    report.reason = reason;
    report.refused_before_erasing = refused_before_erasing;
}

void MainWindow::onReadProtected() {
    report.read_protected = true;
}

void MainWindow::onStartRefused(uint32_t address) {
    report.start_refused = address;
}

void MainWindow::onStartUnanswered(uint32_t address) {
    report.start_unanswered = address;
}

void MainWindow::onFactsReported(const DeviceFacts& facts) {
    report.identity = facts.identity;
    report.board = QString::fromStdString(facts.device.chip_uid);
}

// A line knows each board by its own ID: the chip's unique ID (UART), or the serial number
// the listing gave (USB), which the chip's DFU bootloader derives from it. Said only of a
// board that answered with a status: a failed connection's facts may be another board's.
void MainWindow::LogBoardAnswered() {
    QString board = report.board;
    QString where = device;
    if (interface_type == USB) {
        // The listing's entry the device was taken by: "vvvv:pppp@PATH#SERIAL".
        if (board.isEmpty()) board = device.section(QLatin1Char('#'), 1);
        where = QStringLiteral("USB path %1")
                    .arg(device.section(QLatin1Char('@'), 1).section(QLatin1Char('#'), 0, 0));
    }
    qInfo().noquote() << QStringLiteral("Board %1 answered on %2")
                             .arg(board.isEmpty() ? QStringLiteral("of unknown ID") : board, where);
}

void MainWindow::onProgress(int percent) {
    // Over USB a last 100 follows the end of every run, failed or not: the bar keeps what the
    // run reached.
    if (phase == Phase::Updating) form->progressBar->setValue(percent);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    const bool asked = phase == Phase::Updating;
    const bool yes =
        asked && platform.ask_risky(this, kCloseTitle, kCloseText) == QMessageBox::Yes;
    // An answer that comes after the update ended answers nothing: the window stays on its
    // outcome, and closes without a question from now on.
    if (asked && phase != Phase::Updating) {
        event->ignore();
        return;
    }
    if (!asked || yes) {
        // Not queued: the worker's thread is inside the update. It stops at its safe point
        // and the window's destructor waits for that.
        worker->RequestStop();
        event->accept();
        return;
    }
    event->ignore();
}

void MainWindow::Fail(failure_line::Step step) {
    phase = Phase::Looking;
    // After a failed update the button keeps its text; a connection never got past UPDATE.
    if (step != failure_line::Step::Update) form->updateButton->setText("UPDATE");
    // No board passes a list the configuration got wrong: that is the line, not the board.
    const bool list_at_fault = step == failure_line::Step::Identity && identity_list_fault;
    const QString line = list_at_fault ? configuration_fault : failure_line::ForFailure(step, report);
    // The line is short; the back end's own words are kept for whoever reads the log.
    if (!report.reason.isEmpty()) qWarning().noquote() << line << "--" << report.reason;
    ShowFailure(step == failure_line::Step::Update ? LineKind::Outcome : LineKind::Connection,
                line);
    // The device connected well: only config.ini is wrong.
    if (list_at_fault) form->progressBar->setFormat(QString());
    // The device is still there, in its bootloader: it is asked again, but never sooner than
    // this after its last answer, so a device that keeps failing is not asked in a tight loop.
    platform.schedule_check(detection::kAfterConnectMs);
}

void MainWindow::AskToRemoveProtection() {
    phase = Phase::Asking;
    ShowLine(LineKind::Start, QString::fromUtf8(failure_line::kAnswerProtection));
    platform.confirm(this, kProtectionTitle, kProtectionText, kProtectionGoAhead,
                     [this](bool remove) { onProtectionAnswer(remove); });
}

void MainWindow::onProtectionAnswer(bool remove) {
    if (phase != Phase::Asking) return;
    if (remove) {
        phase = Phase::Connecting;
        report = {};
        protection_removed = true;
        emit RemoveReadProtection(interface_type == UART ? device : QString(), device_ids, true);
        return;
    }
    phase = Phase::Looking;
    // Asked again only once it was unplugged, not at every check.
    wait_for_leave = true;
    form->updateButton->setText("UPDATE");
    ShowFailure(LineKind::Outcome, QString::fromUtf8(failure_line::kReadProtected));
    platform.schedule_check(detection::kSearchIntervalMs);
}

void MainWindow::ShowFailure(LineKind kind, const QString& line) {
    outcome_shown = true;
    outcome_listed = last_listed;
    form->updateButton->setEnabled(false);
    form->updateButton->setStyleSheet(dimmed_button_style);
    form->progressBar->setFormat(QString::fromUtf8(kConnectionErrorText));
    ShowLine(kind, line);
}

void MainWindow::ShowStartState() {
    form->updateButton->setEnabled(false);
    form->updateButton->setText("UPDATE");
    form->updateButton->setStyleSheet(dimmed_button_style);
    form->progressBar->setValue(0);
    form->progressBar->setFormat(QString());
    done_device.clear();
    outcome_shown = false;
    if (several_found > 1) {
        ShowLine(LineKind::Several, failure_line::Several(several_found));
    } else {
        ShowLine(LineKind::Start, StartLine());
    }
}

bool MainWindow::LinePasses() const {
    return line_kind == LineKind::None || line_kind == LineKind::Start ||
           line_kind == LineKind::Several;
}

QString MainWindow::StartLine() const {
    if (!configuration_fault.isEmpty()) return configuration_fault;
    return failure_line::Looking(interface_type == USB);
}

bool MainWindow::IsUpdatedDevice(const QString& listed) const {
    if (listed != done_device) return false;
    // A listing's entry is "vvvv:pppp@PATH#SERIAL"; a port's name tells no board apart, but the
    // bridge of an updated board stays while it is plugged in.
    return interface_type == UART || !listed.section(QLatin1Char('#'), 1).isEmpty();
}

void MainWindow::ClearOutcomeFor(const QStringList& listed) {
    if (!outcome_shown) return;
    bool changed = listed != outcome_listed;
    if (!done_device.isEmpty()) {
        QStringList others = listed;
        const bool updated_there = std::any_of(listed.begin(), listed.end(), [this](const QString& entry) {
            return IsUpdatedDevice(entry);
        });
        if (updated_there) others.removeAll(done_device);
        changed = !others.isEmpty();
        // Another board at the updated one's path is a new board, to be taken.
        if (changed && !updated_there) wait_for_leave = false;
    }
    if (changed) ShowStartState();
}

void MainWindow::ShowLine(LineKind kind, const QString& text) {
    // A long path is shortened in its middle so the line keeps its start and its way out.
    const QFontMetrics metrics(form->statusLabel->font());
    const QString shown =
        metrics.elidedText(text, Qt::ElideMiddle, form->statusLabel->contentsRect().width());
    form->statusLabel->setText(shown);
    form->statusLabel->setToolTip(shown == text ? QString() : text);
    line_kind = text.isEmpty() ? LineKind::None : kind;
}

void MainWindow::ShowAccessLine(const QString& text) {
    if (!text.isEmpty()) {
        ShowLine(LineKind::Access, text);
    } else if (line_kind == LineKind::Access) {
        if (phase == Phase::Looking) {
            ShowLine(LineKind::Start, StartLine());
        } else {
            ShowLine(LineKind::None, {});
        }
    }
}

// The full text, with its fix, goes to the log once, not at every check.
void MainWindow::LogAccess(const QString& text) {
    if (!text.isEmpty() && text != logged_access) qWarning().noquote() << text;
    logged_access = text;
}

void MainWindow::onCheckForUnit() {
    // The worker's answer arms the next check.
    if (phase == Phase::Connecting || phase == Phase::Updating || phase == Phase::Asking) return;
    if (interface_type == USB) {
        CheckUsbDevice();
    } else {
        CheckUartDevice();
    }
}

void MainWindow::CheckUsbDevice() {
    const detection::DfuListing listing = detection::RunDfuListing(dfu_util_path);
    QStringList accepted;
    for (const detection::DfuDevice& listed : listing.devices) {
        if (detection::CountAcceptedUsbDevices({listed.id}, products) == 1)
            accepted.append(listed.id + QLatin1Char('@') + listed.path + QLatin1Char('#') +
                            listed.serial);
    }
    const QStringList refused = detection::RefusedUsbDevices(listing, products);
    // A device the window may not open is another device too.
    QStringList listed = accepted;
    for (const QString& id : refused) listed.append(QStringLiteral("refused ") + id);
    ClearOutcomeFor(listed);
    last_listed = listed;
    // dfu-util cannot choose among several: only a device alone on the bus is taken or kept.
    const QString alone = accepted.size() == 1 ? accepted.first() : QString();
    ShowSeveral(static_cast<int>(accepted.size()));
    Follow(alone, !alone.isEmpty() && alone == device);
    const QString access = refused.isEmpty() ? QString() : device_access::UsbAccessText(refused);
    LogAccess(access);
    ShowAccessLine(access.isEmpty()
                       ? QString()
                       : failure_line::NoUsbPermission(device_access::UdevRulesInstalled(
                             device_access::SystemRulesFolders())));
}

void MainWindow::CheckUartDevice() {
    const QStringList accepted =
        detection::AcceptedSerialPorts(platform.serial_ports(), products, platform.product_type);
    ClearOutcomeFor(accepted);
    last_listed = accepted;
    // The port the worker holds stays the device, whatever other bridge comes.
    const bool held_there = holds_device && accepted.contains(device);
    ShowSeveral(held_there ? 1 : static_cast<int>(accepted.size()));
    Follow(held_there ? device : (accepted.size() == 1 ? accepted.first() : QString()), held_there);
}

void MainWindow::ShowSeveral(int found) {
    several_found = found;
    if (phase != Phase::Looking) return;
    if (found > 1 && LinePasses()) {
        ShowLine(LineKind::Several, failure_line::Several(found));
    } else if (found <= 1 && line_kind == LineKind::Several) {
        ShowLine(LineKind::Start, StartLine());
    }
}

void MainWindow::Follow(const QString& found, bool held_there) {
    if (holds_device && !held_there) {
        // The worker lets it go; its confirmation brings back the start state.
        emit DisconnectFromDevice();
        platform.schedule_check(detection::kSearchIntervalMs);
        return;
    }
    if (phase == Phase::Offered) {
        platform.schedule_check(detection::kSearchIntervalMs);
        return;
    }
    if (found.isEmpty()) {
        // An unplugged bridge is the technician's doing; over USB a device leaves DFU mode on
        // its own when it is done, so its outcome stays shown until another device comes.
        if (!device.isEmpty() && interface_type == UART) ShowStartState();
        device.clear();
        wait_for_leave = false;
        platform.schedule_check(detection::kSearchIntervalMs);
        return;
    }
    if (found != device) {
        ShowStartState();
        device = found;
        wait_for_leave = false;
    } else if (wait_for_leave) {
        platform.schedule_check(detection::kSearchIntervalMs);
        return;
    }
    // The port the worker holds is its own, even though its lock says it is taken: the worker
    // closes it before opening it again.
    if (interface_type == UART && !held_there && PortRefused(found)) {
        platform.schedule_check(detection::kSearchIntervalMs);
        return;
    }
    Connect();
}

// Opening a port another program holds, one the user may not open, or one that is not (or no
// longer) a terminal would end the application inside the worker; it is asked before.
bool MainWindow::PortRefused(const QString& port_name) {
    const QString location = device_access::SerialPortLocation(port_name, platform.port_paths);
    if (const std::optional<device_access::PortHolder> holder =
            device_access::SerialPortHolder(location, platform.port_paths)) {
        ShowAccessLine(failure_line::PortBusy(location, device_access::HolderName(*holder)));
        return true;
    }
    QString logged;
    QString line;
    if (const std::optional<QString> group = device_access::SerialPortGroupToJoin(location)) {
        logged = device_access::SerialAccessText(location, *group);
        line = failure_line::NoSerialPermission(location, *group);
    } else if (const std::optional<QString> cause =
                   device_access::SerialPortOpenFailure(location)) {
        line = failure_line::PortUnusable(location, *cause);
        logged = line;
    }
    LogAccess(logged);
    ShowAccessLine(line);
    return !line.isEmpty();
}

void MainWindow::Connect() {
    phase = Phase::Connecting;
    report = {};
    // A failed connection's cause stays until one succeeds.
    if (LinePasses()) ShowLine(LineKind::Start, QString::fromUtf8(failure_line::kCheckingDevice));
    emit ConnectToDevice(interface_type == UART ? device : QString(), device_ids, true);
}
