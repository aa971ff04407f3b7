#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "headless/fleet_console.h"
#include "headless/run.h"
#include "headless/update_session.h"

namespace headless {

struct FleetSetup {
    // UART ports named on the command line: each is one device, and one that is not there
    // when the wait ends is a failed device. Empty: every accepted device found.
    QStringList ports;
    // Every accepted device: exactly this many must be present; 0: any number.
    int expect = 0;
    WorkerStopLimits stop_limits;
};

// Every device present at once: one session and one worker (in threads of its own) each,
// all running in parallel. A failure or a stop of one never touches another. The exit
// status is 0 only when every device was updated, else the first failed device's.
class Fleet : public Run {
    Q_OBJECT

public:
    Fleet(SessionSetup setup, LookForDevice look, FleetConsole& console, MakeWorker make_worker,
          FleetSetup fleet = {}, SessionTiming timing = {}, QObject* parent = nullptr);

    void Start() override;

private:
    void OnInterrupt(ExitStatus status) override;
    struct Device {
        FoundDevice found;
        std::unique_ptr<UpdateSession> session;
        std::unique_ptr<IDeviceWorker> worker;
        std::optional<RunRecord> record;
    };

    void Look();
    void Launch(const QList<FoundDevice>& found);
    // Ends before any device was taken, with its row.
    void EndLooking(ExitStatus status, const QString& line);
    void OnDeviceFinished(Device& device);
    void End();

    const SessionSetup setup;
    const LookForDevice look;
    FleetConsole& console;
    const MakeWorker make_worker;
    const FleetSetup fleet;
    const SessionTiming timing;

    QElapsedTimer search_clock;
    QTimer search_timer;
    std::vector<std::unique_ptr<Device>> devices;
    bool launched = false;
    bool ended = false;
};

}  // namespace headless
