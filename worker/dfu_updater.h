#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/dispatcher.h"
#include "uart/boot_lines.h"
#include "updaters/ifw_updater.h"
#include "worker/types.h"

class Uart;
class UartInterface;
namespace stm32_updater {
class Stm32DfuUtilUpdater;
}

// Runs every device operation in its own thread; the window talks to it only
// through queued signals and slots.
class DfuUpdater : public QObject {
    Q_OBJECT

public:
    DfuUpdater(targetInterfaceType interface_type, QString firmware_path, uint32_t start_address,
               uint32_t programming_address, uint32_t otp_address, size_t otp_size,
               QString fw_target_type, QString dfu_util_path, bool verify_after_write = false,
               QString usb_path = {}, QObject* parent = nullptr);
    ~DfuUpdater() override;

    static constexpr unsigned kDefaultUartBaudRate = 460800;

    // UART, before the first connection: the port opens at `baud_rate` (460800 unless told),
    // and with `boot_lines` each connection resets the chip into its bootloader through the
    // bridge's lines, falling back to lower rates when the synchronisation goes unanswered.
    // `dual_bank`: the flash bank mode config.ini states, for a chip that will not tell it.
    // `ram_loader`: the image goes through the RAM loader where the chip and the port allow it
    // (config.ini's uart_loader); without it, through the bootloader alone.
    void ConfigureUartLink(unsigned baud_rate, std::optional<hal::uart::BootLines> boot_lines,
                           std::optional<bool> dual_bank = std::nullopt, bool ram_loader = false);

    // From any thread, not queued: the running device operation ends at its next safe point
    // (between two Writes; dfu-util's process group ended) and no later one starts.
    void RequestStop();
    // Before the worker moves to its thread: a serial port that cannot be opened and an image
    // that cannot be read end only this device's run (LocalFailure), not the process, as
    // they do by default. For a program that runs several devices at once.
    void KeepProcessOnLocalFailure() { keep_process = true; }
    // What an image must pass before the device is touched: the reason it is refused, or
    // none. Empty: any image.
    using ImageCheck = std::function<std::optional<QString>(const QByteArray& image)>;
    // Before the worker moves to its thread: each update checks the image it read with
    // `check`, and a refused one fails the update with nothing erased.
    void CheckImagesWith(ImageCheck check) { image_check = std::move(check); }

signals:
    void UpdateStarted();
    void UpdateFinished(bool status);
    void EraseStarted();
    void EraseFinished();
    void ProgressUpdate(int percent);
    void UpdateConnectionStatus(ConnectionStatus status);
    // The image was written but the bootloader refused to start it at `address`; the
    // run then ends with UpdateFinished(false).
    void StartRefused(uint32_t address);
    // The start command at `address` went out but the bootloader's answer never came: the
    // firmware may be running. The run then ends with UpdateFinished(false).
    void StartUnanswered(uint32_t address);
    // The device's flash is read-protected and nothing was erased. Comes instead of the
    // connection's status (after FailureDetail), or before UpdateFinished(false). Removing
    // the protection (onRemoveReadProtection) erases the whole flash.
    void ReadProtected();
    // Why the operation that is about to report its failure failed, in the back end's words
    // (dfu-util's last error line, the bootloader's refusal). `refused_before_erasing`: the
    // request was refused (address or size outside the chip's memory) and nothing was
    // erased or written. Comes just before UpdateFinished(false), before a failed identity
    // check's status, and before a failed connection's slot returns.
    void FailureDetail(const QString& reason, bool refused_before_erasing);
    // A part of the update began; for timing them.
    void StepStarted(IFwUpdater::Step step);
    // What the connection or the update learned; comes before the connection's status (or
    // the end of a failed connect slot) and before UpdateFinished.
    void FactsReported(const DeviceFacts& facts);
    // Something on this computer failed, not the device (only after
    // KeepProcessOnLocalFailure): the serial port would not open (the connect slot then
    // returns without a status) or the image could not be read (UpdateFinished(false)
    // follows, nothing erased). `line` names what failed and what to do.
    void LocalFailure(const QString& line);

public slots:
    void onStartUpdate();
    void onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids, const bool& verify);
    // As onConnectToDevice, but for a device that reported ReadProtected: its protection is
    // removed (its whole flash erased) before its identity is checked. Only on the user's
    // explicit consent.
    void onRemoveReadProtection(const QString& port_name, QList<uint8_t> device_ids,
                                const bool& verify);
    void onDisconnectDevice();
    // UART, connected: with boot lines, BOOT0 released and the chip reset, so that it starts
    // its firmware; then the port is closed. For a board already done that a connection put
    // back into its bootloader.
    void onStartFirmwareByReset();
    void onUpdateFinished(bool status);

private:
    // Lets tests put a recording back end in place of the one built here.
    friend struct DfuUpdaterBackEndSwap;

    void ConnectAndCheck(const QString& port_name, const QList<uint8_t>& device_ids, bool verify,
                         bool remove_protection);
    // A failure the back end traced to read protection is told as such.
    bool ReportIfReadProtected();
    bool Download(const std::string& path);
    // The image's documented end of the process, the port and its lock released first.
    [[noreturn]] void EndForMissingImage(const QString& cause);
    enum class IdentityCheck {
        Accepted,
        Rejected,  // read, and no record or not in the list
        Unread,    // the read failed; LastFailure says why
    };
    IdentityCheck CheckDeviceId(const QList<uint8_t>& device_ids);
    void MakeUartUpdater();
    // False, with LocalFailure emitted, when the port could not be opened.
    bool ConnectUartDevice(QString port_name);
    void DisconnectUartDevice();
    void ReportFailureDetail();
    void ReportFacts();

    targetInterfaceType interface_type;
    QString firmware_path;
    uint32_t start_address;
    uint32_t programming_address;
    uint32_t otp_address;
    size_t otp_size;
    QString fw_target_type;
    bool verify_after_write;
    bool keep_process = false;
    ImageCheck image_check;
    std::optional<uint8_t> identity;
    unsigned uart_baud_rate;
    std::optional<hal::uart::BootLines> boot_lines;
    std::optional<bool> dual_bank;
    bool ram_loader = false;
    Uart* serial_worker = nullptr;
    UartInterface* uart_interface = nullptr;
    std::unique_ptr<IStm32Updater> updater;
    // The USB back end, when it is the one `updater` owns: its run takes the image's path.
    stm32_updater::Stm32DfuUtilUpdater* usb_updater = nullptr;
    dispatcher::Dispatcher dispatcher;
    QSemaphore tx_semaphore{1};
    std::mutex update_mutex;
    std::unique_ptr<QThread> serial_thread;
    QList<QMetaObject::Connection> serial_connections;
};
