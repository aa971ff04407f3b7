/*
 * Connects to an STM32 bootloader over USB or a serial port, checks the device's identity and
 * writes the firmware image, reporting each result by signal. One back end does the protocol work
 * behind `updater`: the USB one announces its end through signals, the serial one through return
 * values. For a serial device the port runs in a thread of its own, opened by the connect slots,
 * kept open through the download and the start command, and closed on disconnect or failure. An
 * update therefore needs an accepted connection first. Failure details and facts are sent before
 * the final status, so the receiver has them when that status arrives.
 */
#include "worker/dfu_updater.h"

#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "otp/otp_handler.h"
#include "shared/task.h"
#include "uart/uart.h"
#include "uart/uart_interface.h"
#include "updaters/stm32_dfu_util_updater.h"
#include "updaters/stm32_protocol.h"
#include "updaters/stm32_uart_updater.h"

namespace {

constexpr unsigned char kLastWordValue = 1;

}  // namespace

// Qt can carry an argument over a queued connection only if its type is registered. The
// constructor calls this before it makes any connection; repeated calls for further workers do no
// harm.
void RegisterWorkerMetaTypes() {
    qRegisterMetaType<ConnectionStatus>("ConnectionStatus");
    qRegisterMetaType<QList<uint8_t>>("QList<uint8_t>");
    qRegisterMetaType<DeviceFacts>("DeviceFacts");
    qRegisterMetaType<IFwUpdater::Step>("IFwUpdater::Step");
}

// Whatever the interface, `updater` is set when the constructor returns, and the other methods use
// it without a null check. A serial back end built here has no boot lines and the default baud
// rate until ConfigureUartLink replaces it.
DfuUpdater::DfuUpdater(targetInterfaceType interface_type, QString firmware_path,
                       uint32_t start_address, uint32_t programming_address, uint32_t otp_address,
                       size_t otp_size, QString fw_target_type, QString dfu_util_path,
                       bool verify_after_write, QString usb_path, QObject* parent)
    : QObject(parent),
      interface_type(interface_type),
      firmware_path(std::move(firmware_path)),
      start_address(start_address),
      programming_address(programming_address),
      otp_address(otp_address),
      otp_size(otp_size),
      fw_target_type(std::move(fw_target_type)),
      verify_after_write(verify_after_write),
      uart_baud_rate(kDefaultUartBaudRate),
      dispatcher({}, 1) {
    RegisterWorkerMetaTypes();
    if (interface_type == USB) {
        auto* usb = new stm32_updater::Stm32DfuUtilUpdater(this, "0483:df11", dfu_util_path);
        // `updater` owns the object; `usb_updater` is a second, non-owning pointer to it, kept
        // because Download needs the USB back end's own Update, which takes a file path instead of
        // the image bytes.
        updater.reset(usb);
        usb_updater = usb;
        usb->SelectPath(usb_path);
        connect(usb, &stm32_updater::Stm32DfuUtilUpdater::EraseStarted, this,
                &DfuUpdater::EraseStarted);
        connect(usb, &stm32_updater::Stm32DfuUtilUpdater::EraseFinished, this,
                &DfuUpdater::EraseFinished);
        connect(usb, &stm32_updater::Stm32DfuUtilUpdater::ProgressUpdate, this,
                &DfuUpdater::ProgressUpdate);
        connect(usb, &stm32_updater::Stm32DfuUtilUpdater::UpdateFinished, this,
                &DfuUpdater::onUpdateFinished);
        updater->OnStep([this](IFwUpdater::Step step) { emit StepStarted(step); });
    } else {
        // Must exist before MakeUartUpdater, which binds the back end to it by reference. It
        // outlives single connections: each newly opened port is wired to this same object.
        uart_interface = new UartInterface(&tx_semaphore, this);
        MakeUartUpdater();
    }
}

// Call this before connecting. The back end is rebuilt with the new settings, which drops the
// failure and facts the old one held, and a port already open keeps the rate it was opened with.
void DfuUpdater::ConfigureUartLink(unsigned baud_rate, std::optional<hal::uart::BootLines> lines,
                                   std::optional<bool> stated_dual_bank, bool use_ram_loader) {
    if (interface_type != UART) return;
    uart_baud_rate = baud_rate;
    boot_lines = lines;
    dual_bank = stated_dual_bank;
    ram_loader = use_ram_loader;
    MakeUartUpdater();
}

void DfuUpdater::MakeUartUpdater() {
    // Without wired lines the hooks stay empty: the technician puts the device into its
    // bootloader, and the connection neither drives nor waits for any line.
    std::function<void(bool)> reset;
    std::function<void(bool)> boot0;
    std::function<void(unsigned)> set_rate;
    if (boot_lines) {
        const auto drive = [this](hal::uart::BootLine wired) {
            // Captures `this` and looks nothing up until called, so the hook built now works with
            // whichever port is open later. LineOn turns "asserted" into the state to set on that
            // particular wired line.
            return [this, wired](bool asserted) {
                uart_interface->SetLine(wired.line, wired.LineOn(asserted));
            };
        };
        reset = drive(boot_lines->reset);
        boot0 = drive(boot_lines->boot0);
        set_rate = [this](unsigned baud) { uart_interface->SetBaudRate(baud); };
    }
    auto uart = std::make_unique<stm32_updater::Stm32UartUpdater>(
        reset, boot0, *uart_interface, dispatcher, update_mutex, kLastWordValue, false);
    uart->ExpectStartAt(start_address);
    uart->VerifyAfterWrite(verify_after_write);
    uart->StateBankMode(dual_bank);
    if (ram_loader) {
        // TryBaudRate gives no result here, so the port's own rate is read back. Its signal is
        // connected as blocking, so the attempt is over by then: asked for 230400 with the port
        // still at 115200, this returns false. With no port open it is false too.
        uart->UseRamLoader([this](unsigned baud) {
            uart_interface->TryBaudRate(baud);
            return serial_worker != nullptr && serial_worker->BaudRate() == baud;
        });
    }
    std::function<bool()> lines_refused;
    if (boot_lines) {
        // Reads `serial_worker` at the time of the call, since every connection creates a new one
        // and a pointer captured here would go stale.
        lines_refused = [this] {
            return serial_worker != nullptr && serial_worker->LinesRefused();
        };
    }
    uart->LinkRate(uart_baud_rate, set_rate, lines_refused);
    uart->OnStep([this](IFwUpdater::Step step) { emit StepStarted(step); });
    updater = std::move(uart);
}

// The port is closed first, while the interface its connections start from still exists.
DfuUpdater::~DfuUpdater() {
    DisconnectUartDevice();
    // The back end holds references to the interface and the dispatcher: it goes first.
    updater.reset();
    delete uart_interface;
}

// Goes straight to the back end. A request queued to the worker's thread would be served only
// after a serial download, which occupies that thread until it ends.
void DfuUpdater::RequestStop() {
    updater->RequestStop();
}

void DfuUpdater::onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids,
                                   const bool& verify) {
    ConnectAndCheck(port_name, device_ids, verify, false);
}

void DfuUpdater::onRemoveReadProtection(const QString& port_name, QList<uint8_t> device_ids,
                                        const bool& verify) {
    ConnectAndCheck(port_name, device_ids, verify, true);
}

// Ends in one of three ways: status Connected, with a serial port left open for the update; status
// VerificationFailed; or no status at all, when the port or the device could not be reached or the
// flash is read-protected. On every failure a serial port is closed before the reports go out; the
// back end stays, so its last failure can still be read.
void DfuUpdater::ConnectAndCheck(const QString& port_name, const QList<uint8_t>& device_ids,
                                 bool verify, bool remove_protection) {
    // Otherwise the facts of a device that fails early would carry the ID of the one before it.
    identity.reset();
    // ConnectUartDevice has already sent the reason as LocalFailure, and no back end was asked
    // anything, so there is nothing more to report.
    if (interface_type == UART && !ConnectUartDevice(port_name)) return;
    bool connected = updater->ConnectDevice();
    // The bootloader connection finds the protection itself; over USB, connecting asks the
    // device nothing, and the protection was seen by an earlier identity read or download.
    if (remove_protection &&
        (connected ? interface_type == USB : updater->LastFailure().read_protected)) {
        // The result replaces `connected`: a successful removal carries on to the identity check
        // like a normal connection, a failed one takes the failure path below.
        connected = updater->RemoveReadProtection();
    }
    if (!connected) {
        if (interface_type == UART) DisconnectUartDevice();
        ReportFailureDetail();
        ReportFacts();
        ReportIfReadProtected();
        return;
    }
    // Without `verify` nothing is read, so the device is accepted and the facts go out with no
    // identity.
    const IdentityCheck check = verify ? CheckDeviceId(device_ids) : IdentityCheck::Accepted;
    if (check == IdentityCheck::Accepted) {
        ReportFacts();
        emit UpdateConnectionStatus(Connected);
        return;
    }
    if (interface_type == UART) DisconnectUartDevice();
    ReportFailureDetail();
    ReportFacts();
    if (ReportIfReadProtected()) return;
    // A read that failed without a refusal lost the device: no status, as a failed connection,
    // so that a good board is never called one of another product.
    if (check == IdentityCheck::Unread && !updater->LastFailure().refused_before_erasing) return;
    // Reached when the ID is absent or not in the list, and also when the read failed with a
    // refusal other than read protection.
    emit UpdateConnectionStatus(VerificationFailed);
}

// The result matters to ConnectAndCheck, where true holds back VerificationFailed: a protected
// device could not be identified, which is not the same as being the wrong one.
bool DfuUpdater::ReportIfReadProtected() {
    if (!updater->LastFailure().read_protected) return false;
    emit ReadProtected();
    return true;
}

// Opens the port in the calling thread, then hands it to a new serial thread. Any earlier port is
// closed first, so at most one is open. On failure the unique_ptr destroys the Uart and no thread
// is started.
bool DfuUpdater::ConnectUartDevice(QString port_name) {
    DisconnectUartDevice();
    // A frame the last port never wrote took the transmit token with it.
    if (tx_semaphore.available() == 0) tx_semaphore.release(1);
    auto uart = std::make_unique<Uart>(
        port_name, uart_baud_rate, &tx_semaphore, nullptr,
        keep_process ? Uart::OpenFailure::Report : Uart::OpenFailure::EndProcess);
    if (!uart->OpenProblem().isEmpty()) {
        emit LocalFailure(uart->OpenProblem());
        return false;
    }
    serial_thread = std::make_unique<QThread>();
    // From here no smart pointer owns the Uart; the deleteLater tied to the thread's end destroys
    // it.
    serial_worker = uart.release();
    serial_worker->moveToThread(serial_thread.get());
    serial_thread->start();
    connect(serial_thread.get(), &QThread::finished, serial_worker, &QObject::deleteLater);
    // The handles are kept so that DisconnectUartDevice can cut exactly these. Line and rate
    // changes block the caller until the serial thread has applied them, so a delay that follows
    // is timed from the real change. Blocking works only between different threads: emitted from
    // the serial thread itself, these signals would deadlock.
    serial_connections = {
        connect(uart_interface, &UartInterface::TransmitData, serial_worker, &Uart::onTransmit),
        connect(uart_interface, &UartInterface::SetRxCallback, serial_worker,
                &Uart::onSetRxCallback),
        connect(uart_interface, &UartInterface::LineChange, serial_worker, &Uart::onSetLine,
                Qt::BlockingQueuedConnection),
        connect(uart_interface, &UartInterface::BaudRateChange, serial_worker, &Uart::onSetBaudRate,
                Qt::BlockingQueuedConnection),
        connect(uart_interface, &UartInterface::BaudRateTry, serial_worker, &Uart::onTryBaudRate,
                Qt::BlockingQueuedConnection)};
    return true;
}

// Can be called with no port open. The connections are cut first, so that no call is sent to a
// thread about to stop. The Uart is deleted as its thread finishes, so after wait()
// `serial_worker` dangles until it is cleared below; the hooks test it for null. Must not run in
// the serial thread, which would wait for itself.
void DfuUpdater::DisconnectUartDevice() {
    for (const auto& connection : serial_connections) disconnect(connection);
    serial_connections.clear();
    if (serial_thread) {
        serial_thread->quit();
        serial_thread->wait();
        serial_thread.reset();
    }
    serial_worker = nullptr;
}

void DfuUpdater::onDisconnectDevice() {
    if (interface_type == UART) DisconnectUartDevice();
    emit UpdateConnectionStatus(Disconnected);
}

void DfuUpdater::onStartFirmwareByReset() {
    if (interface_type != UART) return;
    if (boot_lines && serial_worker != nullptr) {
        const auto drive = [this](hal::uart::BootLine wired, bool asserted) {
            uart_interface->SetLine(wired.line, wired.LineOn(asserted));
        };
        // An STM32 chooses between bootloader and firmware as it leaves reset, so boot0 has to be
        // released before reset is, or the device would come up in its bootloader again.
        drive(boot_lines->boot0, false);
        drive(boot_lines->reset, true);
        vantrel::time::delay(stm32_updater::limits::kOutputsOnHold);
        drive(boot_lines->reset, false);
    }
    DisconnectUartDevice();
}

// For USB the result of Download is dropped here, as UpdateFinished comes by another way: from
// onUpdateFinished, or from Download itself when the image is refused. For a serial device
// everything runs to its end inside this slot.
void DfuUpdater::onStartUpdate() {
    emit UpdateStarted();
    bool result = Download(firmware_path.toUtf8().toStdString());
    if (interface_type != UART) return;
    // Written but not started is not done: the device would stay in its bootloader.
    if (result) {
        result = updater->ExitDfu(start_address);
        if (!result) {
            ReportFailureDetail();
            if (updater->LastFailure().start_unanswered) {
                emit StartUnanswered(start_address);
            } else {
                emit StartRefused(start_address);
            }
        }
    } else {
        ReportFailureDetail();
        ReportIfReadProtected();
    }
    ReportFacts();
    emit UpdateFinished(result);
}

// The USB counterpart of the end of onStartUpdate, keeping the same order: detail, protection,
// facts, then the final status.
void DfuUpdater::onUpdateFinished(bool status) {
    if (!status) {
        ReportFailureDetail();
        ReportIfReadProtected();
    }
    ReportFacts();
    emit UpdateFinished(status);
}

void DfuUpdater::ReportFacts() {
    emit FactsReported(DeviceFacts{updater->LastFacts(), identity});
}

// A failure without text sends nothing, so a receiver must not count on a detail for every
// failure.
void DfuUpdater::ReportFailureDetail() {
    const IFwUpdater::FailureReason reason = updater->LastFailure();
    if (reason.text.empty()) return;
    emit FailureDetail(QString::fromStdString(reason.text), reason.refused_before_erasing);
}

bool DfuUpdater::Download(const std::string& path) {
    if (interface_type == USB && !keep_process && !QFileInfo(QString::fromStdString(path)).isFile())
        EndForMissingImage(QStringLiteral("it is missing"));
    if (interface_type == USB) {
        if (image_check) {
            // dfu-util reads the file itself; it is checked just before.
            QFile file(QString::fromStdString(path));
            const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            if (const auto refusal = image_check(bytes)) {
                // Sent directly, not through onUpdateFinished, which would report the back end's
                // last failure although the back end was never asked to write. The `true` says
                // that nothing was erased.
                emit FailureDetail(*refusal, true);
                emit UpdateFinished(false);
                return false;
            }
        }
        return usb_updater->Update(path, programming_address, verify_after_write);
    }
    if (interface_type != UART) return false;

    // A directory or a read error counts as a missing image: a short read must never
    // reach the device.
    QFile file(QString::fromStdString(path));
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
    // Example: 4000 bytes read from a file of 4096 count as unreadable. A sequential file, such as
    // a pipe, has no size to compare with.
    if (!file.isOpen() || file.error() != QFileDevice::NoError ||
        (!file.isSequential() && bytes.size() != file.size())) {
        if (keep_process) {
            updater->DisconnectDevice();
            emit LocalFailure(QStringLiteral("bad configuration: the firmware image %1 could not "
                                             "be read (%2); nothing was erased or written; "
                                             "check the file and run again")
                                  .arg(firmware_path, file.errorString()));
            return false;
        }
        EndForMissingImage(file.errorString());
    }
    // Without an `image_check` every image passes. The bytes checked are the same ones written
    // below, so a change to the file in between has no effect.
    if (const auto refusal = image_check ? image_check(bytes) : std::nullopt) {
        updater->DisconnectDevice();
        emit FailureDetail(*refusal, true);
        return false;
    }
    const auto* first = reinterpret_cast<const std::byte*>(bytes.constData());
    std::vector<std::byte> image(first, first + bytes.size());
    // An empty image would leave the chip erased with nothing to start.
    if (image.empty()) {
        updater->DisconnectDevice();
        return false;
    }

    const bool written = updater->Update(
        image,
        [this](IFwUpdater::State, uint32_t percent) {
            emit ProgressUpdate(static_cast<int>(percent));
        },
        programming_address);
    // Ends the back end's session whether or not the write succeeded. The serial port itself stays
    // open, because onStartUpdate still has to send the start command through it.
    updater->DisconnectDevice();
    return written;
}

// Does not return, so its callers have no failure path after it. They come here only when
// `keep_process` is off.
void DfuUpdater::EndForMissingImage(const QString& cause) {
    // The port's lock file goes with the port, or the next start would find the port busy.
    DisconnectUartDevice();
    fmt::print("File {} not found/could not be opened\n",
               firmware_path.toLocal8Bit().toStdString());
    // _Exit need not flush the stdio buffers, so both streams are flushed by hand or the messages
    // could be lost.
    std::fflush(stdout);
    // The window's user reads neither stream, but whoever started it reads standard error.
    fmt::print(stderr, "The firmware image {} could not be read ({}); the updater ends\n",
               firmware_path.toLocal8Bit().toStdString(), cause.toLocal8Bit().toStdString());
    std::fflush(stderr);
    // Other threads are running: leave without running static destructors under them.
    std::_Exit(1);
}

// Unread means that no OTP data came back; Rejected, that data came but holds no identity record
// or one not in the list. A "service" target is accepted without reading.
DfuUpdater::IdentityCheck DfuUpdater::CheckDeviceId(const QList<uint8_t>& device_ids) {
    if (fw_target_type == QLatin1String("service")) return IdentityCheck::Accepted;
    const std::vector<std::byte> area = updater->GetOtp(otp_address, otp_size);
    if (area.empty()) return IdentityCheck::Unread;
    // Read-only: the worker never programs OTP, so the writer is never called.
    const otp::OtpHandler<16, 32> records(
        area, [](otp::OtpHandler<16, 32>::Block, uint8_t) -> uint32_t { return 0; });
    const tl::expected<uint8_t, uint32_t> read = records.ReadByte(otp::kDeviceIdentityKey);
    if (!read) return IdentityCheck::Rejected;
    // Stored before the list is consulted, so the facts name a rejected device as well: with 3 and
    // 7 allowed and 9 read, the result is Rejected and the facts carry 9.
    identity = *read;
    return device_ids.contains(*read) ? IdentityCheck::Accepted : IdentityCheck::Rejected;
}
