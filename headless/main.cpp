#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "headless/console_view.h"
#include "headless/device_search.h"
#include "headless/exit_status.h"
#include "headless/job.h"
#include "headless/options.h"
#include "headless/update_session.h"
#include "headless/worker_link.h"
#include "product/config.h"
#include "shared/device_access.h"
#include "worker/dfu_updater.h"

namespace {

constexpr const char* kProgramName = "vantrel-updater-cli";
// A worker whose slot still runs after the session gave up on it is not waited for longer.
constexpr std::chrono::seconds kWorkerStopLimit{10};

headless::ConsoleView* log_view = nullptr;
// Set once the worker's thread runs, so the worker may read it at any time.
std::atomic<headless::UpdateSession*> log_session{nullptr};

// The back ends' log lines must not land inside the progress bar.
void RouteQtLog(QtMsgType type, const QMessageLogContext& /*context*/, const QString& text) {
    const bool important = type == QtCriticalMsg || type == QtFatalMsg;
    headless::UpdateSession* session = log_session.load();
    if (session != nullptr && !device_access::UsbAccessDenied(text.toUtf8()).isEmpty()) {
        // It becomes the run's failure line; the worker's thread may be the one logging.
        QMetaObject::invokeMethod(
            session, [session, text] { session->onAccessRefused(text); }, Qt::QueuedConnection);
    } else if (log_view != nullptr) {
        log_view->Log(text, important);
    } else {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
    if (type == QtFatalMsg) std::abort();
}

void PrintOut(const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    using headless::ExitStatus;
    QCoreApplication app(argc, argv);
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
    const auto job = headless::LoadJob(resources_path, options->port_name);
    if (!job) {
        std::fprintf(stderr, "%s\n", job.error().line.toLocal8Bit().constData());
        return headless::ToInt(job.error().status);
    }

    headless::ConsoleView view(headless::ConsoleView::ModeFor(stdout, options->quiet), stdout,
                               stderr, job->startup.interface_type == UART);
    log_view = &view;
    qInstallMessageHandler(RouteQtLog);

    const headless::DeviceSearch search = headless::SearchFor(
        job->startup.interface_type, job->dfu_util_path, job->products, job->port_name);
    headless::SessionSetup setup;
    setup.interface_type = job->startup.interface_type;
    setup.verify_identity = job->VerifiesIdentity();
    setup.device_ids = job->device_ids;
    setup.image_name = QFileInfo(job->startup.firmware_path).fileName();
    setup.image_size = job->image_size;
    setup.wait = options->wait;
    setup.looking_for = search.looking_for;
    setup.when_not_found = search.when_not_found;

    const config::StartupConfig& startup = job->startup;
    auto worker = std::make_unique<DfuUpdater>(startup.interface_type, startup.firmware_path,
                                               startup.start_address, startup.programming_address,
                                               startup.otp_address, startup.otp_size,
                                               startup.fw_target_type, job->dfu_util_path);
    QThread worker_thread;
    worker->moveToThread(&worker_thread);
    worker_thread.start();

    headless::UpdateSession session(setup, search.look, view);
    headless::WireWorker(session, *worker);
    QObject::connect(&session, &headless::UpdateSession::Finished, &app,
                     [](int status) { QCoreApplication::exit(status); });
    log_session = &session;
    session.Start();
    const int status = QCoreApplication::exec();

    worker_thread.quit();
    if (!worker_thread.wait(QDeadlineTimer(kWorkerStopLimit))) {
        // A stuck device operation: the outcome is already printed and must not wait for it.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    worker.reset();
    log_session = nullptr;
    log_view = nullptr;
    return status;
}
