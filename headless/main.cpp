#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "headless/console_view.h"
#include "headless/device_search.h"
#include "headless/exit_status.h"
#include "headless/fleet.h"
#include "headless/fleet_console.h"
#include "headless/job.h"
#include "headless/options.h"
#include "headless/run.h"
#include "headless/run_report.h"
#include "headless/station.h"
#include "headless/update_session.h"
#include "headless/worker_link.h"
#include "product/config.h"
#include "shared/device_access.h"
#include "shared/log.h"
#include "worker/dfu_updater.h"

namespace {

constexpr const char* kProgramName = "vantrel-updater-cli";
// A worker whose slot still runs after the session gave up on it is not waited for longer.
constexpr std::chrono::milliseconds kWorkerStopLimit{10000};
// After a signal the program ends within 2 s: a session waits up to 1 s for its worker's
// word, and every worker thread has ended by this long after the signal, or is left behind.
constexpr std::chrono::milliseconds kInterruptedStopLimit{1800};

// The self-pipe a signal handler writes its signal's number into; the event loop reads it.
std::array<int, 2> signal_pipe{-1, -1};
// Seen by a device listing that blocks the event loop, so that it ends at once.
volatile std::sig_atomic_t signal_seen = 0;

void OnSignal(int number) {
    signal_seen = 1;
    const int saved_errno = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
    errno = saved_errno;
}

// SIGINT, SIGTERM and SIGHUP end the run through the event loop, at the worker's next safe
// point. SIGPIPE is ignored: a closed output (`| head`) must not end an update half-way;
// a failed write is only a lost line.
bool CatchSignals() {
    if (::pipe2(signal_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

headless::ExitStatus StatusFor(int signal_number) {
    return signal_number == SIGINT ? headless::ExitStatus::Interrupted
                                   : headless::ExitStatus::Terminated;
}

// Where log lines of no device's go once the output is set up; set before any worker's
// thread starts and kept until the last one has ended.
std::function<void(const QString& line, bool important)> log_line;

// A back end's line goes to its own device's view: in a fleet it names the device, and -q
// keeps it back like every other line that is not a failure.
void Log(const QString& line, bool important) {
    if (headless::UpdateSession* session = headless::SessionOfThread(QThread::currentThread())) {
        session->View().Log(line, important);
    } else if (log_line) {
        log_line(line, important);
    } else {
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    }
}

// The back ends' log lines must not land inside the progress bar.
void RouteQtLog(QtMsgType type, const QMessageLogContext& /*context*/, const QString& text) {
    const bool important = type == QtCriticalMsg || type == QtFatalMsg;
    headless::UpdateSession* session = headless::SessionOfThread(QThread::currentThread());
    if (session != nullptr && !device_access::UsbAccessDenied(text.toUtf8()).isEmpty()) {
        // It becomes the run's failure line; the worker's thread is the one logging.
        QMetaObject::invokeMethod(
            session, [session, text] { session->onAccessRefused(text); }, Qt::QueuedConnection);
    } else {
        Log(text, important);
    }
    if (type == QtFatalMsg) std::abort();
}

// The report was found writable at start; a later failure (a full disk) costs the line its
// record, never the update.
void WriteReportRow(const QString& path, const QByteArray& row) {
    const auto error = headless::AppendToReport(path, row);
    if (!error) return;
    const QString warning = QStringLiteral(
                                "warning: the report %1 could not be written (%2); the "
                                "update's outcome is not affected")
                                .arg(path, *error);
    Log(warning, true);
}

void PrintOut(const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    using headless::ExitStatus;
    const QDateTime started = QDateTime::currentDateTimeUtc();
    QCoreApplication app(argc, argv);
    if (!CatchSignals()) {
        std::fprintf(stderr, "cannot catch signals: %s\n", std::strerror(errno));
        return headless::ToInt(ExitStatus::BadConfiguration);
    }
    const auto options = headless::ParseOptions(QCoreApplication::arguments());
    if (!options) {
        std::fprintf(stderr, "usage error: %s; see %s --help\n",
                     options.error().toLocal8Bit().constData(), kProgramName);
        return headless::ToInt(ExitStatus::UsageError);
    }
    if (options->help) {
        PrintOut(headless::HelpText(QString::fromLatin1(kProgramName)));
        return 0;
    }
    if (options->version) {
        PrintOut(QStringLiteral("%1 %2\n").arg(kProgramName, VANTREL_VERSION));
        return 0;
    }

    const QString resources_path =
        options->resources_path.isEmpty()
            ? config::ResourcesPath(QCoreApplication::applicationDirPath())
            : options->resources_path;
    if (!options->report_path.isEmpty()) {
        if (const auto problem = headless::ReportProblem(options->report_path)) {
            std::fprintf(stderr,
                         "bad configuration: the report %s cannot be written (%s); nothing was "
                         "looked for; give --report a file in a folder you may write to\n",
                         options->report_path.toLocal8Bit().constData(),
                         problem->toLocal8Bit().constData());
            return headless::ToInt(ExitStatus::BadConfiguration);
        }
    }
    const auto job = headless::LoadJob(resources_path, options->port_names, options->expect_sha256);
    if (!job) {
        if (!options->report_path.isEmpty()) {
            // The attempt counts on the line too, though no device was looked for.
            headless::RunRecord record;
            record.started = started;
            record.status = job.error().status;
            record.failure = job.error().line;
            WriteReportRow(options->report_path,
                           headless::ReportLine(
                               {QStringLiteral(VANTREL_VERSION), std::nullopt, {}, 0, {}}, record));
        }
        std::fprintf(stderr, "%s\n", job.error().line.toLocal8Bit().constData());
        return headless::ToInt(job.error().status);
    }

    const auto mode = headless::ConsoleView::ModeFor(stdout, options->quiet);
    headless::ConsoleView view(mode, stdout, stderr);
    headless::FleetConsole fleet_console(mode, stdout, stderr);
    const bool fleet = options->all || options->port_names.size() > 1;
    log_line = [&](const QString& line, bool important) {
        if (fleet) {
            fleet_console.Log(line, important);
        } else {
            view.Log(line, important);
        }
    };
    qInstallMessageHandler(RouteQtLog);
    detail::SetPrintSink(
        [](std::string_view text) { Log(QString::fromUtf8(text.data(), text.size()), false); });

    const config::StartupConfig& startup = job->startup;
    const headless::DeviceSearch search =
        headless::SearchFor(job->startup.interface_type, job->dfu_util_path, job->products,
                            job->port_names, [] { return signal_seen != 0; });
    headless::SessionSetup setup;
    setup.interface_type = job->startup.interface_type;
    setup.verify_identity = job->VerifiesIdentity();
    setup.device_ids = job->device_ids;
    setup.image_name = QFileInfo(job->startup.firmware_path).fileName();
    setup.image_size = job->image_size;
    setup.wait = options->wait;
    setup.looking_for = search.looking_for;
    setup.when_not_found = search.when_not_found;
    setup.road = job->road;

    setup.until_found = options->loop && !options->wait_given;
    setup.remove_protection = options->remove_protection;
    setup.boot_lines = startup.interface_type == UART && startup.boot_lines.has_value();

    // Every device is written from the bytes read and hashed at start, never from the
    // resources file, which may be replaced while the line runs; dfu-util reads this copy.
    QTemporaryDir run_folder;
    const QString image_copy = run_folder.filePath(setup.image_name);
    {
        QFile copy(image_copy);
        if (!run_folder.isValid() || !copy.open(QIODevice::WriteOnly) ||
            copy.write(job->image) != job->image.size() || !copy.flush()) {
            std::fprintf(stderr,
                         "bad configuration: the image's private copy %s cannot be written; "
                         "check the temporary folder (TMPDIR) has room\n",
                         image_copy.toLocal8Bit().constData());
            return headless::ToInt(ExitStatus::BadConfiguration);
        }
    }
    if (startup.interface_type == UART) {
        // The bootloader road writes its start marker over the image's last word, the tail
        // padded to a whole word first: an image not built for it loses what that word held.
        QByteArray last_word = job->image;
        last_word.append(QByteArray((4 - last_word.size() % 4) % 4, '\0'));
        last_word = last_word.right(4);
        if (last_word != QByteArray(4, '\xFF') && last_word != QByteArray(4, '\0')) {
            Log(QStringLiteral("warning: the image's last word holds %1 (in file order), where the "
                               "updater writes its start marker 01 00 00 00; an image not built "
                               "for this updater loses it")
                    .arg(QString::fromLatin1(last_word.toHex(' '))),
                false);
        }
    }
    const bool verify = options->verify || startup.verify_after_write;
    const auto make_worker = [&](headless::UpdateSession& session, const QString& usb_path) {
        auto worker = std::make_unique<DfuUpdater>(
            startup.interface_type, image_copy, startup.start_address,
            startup.programming_address, startup.otp_address, startup.otp_size,
            startup.fw_target_type, job->dfu_util_path, verify, usb_path);
        worker->ConfigureUartLink(
            options->baud != 0 ? options->baud : DfuUpdater::kDefaultUartBaudRate,
            startup.boot_lines, startup.dual_bank, startup.ram_loader && !options->no_loader);
        return std::make_unique<headless::WorkerThread>(std::move(worker), session);
    };
    std::function<void(const headless::RunRecord&)> report;
    if (!options->report_path.isEmpty()) {
        const headless::ReportContext context{QStringLiteral(VANTREL_VERSION),
                                              startup.interface_type, setup.image_name,
                                              job->image_size, job->image_sha256};
        report = [&options, context](const headless::RunRecord& record) {
            WriteReportRow(options->report_path, headless::ReportLine(context, record));
        };
    }
    const headless::WorkerStopLimits stop_limits{kWorkerStopLimit, kInterruptedStopLimit};

    std::unique_ptr<headless::Run> run;
    if (options->loop) {
        headless::StationSetup station_setup;
        station_setup.count = options->count;
        station_setup.stop_limits = stop_limits;
        if (::isatty(STDIN_FILENO) == 1) station_setup.terminal = STDIN_FILENO;
        run = std::make_unique<headless::Station>(setup, search.look, view, make_worker,
                                                  station_setup);
    } else if (fleet) {
        headless::FleetSetup fleet_setup;
        fleet_setup.ports = options->port_names;
        fleet_setup.expect = options->expect;
        fleet_setup.stop_limits = stop_limits;
        run = std::make_unique<headless::Fleet>(setup, search.look, fleet_console, make_worker,
                                                fleet_setup);
    } else {
        run = std::make_unique<headless::SingleRun>(setup, search.look, view, make_worker,
                                                    stop_limits);
    }
    run->SetRecordSink(report);
    QObject::connect(run.get(), &headless::Run::Finished, &app,
                     [](int status) { QCoreApplication::exit(status); });
    // Only the first signal counts.
    QSocketNotifier signal_notifier(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(&signal_notifier, &QSocketNotifier::activated, &app, [&run] {
        unsigned char number = 0;
        while (::read(signal_pipe[0], &number, 1) == 1) run->Interrupt(StatusFor(number));
    });
    run->Start();
    const int status = QCoreApplication::exec();
    if (run->WorkerAbandoned()) {
        // A stuck device operation: the outcome is already printed and must not wait for it.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    run.reset();
    detail::SetPrintSink(nullptr);
    log_line = nullptr;
    return status;
}
