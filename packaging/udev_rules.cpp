/*
 * Builds the text of a udev rules file from a product table: a fixed head, a block for a product
 * that brings a new rule, and a closing label. UdevRules gathers the lines in order and takes a
 * device's two rules from UsbDeviceRule and SerialPortRule, which both format identifiers with
 * Hex. Rules are compared as finished text, so a repeated identifier pair is written once.
 */
#include "packaging/udev_rules.h"

#include <QSet>
#include <QStringList>

namespace packaging {
namespace {

constexpr QPair<uint16_t, uint16_t> kStmDfuBootloader{0x0483, 0xdf11};

// 0x0483 gives "0483" and 0xdf11 gives "df11".
QString Hex(uint16_t id) {
    // sysfs writes the identifiers as four lower-case digits, and udev compares text.
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

QString UsbDeviceRule(QPair<uint16_t, uint16_t> ids) {
    return QStringLiteral(R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="%1", )"
                          R"(ATTR{idProduct}=="%2", TAG+="uaccess")")
        .arg(Hex(ids.first), Hex(ids.second));
}

// A bridge's serial port lies below its USB device.
QString SerialPortRule(QPair<uint16_t, uint16_t> ids) {
    // ATTRS also searches the parent devices, where a tty finds its bridge's identifiers; ATTR in
    // UsbDeviceRule looks at the matched device alone.
    return QStringLiteral(R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="%1", ATTRS{idProduct}=="%2", )"
                          R"(TAG+="uaccess")")
        .arg(Hex(ids.first), Hex(ids.second));
}

// A product name must not end the comment line it stands in.
QString CommentText(const QString& text) {
    QString plain;
    // A newline is not printable and becomes a space; simplified() then trims the ends and folds
    // runs of spaces, so "A\n B" gives "A B".
    for (const QChar c : text) plain += c.isPrint() ? c : QLatin1Char(' ');
    return plain.simplified();
}

}  // namespace

QString UdevRules(const config::ProductTable& products) {
    QStringList lines{
        QStringLiteral("# Vantrel firmware updater: the user logged in at the computer's seat may "
                       "open"),
        QStringLiteral("# the devices it updates. systemd's 73-seat-late.rules turns the uaccess "
                       "tag"),
        QStringLiteral("# into access, so this file's name sorts before it. Made from the "
                       "product_list"),
        QStringLiteral("# of the updater's config.ini."),
        QStringLiteral(R"(ACTION=="remove", GOTO="vantrel_updater_end")"),
        QString(),
        QStringLiteral("# STM32 system bootloader in USB DFU mode"),
        UsbDeviceRule(kStmDfuBootloader),
    };
    // Takes the last line of the list above, so the bootloader's rule must stay there. A product
    // with the same identifiers then gets its serial port rule but no second USB rule.
    QSet<QString> written{lines.last()};
    for (auto product = products.cbegin(); product != products.cend(); ++product) {
        QStringList rules;
        for (const QString& rule :
             {UsbDeviceRule(product.value()), SerialPortRule(product.value())}) {
            if (written.contains(rule)) continue;
            written.insert(rule);
            rules.append(rule);
        }
        // A second name for an identifier pair already written adds no rule, so its heading is
        // dropped too.
        if (rules.isEmpty()) continue;
        lines << QString() << QStringLiteral("# %1 (product_list)").arg(CommentText(product.key()));
        lines << rules;
    }
    // The GOTO in the head jumps here on "remove" events, so the label has to follow the last
    // rule.
    lines << QString() << QStringLiteral(R"(LABEL="vantrel_updater_end")");
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace packaging
