/*
 * Finds attached devices by their USB identifiers and holds them against the product table through
 * IsConfigured. Serial ports come from Qt's port list; DFU devices come from a helper program,
 * whose standard output RunDfuListing passes to ParseDfuDevices and whose error output it searches
 * for denied devices. RunDfuListing blocks its caller until the program ends, the time is up or
 * the caller cancels.
 */
#include "product/device_detection.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <algorithm>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#endif
#include <QRegularExpression>
#include <QSerialPortInfo>

#include "shared/device_access.h"

namespace detection {
namespace {

// The table is keyed by name, so its pairs are searched one by one; vendor and product must match
// within the same pair.
bool IsConfigured(uint16_t vendor, uint16_t product, const config::ProductTable& products) {
    for (const auto& ids : products) {
        if (ids.first == vendor && ids.second == product) return true;
    }
    return false;
}

}  // namespace

QList<SerialPortEntry> AvailableSerialPorts() {
    QList<SerialPortEntry> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        // Identifiers start out unset, so a port that reports none differs from one reporting 0,
        // and AcceptedSerialPorts can skip it.
        SerialPortEntry entry{info.portName(), std::nullopt, std::nullopt};
        if (info.hasVendorIdentifier()) entry.vendor_id = info.vendorIdentifier();
        if (info.hasProductIdentifier()) entry.product_id = info.productIdentifier();
        ports.append(entry);
    }
    return ports;
}

QStringList AcceptedSerialPorts(const QList<SerialPortEntry>& ports,
                                const config::ProductTable& products, const QString& product_type) {
    QStringList accepted;
    for (const SerialPortEntry& port : ports) {
        if (!port.vendor_id || !port.product_id) continue;
        // macOS lists each bridge twice; only the call-out device may be opened without carrier.
        if (product_type == QLatin1String("macos") && !port.port_name.startsWith("cu.")) continue;
        if (IsConfigured(*port.vendor_id, *port.product_id, products))
            accepted.append(port.port_name);
    }
    return accepted;
}

QList<DfuDevice> ParseDfuDevices(const QByteArray& output) {
    static const QRegularExpression device(R"(\[([0-9a-fA-F]{4}):([0-9a-fA-F]{4})\])");
    static const QRegularExpression path(R"re(\bpath="([0-9.-]+)")re");
    static const QRegularExpression serial(R"re(\bserial="([^"]*)")re");
    QList<DfuDevice> devices;
    for (const QString& line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = device.match(line);
        if (!match.hasMatch()) continue;
        // A pattern that finds nothing captures an empty string, so a device without a path or
        // serial is still listed. A line with [0483:df11], path="1-2" and serial="AB" gives
        // "0483:df11", "1-2" and "AB".
        devices.append({match.captured(1) + ':' + match.captured(2), path.match(line).captured(1),
                        serial.match(line).captured(1)});
    }
    return devices;
}

QStringList DfuListing::Ids() const {
    QStringList ids;
    for (const DfuDevice& device : devices) ids.append(device.id);
    return ids;
}

DfuListing RunDfuListing(const QString& dfu_util_path, int timeout_ms,
                         const std::function<bool()>& cancelled) {
    constexpr int kCheckMs = 50;
    QProcess process;
#ifdef Q_OS_UNIX
    // A wrapper script's children must end with it.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    process.start(dfu_util_path, {"-l", "-a0"}, QIODevice::ReadWrite);
    // QDeadlineTimer takes -1 as no limit, so negative timeouts are raised to 0 and expire at
    // once.
    const QDeadlineTimer deadline(std::max(timeout_ms, 0));
    bool finished = false;
    while (!finished && process.state() != QProcess::NotRunning) {
        if (deadline.hasExpired() || (cancelled && cancelled())) break;
        // Waits in slices of at most 50 ms so that `cancelled` is asked between them; with 30 ms
        // left, the slice is 30 ms.
        finished = process.waitForFinished(
            static_cast<int>(std::min<qint64>(kCheckMs, deadline.remainingTime())));
    }
    DfuListing listing;
    if (process.state() != QProcess::NotRunning) {
        listing.answered = false;
#ifdef Q_OS_UNIX
        // A negative pid addresses the process group the child made for itself at start, which
        // takes in a wrapper's children; process.kill() below reaches just the child.
        if (const qint64 pid = process.processId(); pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
#endif
        process.kill();
        process.waitForFinished();
    }
    // Read after a forced end too, so devices already printed are listed even when `answered` is
    // false.
    listing.devices = ParseDfuDevices(process.readAllStandardOutput());
    listing.denied = device_access::UsbAccessDenied(process.readAllStandardError());
    return listing;
}

int CountAcceptedUsbDevices(const QStringList& entries, const config::ProductTable& products) {
    int count = 0;
    for (const QString& entry : entries) {
        const QStringList ids = entry.split(QLatin1Char(':'));
        // value() gives an empty string for a missing field, so an entry without a colon has
        // product 0 instead of an index out of range.
        const auto vendor = static_cast<uint16_t>(ids.value(0).toUInt(nullptr, 16) & 0xFFFF);
        const auto product = static_cast<uint16_t>(ids.value(1).toUInt(nullptr, 16) & 0xFFFF);
        if (IsConfigured(vendor, product, products)) ++count;
    }
    return count;
}

QStringList RefusedUsbDevices(const DfuListing& listing, const config::ProductTable& products) {
    QStringList refused;
    for (const QString& entry : listing.denied) {
        // An empty entry has no identifiers to look up and is kept. With a list of one, the count
        // is 1 for a configured device and 0 for another.
        if (entry.isEmpty() || CountAcceptedUsbDevices({entry}, products) == 1)
            refused.append(entry);
    }
    return refused;
}

}  // namespace detection
