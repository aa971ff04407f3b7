#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/worker/worker_harness.h"
#include "tools/uart_sim/child_process.h"

namespace faults {

// How a run ended, as the technician would be told.
enum class Outcome {
    Updated,        // UpdateFinished(true), exit status 0
    UpdateFailed,   // UpdateFinished(false), exit status 7
    ConnectFailed,  // no status from the connect step, exit status 1
    Rejected,       // VerificationFailed, exit status 6
    Refused,        // FailureDetail refused before anything was erased, exit status 3
    NoDevice,       // exit status 4 (the headless updater found nothing)
};

const char* Name(Outcome outcome);
int ExitStatusOf(Outcome outcome);
// For GoogleTest's messages.
void PrintTo(Outcome outcome, std::ostream* out);

// Every fault must be reported within this long (wall clock, from the request that meets it).
// The longest wait the code allows, each derived from its own time-outs:
// - UART: a silent or unplugged link costs at most the 2 s a transmission waits for its
//   bytes-written report plus the 1 s a byte is awaited; an erase's acknowledge is awaited
//   1 s plus 100 ms a page (2.1 s for the 11 pages of the images here). Plus the 0.3 s of the
//   connect sequence and the healthy part of the session: well under 10 s.
// - USB: a hung dfu-util is killed after 60 s without output, seen by the 1 s poll; an OTP
//   upload is given up after 30 s. So about 61 s.
// The asserted bounds are generous: only a hang reaches them.
inline constexpr std::chrono::seconds kUartFailureBound{30};
inline constexpr std::chrono::seconds kUsbFailureBound{90};

class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// One line per run that the reliability report quotes: the outcome and how long it took.
void PrintMeasured(const std::string& row, Outcome outcome, double seconds);

// The image as the UART road leaves it in flash: padded to whole words, its last word 1.
QByteArray ExpectedUartFlash(const QByteArray& image);

// What the simulated flash holds of an image written on the UART road.
struct UartFlashCheck {
    bool body_written = false;  // every byte but the last word is the image's
    bool marker = false;        // the last word holds the marker value
};
UartFlashCheck CheckUartFlash(const QByteArray& flash, const QByteArray& image);

// Bytes the host has sent, on the UART road, before each step of one session (sync,
// Get, Get ID, the reads of the chip's registers (flash size, option word, unique ID), the
// OTP reads (each piece twice) if the identity is checked, Get Version, Extended Erase of
// the image's pages, the writes, the programming unit holding the last word, Go).
// --silent-after and --close-after count these bytes.
struct UartByteMarks {
    std::size_t get = 0;
    std::size_t get_version = 0;
    std::size_t erase = 0;
    std::size_t first_write = 0;
    std::size_t last_word = 0;  // the Write of the unit that holds it
    std::size_t go = 0;
    std::size_t end = 0;  // everything, Go's address included

    static constexpr std::size_t kWriteOverhead = 9;  // command, address, count, checksum
    static constexpr std::size_t kChunk = 256;
    // The start of write `n` (0-based) of the image's body.
    std::size_t Write(std::size_t n) const { return first_write + n * (kChunk + kWriteOverhead); }
};
UartByteMarks MarksFor(std::size_t image_size, std::size_t otp_size, bool reads_otp,
                       std::size_t page_size = 2048, std::size_t program_unit = 8,
                       std::size_t register_reads = 3);

// stm32-uart-sim on a pseudo-terminal; its flash, command log and byte counts land in
// `folder` when it ends.
class UartSim {
public:
    UartSim(const QTemporaryDir& folder, const QByteArray& otp, std::vector<std::string> extra);
    ~UartSim();
    UartSim(const UartSim&) = delete;
    UartSim& operator=(const UartSim&) = delete;

    const QString& Port() const { return port_; }
    // Ends the simulator so its files are written: after Go it leaves by itself.
    void Stop(bool after_go);
    QByteArray Flash() const;
    QString Log() const;
    std::size_t BytesReceived() const;

private:
    const QTemporaryDir& folder_;
    std::unique_ptr<sim::ChildProcess> process_;
    QString port_;
};

// The simulated DFU device's state folder, reached by the real dfu-util.
class DfuDevice {
public:
    DfuDevice();
    QString Path() const { return folder_.path(); }
    QString File(const char* name) const { return folder_.filePath(name); }
    void Configure(const QByteArray& device_conf) const;
    void SetOtp(const QByteArray& otp) const;
    // Back in DFU mode with erased flash, as after a reset into the bootloader.
    void Reset() const;
    bool Holds(const QByteArray& image) const;
    bool LeftDfu() const;

private:
    QTemporaryDir folder_;
};

// Resources folder for vantrel-updater-cli: config.ini, the image and dfu-util.
class HeadlessRun {
public:
    struct Result {
        int exit_status = -1;  // -2: crashed, -1: did not end within the bound
        double seconds = 0;
        QString out;
        QString err;
    };

    HeadlessRun(const QByteArray& config, const QByteArray& image);
    // Runs the updater to its end; `dfu_device` is the simulated DFU device's folder.
    Result Run(const QStringList& arguments, const QString& dfu_device = {}) const;
    void Start(QProcess& process, const QStringList& arguments,
               const QString& dfu_device = {}) const;
    static Result Finish(QProcess& process, const Stopwatch& clock);

private:
    QTemporaryDir resources_;
};

// The connect step has returned: queued behind the connect request in the worker's thread,
// and recorded as the event "connect ended" after whatever status that request emitted.
void MarkConnectEnded(WorkerHarness& h);

// Connects (identity checked against `ids`) and, when accepted, updates; the outcome and
// the time from the request that failed to the report of the failure.
struct WorkerRun {
    bool ended = false;  // false: nothing was reported within the bound
    Outcome outcome = Outcome::ConnectFailed;
    double seconds = 0;
    QStringList events;
};
WorkerRun ConnectAndUpdate(WorkerHarness& h, const QString& port, QList<uint8_t> ids,
                           std::chrono::seconds bound);

// The process's own figures.
struct ProcessFigures {
    int threads = 0;  // once no thread has come or gone for a moment (test::QuietThreadCount)
    int descriptors = 0;
    long rss_kib = 0;
};
ProcessFigures MeasureProcess();

}  // namespace faults
