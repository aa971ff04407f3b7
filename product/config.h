#pragma once

#include <QByteArray>
#include <QDir>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <optional>

#include <tl/expected.hpp>

#include "product/interface_type.h"
#include "uart/boot_lines.h"

namespace config {

// Product name to (USB vendor id, USB product id).
using ProductTable = QMap<QString, QPair<uint16_t, uint16_t>>;

inline constexpr const char* kDefaultWindowTitle = "Vantrel firmware updater";

// Conversions of config.ini values; an absent key arrives as an invalid QVariant.
targetInterfaceType ToInterface(const QVariant& value);
// Hexadecimal with 0x, octal with a leading 0, else decimal; anything else, or
// a value beyond 32 bits, gives 0.
uint32_t ToAddress(const QVariant& value);
// As an address (0x for hexadecimal); anything else, or a value beyond 32 bits, gives 0.
uint64_t ToOtpSize(const QVariant& value);

// A chip's one-time-programmable area, where its identity records are laid.
struct OtpArea {
    const char* family;
    uint32_t address;
    uint32_t size;  // bytes
};
// The OTP areas of the chips this updater writes: STM32G4 (RM0440, "OTP area": 1 Kbyte at
// 0x1FFF7000) and STM32U5 (RM0456, "OTP area": 512 bytes at 0x0BFA0000).
inline constexpr OtpArea kOtpAreas[] = {{"STM32G4", 0x1FFF7000, 1024},
                                        {"STM32U5", 0x0BFA0000, 512}};
// Why otp_address and otp_size do not name a known chip's OTP area: the address is not
// where one starts (a record store read from elsewhere finds no identity on a good board), or
// the size reaches past it. Names the key; none when they do.
std::optional<QString> OtpAreaProblem(uint32_t otp_address, uint64_t otp_size);

// What QSettings reads silently otherwise: a ';' inside device_id_list (it starts a comment,
// so "7;3" is read as 7) and a key given twice (the last one counts). One warning each,
// naming the line; none for a file that cannot be read.
QStringList IniWarnings(const QString& ini_path);
ProductTable ToProducts(const QVariant& value);
// Decimal numbers, each cut to its low byte (300 is 44, an empty entry 0), each such entry
// with a warning naming what it is read as. An entry that is not a decimal number ("0x03",
// "x") makes the whole list empty, so no device is accepted, and is logged.
QList<uint8_t> ToDeviceIds(const QVariant& value);
// The first entry of device_id_list that is not a decimal number; none when all are.
std::optional<QString> BadDeviceIdEntry(const QVariant& value);
QString ToWindowTitle(const QVariant& value);
// "true" or "false", in any case; absent is false. Anything else gives nothing.
std::optional<bool> ToVerifyAfterWrite(const QVariant& value);
// uart_boot_lines: "reset:LINE,boot0:LINE", LINE dtr or rts with a leading "!" when the board
// inverts it, in either order. Absent or empty: no line is wired. The error says what is wrong.
tl::expected<std::optional<hal::uart::BootLines>, QString> ToBootLines(const QVariant& value);
inline constexpr const char* kBootLinesKey = "uart_boot_lines";
// flash_bank_mode: "dual" or "single" in any case (true: dual), a 0x469's option bit DBANK,
// for a chip whose bootloader will not read its option word. Absent or empty: not stated. The
// error says what is wrong.
tl::expected<std::optional<bool>, QString> ToDualBank(const QVariant& value);
inline constexpr const char* kBankModeKey = "flash_bank_mode";
// uart_loader: "auto" or "off" in any case (true: auto), whether the UART road writes through
// the RAM loader where the chip and the port allow it. Absent or empty: auto. The error says
// what is wrong.
tl::expected<bool, QString> ToRamLoader(const QVariant& value);
inline constexpr const char* kRamLoaderKey = "uart_loader";

// What start-up reads before the window exists.
struct StartupConfig {
    QString firmware_path;
    targetInterfaceType interface_type = UART;
    uint32_t start_address = 0;
    uint32_t programming_address = 0;
    uint32_t otp_address = 0;
    uint64_t otp_size = 0;
    QString fw_target_type;
    bool verify_after_write = false;  // read the image back before it is started
    // UART: the bridge's lines that put the chip into its bootloader; none when not wired or
    // when the key's value is bad (ToBootLines tells).
    std::optional<hal::uart::BootLines> boot_lines;
    // UART: flash_bank_mode, true for dual bank; none when not stated or when the value is bad
    // (ToDualBank tells).
    std::optional<bool> dual_bank;
    // UART: uart_loader; auto (true) when the value is bad (ToRamLoader tells).
    bool ram_loader = true;
    // The SHA-256 the image must have (firmware_sha256), lower-case hexadecimal; empty: any.
    QString firmware_sha256;
};

// firmware_sha256 given, but not a SHA-256 (64 hexadecimal digits): the line that says so,
// without "bad configuration: ". An empty value is refused too: it would turn the pin off
// unseen.
std::optional<QString> ImagePinProblem(const QSettings& settings);

// The SHA-256 of `bytes`, lower-case hexadecimal.
QString Sha256Hex(const QByteArray& bytes);
struct ImageFacts {
    qint64 size = 0;
    QString sha256;
};
// The image file at `path` read whole; the error says why it cannot be (a folder, a read
// error, missing).
tl::expected<ImageFacts, QString> ReadImage(const QString& path);
// Why the image at `image_path` is not the one `source` pins: "the firmware image PATH has
// SHA-256 ACTUAL, but SOURCE is EXPECTED". None when it is, or when `expected_sha256` is empty.
std::optional<QString> ImagePinMismatch(const QString& image_path, const QString& actual_sha256,
                                        const QString& expected_sha256, const QString& source);
// The check of config.ini's firmware_sha256 on the image each update reads: the reason the
// image is refused, none when it is the pinned one. Empty when nothing is pinned.
std::function<std::optional<QString>(const QByteArray& image)> PinnedImageCheck(
    const StartupConfig& startup);

StartupConfig ReadStartupConfig(const QSettings& settings, const QDir& resources_dir);

// The application's resources folder: beside the executable, in a bundle's layout.
QString ResourcesPath(const QString& application_dir);
QString DfuUtilPath(const QString& resources_path);

}  // namespace config
