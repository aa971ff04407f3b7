#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "headless/run.h"
#include "headless/update_session.h"

namespace headless {

struct StationSetup {
    int count = 0;  // devices to attempt; 0: until a signal comes or a wait runs out
    WorkerStopLimits stop_limits;
    // A terminal to read a key press from (its descriptor), when two boards that give no ID
    // can only be told apart by the technician; none: only the port's going tells them.
    std::optional<int> terminal;
};

// How a station ended, for its exit status.
struct StationEnd {
    std::optional<ExitStatus> interruption;  // a signal's status
    bool wait_ran_out = false;
    int count = 0;  // --count; 0: none
    int attempted = 0;
    std::optional<ExitStatus> first_failure;
    ExitStatus look_status = ExitStatus::NoDevice;  // what the last look found

    // --wait ran out before --count devices were attempted.
    bool CountUnreached() const {
        return wait_ran_out && count > 0 && attempted > 0 && attempted < count;
    }
    // A signal's status whatever came before it; then an unreached count, which a board's
    // failure must not hide; then the first failed board's; with no board attempted, what the
    // last look found.
    ExitStatus Status() const;
};

// A station: one device after another, each a session with a fresh worker. No board is
// taken twice: over USB a board stays known while it is on the bus; a serial port is probed,
// and the chip that answers is taken unless it is provably the board just done.
// The exit status is 0 only when every attempted device was updated, else the first failed
// device's; 4 when the wait ran out before the count, and 130/143 after a signal.
class Station : public Run {
    Q_OBJECT

public:
    Station(SessionSetup setup, LookForDevice look, IRunView& view, MakeWorker make_worker,
            StationSetup station = {}, SessionTiming timing = {}, QObject* parent = nullptr);

    void Start() override;

private:
    // The last board attempted through a serial port.
    struct PortBoard {
        FoundDevice device;
        std::string chip_uid;  // empty: its bootloader would not read it
        bool written = false;  // its update began, so no read protection was left on it
        bool updated = false;
        bool left_protected = false;  // refused as read-protected, so still protected
    };
    // Why the last probe passed over the chip on the port.
    enum class PassedOver { NoAnswer, SameBoard, CannotTell, StillRefused };

    void OnInterrupt(ExitStatus status) override;
    void NextDevice();
    void OnDeviceFinished();
    void AfterUsbBoard(const RunRecord& record);
    void AfterPortBoard(const RunRecord& record);
    Admission Admit(const Probe& probe);
    void OnPassedOver();
    // Once each, what keeps the station from taking the chip that answered.
    void TellPassedOver(const QString& port);
    // No board was attempted: the line, and the run's one row.
    void EndWithoutBoard(const QString& line);
    void OnTerminalInput();
    // The wait for the next board ran out: a probe under way is not waited for.
    void OnWaitOver();
    // The wait for the next board on `port` ran out without one.
    void EndWaiting(const QString& port);
    // The look of the next device: never a board already taken that is still there.
    DeviceLook LookPastTaken(std::chrono::milliseconds budget);
    std::chrono::milliseconds WaitLeft() const;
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
    QDateTime started;
    // --wait bounds the wait for each next board, over every look and probe.
    QElapsedTimer wait_clock;

    // USB: the boards attempted that are still listed, by serial number or else by path
    // and identifiers; and the last board with a serial number, which may come back in DFU
    // mode without having left.
    QList<FoundDevice> usb_known;
    QString last_usb_serial;

    std::optional<PortBoard> last_board;
    std::optional<QString> refused_port;  // the last attempt's refusal of the port
    bool port_gone = false;               // the port was missing since the last board
    bool told_apart = false;              // the technician pressed a key for the next board
    PassedOver passed_over = PassedOver::NoAnswer;
    bool told_no_answer = false;
    bool told_in_place = false;
    bool told_cannot_tell = false;
    std::unique_ptr<QSocketNotifier> terminal_notifier;
    QTimer wait_timer;
    bool probe_cut = false;  // the last probe ended by the wait's end, not by its answer
    bool ended = false;

    int attempted = 0;
    int updated = 0;
    std::optional<ExitStatus> first_failure;
    // How the last look ended without a device (none, or several): the status when no
    // device was attempted, as a single run's.
    ExitStatus look_status = ExitStatus::NoDevice;
    bool wait_ran_out = false;
    std::chrono::milliseconds busy{0};  // connecting to finishing, over all devices
};

}  // namespace headless
