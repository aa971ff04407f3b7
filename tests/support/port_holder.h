#pragma once

#include <QFile>
#include <QProcess>
#include <QString>
#include <QSysInfo>
#include <memory>

// Another program holding a serial port, as a terminal program or a second updater does.
namespace test {

// Opens the device node at `location` exclusively (TIOCEXCL, no lock file) and keeps it until
// the process is ended. Null when it could not.
// `as_nobody`: the holder runs as the user nobody (the caller is root).
inline std::unique_ptr<QProcess> HoldExclusively(const QString& location, bool as_nobody = false) {
    auto holder = std::make_unique<QProcess>();
    const QStringList nobody = {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                QStringLiteral("--clear-groups"),
                                // Debian's own: a python3 under /root is not open to nobody.
                                QStringLiteral("/usr/bin/python3")};
    holder->start(
        as_nobody ? QStringLiteral("setpriv") : QStringLiteral("python3"),
        (as_nobody ? nobody : QStringList()) +
            QStringList{QStringLiteral("-c"),
                        QStringLiteral("import fcntl, os, sys, termios, time\n"
                                       "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                                       "fcntl.ioctl(fd, termios.TIOCEXCL)\n"
                                       "print('held', flush=True)\n"
                                       "time.sleep(600)\n"),
                        location});
    if (!holder->waitForReadyRead(10000) || !holder->readAll().startsWith("held")) return nullptr;
    return holder;
}

// Whether an exclusive hold keeps this process out: it does not when the process has the
// capability to override it (CAP_SYS_ADMIN), as root outside a container has.
inline bool ExclusiveHoldRefusesUs(const QString& location) {
    QFile node(location);
    const bool opened = node.open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    return !opened;
}

// A process that only sleeps, named "sleep", to stand in a lock file.
inline std::unique_ptr<QProcess> Sleeper() {
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral("sleep"), {QStringLiteral("600")});
    if (!process->waitForStarted(10000)) return nullptr;
    return process;
}

// The id of a process that has ended (and was reaped): what a killed updater's lock names.
inline qint64 EndedProcessId() {
    QProcess process;
    process.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    if (!process.waitForStarted(10000)) return 0;
    const qint64 pid = process.processId();  // 0 once it has ended
    process.kill();
    process.waitForFinished(10000);
    return pid;
}

// A lock file as QLockFile writes it, naming `pid` as its holder on this machine.
inline bool WriteLock(const QString& lock_path, qint64 pid, const QString& application) {
    QFile lock(lock_path);
    if (!lock.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    lock.write(QByteArray::number(pid) + '\n' + application.toUtf8() + '\n' +
               QSysInfo::machineHostName().toUtf8() + '\n');
    return true;
}

}  // namespace test
