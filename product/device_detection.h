#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

#include "product/config.h"

namespace detection {

inline constexpr int kFirstCheckMs = 100;
inline constexpr int kSearchIntervalMs = 2000;  // USB searching, UART connected or searching
inline constexpr int kAfterConnectMs = 4000;    // after a UART connect request
inline constexpr int kDfuListingTimeoutMs = 30000;

struct SerialPortEntry {
    QString port_name;
    std::optional<uint16_t> vendor_id;
    std::optional<uint16_t> product_id;
};

QList<SerialPortEntry> AvailableSerialPorts();

// Ports of a configured bridge; on macOS only the call-out ("cu.") devices.
QStringList AcceptedSerialPorts(const QList<SerialPortEntry>& ports,
                                const config::ProductTable& products, const QString& product_type);

// One listing line that names a USB device.
struct DfuDevice {
    QString id;      // "vvvv:pppp"
    QString path;    // where it is plugged in, "BUS-PORT[.PORT...]"; empty when not printed
    QString serial;  // empty when not printed
    bool operator==(const DfuDevice&) const = default;
};

// The devices named by the listing's lines, in output order.
QList<DfuDevice> ParseDfuDevices(const QByteArray& output);

struct DfuListing {
    QList<DfuDevice> devices;
    QStringList Ids() const;  // "vvvv:pppp" of each device, in output order
    // Devices dfu-util found but was not allowed to open (device_access::UsbAccessDenied).
    QStringList denied;
    bool answered = true;  // false: the tool had not finished within the time-out
};

// Runs `dfu-util -l -a0` and parses what it printed, with the tool in a process group of its
// own that is ended, whole, when it outlives `timeout_ms` or `cancelled` turns true (checked
// every few tens of milliseconds).
DfuListing RunDfuListing(const QString& dfu_util_path, int timeout_ms = kDfuListingTimeoutMs,
                         const std::function<bool()>& cancelled = {});

int CountAcceptedUsbDevices(const QStringList& entries, const config::ProductTable& products);

// The refused devices that matter: those of product_list, and any dfu-util did not name.
QStringList RefusedUsbDevices(const DfuListing& listing, const config::ProductTable& products);

}  // namespace detection
