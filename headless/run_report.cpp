#include "headless/run_report.h"

#include <unistd.h>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cerrno>
#include <cstring>

namespace headless {
namespace {

constexpr std::array<const char*, kStageCount> kStageNames{"find",  "connect", "erase",
                                                           "write", "verify",  "start"};

QJsonValue TextOrNull(const QString& text) {
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

template <typename T>
QJsonValue NumberOrNull(const std::optional<T>& value) {
    return value ? QJsonValue(static_cast<qint64>(*value)) : QJsonValue();
}

}  // namespace

QByteArray ReportLine(const ReportContext& context, const RunRecord& record) {
    const IFwUpdater::Facts& chip = record.facts.device;
    QJsonObject stages;
    for (std::size_t i = 0; i < kStageCount; ++i) {
        const auto& time = record.stage_times.at(i);
        stages.insert(QLatin1String(kStageNames.at(i)),
                      time ? QJsonValue(static_cast<qint64>(time->count())) : QJsonValue());
    }
    QJsonObject row{
        {"started", record.started.toUTC().toString(Qt::ISODateWithMs)},
        {"version", context.version},
        {"road", context.road ? QJsonValue(*context.road == USB ? "usb" : "uart") : QJsonValue()},
        {"device", TextOrNull(record.device.name)},
        {"usb_path", TextOrNull(record.device.usb_path)},
        {"usb_serial", TextOrNull(record.device.usb_serial)},
        {"chip_uid", TextOrNull(QString::fromStdString(chip.chip_uid))},
        {"product_id", chip.product_id ? QJsonValue(QStringLiteral("0x%1").arg(
                                             *chip.product_id, 3, 16, QLatin1Char('0')))
                                       : QJsonValue()},
        // The bootloader's version byte 0x31 is version 3.1.
        {"bootloader_version", chip.bootloader_version
                                   ? QJsonValue(QStringLiteral("%1.%2")
                                                    .arg(*chip.bootloader_version >> 4)
                                                    .arg(*chip.bootloader_version & 0x0F))
                                   : QJsonValue()},
        {"identity", NumberOrNull(record.facts.identity)},
        {"image", context.image_name.isEmpty()
                      ? QJsonValue()
                      : QJsonObject{{"name", context.image_name},
                                    {"size", context.image_size},
                                    {"sha256", TextOrNull(context.image_sha256)}}},
        {"status", ToInt(record.status)},
        {"status_name", NameOf(record.status)},
        {"failure", TextOrNull(record.failure)},
        {"stage_ms", stages},
        {"bytes_written", record.bytes_written},
        {"nack_retries", NumberOrNull(chip.nack_retries)},
        {"baud", NumberOrNull(chip.baud)},
        {"uart_road", !chip.road ? QJsonValue()
                      : *chip.road == IFwUpdater::Facts::Road::RamLoader
                          ? QJsonValue(QStringLiteral("ram_loader"))
                          : QJsonValue(QStringLiteral("bootloader"))},
        {"pages_skipped", NumberOrNull(chip.pages_skipped)},
    };
    return QJsonDocument(row).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QString> AppendToReport(const QString& path, const QByteArray& line) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return file.errorString();
    // One write, so that rows of updaters sharing the file do not interleave.
    if (file.write(line) != line.size() || !file.flush()) return file.errorString();
    // A line's record must survive a power cut of the station right after the board.
    if (::fsync(file.handle()) != 0) return QString::fromLocal8Bit(std::strerror(errno));
    return std::nullopt;
}

std::optional<QString> ReportProblem(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return file.errorString();
    return std::nullopt;
}

}  // namespace headless
