// Writes the udev rules for the devices of a config.ini's product_list.
//   vantrel-make-udev-rules CONFIG_INI OUTPUT
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <cstdio>

#include "packaging/udev_rules.h"
#include "product/config.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: vantrel-make-udev-rules CONFIG_INI OUTPUT\n");
        return 2;
    }
    const QString& config_path = arguments[1];
    // QSettings reads a missing file as an empty one, which would give rules for no product.
    if (!QFileInfo(config_path).isFile()) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(config_path));
        return 1;
    }
    const QSettings settings(config_path, QSettings::IniFormat);
    QSaveFile out(arguments[2]);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(
            packaging::UdevRules(config::ToProducts(settings.value("product_list"))).toUtf8()) <
            0 ||
        !out.commit()) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(arguments[2]),
                     qPrintable(out.errorString()));
        return 1;
    }
    return 0;
}
