#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "updaters/ifw_updater.h"

namespace stm32_updater {

// dfu-util's command lines; each element is one argument, no shell involved.
// Programming writes alternate setting 0 (internal flash) and leaves DFU mode afterwards.
// Without `leave` the device stays in DFU mode, so the image can be read back first.
QStringList DfuUtilProgrammingArguments(const QString& usb_vid_pid, uint32_t address,
                                        const QString& image_file, bool leave = true);
// Reading back `size` bytes of flash (alternate setting 0) into `upload_file`.
QStringList DfuUtilReadBackArguments(const QString& usb_vid_pid, uint32_t address, size_t size,
                                     const QString& upload_file);
// DfuSe command mode: only the leave request, which starts the firmware at `address`.
QStringList DfuUtilLeaveArguments(const QString& usb_vid_pid, uint32_t address);
// Uploading reads `size` bytes of alternate setting 2 (the OTP area) into `upload_file`.
QStringList DfuUtilUploadArguments(const QString& usb_vid_pid, uint32_t address, size_t size,
                                   const QString& upload_file);
// DfuSe Read Unprotect: the chip erases its whole flash, clears its read protection and
// resets. Run only on the user's consent.
QStringList DfuUtilUnprotectArguments(const QString& usb_vid_pid);
// Lists the devices in DFU mode, one line each (alternate setting 0 only).
QStringList DfuUtilListArguments(const QString& usb_vid_pid);

// dfu-util's own words for its failure: the last line of its standard error that is not a
// warning, without the "dfu-util: " prefix. Empty when there is none.
QString LastErrorLine(const QByteArray& errors);
// dfu-util's exit status for arguments it refused (EX_USAGE), before any erase or write.
inline constexpr int kDfuUtilUsageExitCode = 64;

// The percentage shown by the download progress bar in the last line of one poll's output,
// if that line shows one. The tool redraws its bar with carriage returns inside one line.
std::optional<int> DownloadPercent(const QString& poll_output);

// The USB back end: programs a device in the STM32 system bootloader's DFU mode by running
// dfu-util, turning the tool's output into erase and progress signals, and reads the OTP
// area the same way. A programming run returns at once and ends with UpdateFinished.
class Stm32DfuUtilUpdater : public QObject, public IStm32Updater {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kPollInterval{1000};
    static constexpr std::chrono::milliseconds kUploadTimeout{30000};
    // dfu-util redraws a progress bar at least once a second while it works and gives up on
    // a silent device after a few seconds itself; this much silence means the tool is stuck.
    static constexpr std::chrono::milliseconds kSilenceLimit{60000};
    // After Read Unprotect the chip erases its flash and resets; it is back in DFU mode well
    // within this, or it was unplugged.
    static constexpr std::chrono::milliseconds kReconnectLimit{10000};
    static constexpr std::chrono::milliseconds kReconnectPollInterval{250};

    Stm32DfuUtilUpdater(QObject* parent, QString usb_vid_pid, QString dfu_util_path,
                        std::chrono::milliseconds upload_timeout = kUploadTimeout,
                        std::chrono::milliseconds silence_limit = kSilenceLimit,
                        std::chrono::milliseconds reconnect_limit = kReconnectLimit);
    ~Stm32DfuUtilUpdater() override;

    // Starts programming the image file `file` (UTF-8 path) at flash address `address`.
    // True once the tool was asked to start; false, with no signal, while a run is going on.
    // With `verify` the device stays in DFU mode until the image was read back and compared,
    // and leaves only when it matched.
    // A previous run whose closing ProgressUpdate(100) is still due gets it first.
    bool Update(std::string file, uint32_t address, bool verify = false);

    using IStm32Updater::Update;
    // Images are programmed from a file only; this form does nothing.
    bool Update(std::span<const std::byte> data, const ProgressCallback& callback) override;
    // Blocks for the upload, at most the upload timeout. Empty when the upload failed; a
    // read-protected chip's refusal is told apart in LastFailure().
    std::vector<std::byte> GetOtp(uint32_t address, size_t size) override;
    // Blocks: sends Read Unprotect, then waits, at most the reconnect limit, until the device
    // is listed again (on its selected path). Only on the user's consent.
    bool RemoveReadProtection() override;
    // The device is already in DFU mode; there is nothing to connect.
    bool ConnectDevice() override;
    void DisconnectDevice() override;
    // Every later dfu-util call names the device by its USB path ("BUS-PORT", as the listing
    // prints it), so that it reaches this device among several; empty: by its ID alone.
    void SelectPath(QString path) { usb_path = std::move(path); }
    void OnStep(StepCallback callback) override { step_callback = std::move(callback); }
    // Ends the running tool's process group at once; no tool is started afterwards.
    void RequestStop() override;
    // The tool's last error line; refused before erasing when it rejected its arguments;
    // read-protected when the chip refused the upload or the download for its protection.
    FailureReason LastFailure() const override { return last_failure; }

signals:
    void EraseStarted();
    void EraseFinished();
    void ProgressUpdate(int percent);
    void UpdateFinished(bool status);

private:
    // One programming run, from Update to the poll after the tool's end, which closes it with
    // ProgressUpdate(100).
    struct Run {
        Run(std::string image_file, uint32_t image_address, bool verify)
            : image_file(std::move(image_file)), image_address(image_address), verify(verify) {}
        void TakeOutput(const QByteArray& output);
        void TakeErrors(const QByteArray& errors);

        const std::string image_file;
        const uint32_t image_address;
        const bool verify;
        bool tool_running = true;
        bool polling = false;  // from the tool's start to the run's closing poll
        bool erasing = true;
        // The tool said the image was written. With ':leave' it still exits with an error,
        // because the chip resets before answering its last status request.
        bool download_reported = false;
        QByteArray unmatched_tail;  // end of the output read so far, for a message cut in two
        // The line being printed, which holds the download bar's records while it runs.
        QByteArray line;
        // The bar's newest percent over all the output read so far, and the last one told.
        std::optional<int> percent;
        std::optional<int> told_percent;
        QElapsedTimer since_output;
        QByteArray error_text;  // standard error of the tool, up to its last line break
        // The context of the run's polls: one still due when the run goes is dropped, so a
        // run never meets another's. Not a QTimer: the back end may be destroyed from another
        // thread after its own ended, and a timer still running cannot be stopped from there.
        QObject polls;
    };

    void ReadOutput();
    // Tells the bar's newest percent once it changed; the first one ends the erase.
    void ReportProgress();
    void PollLater();
    void onProcessFinished(int exit_code, QProcess::ExitStatus exit_status);
    // Starts `tool`, unless a stop was requested; makes it the one RequestStop ends.
    bool StartTool(QProcess& tool, const QStringList& arguments);
    // Whether the device is listed in DFU mode; false too when stopped or out of time.
    bool Listed(const QDeadlineTimer& deadline, QByteArray& tool_errors);
    bool Stopped();
    void ToolEnded();
    void onProcessError(QProcess::ProcessError error);
    // After a download without leave: reads the image back, compares, then leaves. The
    // reason of a failure is in last_failure.
    bool VerifyAndLeave();
    void ReportStep(Step step) const {
        if (step_callback) step_callback(step);
    }

    QString dfu_util_path;
    QProcess* process;
    QString usb_vid_pid;
    QString usb_path;
    StepCallback step_callback;
    std::chrono::milliseconds upload_timeout;
    std::chrono::milliseconds silence_limit;
    std::chrono::milliseconds reconnect_limit;
    // The latest run; it stays after its close until the next one replaces it.
    std::optional<Run> run;
    FailureReason last_failure;

    std::mutex stop_mutex;  // RequestStop comes from another thread
    bool stop_requested = false;
    qint64 running_group = 0;  // the running tool's process group, 0 when none runs
};

}  // namespace stm32_updater
