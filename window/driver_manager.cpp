/*
 * Compares the installed macOS driver with the shipped one by hashing both executables, and
 * replaces it by running external programs one after another. Each step blocks the calling thread
 * until its program ends or a timeout passes. The window asks for the version first, removes an
 * old copy before installing, and checks last that the system lists the extension as enabled.
 */
#include "window/driver_manager.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

DriverEnvironment DriverEnvironment::ForApplicationDir(const QString& application_dir) {
    DriverEnvironment env;
    // The ".." stays in the path and is resolved when the file is opened: "X.app/Contents/MacOS"
    // leads to "X.app/Contents/Resources/CP210xVCPDriver.app".
    env.shipped_app = application_dir + "/../Resources/CP210xVCPDriver.app";
    env.shipped_executable = env.shipped_app + "/Contents/MacOS/CP210xVCPDriver";
    return env;
}

namespace {

QByteArray Sha256Of(QFile& file) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A read failure counts as an empty digest.
    if (!hash.addData(&file)) return {};
    return hash.result();
}

}  // namespace

DriverManager::DriverManager(DriverEnvironment environment) : env_(std::move(environment)) {}

int DriverManager::CheckDriverVersion() {
    if (!QFileInfo::exists(env_.installed_app)) return NoDriver;
    QFile installed(env_.installed_executable);
    QFile shipped(env_.shipped_executable);
    if (!installed.open(QIODevice::ReadOnly) || !shipped.open(QIODevice::ReadOnly)) return NoDriver;
    // No version number is read: one differing byte gives OldDriver, even if the installed copy is
    // the newer one.
    return Sha256Of(installed) == Sha256Of(shipped) ? SameDriver : OldDriver;
}

bool DriverManager::UninstallDriver() {
    QProcess process;
    process.start(env_.installed_executable, {"uninstall"});
    if (!process.waitForFinished(env_.step_timeout_ms)) {
        qDebug() << "Uninstall failed with error: " << process.errorString();
        return false;
    }
    const QString script = QStringLiteral("do shell script \"%1\" with administrator privileges")
                               .arg("rm -rf /Applications/CP210xVCPDriver.app");
    process.start(env_.osascript, {"-e", script});
    // The time the user takes to type the password counts against this timeout too.
    if (!process.waitForFinished(env_.step_timeout_ms)) {
        qDebug() << "Removing old driver failed with error: " << process.errorString();
        return false;
    }
    // A cancelled or refused password prompt ends osascript with a non-zero code:
    // the old driver is still there.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qDebug() << "Removing old driver failed with error: "
                 << QString::fromUtf8(process.readAllStandardError()).trimmed();
        return false;
    }
    return true;
}

bool DriverManager::InstallDriver() {
    QProcess process;
    // Given an existing target folder, cp -R would put the copy inside it, so an old bundle has to
    // be gone before this runs.
    process.start(env_.cp, {"-R", env_.shipped_app, env_.installed_app});
    if (!process.waitForFinished(env_.short_timeout_ms))
        qDebug() << "Copy failed with error: " << process.errorString();
    process.start(env_.installed_executable, {"install"});
    if (!process.waitForStarted(env_.short_timeout_ms))
        qDebug() << "Install failed to start with error: " << process.errorString();
    if (!process.waitForFinished(env_.step_timeout_ms))
        qDebug() << "Install failed with error: " << process.errorString();
    return true;
}

bool DriverManager::CheckDriverEnabled() {
    QProcess process;
    process.start(env_.systemextensionsctl, {"list"});
    process.waitForFinished(env_.short_timeout_ms);
    // The dot does not match a line break, so the identifier and the state must stand on the same
    // line of the listing; another extension's enabled state does not count.
    static const QRegularExpression enabled(R"(com.silabs.cp210x.*\[activated enabled\])");
    return enabled.match(QString::fromUtf8(process.readAllStandardOutput())).hasMatch();
}
