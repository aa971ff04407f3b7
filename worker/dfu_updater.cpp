#include "worker/dfu_updater.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "otp/otp_handler.h"
#include "uart/uart.h"
#include "uart/uart_interface.h"
#include "updaters/stm32_dfu_util_updater.h"
#include "updaters/stm32_uart_updater.h"

namespace {

constexpr unsigned kUartBaudRate = 460800;
constexpr unsigned char kLastWordValue = 1;
constexpr std::size_t kWordSize = 4;

}  // namespace

void RegisterWorkerMetaTypes() {
    qRegisterMetaType<ConnectionStatus>("ConnectionStatus");
    qRegisterMetaType<QList<uint8_t>>("QList<uint8_t>");
}

DfuUpdater::DfuUpdater(targetInterfaceType interface_type, QString firmware_path,
                       uint32_t start_address, uint32_t programming_address, uint32_t otp_address,
                       size_t otp_size, QString fw_target_type, QString dfu_util_path,
                       QObject* parent)
    : QObject(parent),
      interface_type(interface_type),
      firmware_path(std::move(firmware_path)),
      start_address(start_address),
      programming_address(programming_address),
      otp_address(otp_address),
      otp_size(otp_size),
      fw_target_type(std::move(fw_target_type)),
      dispatcher({}, 1) {
    RegisterWorkerMetaTypes();
    if (interface_type == USB) {
        auto* usb = new stm32_updater::Stm32DfuUtilUpdater(this, "0483:df11", dfu_util_path);
        updater.reset(usb);
        connect(usb, &stm32_updater::Stm32DfuUtilUpdater::EraseStarted, this,
                &DfuUpdater::EraseStarted);
        connect(usb, &stm32_updater::Stm32DfuUtilUpdater::EraseFinished, this,
                &DfuUpdater::EraseFinished);
        connect(usb, &stm32_updater::Stm32DfuUtilUpdater::ProgressUpdate, this,
                &DfuUpdater::ProgressUpdate);
        connect(usb, &stm32_updater::Stm32DfuUtilUpdater::UpdateFinished, this,
                &DfuUpdater::onUpdateFinished);
    } else {
        uart_interface = new UartInterface(&tx_semaphore, this);
        updater = std::make_unique<stm32_updater::Stm32UartUpdater>(
            [](bool) {}, [](bool) {}, *uart_interface, dispatcher, update_mutex, kLastWordValue,
            false);
    }
}

DfuUpdater::~DfuUpdater() {
    DisconnectUartDevice();
    // The back end holds references to the interface and the dispatcher: it goes first.
    updater.reset();
    delete uart_interface;
}

void DfuUpdater::onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids,
                                   const bool& verify) {
    if (interface_type == UART) ConnectUartDevice(port_name);
    if (!updater->ConnectDevice()) {
        if (interface_type == UART) DisconnectUartDevice();
        return;
    }
    if (!verify || VerifyDeviceId(device_ids)) {
        emit UpdateConnectionStatus(Connected);
        return;
    }
    if (interface_type == UART) DisconnectUartDevice();
    emit UpdateConnectionStatus(VerificationFailed);
}

void DfuUpdater::ConnectUartDevice(QString port_name) {
    DisconnectUartDevice();
    serial_thread = std::make_unique<QThread>();
    serial_worker = new Uart(port_name, kUartBaudRate, &tx_semaphore, nullptr);
    serial_worker->moveToThread(serial_thread.get());
    serial_thread->start();
    connect(serial_thread.get(), &QThread::finished, serial_worker, &QObject::deleteLater);
    serial_connections = {
        connect(uart_interface, &UartInterface::TransmitData, serial_worker, &Uart::onTransmit),
        connect(uart_interface, &UartInterface::SetRxCallback, serial_worker,
                &Uart::onSetRxCallback)};
}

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

void DfuUpdater::onStartUpdate() {
    emit UpdateStarted();
    bool result = Download(firmware_path.toUtf8().toStdString());
    if (interface_type != UART) return;
    // Written but not started is not done: the device would stay in its bootloader.
    if (result) result = updater->ExitDfu(start_address);
    emit UpdateFinished(result);
}

void DfuUpdater::onUpdateFinished(bool status) {
    emit UpdateFinished(status);
}

bool DfuUpdater::Download(const std::string& path) {
    if (interface_type == USB) {
        return static_cast<stm32_updater::Stm32DfuUtilUpdater*>(updater.get())
            ->Update(path, programming_address);
    }
    if (interface_type != UART) return false;

    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open()) {
        fmt::print("File {} not found/could not be opened\n",
                   firmware_path.toLocal8Bit().toStdString());
        std::fflush(stdout);
        // Other threads are running: leave without running static destructors under them.
        std::_Exit(1);
    }
    std::vector<std::byte> image;
    std::transform(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>(),
                   std::back_inserter(image), [](char c) { return static_cast<std::byte>(c); });
    // An empty image would leave the chip erased with nothing to start.
    if (image.empty()) {
        updater->DisconnectDevice();
        return false;
    }
    while (image.size() % kWordSize != 0) image.push_back(std::byte{0});

    const bool written = updater->Update(
        image,
        [this](IFwUpdater::State, uint32_t percent) {
            emit ProgressUpdate(static_cast<int>(percent));
        },
        programming_address);
    updater->DisconnectDevice();
    return written;
}

bool DfuUpdater::VerifyDeviceId(const QList<uint8_t>& device_ids) {
    if (fw_target_type == QLatin1String("service")) return true;
    const std::vector<std::byte> area = updater->GetOtp(otp_address, otp_size);
    if (area.empty()) return false;
    // Read-only: the worker never programs OTP, so the writer is never called.
    const otp::OtpHandler<16, 32> records(
        area, [](otp::OtpHandler<16, 32>::Block, uint8_t) -> uint32_t { return 0; });
    const tl::expected<uint8_t, uint32_t> identity = records.ReadByte(otp::kDeviceIdentityKey);
    return identity.has_value() && device_ids.contains(*identity);
}
