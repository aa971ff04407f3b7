/*
 * Turns the text values of an INI file into typed settings and checks a firmware image against the
 * SHA-256 pinned there. ReadStartupConfig runs the converters and puts a default in place of a
 * value they refuse, so a caller that wants the reason must ask the converter or the matching
 * problem function itself. The pin travels in StartupConfig to PinnedImageCheck, whose returned
 * function hashes an image with Sha256Hex and compares through ImagePinMismatch. No state is
 * carried from one call to the next except constant patterns.
 */
#include "product/config.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMetaType>
#include <QRegularExpression>
#include <QStringList>

namespace config {

// The comparison is exact: "USB", " usb" and an absent key all give UART.
targetInterfaceType ToInterface(const QVariant& value) {
    return value.toString() == QLatin1String("usb") ? USB : UART;
}

// A failed conversion yields 0 as well, so the caller cannot tell a bad value from a written 0.
uint32_t ToAddress(const QVariant& value) {
    return value.toString().toUInt(nullptr, 0);
}

uint64_t ToOtpSize(const QVariant& value) {
    // QVariant::toUInt() would cut a larger number to its low 32 bits.
    bool ok = false;
    const qulonglong size = value.toString().trimmed().toULongLong(&ok, 0);
    // "0x400" gives 1024. "0x100000000" parses but is one above the limit and gives 0; the 64-bit
    // type keeps that excess visible until this test.
    return ok && size <= 0xFFFFFFFFu ? size : 0;
}

// The address must be the first byte of an area; one that merely lies inside an area is refused.
// The loop returns as soon as an address matches, so the list of known areas is complete only when
// none did, which is when the last message needs it.
std::optional<QString> OtpAreaProblem(uint32_t otp_address, uint64_t otp_size) {
    const auto hex = [](uint32_t value) {
        // toUpper() applies to the digits alone, so the prefix keeps its small x, as in
        // 0x0BFA0000.
        return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
    };
    QStringList known;
    for (const OtpArea& area : kOtpAreas) {
        if (otp_address == area.address) {
            // The size may fill the area exactly: at 0x0BFA0000, 512 passes and 513 is refused. As
            // the address is the area's start, no offset has to be added.
            if (otp_size <= area.size) return std::nullopt;
            return QStringLiteral("config.ini's otp_size %1 reaches past the %2's OTP area at %3, "
                                  "which holds %4 bytes; set otp_size to at most %4")
                .arg(otp_size)
                .arg(QLatin1String(area.family), hex(area.address))
                .arg(area.size);
        }
        known.append(QStringLiteral("%1 on an %2").arg(hex(area.address), QLatin1String(area.family)));
    }
    return QStringLiteral("config.ini's otp_address %1 is not where a chip's OTP area starts (%2), "
                          "so no good board's identity would be found there; correct otp_address")
        .arg(hex(otp_address), known.join(QStringLiteral(", ")));
}

// Reads the file's raw lines, because the values QSettings hands out no longer show a cut comment
// or an overridden key. The file is only read, and the warnings come in line order.
QStringList IniWarnings(const QString& ini_path) {
    QFile file(ini_path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    QStringList warnings;
    QMap<QString, int> first_line;
    QString section;
    int number = 0;
    while (!file.atEnd()) {
        // Counted before a line can be skipped, so blank lines, comments and section headers keep
        // the numbers in step with an editor's.
        ++number;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';'))) continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Kept with its brackets as a prefix for the keys that follow. The same key under [a]
            // and [b] becomes "[a]key" and "[b]key" and is no repeat; keys before any header have
            // an empty prefix.
            section = line;
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1);
        if (key == QLatin1String("device_id_list") && value.contains(QLatin1Char(';'))) {
            warnings.append(QStringLiteral("warning: config.ini line %1: device_id_list \"%2\" "
                                           "is read only up to its ';', which starts a comment; "
                                           "separate identities with commas")
                                .arg(number)
                                .arg(value.trimmed()));
        }
        const QString qualified = section + key;
        if (const auto earlier = first_line.constFind(qualified); earlier != first_line.cend()) {
            warnings.append(QStringLiteral("warning: config.ini line %1 gives %2 again (first on "
                                           "line %3); only line %1's value counts; keep one")
                                .arg(number)
                                .arg(key)
                                .arg(*earlier));
        } else {
            first_line.insert(qualified, number);
        }
    }
    return warnings;
}

// An entry reads NAME:VENDOR:PRODUCT with hexadecimal identifiers, so "Probe:0483:df11" gives
// "Probe" the pair (0x0483, 0xdf11). Fields after the third are ignored. A value without a comma
// arrives as a single string, which toStringList() turns into a list of one.
ProductTable ToProducts(const QVariant& value) {
    ProductTable products;
    for (const QString& entry : value.toStringList()) {
        const QStringList fields = entry.split(QLatin1Char(':'));
        // Entries without a name and both identifiers name no device.
        if (fields.size() < 3) continue;
        // Text that is not hexadecimal gives 0, and a longer number keeps its low 16 bits: "10483"
        // becomes 0x0483.
        const auto vendor = static_cast<uint16_t>(fields[1].toUInt(nullptr, 16) & 0xFFFF);
        const auto product = static_cast<uint16_t>(fields[2].toUInt(nullptr, 16) & 0xFFFF);
        // insert() replaces the pair stored under the same name, so the last entry for a name
        // wins.
        products.insert(fields[0], {vendor, product});
    }
    return products;
}

namespace {

// A single value arrives as a string, which toList() would turn into an empty list, hence the
// wrapping. An absent key has no entries, while an empty string counts as one empty entry.
QVariantList DeviceIdEntries(const QVariant& value) {
    if (!value.isValid()) return {};
    return value.typeId() == QMetaType::QString ? QVariantList{value} : value.toList();
}

}  // namespace

std::optional<QString> BadDeviceIdEntry(const QVariant& value) {
    // The star lets an empty entry pass, which ToDeviceIds accepts as 0 with a warning of its own.
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]*$"));
    for (const QVariant& item : DeviceIdEntries(value)) {
        const QString entry = item.toString().trimmed();
        if (!decimal.match(entry).hasMatch()) return entry;
    }
    return std::nullopt;
}

// The whole list is checked before the first id is appended, so one bad entry at the end also
// discards the good ones before it. Otherwise the ids keep the order of the entries, duplicates
// included.
QList<uint8_t> ToDeviceIds(const QVariant& value) {
    QList<uint8_t> ids;
    // Read as 0, such an entry would accept the wrong devices.
    if (const auto bad = BadDeviceIdEntry(value)) {
        qWarning().noquote() << QStringLiteral(
                                    "device_id_list entry \"%1\" is not a decimal number; no "
                                    "device is accepted until config.ini is corrected")
                                    .arg(*bad);
        return ids;
    }
    for (const QVariant& item : DeviceIdEntries(value)) {
        const QString entry = item.toString().trimmed();
        const int number = entry.toInt();
        // The mask also maps negative numbers into the byte: -1 becomes 255. The test below looks
        // at the number before the cut, so such an entry is still warned about.
        const auto id = static_cast<uint8_t>(number & 0xFF);
        // Read as documented, but a stray comma or a typo would accept another identity
        // unnoticed.
        if (entry.isEmpty() || number < 0 || number > 0xFF) {
            qWarning().noquote() << QStringLiteral(
                                        "warning: device_id_list entry \"%1\" is read as "
                                        "identity %2 (%3)")
                                        .arg(entry)
                                        .arg(id)
                                        .arg(entry.isEmpty()
                                                 ? QStringLiteral("an empty entry is 0")
                                                 : QStringLiteral("its lowest byte"));
        }
        ids.append(id);
    }
    return ids;
}

// An absent key and an empty value both give the default title; a title of spaces is kept as it
// is.
QString ToWindowTitle(const QVariant& value) {
    const QString title = value.toString();
    return title.isEmpty() ? QString::fromLatin1(kDefaultWindowTitle) : title;
}

std::optional<bool> ToVerifyAfterWrite(const QVariant& value) {
    // Must come before the text is read: an absent value would turn into empty text, which counts
    // as neither word and gives nothing.
    if (!value.isValid()) return false;
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
    return std::nullopt;
}

// Fills one slot for each signal, then checks the pair. "reset:!rts,boot0:dtr" gives reset on Rts
// with inverted set and boot0 on Dtr without it. The result has two layers: an error for bad text,
// and a success that holds no lines when nothing is configured. Parsing stops at the first error.
tl::expected<std::optional<hal::uart::BootLines>, QString> ToBootLines(const QVariant& value) {
    using hal::uart::BootLine;
    using hal::uart::ModemLine;
    // QSettings hands a value with a comma over as a list.
    const QString text = value.toStringList().join(QLatin1Char(',')).trimmed();
    if (text.isEmpty()) return std::nullopt;
    std::optional<BootLine> reset;
    std::optional<BootLine> boot0;
    for (const QString& entry : text.split(QLatin1Char(','))) {
        const QStringList fields = entry.trimmed().split(QLatin1Char(':'));
        // A trailing comma leaves an empty entry, which has one field and is refused here.
        if (fields.size() != 2) {
            return tl::unexpected(QStringLiteral("\"%1\" is not SIGNAL:LINE").arg(entry.trimmed()));
        }
        const QString signal = fields[0].trimmed().toLower();
        QString line = fields[1].trimmed().toLower();
        BootLine wired;
        wired.inverted = line.startsWith(QLatin1Char('!'));
        // Trimmed again, so a space between "!" and the line's name does no harm.
        if (wired.inverted) line = line.mid(1).trimmed();
        if (line == QLatin1String("dtr")) {
            wired.line = ModemLine::Dtr;
        } else if (line == QLatin1String("rts")) {
            wired.line = ModemLine::Rts;
        } else {
            return tl::unexpected(
                QStringLiteral("\"%1\" names no line dtr or rts").arg(fields[1].trimmed()));
        }
        // Pointing at the slot lets both signals share the check for repeats and the assignment
        // below.
        std::optional<BootLine>* slot = signal == QLatin1String("reset")   ? &reset
                                        : signal == QLatin1String("boot0") ? &boot0
                                                                           : nullptr;
        if (slot == nullptr) {
            return tl::unexpected(
                QStringLiteral("\"%1\" is neither reset nor boot0").arg(fields[0].trimmed()));
        }
        if (slot->has_value()) {
            return tl::unexpected(QStringLiteral("%1 is given twice").arg(signal));
        }
        *slot = wired;
    }
    if (!reset || !boot0) {
        return tl::unexpected(QStringLiteral("both reset and boot0 need a line"));
    }
    // Inversion is not compared, so "reset:rts,boot0:!rts" is refused too: one line cannot drive
    // two signals independently.
    if (reset->line == boot0->line) {
        return tl::unexpected(QStringLiteral("reset and boot0 need two different lines"));
    }
    return hal::uart::BootLines{*reset, *boot0};
}

// Separates three cases: a mode, a success without a value when nothing is stated, and an error
// for other text. Callers must test the outer result before the inner one.
tl::expected<std::optional<bool>, QString> ToDualBank(const QVariant& value) {
    const QString text = value.toString().trimmed().toLower();
    if (text.isEmpty()) return std::nullopt;
    if (text == QLatin1String("dual")) return true;
    if (text == QLatin1String("single")) return false;
    return tl::unexpected(QStringLiteral("neither dual nor single"));
}

// Needs no inner optional, since an absent value already has a meaning here: the same true as
// "auto".
tl::expected<bool, QString> ToRamLoader(const QVariant& value) {
    const QString text = value.toString().trimmed().toLower();
    if (text.isEmpty() || text == QLatin1String("auto")) return true;
    if (text == QLatin1String("off")) return false;
    return tl::unexpected(QStringLiteral("neither auto nor off"));
}

// Neither fails nor logs. For the boot lines, the bank mode, the loader and the verify flag,
// value_or() gives a refused value the same result as an absent key.
StartupConfig ReadStartupConfig(const QSettings& settings, const QDir& resources_dir) {
    StartupConfig startup;
    // An absolute name is used unchanged. With the key absent the path is the resources folder
    // itself, which ReadImage refuses as a folder.
    startup.firmware_path = resources_dir.filePath(settings.value("firmware_filename").toString());
    startup.interface_type = ToInterface(settings.value("interface"));
    startup.start_address = ToAddress(settings.value("start_address"));
    startup.programming_address = ToAddress(settings.value("programming_address"));
    startup.otp_address = ToAddress(settings.value("otp_address"));
    startup.otp_size = ToOtpSize(settings.value("otp_size"));
    startup.fw_target_type = settings.value("fw_target_type").toString();
    startup.verify_after_write =
        ToVerifyAfterWrite(settings.value("verify_after_write")).value_or(false);
    startup.boot_lines = ToBootLines(settings.value(kBootLinesKey)).value_or(std::nullopt);
    startup.dual_bank = ToDualBank(settings.value(kBankModeKey)).value_or(std::nullopt);
    startup.ram_loader = ToRamLoader(settings.value(kRamLoaderKey)).value_or(true);
    // Lower case is required, because ImagePinMismatch compares exactly and Sha256Hex writes small
    // letters.
    startup.firmware_sha256 = settings.value("firmware_sha256").toString().trimmed().toLower();
    return startup;
}

std::optional<QString> ImagePinProblem(const QSettings& settings) {
    // contains() is what tells an absent key, which is allowed, from an empty value, which the
    // pattern below refuses.
    if (!settings.contains(QStringLiteral("firmware_sha256"))) return std::nullopt;
    // Trimmed as in ReadStartupConfig, so spaces around a good digest are accepted in both places.
    const QString value = settings.value("firmware_sha256").toString().trimmed();
    static const QRegularExpression sha256(QStringLiteral("^[0-9a-fA-F]{64}$"));
    if (sha256.match(value).hasMatch()) return std::nullopt;
    return QStringLiteral("config.ini's firmware_sha256 \"%1\" is not a SHA-256; write the "
                          "image's SHA-256 as 64 hexadecimal digits, or leave the key out")
        .arg(value);
}

QString Sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(
        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Folders are tested first to give them a message of their own. An empty file is no error: it
// gives size 0 and the hash of no bytes.
tl::expected<ImageFacts, QString> ReadImage(const QString& path) {
    if (QFileInfo(path).isDir()) return tl::unexpected(QStringLiteral("it is a folder"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return tl::unexpected(file.errorString());
    const QByteArray bytes = file.readAll();
    // readAll() returns what it got before a failure, so without this test the hash of a partial
    // image would pass for that of the whole file.
    if (file.error() != QFileDevice::NoError) return tl::unexpected(file.errorString());
    return ImageFacts{bytes.size(), Sha256Hex(bytes)};
}

// Both digests must come in the same letter case. `source` goes into the message alone and does
// not affect the comparison.
std::optional<QString> ImagePinMismatch(const QString& image_path, const QString& actual_sha256,
                                        const QString& expected_sha256, const QString& source) {
    if (expected_sha256.isEmpty() || expected_sha256 == actual_sha256) return std::nullopt;
    return QStringLiteral("the firmware image %1 has SHA-256 %2, but %3 is %4")
        .arg(image_path, actual_sha256, source, expected_sha256);
}

std::function<std::optional<QString>(const QByteArray& image)> PinnedImageCheck(
    const StartupConfig& startup) {
    // The empty function returned here must be tested before use, since calling an empty
    // std::function throws std::bad_function_call.
    if (startup.firmware_sha256.isEmpty()) return {};
    // Captures copies of the two strings, so the check may outlive `startup`. It hashes the bytes
    // it is given and does not open the file again; the path serves the message.
    return [path = startup.firmware_path,
            expected = startup.firmware_sha256](const QByteArray& image) -> std::optional<QString> {
        const auto mismatch = ImagePinMismatch(path, Sha256Hex(image), expected,
                                               QStringLiteral("config.ini's firmware_sha256"));
        if (!mismatch) return std::nullopt;
        return *mismatch + QStringLiteral("; nothing was erased; ship the expected image or "
                                          "correct firmware_sha256");
    };
}

// "/opt/App/MacOS" gives "/opt/App/Resources". The step up is resolved in the text, without
// looking at the disk.
QString ResourcesPath(const QString& application_dir) {
    // Cleaned, not canonicalised: every path shown reads plainly, and inside a bundle whose
    // MacOS folder is a link this still names Contents/Resources.
    return QDir::cleanPath(application_dir + QStringLiteral("/../Resources"));
}

// Joins the name without checking that the program exists; a missing one shows up when it is
// started.
QString DfuUtilPath(const QString& resources_path) {
    return resources_path + QStringLiteral("/dfu-util");
}

}  // namespace config
