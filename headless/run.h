#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "headless/update_session.h"

namespace headless {

// A worker in a thread of its own, wired to one session; it goes with that session.
class IDeviceWorker {
public:
    virtual ~IDeviceWorker() = default;
    // Ends the worker's thread; false when it did not end by `deadline` (a stuck device
    // operation), and the worker must then be left alone.
    virtual bool Stop(QDeadlineTimer deadline) = 0;
};
// How long a device's worker may take to stop once its session ended.
struct WorkerStopLimits {
    std::chrono::milliseconds normal{10000};
    // After a signal the program ends within 2 s: every worker has stopped this long after
    // the signal, or is left behind. One deadline for all of them, not one each.
    std::chrono::milliseconds interrupted{1800};
};

// `usb_path`: the device's place on the bus when several may be attached; empty otherwise.
using MakeWorker =
    std::function<std::unique_ptr<IDeviceWorker>(UpdateSession& session, const QString& usb_path)>;

// The shape shared by the three ways to run (one device, a station, a fleet), so that the
// program only chooses one.
class Run : public QObject {
    Q_OBJECT

public:
    explicit Run(WorkerStopLimits stop_limits, QObject* parent = nullptr)
        : QObject(parent), stop_limits(stop_limits) {}

    virtual void Start() = 0;
    // A signal ends the run with `status`: an update in progress stops as a single run
    // would, a wait at once.
    void Interrupt(ExitStatus status);
    // Each device's record, once its outcome is known.
    void SetRecordSink(std::function<void(const RunRecord&)> sink) {
        record_sink = std::move(sink);
    }
    // A worker did not stop: the process must end without waiting for its thread.
    bool WorkerAbandoned() const { return abandoned; }

signals:
    void Finished(int exit_status);

protected:
    virtual void OnInterrupt(ExitStatus status) = 0;
    // Stops a device's worker once its session ended; one that does not stop is released,
    // never waited for again. False then. `deadline`: instead of the limit for a normal or
    // an interrupted end.
    bool StopWorker(std::unique_ptr<IDeviceWorker>& worker,
                    std::optional<QDeadlineTimer> deadline = std::nullopt);
    std::optional<ExitStatus> Interruption() const { return interruption; }

    std::function<void(const RunRecord&)> record_sink;

private:
    const WorkerStopLimits stop_limits;
    std::optional<ExitStatus> interruption;
    QDeadlineTimer interrupted_deadline;
    bool abandoned = false;
};

// One device: the first accepted device found within the wait.
class SingleRun : public Run {
    Q_OBJECT

public:
    SingleRun(SessionSetup setup, LookForDevice look, IRunView& view, const MakeWorker& make_worker,
              WorkerStopLimits stop_limits = {}, SessionTiming timing = {},
              QObject* parent = nullptr);

    void Start() override;

private:
    void OnInterrupt(ExitStatus status) override;
    void OnFinished(int status);

    UpdateSession session;
    std::unique_ptr<IDeviceWorker> worker;
};

}  // namespace headless
