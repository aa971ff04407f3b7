#pragma once

#include <QThread>
#include <memory>

#include "headless/run.h"
#include "headless/update_session.h"
#include "worker/dfu_updater.h"

namespace headless {

// Wires a session to a worker that lives in a thread of its own, the way the window is
// wired, with queued signals only. The worker must already be in its thread.
void WireWorker(UpdateSession& session, DfuUpdater& worker);

// The session whose worker runs `thread` (one of its threads' back ends logs from it); with
// a single session running, that one. Null when there is none.
UpdateSession* SessionOfThread(const QThread* thread);

// A worker moved into a thread of its own and wired to `session`.
class WorkerThread : public IDeviceWorker {
public:
    WorkerThread(std::unique_ptr<DfuUpdater> worker, UpdateSession& session);
    // Waits for the thread unless Stop found it stuck; then the process must end first.
    ~WorkerThread() override;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    bool Stop(QDeadlineTimer deadline) override;

private:
    QThread thread;
    std::unique_ptr<DfuUpdater> worker;
};

}  // namespace headless
