#include "app/startup.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "product/config.h"
#include "worker/dfu_updater.h"

namespace startup {
namespace {

// Found before the window opens, not at the first click on a connected device.
std::optional<QString> ImageProblem(const QString& path) {
    const QFileInfo info(path);
    QString cause;
    if (!info.exists()) {
        cause = QStringLiteral("it is missing");
    } else if (info.isDir()) {
        cause = QStringLiteral("it is a folder");
    } else if (QFile file(path); !file.open(QIODevice::ReadOnly)) {
        cause = QStringLiteral("it cannot be read: %1").arg(file.errorString());
    } else if (file.size() == 0) {
        cause = QStringLiteral("it is empty");
    } else {
        return std::nullopt;
    }
    return QStringLiteral("Bad configuration: the firmware image %1 cannot be used (%2); put the "
                          "image named by config.ini's firmware_filename in the resources folder")
        .arg(path, cause);
}

}  // namespace

std::unique_ptr<MainWindow> CreateMainWindow(const QString& resources_path) {
    const QString dfu_util_path = config::DfuUtilPath(resources_path);
    const QDir resources_dir(resources_path);
    // The window reads its keys while it is built; the settings are not kept.
    const QSettings settings(resources_dir.filePath("config.ini"), QSettings::IniFormat);
    for (const QString& warning : config::IniWarnings(resources_dir.filePath("config.ini")))
        qWarning().noquote() << warning;
    const config::StartupConfig startup = config::ReadStartupConfig(settings, resources_dir);
    auto worker = std::make_unique<DfuUpdater>(
        startup.interface_type, startup.firmware_path, startup.start_address,
        startup.programming_address, startup.otp_address, startup.otp_size, startup.fw_target_type,
        dfu_util_path, startup.verify_after_write);
    worker->ConfigureUartLink(DfuUpdater::kDefaultUartBaudRate, startup.boot_lines,
                              startup.dual_bank, startup.ram_loader);
    worker->CheckImagesWith(config::PinnedImageCheck(startup));
    return std::make_unique<MainWindow>(resources_dir, settings, dfu_util_path,
                                        startup.interface_type, std::move(worker));
}

std::optional<QString> ConfigurationProblem(const QString& resources_path) {
    const QDir resources_dir(resources_path);
    // Without config.ini the window opens and says so itself; the image named by a default
    // would be the resources folder, and blaming it would hide the real cause.
    const QFileInfo ini(resources_dir.filePath("config.ini"));
    if (!ini.isFile() || !ini.isReadable()) return std::nullopt;
    const QSettings settings(ini.filePath(), QSettings::IniFormat);
    const QVariant lines = settings.value(config::kBootLinesKey);
    if (const auto wired = config::ToBootLines(lines); !wired) {
        return QStringLiteral(
                   "Bad configuration: config.ini's %1 \"%2\" is not a wiring: %3; write it as "
                   "reset:dtr,boot0:rts, with ! before a line the board inverts")
            .arg(QLatin1String(config::kBootLinesKey), lines.toStringList().join(','),
                 wired.error());
    }
    if (const auto problem = config::ImagePinProblem(settings))
        return QStringLiteral("Bad configuration: ") + *problem;
    const QVariant mode = settings.value(config::kBankModeKey);
    if (const auto dual_bank = config::ToDualBank(mode); !dual_bank) {
        return QStringLiteral("Bad configuration: config.ini's %1 \"%2\" is %3; write dual or "
                              "single, as the chip's option bit DBANK is set, or leave it out")
            .arg(QLatin1String(config::kBankModeKey), mode.toString(), dual_bank.error());
    }
    const QVariant loader = settings.value(config::kRamLoaderKey);
    if (const auto use = config::ToRamLoader(loader); !use) {
        return QStringLiteral("Bad configuration: config.ini's %1 \"%2\" is %3; write auto or "
                              "off, or leave it out")
            .arg(QLatin1String(config::kRamLoaderKey), loader.toString(), use.error());
    }
    const config::StartupConfig startup = config::ReadStartupConfig(settings, resources_dir);
    // Found before the window opens, not as every good board refused. An absent otp_address is
    // left to the identity check, as before.
    if (startup.fw_target_type != QLatin1String("service") &&
        settings.contains(QStringLiteral("otp_address"))) {
        if (const auto problem = config::OtpAreaProblem(startup.otp_address, startup.otp_size))
            return QStringLiteral("Bad configuration: ") + *problem;
    }
    if (const auto image = ImageProblem(startup.firmware_path)) return image;
    if (!startup.firmware_sha256.isEmpty()) {
        QFile image(startup.firmware_path);
        if (!image.open(QIODevice::ReadOnly)) {
            return QStringLiteral("Bad configuration: the firmware image %1 cannot be read (%2), "
                                  "so it cannot be checked against config.ini's "
                                  "firmware_sha256; put the image in the resources folder")
                .arg(startup.firmware_path, image.errorString());
        }
        if (const auto mismatch = config::ImagePinMismatch(
                startup.firmware_path, config::Sha256Hex(image.readAll()),
                startup.firmware_sha256, QStringLiteral("config.ini's firmware_sha256"))) {
            return QStringLiteral("Bad configuration: %1; ship the expected image or correct "
                                  "firmware_sha256")
                .arg(*mismatch);
        }
    }
    return std::nullopt;
}

}  // namespace startup
