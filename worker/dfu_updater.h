#pragma once

#include <QList>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shared/dispatcher.h"
#include "updaters/ifw_updater.h"
#include "worker/types.h"

class Uart;
class UartInterface;

// Runs every device operation in its own thread; the window talks to it only
// through queued signals and slots.
class DfuUpdater : public QObject {
    Q_OBJECT

public:
    DfuUpdater(targetInterfaceType interface_type, QString firmware_path, uint32_t start_address,
               uint32_t programming_address, uint32_t otp_address, size_t otp_size,
               QString fw_target_type, QString dfu_util_path, QObject* parent = nullptr);
    ~DfuUpdater() override;

signals:
    void UpdateStarted();
    void UpdateFinished(bool status);
    void EraseStarted();
    void EraseFinished();
    void ProgressUpdate(int percent);
    void UpdateConnectionStatus(ConnectionStatus status);

public slots:
    void onStartUpdate();
    void onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids, const bool& verify);
    void onDisconnectDevice();
    void onUpdateFinished(bool status);

private:
    // Lets tests put a recording back end in place of the one built here.
    friend struct DfuUpdaterBackEndSwap;

    bool Download(const std::string& path);
    bool VerifyDeviceId(const QList<uint8_t>& device_ids);
    void ConnectUartDevice(QString port_name);
    void DisconnectUartDevice();

    targetInterfaceType interface_type;
    QString firmware_path;
    uint32_t start_address;
    uint32_t programming_address;
    uint32_t otp_address;
    size_t otp_size;
    QString fw_target_type;
    Uart* serial_worker = nullptr;
    UartInterface* uart_interface = nullptr;
    std::unique_ptr<IStm32Updater> updater;
    dispatcher::Dispatcher dispatcher;
    QSemaphore tx_semaphore{1};
    std::mutex update_mutex;
    std::unique_ptr<QThread> serial_thread;
    QList<QMetaObject::Connection> serial_connections;
};
