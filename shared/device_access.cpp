/*
 * Finds out why a USB or serial device cannot be used and builds the text that tells the user what
 * to do about it. On the USB side, the refusals picked out of dfu-util's output are joined with
 * advice that depends on where the udev rules are found. On the serial side, an errno is sorted
 * into a kind of access, and only a refusal leads on to the node's group and the usermod advice.
 * Holders of a port are looked for first through the lock file and then by a trial open. The
 * functions keep no state between calls, but SerialPortHolder can delete a stale lock file.
 */
#include "shared/device_access.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>
#include <QLockFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <cerrno>
#include <vector>

namespace device_access {
namespace {

// Retries with a buffer four times as large, from 4096 bytes up to 1 MiB, as long as the call
// reports ERANGE. Any other error, an unknown gid or a group too big for the last buffer gives an
// empty name, which GroupToJoin turns into dialout.
QString GroupName(gid_t gid) {
    group entry{};
    group* found = nullptr;
    // The worker's thread asks too, so not getgrgid. A group with many members needs room.
    for (std::size_t size = 4096; size <= 1024 * 1024; size *= 4) {
        std::vector<char> buffer(size);
        const int error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) continue;
        if (error != 0 || found == nullptr) return {};
        // gr_name points into buffer, so it has to be copied into the QString before the buffer
        // goes out of scope.
        return QString::fromLocal8Bit(found->gr_name);
    }
    return {};
}

// Makes text one shell word. Inside single quotes only the quote itself is special, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
QString ShellQuoted(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A zombie still answers kill(pid, 0) but holds nothing.
bool ProcessAlive(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = status.readAll();
    // The line reads like "4711 (name) S ...", and the name may itself hold spaces and
    // parentheses, so the state letter is found two places after the last ')'.
    const qsizetype end = line.lastIndexOf(')');
    return end >= 0 && line.size() > end + 2 && line.at(end + 2) != 'Z' && line.at(end + 2) != 'X';
}

// The kernel ends comm with a newline, hence the trim. The result is empty when the process is
// gone.
QString ProgramName(qint64 pid) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly)) return {};
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

// The first process but `own` with the device node open; 0 when none can be seen (another
// user's processes are hidden from an ordinary user).
qint64 ProcessWithOpen(const QString& location, qint64 own) {
    // The links below /proc/<pid>/fd show the real node, so a location such as a /dev/serial/by-id
    // link has to be resolved before the comparison.
    const QString target = QFileInfo(location).canonicalFilePath();
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : processes) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        // /proc also holds folders that are not processes, such as "sys"; only names that are
        // numbers count.
        if (!number || pid == own) continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        // On Unix, QDir::System is the filter that lets device nodes through.
        for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
            if (fd.symLinkTarget() == target) return pid;
        }
    }
    return 0;
}

}  // namespace

PortPaths PortPaths::System() {
    // The order of the lock folders matters: SerialPortLockPath stops at the first usable one, and
    // another order could look for the lock where QSerialPort does not put it.
    return {QStringLiteral("/dev"),
            {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
             QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
             QStringLiteral("/tmp"), QStringLiteral("/var/tmp"), QStringLiteral("/var/lock/lockdev"),
             QStringLiteral("/run/lock")}};
}

// With the system's paths, "/dev/ttyUSB0" gives "/LCK..ttyUSB0" and "/dev/serial/by-id/x" gives
// "/LCK..serial_by-id_x", each appended to the chosen folder.
QString SerialPortLockPath(const QString& location, const PortPaths& paths) {
    // QSerialPort names the lock by the node's path below /dev, wherever the node is.
    QString name = location.startsWith(QLatin1String("/dev/")) ? location.mid(5) : location;
    // The closing slash keeps a folder that merely begins with the same letters from matching:
    // "/tmp/dev" must not shorten "/tmp/dev2/ttyUSB0".
    const QString device_folder = paths.device_folder + QLatin1Char('/');
    if (name.startsWith(device_folder)) name = name.mid(device_folder.size());
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.prepend(QLatin1String("/LCK.."));
    for (const QString& folder : paths.lock_folders) {
        const QFileInfo info(folder);
        // A folder this user cannot write to still counts when the lock is already there, so that
        // a lock made by another user is found.
        if (info.isReadable() && (QFile::exists(folder + name) || info.isWritable()))
            return folder + name;
    }
    return {};
}

QStringList SystemRulesFolders() {
    // UdevRulesFix names the first folder that holds the rules, so this order decides which path
    // the user is shown.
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
        // An access error without an id becomes an empty entry rather than being dropped, so the
        // list is not empty whenever there was a refusal. UsbAccessText takes such entries out
        // again before naming devices.
        const QString entry =
            match.hasMatch() ? (match.captured(1) + ':' + match.captured(2)).toLower() : QString();
        if (!denied.contains(entry)) denied.append(entry);
    }
    return denied;
}

bool UdevRulesInstalled(const QStringList& system_rules_folders) {
    for (const QString& folder : system_rules_folders) {
        if (QFileInfo::exists(QDir(folder).filePath(QString::fromLatin1(kUdevRulesName))))
            return true;
    }
    return false;
}

// Tries three answers in order: rules already installed, a copy in the bundle that can be given as
// a ready command, and last a general text with only the file's name. Installed rules come first
// because copying them again would not help.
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
    // The path goes up one level from the program's folder: "/opt/app/MacOS" leads to
    // "/opt/app/udev/" and the rules' name. cleanPath removes the ".." so that the command shown
    // is easy to read.
    const QString shipped = QDir::cleanPath(
        QDir(application_dir)
            .filePath(QStringLiteral("../%1/%2").arg(QLatin1String(kBundleUdevFolder), name)));
    // An empty application_dir would make QDir use the current folder, and a file found from there
    // is not the bundle's.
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
    // Both values go into one arg call, so a "%2" inside the device text is not taken for a
    // placeholder.
    return QStringLiteral("connection failed: no permission to open %1 (LIBUSB_ERROR_ACCESS); %2")
        .arg(device, fix);
}

QString UsbAccessText(const QStringList& denied) {
    // applicationDirPath needs an application object; without one the empty folder leads
    // UdevRulesFix past the bundle's copy.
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
        // Codes such as EBUSY end here, so a port held by another program is not reported as a
        // missing permission.
        default:
            return PortAccess::Unknown;
    }
}

QString SerialPortLocation(const QString& port_name, const PortPaths& paths) {
    // A name that starts with a slash is taken as a full path; "ttyUSB0" becomes "/dev/ttyUSB0"
    // with the system's paths.
    return port_name.startsWith(QLatin1Char('/')) ? port_name
                                                  : paths.device_folder + QLatin1Char('/') + port_name;
}

// Joining root is no fix; Debian gives serial ports to dialout.
QString GroupToJoin(const QString& group) {
    return group.isEmpty() || group == QLatin1String("root") ? QStringLiteral("dialout") : group;
}

QString SerialAccessText(const QString& location, const QString& group) {
    const QString named = GroupToJoin(group);
    return QStringLiteral(
               "connection failed: no permission to open the serial port %1; add "
               "your user to its group %2 (sudo usermod -aG %2 $USER), log out and "
               "in again, and run again")
        .arg(location, named);
}

std::optional<QString> SerialPortGroupToJoin(const QString& location) {
    const QByteArray path = QFile::encodeName(location);
    // errno means something only after a failure, so success is mapped to 0 here, which
    // ClassifyPortAccess reads as Allowed.
    const int error_number = ::access(path.constData(), R_OK | W_OK) == 0 ? 0 : errno;
    if (ClassifyPortAccess(error_number) != PortAccess::Denied) return std::nullopt;
    struct stat node {};
    // stat needs no permission on the node itself, so the group can usually be read even though
    // access was refused. If it fails, the empty name yields dialout.
    return GroupToJoin(::stat(path.constData(), &node) == 0 ? GroupName(node.st_gid) : QString());
}

std::optional<QString> SerialPortAccessProblem(const QString& location) {
    const std::optional<QString> group = SerialPortGroupToJoin(location);
    if (!group) return std::nullopt;
    return SerialAccessText(location, *group);
}

QString HolderName(const PortHolder& holder) {
    if (holder.pid <= 0) return QStringLiteral("another program");
    if (holder.program.isEmpty()) return QStringLiteral("process %1").arg(holder.pid);
    return QStringLiteral("%1 (pid %2)").arg(holder.program).arg(holder.pid);
}

std::optional<PortHolder> SerialPortHolder(const QString& location, const PortPaths& paths) {
    const qint64 own = QCoreApplication::applicationPid();
    const QString lock_path = SerialPortLockPath(location, paths);
    if (!lock_path.isEmpty() && QFile::exists(lock_path)) {
        qint64 pid = 0;
        QString host;
        QString application;
        // Only read: QLockFile::tryLock would take a live holder's lock once it is older
        // than its stale time.
        QLockFile(lock_path).getLockInfo(&pid, &host, &application);
        // /proc describes this machine only, so a lock from another host counts as held without
        // asking ProcessAlive. A lock with no host name is treated as local.
        const bool elsewhere = !host.isEmpty() && host != QSysInfo::machineHostName();
        if (pid > 0 && pid != own && (elsewhere || ProcessAlive(pid))) {
            const QString program = ProgramName(pid);
            return PortHolder{pid, program.isEmpty() ? QFileInfo(application).fileName() : program};
        }
        // Reached with another process's pid only when that process belongs to this host and is no
        // longer alive. This process's own lock and one without a usable pid are left alone.
        if (pid > 0 && pid != own) QFile::remove(lock_path);
    }
    // An exclusive holder leaves no file; only opening tells. The node is closed at once.
    const QByteArray path = QFile::encodeName(location);
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming this process's controlling terminal.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Only EBUSY points to a holder. A missing node or a refused permission is left to the other
    // checks.
    if (errno != EBUSY) return std::nullopt;
    const qint64 pid = ProcessWithOpen(location, own);
    return PortHolder{pid, pid > 0 ? ProgramName(pid) : QString()};
}

// Every failed open is put into words, EACCES and EBUSY included, so permission and holder have to
// be ruled out before this is asked. A node that opens is still turned down if it is no terminal,
// as with /dev/null.
std::optional<QString> SerialPortOpenFailure(const QString& location) {
    const QByteArray path = QFile::encodeName(location);
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return qt_error_string(errno);
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    if (terminal) return std::nullopt;
    return QStringLiteral("not a terminal");
}

}  // namespace device_access
