#include "headless/job.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDebug>
#include <QSettings>
#include <optional>
#include <utility>
#include <vector>

namespace headless {
namespace {

tl::unexpected<Failure> Bad(const QString& what) {
    return tl::unexpected(
        Failure{ExitStatus::BadConfiguration, QStringLiteral("bad configuration: ") + what});
}

}  // namespace

bool Job::VerifiesIdentity() const {
    // The worker skips the identity check for service firmware.
    return startup.fw_target_type != QLatin1String("service");
}

tl::expected<Job, Failure> LoadJob(const QString& resources_path, const QStringList& port_names,
                                   const QString& expected_sha256) {
    const QDir resources_dir(resources_path);
    if (!resources_dir.exists()) {
        return Bad(QStringLiteral("the resources folder %1 does not exist; give --resources "
                                  "the folder that holds config.ini")
                       .arg(resources_path));
    }
    const QString config_path = resources_dir.filePath(QStringLiteral("config.ini"));
    // QSettings reads a missing file as an empty one; a device would then never be found.
    QFile config_file(config_path);
    if (!QFileInfo(config_path).isFile() || !config_file.open(QIODevice::ReadOnly)) {
        return Bad(QStringLiteral("cannot read %1; give --resources the folder that holds "
                                  "the product's config.ini")
                       .arg(config_path));
    }
    config_file.close();
    const QSettings settings(config_path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        return Bad(
            QStringLiteral("%1 is not a valid INI file; correct its syntax").arg(config_path));
    }

    for (const QString& warning : config::IniWarnings(config_path)) qWarning().noquote() << warning;

    Job job;
    job.resources_path = resources_path;
    job.dfu_util_path = config::DfuUtilPath(resources_path);
    job.startup = config::ReadStartupConfig(settings, resources_dir);
    job.products = config::ToProducts(settings.value("product_list"));
    job.port_names = port_names;
    const QVariant interface_value = settings.value("interface");
    if (job.startup.interface_type == USB) {
        job.road = QStringLiteral("the USB road (interface=usb)");
    } else if (!interface_value.isValid()) {
        job.road = QStringLiteral("the UART road (config.ini sets no interface)");
    } else {
        job.road = QStringLiteral("the UART road (interface=\"%1\"; only \"usb\" selects USB)")
                       .arg(interface_value.toString());
    }
    if (const auto bad = config::BadDeviceIdEntry(settings.value("device_id_list"))) {
        return Bad(QStringLiteral("%1's device_id_list entry \"%2\" is not a decimal number; "
                                  "write each accepted identity in decimal (3, not 0x03)")
                       .arg(config_path, *bad));
    }
    job.device_ids = config::ToDeviceIds(settings.value("device_id_list"));
    if (const auto problem = config::ImagePinProblem(settings)) return Bad(*problem);

    if (settings.value("firmware_filename").toString().isEmpty()) {
        return Bad(QStringLiteral("%1 names no firmware_filename; set it to the image's file "
                                  "name")
                       .arg(config_path));
    }
    const QString& image_path = job.startup.firmware_path;
    if (!QFileInfo::exists(image_path)) {
        return Bad(QStringLiteral("the firmware image %1 does not exist; put the image in the "
                                  "resources folder or correct firmware_filename")
                       .arg(image_path));
    }
    QFile image(image_path);
    if (!QFileInfo(image_path).isFile() || !image.open(QIODevice::ReadOnly)) {
        return Bad(QStringLiteral("cannot read the firmware image %1; check its permissions")
                       .arg(image_path));
    }
    job.image = image.readAll();
    if (image.error() != QFileDevice::NoError || job.image.size() != image.size()) {
        return Bad(QStringLiteral("cannot read the firmware image %1 (%2); check the file")
                       .arg(image_path, image.errorString()));
    }
    job.image_size = job.image.size();
    job.image_sha256 = config::Sha256Hex(job.image);
    for (const auto& [expected, source] :
         {std::pair{expected_sha256, QStringLiteral("--expect-sha256")},
          std::pair{job.startup.firmware_sha256,
                    QStringLiteral("%1's firmware_sha256").arg(config_path)}}) {
        if (const auto mismatch =
                config::ImagePinMismatch(image_path, job.image_sha256, expected, source)) {
            return Bad(*mismatch + QStringLiteral("; ship the expected image or correct the "
                                                  "expected hash"));
        }
    }
    if (job.image_size == 0) {
        return Bad(
            QStringLiteral("the firmware image %1 is empty; ship the real image").arg(image_path));
    }

    if (job.startup.interface_type == USB) {
        if (!port_names.isEmpty()) {
            return tl::unexpected(
                Failure{ExitStatus::UsageError,
                        QStringLiteral("--port is for the UART road, but %1 selects interface=usb; "
                                       "leave --port out")
                            .arg(config_path)});
        }
        if (!QFileInfo(job.dfu_util_path).isExecutable()) {
            return Bad(QStringLiteral("no executable dfu-util at %1, which the USB road runs; "
                                      "put dfu-util in the resources folder")
                           .arg(job.dfu_util_path));
        }
    }
    if (job.products.isEmpty() && job.port_names.isEmpty()) {
        return Bad(QStringLiteral("%1 names no device in product_list (NAME:VID:PID); add the "
                                  "product's USB identifiers%2")
                       .arg(config_path, job.startup.interface_type == UART
                                             ? QStringLiteral(" or give --port")
                                             : QString()));
    }
    // Zero is what an absent, malformed or over-long address reads as; no chip's flash or OTP
    // starts there, so these would only fail on the device, after it was touched.
    const auto address_fault = [&](const char* key) -> std::optional<QString> {
        if (config::ToAddress(settings.value(key)) != 0) return std::nullopt;
        if (!settings.contains(key)) {
            return QStringLiteral("%1 sets no %2; set it to the address (0x... for hexadecimal)")
                .arg(config_path, QLatin1String(key));
        }
        return QStringLiteral(
                   "%1's %2 \"%3\" is not a non-zero address of at most 32 bits; "
                   "write it as 0x followed by hexadecimal digits")
            .arg(config_path, QLatin1String(key), settings.value(key).toString());
    };
    std::vector<const char*> address_keys{"programming_address"};
    // dfu-util starts the image where it was written; start_address is the UART road's.
    if (job.startup.interface_type == UART) address_keys.push_back("start_address");
    if (job.VerifiesIdentity()) address_keys.push_back("otp_address");
    for (const char* key : address_keys) {
        if (const auto fault = address_fault(key)) return Bad(*fault);
    }
    if (!config::ToVerifyAfterWrite(settings.value("verify_after_write"))) {
        return Bad(QStringLiteral("%1's verify_after_write \"%2\" is neither true nor false; "
                                  "set it to one of them")
                       .arg(config_path, settings.value("verify_after_write").toString()));
    }
    if (const auto lines = config::ToBootLines(settings.value(config::kBootLinesKey)); !lines) {
        return Bad(QStringLiteral("%1's %2 \"%3\" is not a wiring: %4; write it as "
                                  "reset:dtr,boot0:rts, with ! before a line the board inverts")
                       .arg(config_path, QLatin1String(config::kBootLinesKey),
                            settings.value(config::kBootLinesKey).toStringList().join(','),
                            lines.error()));
    }
    if (const auto mode = config::ToDualBank(settings.value(config::kBankModeKey)); !mode) {
        return Bad(QStringLiteral("%1's %2 \"%3\" is %4; write dual or single, as the chip's "
                                  "option bit DBANK is set, or leave it out")
                       .arg(config_path, QLatin1String(config::kBankModeKey),
                            settings.value(config::kBankModeKey).toString(), mode.error()));
    }
    if (const auto use = config::ToRamLoader(settings.value(config::kRamLoaderKey)); !use) {
        return Bad(QStringLiteral("%1's %2 \"%3\" is %4; write auto or off, or leave it out")
                       .arg(config_path, QLatin1String(config::kRamLoaderKey),
                            settings.value(config::kRamLoaderKey).toString(), use.error()));
    }
    if (job.VerifiesIdentity()) {
        if (job.device_ids.isEmpty()) {
            return Bad(QStringLiteral("%1 lists no identity in device_id_list, so every device "
                                      "would be rejected; add the accepted identities")
                           .arg(config_path));
        }
        if (job.startup.otp_size == 0) {
            return Bad(QStringLiteral("%1 sets no otp_size, so no identity can be read; set the "
                                      "OTP area's size in bytes")
                           .arg(config_path));
        }
        // Found here, before any board is touched, not as every good board refused.
        if (const auto problem =
                config::OtpAreaProblem(job.startup.otp_address, job.startup.otp_size)) {
            return Bad(*problem);
        }
    }
    return job;
}

}  // namespace headless
