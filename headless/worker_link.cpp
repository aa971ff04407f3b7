#include "headless/worker_link.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <map>
#include <mutex>

namespace headless {
namespace {

std::mutex registry_mutex;
std::map<const QThread*, UpdateSession*> sessions_by_thread;

}  // namespace

UpdateSession* SessionOfThread(const QThread* thread) {
    const std::lock_guard lock(registry_mutex);
    if (const auto found = sessions_by_thread.find(thread); found != sessions_by_thread.end())
        return found->second;
    return sessions_by_thread.size() == 1 ? sessions_by_thread.begin()->second : nullptr;
}

void WireWorker(UpdateSession& session, DfuUpdater& worker) {
    session.SetStopRequest([&worker] { worker.RequestStop(); });
    QObject::connect(&session, &UpdateSession::ConnectToDevice, &worker,
                     &DfuUpdater::onConnectToDevice);
    // Queued into the worker's thread behind the connect request, so it runs when that slot
    // has returned; what it posts back arrives after any status the slot emitted.
    QObject::connect(&session, &UpdateSession::RemoveReadProtection, &worker,
                     &DfuUpdater::onRemoveReadProtection);
    const auto attempt_ended = [&session] {
        QMetaObject::invokeMethod(&session, &UpdateSession::onConnectAttemptEnded,
                                  Qt::QueuedConnection);
    };
    QObject::connect(&session, &UpdateSession::ConnectToDevice, &worker, attempt_ended);
    QObject::connect(&session, &UpdateSession::RemoveReadProtection, &worker, attempt_ended);
    QObject::connect(&session, &UpdateSession::UpdateDevice, &worker, &DfuUpdater::onStartUpdate);
    QObject::connect(&session, &UpdateSession::StartFirmwareByReset, &worker,
                     &DfuUpdater::onStartFirmwareByReset);
    QObject::connect(&session, &UpdateSession::StartFirmwareByReset, &worker, [&session] {
        QMetaObject::invokeMethod(&session, &UpdateSession::onFirmwareStarted,
                                  Qt::QueuedConnection);
    });

    QObject::connect(&worker, &DfuUpdater::UpdateConnectionStatus, &session,
                     &UpdateSession::onConnectionStatus);
    QObject::connect(&worker, &DfuUpdater::UpdateStarted, &session,
                     &UpdateSession::onUpdateStarted);
    QObject::connect(&worker, &DfuUpdater::EraseStarted, &session, &UpdateSession::onEraseStarted);
    QObject::connect(&worker, &DfuUpdater::EraseFinished, &session,
                     &UpdateSession::onEraseFinished);
    QObject::connect(&worker, &DfuUpdater::ProgressUpdate, &session, &UpdateSession::onProgress);
    QObject::connect(&worker, &DfuUpdater::StartRefused, &session, &UpdateSession::onStartRefused);
    QObject::connect(&worker, &DfuUpdater::StartUnanswered, &session,
                     &UpdateSession::onStartUnanswered);
    QObject::connect(&worker, &DfuUpdater::ReadProtected, &session,
                     &UpdateSession::onReadProtected);
    QObject::connect(&worker, &DfuUpdater::FailureDetail, &session,
                     &UpdateSession::onFailureDetail);
    QObject::connect(&worker, &DfuUpdater::StepStarted, &session, &UpdateSession::onStepStarted);
    QObject::connect(&worker, &DfuUpdater::FactsReported, &session,
                     &UpdateSession::onFactsReported);
    QObject::connect(&worker, &DfuUpdater::LocalFailure, &session, &UpdateSession::onLocalFailure);
    QObject::connect(&worker, &DfuUpdater::UpdateFinished, &session,
                     &UpdateSession::onUpdateFinished);
}

WorkerThread::WorkerThread(std::unique_ptr<DfuUpdater> worker, UpdateSession& session)
    : worker(std::move(worker)) {
    this->worker->KeepProcessOnLocalFailure();
    this->worker->moveToThread(&thread);
    {
        const std::lock_guard lock(registry_mutex);
        sessions_by_thread[&thread] = &session;
    }
    thread.start();
    WireWorker(session, *this->worker);
}

WorkerThread::~WorkerThread() {
    thread.quit();
    thread.wait();
    worker.reset();
    const std::lock_guard lock(registry_mutex);
    sessions_by_thread.erase(&thread);
}

bool WorkerThread::Stop(QDeadlineTimer deadline) {
    thread.quit();
    return thread.wait(deadline);
}

}  // namespace headless
