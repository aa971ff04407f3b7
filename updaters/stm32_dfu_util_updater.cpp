#include "updaters/stm32_dfu_util_updater.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <utility>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#endif

#include "shared/device_access.h"

namespace stm32_updater {
namespace {

// A device the user may not open is a fault they can fix; say which and how.
void LogAccessRefusal(const QByteArray& tool_errors) {
    const QStringList denied = device_access::UsbAccessDenied(tool_errors);
    if (!denied.isEmpty()) qWarning().noquote() << device_access::UsbAccessText(denied);
}

const QByteArray kDownloadSuccessMessage = QByteArrayLiteral("File downloaded successfully");

// How dfu-util 0.11 meets a read-protected STM32 ROM bootloader (ST AN3156; its first DfuSe
// bootloader's chapter in AN2662 has the flow charts). Set Address is still carried out. A
// memory read, whatever the memory, is refused: the upload request stalls (errVENDOR), and
// dfuse_do_upload gives up with this warning. An erase is ignored and errVENDOR reported on
// the status request after the busy one; dfuse_special_command stops there, so dfu-util, which
// erases before it writes, stops before any page is erased. No other refusal looks like
// these: dfu-util checks an upload's start against the memory layout itself, and the ROM
// erases write-protected pages without complaint.
const QByteArray kUploadRefusedMessage =
    QByteArrayLiteral("dfuse_upload: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)");
const QByteArray kEraseRefusedMessage = QByteArrayLiteral("ERASE_PAGE not correctly executed");
// dfu-util 0.11 reads the busy status of Read Unprotect, says this and exits 0; the chip
// then erases and resets without answering again.
const QByteArray kUnprotectSentMessage =
    QByteArrayLiteral("Device disconnects, erases flash and resets now");

IFwUpdater::FailureReason ReadProtected(const char* refusal) {
    return {QStringLiteral("the device is read-protected: its bootloader refused to %1, and "
                           "nothing was erased; removing the protection erases its whole flash")
                .arg(QLatin1String(refusal))
                .toStdString(),
            false, true};
}

int Milliseconds(std::chrono::milliseconds duration) {
    return static_cast<int>(duration.count());
}

// The tool runs in a process group of its own, which Stop() ends whole: a dfu-util that is a
// wrapper script would otherwise leave the programs it started running.
void RunInOwnGroup(QProcess& tool) {
#ifdef Q_OS_UNIX
    tool.setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
}

void KillGroup(qint64 group) {
#ifdef Q_OS_UNIX
    if (group > 0) ::kill(-static_cast<pid_t>(group), SIGKILL);
#endif
}

// Kills the tool and everything else in its group; its end is reported as a crash.
void Stop(QProcess& tool) {
    KillGroup(tool.processId());
    tool.kill();
}

}  // namespace

QStringList DfuUtilProgrammingArguments(const QString& usb_vid_pid, uint32_t address,
                                        const QString& image_file, bool leave) {
    QString address_text = QStringLiteral("0x%1").arg(address, 8, 16, QLatin1Char('0')).toUpper();
    if (leave) address_text += QStringLiteral(":leave");
    return {QStringLiteral("-d"), usb_vid_pid,  QStringLiteral("-a"), QStringLiteral("0"),
            QStringLiteral("-s"), address_text, QStringLiteral("-D"), image_file};
}

QStringList DfuUtilUploadArguments(const QString& usb_vid_pid, uint32_t address, size_t size,
                                   const QString& upload_file) {
    const QString range_text =
        QStringLiteral("0x%1:%2").arg(address, 8, 16, QLatin1Char('0')).arg(size);
    return {QStringLiteral("-d"), usb_vid_pid, QStringLiteral("-a"), QStringLiteral("2"),
            QStringLiteral("-s"), range_text,  QStringLiteral("-U"), upload_file};
}

QStringList DfuUtilUnprotectArguments(const QString& usb_vid_pid) {
    // The command concerns the whole flash; dfu-util only wants an address before it.
    return {QStringLiteral("-d"), usb_vid_pid,
            QStringLiteral("-a"), QStringLiteral("0"),
            QStringLiteral("-s"), QStringLiteral("0x08000000:unprotect:force")};
}

QStringList DfuUtilListArguments(const QString& usb_vid_pid) {
    return {QStringLiteral("-l"), QStringLiteral("-d"), usb_vid_pid, QStringLiteral("-a"),
            QStringLiteral("0")};
}

QString LastErrorLine(const QByteArray& errors) {
    const QList<QByteArray> lines = errors.split('\n');
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        QString text = QString::fromLocal8Bit(*line).trimmed();
        if (text.startsWith(QLatin1String("dfu-util: ")))
            text = text.mid(static_cast<qsizetype>(sizeof "dfu-util: " - 1));
        // The suffix warnings come with every raw image and say nothing about a failure.
        if (text.isEmpty() || text.startsWith(QLatin1String("Warning:")) ||
            text.startsWith(QLatin1String("A valid DFU suffix"))) {
            continue;
        }
        return text;
    }
    return {};
}

QStringList DfuUtilReadBackArguments(const QString& usb_vid_pid, uint32_t address, size_t size,
                                     const QString& upload_file) {
    const QString range_text =
        QStringLiteral("0x%1:%2").arg(address, 8, 16, QLatin1Char('0')).arg(size);
    return {QStringLiteral("-d"), usb_vid_pid, QStringLiteral("-a"), QStringLiteral("0"),
            QStringLiteral("-s"), range_text,  QStringLiteral("-U"), upload_file};
}

QStringList DfuUtilLeaveArguments(const QString& usb_vid_pid, uint32_t address) {
    const QString address_text = QStringLiteral("0x%1:leave").arg(address, 8, 16, QLatin1Char('0'));
    return {QStringLiteral("-d"), usb_vid_pid,          QStringLiteral("-a"),
            QStringLiteral("0"),  QStringLiteral("-s"), address_text};
}

std::optional<int> DownloadPercent(const QString& poll_output) {
    static const QRegularExpression progress(QStringLiteral(R"(Download.*\]\s*(\d+)%)"));
    const QStringList lines = poll_output.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    const QRegularExpressionMatch match = progress.match(lines.last());
    if (!match.hasMatch()) return std::nullopt;
    bool fits = false;
    const int percent = match.captured(1).toInt(&fits, 10);
    return fits ? percent : 0;
}

Stm32DfuUtilUpdater::Stm32DfuUtilUpdater(QObject* parent, QString usb_vid_pid,
                                         QString dfu_util_path,
                                         std::chrono::milliseconds upload_timeout,
                                         std::chrono::milliseconds silence_limit,
                                         std::chrono::milliseconds reconnect_limit)
    : QObject(parent),
      dfu_util_path(std::move(dfu_util_path)),
      process(new QProcess(this)),
      usb_vid_pid(std::move(usb_vid_pid)),
      upload_timeout(upload_timeout),
      silence_limit(silence_limit),
      reconnect_limit(reconnect_limit) {
    RunInOwnGroup(*process);
    connect(process, &QProcess::finished, this, &Stm32DfuUtilUpdater::onProcessFinished);
    // Queued, so that a start failure is reported after Update has returned, like every
    // other end of a run.
    connect(process, &QProcess::errorOccurred, this, &Stm32DfuUtilUpdater::onProcessError,
            Qt::QueuedConnection);
}

Stm32DfuUtilUpdater::~Stm32DfuUtilUpdater() {
    // The process would otherwise report its end to a half-destroyed object.
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        Stop(*process);
        process->waitForFinished();
    }
}

bool Stm32DfuUtilUpdater::Update(std::string file, uint32_t address, bool verify) {
    if (run && run->tool_running) return false;
    // The last run's closing poll is still due: it closes now, so that its 100 comes before
    // this run's signals, as it would had this run started later.
    if (run && run->polling) {
        run.reset();
        emit ProgressUpdate(100);
    }
    run.emplace(std::move(file), address, verify);
    last_failure = {};
    run->since_output.start();
    if (!StartTool(*process,
                   DfuUtilProgrammingArguments(usb_vid_pid, address,
                                               QString::fromStdString(run->image_file), !verify))) {
        // Reported from the event loop, like every other end of a run.
        QMetaObject::invokeMethod(
            this,
            [this] {
                qWarning().noquote() << "dfu-util not started: stopped on request";
                run->tool_running = false;
                emit UpdateFinished(false);
            },
            Qt::QueuedConnection);
        return true;
    }
    ReportStep(Step::Erase);
    emit EraseStarted();
    run->polling = true;
    PollLater();
    return true;
}

bool Stm32DfuUtilUpdater::Update(std::span<const std::byte> /*data*/,
                                 const ProgressCallback& /*callback*/) {
    return false;
}

void Stm32DfuUtilUpdater::ReadOutput() {
    if (!run->tool_running) {
        run->polling = false;
        emit ProgressUpdate(100);
        return;
    }
    run->TakeOutput(process->readAllStandardOutput());
    run->TakeErrors(process->readAllStandardError());
    ReportProgress();
    if (run->since_output.hasExpired(silence_limit.count()) &&
        process->state() != QProcess::NotRunning) {
        qWarning().noquote() << "dfu-util printed nothing for" << silence_limit.count()
                             << "ms during programming; stopping it";
        last_failure.text = QStringLiteral("dfu-util printed nothing for %1 s and was stopped")
                                .arg(silence_limit.count() / 1000)
                                .toStdString();
        Stop(*process);  // its end comes as a crash, so the run fails
    }
    PollLater();
}

void Stm32DfuUtilUpdater::ReportProgress() {
    if (!run->percent || run->percent == run->told_percent) return;
    if (run->erasing) {
        run->erasing = false;
        ReportStep(Step::Write);
        emit EraseFinished();
    }
    run->told_percent = run->percent;
    emit ProgressUpdate(*run->percent);
}

void Stm32DfuUtilUpdater::PollLater() {
    QTimer::singleShot(kPollInterval, &run->polls, [this] { ReadOutput(); });
}

bool Stm32DfuUtilUpdater::StartTool(QProcess& tool, const QStringList& arguments) {
    const std::lock_guard lock(stop_mutex);
    if (stop_requested) return false;
    tool.start(
        dfu_util_path,
        usb_path.isEmpty() ? arguments : QStringList{QStringLiteral("-p"), usb_path} + arguments,
        QIODevice::ReadWrite);
    // The fork is done when start() returns: the group exists before a stop can look for it.
    running_group = tool.processId();
    return true;
}

void Stm32DfuUtilUpdater::ToolEnded() {
    const std::lock_guard lock(stop_mutex);
    running_group = 0;
}

void Stm32DfuUtilUpdater::RequestStop() {
    const std::lock_guard lock(stop_mutex);
    stop_requested = true;
    KillGroup(running_group);
}

void Stm32DfuUtilUpdater::onProcessFinished(int exit_code, QProcess::ExitStatus exit_status) {
    ToolEnded();
    // The tool's last lines may have arrived after the last poll: what they show was
    // written too, however early the tool ended.
    run->TakeOutput(process->readAllStandardOutput());
    run->TakeErrors(process->readAllStandardError());
    ReportProgress();
    run->tool_running = false;
    const bool written =
        exit_status == QProcess::NormalExit && (exit_code == 0 || run->download_reported);
    if (!written && last_failure.text.empty()) {
        const QString reason = LastErrorLine(run->error_text);
        last_failure.text = (reason.isEmpty() && exit_status != QProcess::NormalExit
                                 ? QStringLiteral("dfu-util ended without finishing")
                                 : reason)
                                .toStdString();
        last_failure.refused_before_erasing =
            exit_status == QProcess::NormalExit && exit_code == kDfuUtilUsageExitCode;
        if (run->error_text.contains(kEraseRefusedMessage)) {
            last_failure = ReadProtected("erase its flash");
        }
    }
    if (written && run->verify) {
        emit UpdateFinished(VerifyAndLeave());
        return;
    }
    if (!written && Stopped()) {
        // Ended by the stop that was asked for, not by a fault of the tool.
        qWarning().noquote() << "dfu-util ended: the update was stopped on request";
    } else if (!written) {
        qWarning().noquote() << "dfu-util programming failed:"
                             << (exit_status == QProcess::NormalExit
                                     ? QStringLiteral("exit code %1").arg(exit_code)
                                     : QStringLiteral("the tool crashed"));
        LogAccessRefusal(run->error_text);
    }
    emit UpdateFinished(written);
}

void Stm32DfuUtilUpdater::onProcessError(QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart || !run || !run->tool_running) return;
    ToolEnded();
    qWarning().noquote() << "dfu-util could not be started:" << process->errorString();
    run->tool_running = false;
    emit UpdateFinished(false);
}

void Stm32DfuUtilUpdater::Run::TakeErrors(const QByteArray& errors) {
    error_text += errors;
    // Only the last lines matter; a tool that complains at length must not grow this.
    constexpr qsizetype kKeptErrorBytes = 4096;
    if (error_text.size() > kKeptErrorBytes) error_text = error_text.right(kKeptErrorBytes);
}

void Stm32DfuUtilUpdater::Run::TakeOutput(const QByteArray& output) {
    if (output.isEmpty()) return;
    since_output.start();
    const QByteArray text = unmatched_tail + output;
    if (text.contains(kDownloadSuccessMessage)) download_reported = true;
    unmatched_tail = text.right(kDownloadSuccessMessage.size() - 1);
    // Line by line, so that a bar that ended (or was cut short by a failure) within one
    // poll still counts.
    const QList<QByteArray> parts = output.split('\n');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        line += parts[i];
        if (const std::optional<int> shown = DownloadPercent(QString::fromUtf8(line)))
            percent = shown;
        if (i + 1 < parts.size()) line.clear();
    }
    // A bar's line grows by a record per block: its newest records are enough.
    constexpr qsizetype kKeptLineBytes = 4096;
    if (line.size() > kKeptLineBytes) line = line.right(kKeptLineBytes / 2);
}

std::vector<std::byte> Stm32DfuUtilUpdater::GetOtp(uint32_t address, size_t size) {
    last_failure = {};
    // A private folder: the application's own may be read-only or signed, and no other
    // process can put a file of its own in the tool's way.
    const QTemporaryDir folder;
    if (!folder.isValid()) {
        qWarning().noquote() << "OTP upload: no temporary folder:" << folder.errorString();
        return {};
    }
    const QString upload_file = folder.filePath(QStringLiteral("otp.bin"));

    QProcess tool;
    RunInOwnGroup(tool);
    if (!StartTool(tool, DfuUtilUploadArguments(usb_vid_pid, address, size, upload_file))) {
        qWarning().noquote() << "OTP upload: stopped on request";
        return {};
    }
    const bool finished = tool.waitForFinished(Milliseconds(upload_timeout));
    ToolEnded();
    if (!finished) {
        if (tool.error() == QProcess::FailedToStart) {
            qWarning().noquote() << "OTP upload: dfu-util could not be started:"
                                 << tool.errorString();
            return {};
        }
        qWarning().noquote() << "OTP upload: dfu-util did not finish:" << tool.errorString();
        Stop(tool);
        tool.waitForFinished();
        return {};
    }
    // A failed upload can leave a partial file behind; only a clean exit vouches for it.
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        qWarning().noquote() << "OTP upload: dfu-util failed with exit code" << tool.exitCode();
        // Standard error can be read once: the access check and the reason share it.
        const QByteArray errors = tool.readAllStandardError();
        LogAccessRefusal(errors);
        if (errors.contains(kUploadRefusedMessage)) {
            last_failure = ReadProtected("read the OTP area");
            return {};
        }
        last_failure.text = LastErrorLine(errors).toStdString();
        last_failure.refused_before_erasing =
            tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == kDfuUtilUsageExitCode;
        return {};
    }
    QFile file(upload_file);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "OTP upload: no upload file:" << file.errorString();
        return {};
    }
    const QByteArray bytes = file.readAll();
    file.close();
    file.remove();
    const auto* first = reinterpret_cast<const std::byte*>(bytes.constData());
    return {first, first + bytes.size()};
}

bool Stm32DfuUtilUpdater::VerifyAndLeave() {
    const auto fail = [this](const QString& text) {
        qWarning().noquote() << text;
        last_failure.text = text.toStdString();
        return false;
    };
    QFile image(QString::fromStdString(run->image_file));
    if (!image.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("verification: image unreadable"));
    const QByteArray written = image.readAll();

    const QTemporaryDir folder;
    if (!folder.isValid()) return fail(QStringLiteral("verification: no temporary folder"));
    const QString upload_file = folder.filePath(QStringLiteral("read_back.bin"));
    QProcess tool;
    RunInOwnGroup(tool);
    const auto run_tool = [&](const QStringList& arguments) {
        if (!StartTool(tool, arguments)) return false;
        const bool finished = tool.waitForFinished(Milliseconds(upload_timeout));
        ToolEnded();
        if (!finished) {
            Stop(tool);
            tool.waitForFinished();
        }
        return finished && tool.exitStatus() == QProcess::NormalExit;
    };
    ReportStep(Step::Verify);
    if (!run_tool(DfuUtilReadBackArguments(usb_vid_pid, run->image_address,
                                           static_cast<size_t>(written.size()), upload_file)) ||
        tool.exitCode() != 0) {
        return fail(QStringLiteral("verification: the image could not be read back: %1")
                        .arg(LastErrorLine(tool.readAllStandardError())));
    }
    QFile read_back(upload_file);
    const QByteArray read =
        read_back.open(QIODevice::ReadOnly) ? read_back.readAll() : QByteArray();
    for (qsizetype i = 0; i < written.size(); ++i) {
        if (i < read.size() && read[i] == written[i]) continue;
        return fail(
            i < read.size()
                ? QStringLiteral("verification failed at 0x%1: written 0x%2, read back 0x%3")
                      .arg(run->image_address + static_cast<uint32_t>(i), 8, 16, QLatin1Char('0'))
                      .arg(static_cast<uint8_t>(written[i]), 2, 16, QLatin1Char('0'))
                      .arg(static_cast<uint8_t>(read[i]), 2, 16, QLatin1Char('0'))
                : QStringLiteral("verification failed: %1 of %2 bytes read back")
                      .arg(read.size())
                      .arg(written.size()));
    }

    // The chip resets before it answers the leave request, so the tool reports an error even
    // when the device left; only its own words tell the two apart.
    ReportStep(Step::Start);
    const bool finished = run_tool(DfuUtilLeaveArguments(usb_vid_pid, run->image_address));
    const QByteArray output = tool.readAllStandardOutput();
    if (!finished || (tool.exitCode() != 0 && !output.contains("Submitting leave request"))) {
        return fail(QStringLiteral("the image is verified, but the device did not leave DFU "
                                   "mode: %1")
                        .arg(LastErrorLine(tool.readAllStandardError())));
    }
    return true;
}

bool Stm32DfuUtilUpdater::RemoveReadProtection() {
    last_failure = {};
    const auto fail = [this](const QString& text) {
        qWarning().noquote() << "removing read protection:" << text;
        last_failure.text = text.toStdString();
        return false;
    };
    QProcess tool;
    RunInOwnGroup(tool);
    if (!StartTool(tool, DfuUtilUnprotectArguments(usb_vid_pid))) {
        return fail(QStringLiteral("stopped on request before Read Unprotect was sent"));
    }
    const bool finished = tool.waitForFinished(Milliseconds(upload_timeout));
    ToolEnded();
    if (!finished) {
        const QString why =
            tool.error() == QProcess::FailedToStart
                ? QStringLiteral("dfu-util could not be started: ") + tool.errorString()
                : QStringLiteral("dfu-util did not finish");
        Stop(tool);
        tool.waitForFinished();
        return fail(QStringLiteral("Read Unprotect was not sent: %1").arg(why));
    }
    const QByteArray errors = tool.readAllStandardError();
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0 ||
        !tool.readAllStandardOutput().contains(kUnprotectSentMessage)) {
        LogAccessRefusal(errors);
        return fail(QStringLiteral("Read Unprotect was not sent: %1; check the connection and "
                                   "try again")
                        .arg(LastErrorLine(errors)));
    }

    // Each listing comes after a pause, so that the first cannot find the chip before it left
    // the bus to reset.
    const QDeadlineTimer deadline(reconnect_limit);
    QByteArray listing_errors;
    do {
        QThread::msleep(static_cast<unsigned long>(kReconnectPollInterval.count()));
        if (Listed(deadline, listing_errors)) return true;
    } while (!deadline.hasExpired() && !Stopped());
    const QString sent =
        QStringLiteral("Read Unprotect was sent (the chip erases its whole flash and resets)");
    if (Stopped()) return fail(sent + QStringLiteral(", but the wait for the device was stopped"));
    LogAccessRefusal(listing_errors);
    return fail(sent + QStringLiteral(", but the device was not back in DFU mode within %1 s; "
                                      "check the cable, put the device into DFU mode and "
                                      "connect again")
                           .arg(reconnect_limit.count() / 1000.0));
}

bool Stm32DfuUtilUpdater::Listed(const QDeadlineTimer& deadline, QByteArray& tool_errors) {
    QProcess tool;
    RunInOwnGroup(tool);
    if (!StartTool(tool, DfuUtilListArguments(usb_vid_pid))) return false;
    const bool finished =
        tool.waitForFinished(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
    ToolEnded();
    if (!finished) {
        Stop(tool);
        tool.waitForFinished();
        return false;
    }
    tool_errors = tool.readAllStandardError();
    return tool.readAllStandardOutput().contains(QByteArrayLiteral("Found DFU: [") +
                                                 usb_vid_pid.toLower().toLatin1() + ']');
}

bool Stm32DfuUtilUpdater::Stopped() {
    const std::lock_guard lock(stop_mutex);
    return stop_requested;
}

bool Stm32DfuUtilUpdater::ConnectDevice() {
    return true;
}

void Stm32DfuUtilUpdater::DisconnectDevice() {}

}  // namespace stm32_updater
