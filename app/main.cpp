#include <QApplication>

#include "product/config.h"
#include "app/startup.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QString resources_path = config::ResourcesPath(QCoreApplication::applicationDirPath());
    QApplication::setStyle("fusion");
    const auto window = startup::CreateMainWindow(resources_path);
    window->show();
    return QApplication::exec();
}
