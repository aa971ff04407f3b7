#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "headless/console_view.h"
#include "headless/exit_status.h"
#include "worker/types.h"

namespace headless {

// The worker bounds every step itself: dfu-util's OTP upload at 30 s and its silence while
// programming at 60 s; the bootloader's answers at 1 s a byte and an erase at 1 s plus
// 100 ms a page (27 s for the largest chip). These limits only catch a worker that never
// answers at all, and lie well above those bounds.
inline constexpr std::chrono::seconds kConnectLimit{120};
inline constexpr std::chrono::seconds kUpdateSilenceLimit{300};
inline constexpr std::chrono::milliseconds kRedrawInterval{250};

// An accepted device of one look.
struct FoundDevice {
    QString name;  // the port's name (UART) or the listing's vvvv:pppp (USB)
    // USB: where dfu-util found it ("BUS-PORT") and its serial number; empty when not listed.
    QString usb_path;
    QString usb_serial;
    // The device is there but cannot be used (e.g. no permission on its port).
    std::optional<Failure> refusal;
};

// One look for the device.
struct DeviceLook {
    QList<FoundDevice> accepted;
    // Listed DFU devices that are not accepted: dfu-util cannot choose the right one among
    // them, so it would fail to upload or download.
    int others = 0;
    // What did not answer within the look's time, e.g. "dfu-util -l did not answer"; empty
    // when everything answered.
    QString unanswered;
};
// One look, within `budget`: whatever it runs is ended when the budget is spent.
using LookForDevice = std::function<DeviceLook(std::chrono::milliseconds budget)>;

// However short the wait, one look gets this long: a listing tool needs a moment.
inline constexpr std::chrono::milliseconds kMinimumLook{1000};
// A look while waiting without end: far more than a listing takes, but a hung tool is ended.
inline constexpr std::chrono::milliseconds kUnboundedLook{10000};

struct SessionSetup {
    targetInterfaceType interface_type = UART;
    bool verify_identity = true;
    QList<uint8_t> device_ids;
    QString image_name;
    qint64 image_size = 0;
    std::chrono::milliseconds wait{0};
    // Texts for the messages: what is looked for, and what to do when it is not found.
    QString looking_for;
    QString when_not_found;
    // The road config.ini chose and why, named when no device was found.
    QString road;
    // Look until a device comes, however long (a station between two devices); `wait` is
    // then not used.
    bool until_found = false;
    // The part of `wait` spent before this run began (a station's earlier probes).
    std::chrono::milliseconds waited{0};
    // The user consents to removing a read protection, which erases the whole flash.
    bool remove_protection = false;
    // UART: the bridge's lines reset the device into its bootloader (uart_boot_lines).
    bool boot_lines = false;
};

// The stages a run is timed by, in the order they come.
enum class Stage { Find, Connect, Erase, Write, Verify, Start };
inline constexpr std::size_t kStageCount = 6;

// What one run did, for the report.
struct RunRecord {
    QDateTime started;   // UTC
    FoundDevice device;  // empty name: no device was taken
    DeviceFacts facts;
    ExitStatus status = ExitStatus::Updated;
    QString failure;  // the failure line; empty when updated
    // Each stage the run reached; a stage ends where the next begins, the last at the end.
    std::array<std::optional<std::chrono::milliseconds>, kStageCount> stage_times;
    qint64 bytes_written = 0;
};

// What a probe of a port learned of the chip on it.
struct Probe {
    const DeviceFacts& facts;
    bool answered = false;  // the bootloader answered the synchronisation
    bool read_protected = false;
    QString refusal;  // the port cannot be used, and why (FoundDevice::refusal); empty: it can
};
enum class Admission {
    Take,
    PassOver,
    // The board already done, found in its bootloader by the probe: with boot lines it is
    // reset into its firmware, as it was before the probe, then passed over.
    StartFirmwareAndPassOver,
};

// "Looking for …", what a search says as it begins.
QString LookingForLine(const SessionSetup& setup);
// The line for a search that found nothing, within the setup's wait.
QString NoDeviceLine(const SessionSetup& setup, const DeviceLook& found);

struct SessionTiming {
    std::chrono::milliseconds search_interval{2000};
    std::chrono::milliseconds connect_limit{kConnectLimit};
    std::chrono::milliseconds update_silence_limit{kUpdateSilenceLimit};
    std::chrono::milliseconds redraw_interval{kRedrawInterval};
    // How long an interrupted update waits for the worker to confirm it stopped; within the
    // 2 s a production line gives a program to end after a signal.
    std::chrono::milliseconds stop_grace{1000};
};

// One run, from looking for the device to the exit status, driven by the worker's signals:
// searching, connecting (identity check included), updating, finished. Success is only
// ever concluded from the worker's UpdateFinished(true).
class UpdateSession : public QObject {
    Q_OBJECT

public:
    UpdateSession(SessionSetup setup, LookForDevice look, IRunView& view, SessionTiming timing = {},
                  QObject* parent = nullptr);

    // The first look runs from the event loop, so that Finished always comes from there.
    void Start();
    // Takes a device another search found when the attempt `started`, `find_time` ago.
    void StartWith(const FoundDevice& device, const QDateTime& started,
                   std::chrono::milliseconds find_time);
    std::optional<ExitStatus> Result() const { return result; }
    // What the run did; complete once Finished was emitted.
    const RunRecord& Record() const { return record; }
    // Where the run's lines go; its back ends' log lines too, from any thread.
    IRunView& View() const { return view; }
    // What asks the worker to stop, from this thread; WireWorker sets it.
    void SetStopRequest(std::function<void()> stop) { stop_request = std::move(stop); }
    // A signal ends the run with `status`: the worker is asked to stop, and the line says
    // what the device holds then. An update in progress waits for the worker's word first,
    // at most the stop grace.
    void Interrupt(ExitStatus status);
    // Called with the run's record once its outcome is known, before the outcome is shown.
    void SetRecordSink(std::function<void(const RunRecord&)> sink) {
        record_sink = std::move(sink);
    }
    // Called with the device once it is found, before any request goes to the worker: the
    // worker that must know its device (its USB path) is made there.
    void SetOnFound(std::function<void(const FoundDevice&)> found) { on_found = std::move(found); }
    // A probe of a port that may hold no board, or still the board just done: the connected
    // device is taken only when `admit` takes what it told of itself. Until then the session
    // shows nothing; a device not taken ends it as passed over, with no record and no line.
    void SetAdmission(std::function<Admission(const Probe&)> admit) {
        admission = std::move(admit);
    }
    bool PassedOver() const { return passed_over; }
    // A probe whose answer is no longer awaited (the station's wait ran out) ends as passed
    // over, its worker asked to stop. False when the session is not probing a device.
    bool EndProbe();

signals:
    void ConnectToDevice(const QString& port_name, QList<uint8_t> device_ids, const bool& verify);
    // As ConnectToDevice, removing the device's read protection first.
    void RemoveReadProtection(const QString& port_name, QList<uint8_t> device_ids,
                              const bool& verify);
    void UpdateDevice();
    // BOOT0 released and one reset through the boot lines, then the port closed.
    void StartFirmwareByReset();
    void Finished(int exit_status);

public slots:
    void onConnectionStatus(ConnectionStatus status);
    // The worker's connect slot has returned. A failed UART connection emits no status, so
    // this, arriving with no status before it, is how that failure is known.
    void onConnectAttemptEnded();
    void onUpdateStarted();
    void onEraseStarted();
    void onEraseFinished();
    void onProgress(int percent);
    void onStartRefused(uint32_t address);
    void onStartUnanswered(uint32_t address);
    // The device's flash is read-protected and nothing was erased; the connection or update
    // that reports it ends as a failure after this.
    void onReadProtected();
    void onFailureDetail(const QString& reason, bool refused_before_erasing);
    void onUpdateFinished(bool status);
    // The worker's dfu-util was refused the device (a log line of the back end): whatever
    // the connection or update then reports, this is why it failed.
    void onAccessRefused(const QString& line);
    void onStepStarted(IFwUpdater::Step step);
    // The port would not open or the image could not be read: this device's failure.
    void onLocalFailure(const QString& line);
    void onFactsReported(const DeviceFacts& facts);
    // The worker's StartFirmwareByReset has returned.
    void onFirmwareStarted();

private:
    enum class State { Idle, Searching, Connecting, Releasing, Updating, Stopping, Finished };

    void Look();
    // Connects, or ends with the device's refusal.
    void Take(const FoundDevice& device);
    void Connect(const FoundDevice& device);
    // With the user's consent once per run: the protection is removed and the device
    // connected again. False when that is not allowed.
    bool RemoveProtection();
    QString ReadProtectedLine() const;
    void EnterStage(Stage next);
    void EndStage();
    void Finish(ExitStatus status, QString line);
    // False when the connection's device is not to be taken: the session then ends.
    // `connected`: the worker holds the device's port open.
    bool Admitted(bool connected);
    void PassOver();
    void WorkerHeard();
    void OnWorkerSilent();
    void OnStopUnconfirmed();
    void ShowProgress();
    ProgressSample Sample() const;
    // " (reason)" when the worker gave one, else empty.
    QString DetailText() const;

    const SessionSetup setup;
    const LookForDevice look;
    IRunView& view;
    const SessionTiming timing;
    std::function<void()> stop_request;
    std::function<void(const RunRecord&)> record_sink;
    std::function<Admission(const Probe&)> admission;
    std::function<void(const FoundDevice&)> on_found;
    bool passed_over = false;

    State state = State::Idle;
    std::optional<ExitStatus> result;
    ExitStatus interruption = ExitStatus::Interrupted;
    QElapsedTimer search_clock;
    bool told_several = false;
    QTimer search_timer;
    QTimer watchdog;
    QTimer redraw_timer;
    QTimer stop_timer;

    QString phase;
    int percent = 0;
    std::optional<uint32_t> refused_start;
    std::optional<uint32_t> unanswered_start;
    bool read_protected = false;
    bool removal_tried = false;
    std::optional<QString> access_refusal;
    std::optional<QString> local_failure;
    QString detail;
    bool detail_refused = false;
    QElapsedTimer update_clock;
    QElapsedTimer writing_clock;
    RunRecord record;
    std::optional<Stage> stage;
    QElapsedTimer stage_clock;
};

}  // namespace headless
