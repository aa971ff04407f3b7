#include "headless/device_search.h"

#include <QFile>
#include <QSerialPortInfo>
#include <QSysInfo>
#include <algorithm>

#include "product/device_detection.h"
#include "shared/device_access.h"

namespace headless {
namespace {

// Opening a port the user may not use would end the process inside the worker; this says
// why instead.
std::optional<Failure> PortRefusal(const QString& port_name) {
    const QString location = device_access::SerialPortLocation(port_name);
    if (const auto holder = device_access::SerialPortHolder(location)) {
        return Failure{ExitStatus::ConnectionFailed,
                       QStringLiteral("connection failed: the serial port %1 is busy: %2 holds it "
                                      "(another updater or a terminal program); end that "
                                      "program and run again")
                           .arg(location, device_access::HolderName(*holder))};
    }
    const std::optional<QString> problem = device_access::SerialPortAccessProblem(location);
    if (!problem) return std::nullopt;
    return Failure{ExitStatus::ConnectionFailed, *problem};
}

DeviceLook UsbLook(const QString& dfu_util_path, const config::ProductTable& products,
                   std::chrono::milliseconds budget, const std::function<bool()>& cancelled) {
    DeviceLook found;
    const detection::DfuListing listing =
        detection::RunDfuListing(dfu_util_path, static_cast<int>(budget.count()), cancelled);
    if (!listing.answered) found.unanswered = QStringLiteral("dfu-util -l did not answer");
    for (const detection::DfuDevice& device : listing.devices) {
        if (detection::CountAcceptedUsbDevices({device.id}, products) == 1)
            found.accepted.append({device.id, device.path, device.serial, std::nullopt});
    }
    found.others = static_cast<int>(listing.devices.size() - found.accepted.size());
    // dfu-util leaves out the devices it may not open, but such a device is there: waiting
    // for it would only hide the cause.
    const QStringList refused = detection::RefusedUsbDevices(listing, products);
    if (!refused.isEmpty()) {
        const Failure refusal{ExitStatus::ConnectionFailed, device_access::UsbAccessText(refused)};
        for (const QString& id : refused) found.accepted.append({id, {}, {}, refusal});
    }
    return found;
}

DeviceLook BridgeLook(const config::ProductTable& products) {
    DeviceLook found;
    for (const QString& port : detection::AcceptedSerialPorts(detection::AvailableSerialPorts(),
                                                              products, QSysInfo::productType())) {
        found.accepted.append({port, {}, {}, PortRefusal(port)});
    }
    return found;
}

// The given ports that are present, in the order given.
DeviceLook GivenPortsLook(const QStringList& port_names) {
    DeviceLook found;
    const QList<QSerialPortInfo> listed = QSerialPortInfo::availablePorts();
    for (const QString& port_name : port_names) {
        // Pseudo-terminals and some adapters are not in the system's port list, but their
        // device node exists.
        const bool present =
            QFile::exists(device_access::SerialPortLocation(port_name)) ||
            std::any_of(listed.begin(), listed.end(), [&](const QSerialPortInfo& info) {
                return info.portName() == port_name || info.systemLocation() == port_name;
            });
        if (present) found.accepted.append({port_name, {}, {}, PortRefusal(port_name)});
    }
    return found;
}

}  // namespace

DeviceSearch SearchFor(targetInterfaceType interface_type, const QString& dfu_util_path,
                       const config::ProductTable& products, const QStringList& port_names,
                       std::function<bool()> cancelled) {
    if (interface_type == USB) {
        return {[dfu_util_path, products, cancelled](std::chrono::milliseconds budget) {
                    return UsbLook(dfu_util_path, products, budget, cancelled);
                },
                QStringLiteral("a device of product_list in USB DFU mode"),
                QStringLiteral("dfu-util lists no device of product_list; put the device in its "
                               "bootloader's DFU mode, connect it, and run again")};
    }
    if (port_names.size() == 1) {
        return {[port_names](std::chrono::milliseconds) { return GivenPortsLook(port_names); },
                QStringLiteral("the serial port %1").arg(port_names.first()),
                QStringLiteral("the serial port %1 does not exist; connect the device's "
                               "USB-to-UART bridge or correct --port")
                    .arg(port_names.first())};
    }
    if (!port_names.isEmpty()) {
        const QString names = port_names.join(QStringLiteral(", "));
        return {[port_names](std::chrono::milliseconds) { return GivenPortsLook(port_names); },
                QStringLiteral("the serial ports %1").arg(names),
                QStringLiteral("none of the serial ports %1 exists; connect the devices' "
                               "USB-to-UART bridges or correct --port")
                    .arg(names)};
    }
    return {[products](std::chrono::milliseconds) { return BridgeLook(products); },
            QStringLiteral("the serial port of a bridge in product_list"),
            QStringLiteral("no serial port of a USB-to-UART bridge in product_list; connect "
                           "the device through its bridge, or name its port with --port")};
}

}  // namespace headless
