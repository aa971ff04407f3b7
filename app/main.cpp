#include <QApplication>
#include <QDebug>
#include <QMessageBox>

#include "app/startup.h"
#include "product/config.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QString resources_path = config::ResourcesPath(QCoreApplication::applicationDirPath());
    QApplication::setStyle("fusion");
    if (const auto problem = startup::ConfigurationProblem(resources_path)) {
        qCritical().noquote() << *problem;
        QMessageBox::critical(nullptr, QString::fromLatin1(config::kDefaultWindowTitle), *problem);
        return 3;
    }
    const auto window = startup::CreateMainWindow(resources_path);
    window->show();
    return QApplication::exec();
}
