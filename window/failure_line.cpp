#include "window/failure_line.h"

#include <QRegularExpression>

namespace failure_line {
namespace {

QString Hex(uint32_t address) {
    return QStringLiteral("0x%1").arg(address, 8, 16, QLatin1Char('0'));
}

QString IdentityLine(const WorkerReport& report) {
    // A reason means the identity upload itself failed; a refusal before anything was read
    // means otp_address or otp_size lie outside the chip's memory.
    if (report.refused_before_erasing && !report.reason.isEmpty())
        return QStringLiteral("Identity not readable at otp_address: correct config.ini");
    if (!report.reason.isEmpty()) return QString::fromUtf8(kNotAnswering);
    if (report.identity) {
        return QStringLiteral("Device not accepted: identity %1 is not one this firmware is for")
            .arg(*report.identity);
    }
    return QStringLiteral("No identity record on the device: use one this firmware is for");
}

QString UpdateLine(const WorkerReport& report) {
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
    const QRegularExpressionMatch match = difference.match(report.reason);
    if (match.hasMatch()) {
        const QString at = match.captured(1);
        return (at.isEmpty() ? QStringLiteral("Verification failed")
                             : QStringLiteral("Verification failed at %1").arg(at)) +
               QStringLiteral(": check the cable and update again");
    }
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
    return {};
}

QString PortBusy(qint64 pid) {
    return QStringLiteral("Port busy: close the program using it (pid %1)").arg(pid);
}

}  // namespace failure_line
