/*
 * Chooses the short status line for a failed step from what the worker reported, and words the
 * lines for port, permission and search states. ForFailure hands identity and update failures to a
 * helper each, where the first matching check wins, so the order of the checks decides the text.
 * Nothing is kept between calls except a compiled pattern.
 */
#include "window/failure_line.h"

#include <QRegularExpression>

namespace failure_line {
namespace {

QString Hex(uint32_t address) {
    // Pads to eight digits, as many as a uint32_t can need: 0x8000 becomes "0x00008000".
    return QStringLiteral("0x%1").arg(address, 8, 16, QLatin1Char('0'));
}

QString IdentityLine(const WorkerReport& report) {
    // A reason means the identity upload itself failed; a refusal before anything was read
    // means otp_address or otp_size lie outside the chip's memory.
    if (report.refused_before_erasing && !report.reason.isEmpty())
        return QStringLiteral("Identity not readable at otp_address: correct config.ini");
    if (!report.reason.isEmpty()) return QString::fromUtf8(kNotAnswering);
    // With no reason given, the identity was read but not accepted. The uint8_t is promoted to
    // int, so type 12 shows as "(12)" and not as a character.
    if (report.identity) {
        return QStringLiteral(
                   "Device not accepted: this board's type (%1) is not one this firmware is for")
            .arg(*report.identity);
    }
    return QStringLiteral("No identity record on the device: use one this firmware is for");
}

QString UpdateLine(const WorkerReport& report) {
    // Both start cases come before the rest because the image is already written by then; further
    // down they would end in advice about the cable.
    if (report.start_refused) {
        return QStringLiteral("Written, but not started at %1: check start_address")
            .arg(Hex(*report.start_refused));
    }
    if (report.start_unanswered) {
        return QStringLiteral("Written; its start at %1 was not confirmed: check the device")
            .arg(Hex(*report.start_unanswered));
    }
    if (report.refused_before_erasing)
        return QStringLiteral("Image refused, nothing erased: check the image and its address");
    // Both back ends word a difference the same way.
    static const QRegularExpression difference(
        QStringLiteral("verification failed(?: at (0x[0-9a-fA-F]{8}))?"));
    // Searches anywhere in the reason. "verification failed at 0x08001000" captures the address;
    // without exactly that form after "failed" the text still matches and the capture is empty.
    const QRegularExpressionMatch match = difference.match(report.reason);
    if (match.hasMatch()) {
        const QString at = match.captured(1);
        return (at.isEmpty() ? QStringLiteral("Verification failed")
                             : QStringLiteral("Verification failed at %1").arg(at)) +
               QStringLiteral(": check the cable and update again");
    }
    // Also reached when the worker gave no reason at all.
    return QStringLiteral("Update failed: check the cable and keep the device in its bootloader");
}

}  // namespace

QString ForFailure(Step step, const WorkerReport& report) {
    switch (step) {
        case Step::Connection:
            // A connection refuses only a chip it does not support.
            if (report.refused_before_erasing)
                return QStringLiteral("Device not supported: use one this firmware is for");
            return QString::fromUtf8(kNotAnswering);
        case Step::Identity:
            return IdentityLine(report);
        case Step::Update:
            return UpdateLine(report);
    }
    // Each enumerator returns above, so only a value outside Step gets here.
    return {};
}

QString PortBusy(const QString& location, const QString& holder) {
    // The holder fills %1 although it is the second parameter.
    return QStringLiteral("Port busy: %1 holds %2; close it").arg(holder, location);
}

QString PortUnusable(const QString& location, const QString& cause) {
    // One arg() call fills both places at once, so a "%2" inside the location is not taken for a
    // placeholder.
    return QStringLiteral("Port %1 cannot be opened (%2): replug the bridge").arg(location, cause);
}

QString Looking(bool usb) {
    return usb ? QStringLiteral("Looking for a device in USB DFU mode")
               : QStringLiteral("Looking for a device behind a serial bridge");
}

QString Several(int found) {
    return QStringLiteral("Connect one device at a time (%1 found)").arg(found);
}

QString NoUsbPermission(bool rules_installed) {
    return rules_installed
               ? QStringLiteral("No permission for the USB device: replug it, logged in at this "
                                "computer")
               : QStringLiteral("No permission for the USB device: install the updater's udev "
                                "rules, then replug it");
}

QString NoSerialPermission(const QString& location, const QString& group) {
    // Group membership is taken on at login, so joining alone does not open the port.
    return QStringLiteral("No permission for %1: join group %2, then log in again")
        .arg(location, group);
}

}  // namespace failure_line
