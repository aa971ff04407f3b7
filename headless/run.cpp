#include "headless/run.h"

namespace headless {

void Run::Interrupt(ExitStatus status) {
    if (interruption) return;
    interruption = status;
    interrupted_deadline = QDeadlineTimer(stop_limits.interrupted);
    OnInterrupt(status);
}

bool Run::StopWorker(std::unique_ptr<IDeviceWorker>& worker,
                     std::optional<QDeadlineTimer> deadline) {
    if (!worker) return true;
    if (!deadline)
        deadline = interruption ? interrupted_deadline : QDeadlineTimer(stop_limits.normal);
    if (worker->Stop(*deadline)) return true;
    abandoned = true;
    static_cast<void>(worker.release());  // its thread must not be waited for
    return false;
}

SingleRun::SingleRun(SessionSetup setup, LookForDevice look, IRunView& view,
                     const MakeWorker& make_worker, WorkerStopLimits stop_limits,
                     SessionTiming timing, QObject* parent)
    : Run(stop_limits, parent),
      session(std::move(setup), std::move(look), view, timing),
      worker(make_worker(session, QString())) {
    session.SetRecordSink([this](const RunRecord& record) {
        if (record_sink) record_sink(record);
    });
    connect(&session, &UpdateSession::Finished, this, &SingleRun::OnFinished,
            Qt::QueuedConnection);
}

void SingleRun::Start() {
    session.Start();
}

void SingleRun::OnInterrupt(ExitStatus status) {
    session.Interrupt(status);
}

void SingleRun::OnFinished(int status) {
    StopWorker(worker);
    emit Finished(status);
}

}  // namespace headless
