#include <QApplication>
#include <QDir>
#include <QSettings>
#include <memory>

#include "app/config.h"
#include "window/main_window.h"
#include "worker/dfu_updater.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QString resources_path = config::ResourcesPath(QCoreApplication::applicationDirPath());
    const QString dfu_util_path = config::DfuUtilPath(resources_path);
    QApplication::setStyle("fusion");

    const QDir resources_dir(resources_path);
    const QSettings settings(resources_dir.filePath("config.ini"), QSettings::IniFormat);
    const config::StartupConfig startup = config::ReadStartupConfig(settings, resources_dir);

    auto worker = std::make_unique<DfuUpdater>(startup.interface_type, startup.firmware_path,
                                               startup.start_address, startup.programming_address,
                                               startup.otp_address, startup.otp_size,
                                               startup.fw_target_type, dfu_util_path);
    MainWindow window(resources_dir, settings, dfu_util_path, startup.interface_type,
                      std::move(worker));
    window.show();
    return QApplication::exec();
}
