#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "headless/run.h"
#include "headless/update_session.h"

namespace headless {

struct StationSetup {
    int count = 0;  // devices to attempt; 0: until a signal comes or a wait runs out
    WorkerStopLimits stop_limits;
};

// A station: one device after another, each a session with a fresh worker. After each
// attempt, whatever its outcome, the device must go before the next one is looked for.
// The exit status is 0 only when every attempted device was updated, else the first failed
// device's.
class Station : public Run {
    Q_OBJECT

public:
    Station(SessionSetup setup, LookForDevice look, IRunView& view, MakeWorker make_worker,
            StationSetup station = {}, SessionTiming timing = {}, QObject* parent = nullptr);

    void Start() override;

private:
    void OnInterrupt(ExitStatus status) override;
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
    bool ended = false;

    int attempted = 0;
    int updated = 0;
    std::optional<ExitStatus> first_failure;
    // How the last look ended without a device (none, or several): the status when no
    // device was attempted, as a single run's.
    ExitStatus look_status = ExitStatus::NoDevice;
    std::chrono::milliseconds busy{0};  // connecting to finishing, over all devices
};

}  // namespace headless
