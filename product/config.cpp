#include "product/config.h"

#include <QMetaType>
#include <QStringList>

namespace config {

targetInterfaceType ToInterface(const QVariant& value) {
    return value.toString() == QLatin1String("usb") ? USB : UART;
}

uint32_t ToAddress(const QVariant& value) {
    return value.toString().toUInt(nullptr, 0);
}

uint64_t ToOtpSize(const QVariant& value) {
    // QVariant::toUInt() would cut a larger number to its low 32 bits.
    bool ok = false;
    const qulonglong size = value.toULongLong(&ok);
    return ok && size <= 0xFFFFFFFFu ? size : 0;
}

ProductTable ToProducts(const QVariant& value) {
    ProductTable products;
    for (const QString& entry : value.toStringList()) {
        const QStringList fields = entry.split(QLatin1Char(':'));
        // Entries without a name and both identifiers name no device.
        if (fields.size() < 3) continue;
        const auto vendor = static_cast<uint16_t>(fields[1].toUInt(nullptr, 16) & 0xFFFF);
        const auto product = static_cast<uint16_t>(fields[2].toUInt(nullptr, 16) & 0xFFFF);
        products.insert(fields[0], {vendor, product});
    }
    return products;
}

QList<uint8_t> ToDeviceIds(const QVariant& value) {
    QList<uint8_t> ids;
    if (!value.isValid()) return ids;
    const QVariantList items =
        value.typeId() == QMetaType::QString ? QVariantList{value} : value.toList();
    for (const QVariant& item : items) ids.append(static_cast<uint8_t>(item.toInt() & 0xFF));
    return ids;
}

QString ToWindowTitle(const QVariant& value) {
    const QString title = value.toString();
    return title.isEmpty() ? QString::fromLatin1(kDefaultWindowTitle) : title;
}

StartupConfig ReadStartupConfig(const QSettings& settings, const QDir& resources_dir) {
    StartupConfig startup;
    startup.firmware_path = resources_dir.filePath(settings.value("firmware_filename").toString());
    startup.interface_type = ToInterface(settings.value("interface"));
    startup.start_address = ToAddress(settings.value("start_address"));
    startup.programming_address = ToAddress(settings.value("programming_address"));
    startup.otp_address = ToAddress(settings.value("otp_address"));
    startup.otp_size = ToOtpSize(settings.value("otp_size"));
    startup.fw_target_type = settings.value("fw_target_type").toString();
    return startup;
}

QString ResourcesPath(const QString& application_dir) {
    // Deliberately not canonicalised: inside a bundle this names Contents/Resources.
    return application_dir + QStringLiteral("/../Resources");
}

QString DfuUtilPath(const QString& resources_path) {
    return resources_path + QStringLiteral("/dfu-util");
}

}  // namespace config
