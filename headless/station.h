#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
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
    // Ends the worker's thread; false when it did not end within `limit` (a stuck device
    // operation), and the worker must then be left alone.
    virtual bool Stop(std::chrono::milliseconds limit) = 0;
};
// How long a device's worker may take to stop once its session ended.
struct WorkerStopLimits {
    std::chrono::milliseconds normal{10000};
    // After a signal the program ends within 2 s: the worker gets this much.
    std::chrono::milliseconds interrupted{800};
};

// `usb_path`: the device's place on the bus when several may be attached; empty otherwise.
using MakeWorker =
    std::function<std::unique_ptr<IDeviceWorker>(UpdateSession& session, const QString& usb_path)>;

struct StationSetup {
    int count = 0;  // devices to attempt; 0: until a signal comes or a wait runs out
    WorkerStopLimits stop_limits;
};

// A station: one device after another, each a session with a fresh worker. After each
// attempt, whatever its outcome, the device must go before the next one is looked for.
// The exit status is 0 only when every attempted device was updated, else the first failed
// device's.
class Station : public QObject {
    Q_OBJECT

public:
    Station(SessionSetup setup, LookForDevice look, IRunView& view, MakeWorker make_worker,
            StationSetup station = {}, SessionTiming timing = {}, QObject* parent = nullptr);

    void Start();
    // Ends the station: an update in progress stops as a single run would, a wait at once.
    void Interrupt(ExitStatus status);
    // Each device's record, once its outcome is known.
    void SetRecordSink(std::function<void(const RunRecord&)> sink) {
        record_sink = std::move(sink);
    }
    // A worker did not stop: the process must end without waiting for its thread.
    bool WorkerAbandoned() const { return abandoned; }

signals:
    void Finished(int exit_status);

private:
    void NextDevice();
    void OnDeviceFinished();
    void WaitUntilGone();
    // A probe of the port found the board just done still there, or nothing answering.
    void OnPassedOver(const RunRecord& probe);
    // The look of the next device: never the board just done, when its ID is known.
    DeviceLook LookPastTaken(std::chrono::milliseconds budget);
    void CheckGone();
    void End();
    void Summarise();

    const SessionSetup setup;
    const LookForDevice look;
    IRunView& view;
    const MakeWorker make_worker;
    const StationSetup station;
    const SessionTiming timing;
    std::function<void(const RunRecord&)> record_sink;

    std::unique_ptr<UpdateSession> session;
    std::unique_ptr<IDeviceWorker> worker;
    FoundDevice taken;  // the last attempted device, until it has gone
    // The chip ID of the last board over UART: the port is probed until a chip with another
    // ID answers, or the port went away meanwhile. Empty: the port must go first.
    std::string taken_uid;
    bool taken_gone = false;
    bool told_in_place = false;
    QElapsedTimer probe_clock;
    QTimer gone_timer;
    QElapsedTimer gone_clock;
    std::optional<ExitStatus> interruption;
    bool ended = false;
    bool abandoned = false;

    int attempted = 0;
    int updated = 0;
    std::optional<ExitStatus> first_failure;
    // How the last look ended without a device (none, or several): the status when no
    // device was attempted, as a single run's.
    ExitStatus look_status = ExitStatus::NoDevice;
    std::chrono::milliseconds busy{0};  // connecting to finishing, over all devices
};

}  // namespace headless
