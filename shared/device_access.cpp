#include "shared/device_access.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <cerrno>
#include <vector>

namespace device_access {
namespace {

QString GroupName(gid_t gid) {
    group entry{};
    group* found = nullptr;
    // The worker's thread asks too, so not getgrgid. A group with many members needs room.
    for (std::size_t size = 4096; size <= 1024 * 1024; size *= 4) {
        std::vector<char> buffer(size);
        const int error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) continue;
        if (error != 0 || found == nullptr) return {};
        return QString::fromLocal8Bit(found->gr_name);
    }
    return {};
}

QString ShellQuoted(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The lock file QSerialPort takes for a port ("LCK..ttyUSB0" in the first usable lock
// folder), where another program that holds the port through Qt is seen.
QString PortLockPath(const QString& location) {
    QString name = location.startsWith(QLatin1String("/dev/")) ? location.mid(5) : location;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.prepend(QLatin1String("/LCK.."));
    for (const QString& folder :
         {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
          QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
          QStringLiteral("/tmp"), QStringLiteral("/var/tmp"), QStringLiteral("/var/lock/lockdev"),
          QStringLiteral("/run/lock")}) {
        const QFileInfo info(folder);
        if (info.isReadable() && (QFile::exists(folder + name) || info.isWritable()))
            return folder + name;
    }
    return {};
}

}  // namespace

QStringList SystemRulesFolders() {
    return {QStringLiteral("/etc/udev/rules.d"), QStringLiteral("/lib/udev/rules.d"),
            QStringLiteral("/usr/lib/udev/rules.d")};
}

QStringList UsbAccessDenied(const QByteArray& dfu_util_output) {
    // dfu-util 0.11: "Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_ACCESS)"
    static const QRegularExpression device(
        QStringLiteral(R"(\b([0-9a-fA-F]{4}):([0-9a-fA-F]{4})\b)"));
    QStringList denied;
    for (const QString& line : QString::fromUtf8(dfu_util_output).split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("LIBUSB_ERROR_ACCESS"))) continue;
        const QRegularExpressionMatch match = device.match(line);
        const QString entry =
            match.hasMatch() ? (match.captured(1) + ':' + match.captured(2)).toLower() : QString();
        if (!denied.contains(entry)) denied.append(entry);
    }
    return denied;
}

QString UdevRulesFix(const QString& application_dir, const QStringList& system_rules_folders) {
    const QString name = QString::fromLatin1(kUdevRulesName);
    for (const QString& folder : system_rules_folders) {
        const QString installed = QDir(folder).filePath(name);
        if (QFileInfo::exists(installed)) {
            return QStringLiteral(
                       "the updater's udev rules (%1) give access to the user logged "
                       "in at the computer itself: unplug and replug the device, and "
                       "run the updater in that session, not over ssh")
                .arg(installed);
        }
    }
    const QString shipped = QDir::cleanPath(
        QDir(application_dir)
            .filePath(QStringLiteral("../%1/%2").arg(QLatin1String(kBundleUdevFolder), name)));
    if (!application_dir.isEmpty() && QFileInfo::exists(shipped)) {
        return QStringLiteral(
                   "install the udev rules shipped with the updater: sudo cp %1 "
                   "/etc/udev/rules.d/ && sudo udevadm control --reload-rules, then "
                   "unplug and replug the device")
            .arg(ShellQuoted(shipped));
    }
    return QStringLiteral(
               "install the udev rules shipped with the updater (%1) into "
               "/etc/udev/rules.d, run sudo udevadm control --reload-rules, then "
               "unplug and replug the device")
        .arg(name);
}

QString UsbAccessText(const QStringList& denied, const QString& fix) {
    QStringList named = denied;
    named.removeAll(QString());
    const QString device = named.isEmpty()
                               ? QStringLiteral("a USB DFU device")
                               : QStringLiteral("the USB DFU device %1").arg(named.join(", "));
    return QStringLiteral("connection failed: no permission to open %1 (LIBUSB_ERROR_ACCESS); %2")
        .arg(device, fix);
}

QString UsbAccessText(const QStringList& denied) {
    const QString application_dir = QCoreApplication::instance() != nullptr
                                        ? QCoreApplication::applicationDirPath()
                                        : QString();
    return UsbAccessText(denied, UdevRulesFix(application_dir, SystemRulesFolders()));
}

PortAccess ClassifyPortAccess(int error_number) {
    switch (error_number) {
        case 0:
            return PortAccess::Allowed;
        case EACCES:
        case EPERM:
            return PortAccess::Denied;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            return PortAccess::Missing;
        default:
            return PortAccess::Unknown;
    }
}

QString SerialPortLocation(const QString& port_name) {
    return port_name.startsWith(QLatin1Char('/')) ? port_name : QStringLiteral("/dev/") + port_name;
}

QString SerialAccessText(const QString& location, const QString& group) {
    const QString named =
        group.isEmpty() || group == QLatin1String("root") ? QStringLiteral("dialout") : group;
    return QStringLiteral(
               "connection failed: no permission to open the serial port %1; add "
               "your user to its group %2 (sudo usermod -aG %2 $USER), log out and "
               "in again, and run again")
        .arg(location, named);
}

std::optional<QString> SerialPortAccessProblem(const QString& location) {
    const QByteArray path = QFile::encodeName(location);
    const int error_number = ::access(path.constData(), R_OK | W_OK) == 0 ? 0 : errno;
    if (ClassifyPortAccess(error_number) != PortAccess::Denied) return std::nullopt;
    struct stat node {};
    const QString group = ::stat(path.constData(), &node) == 0 ? GroupName(node.st_gid) : QString();
    return SerialAccessText(location, group);
}

std::optional<qint64> SerialPortHolder(const QString& location) {
    const QString path = PortLockPath(location);
    if (path.isEmpty() || !QFile::exists(path)) return std::nullopt;
    QLockFile lock(path);
    if (lock.tryLock(0)) {
        lock.unlock();
        return std::nullopt;
    }
    qint64 pid = 0;
    QString host;
    QString application;
    if (lock.error() != QLockFile::LockFailedError) return std::nullopt;
    lock.getLockInfo(&pid, &host, &application);
    return pid;
}

}  // namespace device_access
