#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// A device the user may not open looks like no device at all unless someone says why. These
// texts say so and name the fix; the headless updater ends with them, the window logs them.
namespace device_access {

// Sorts before systemd's 73-seat-late.rules, which turns the uaccess tag into access.
inline constexpr const char* kUdevRulesName = "60-vantrel-updater.rules";
// Beside MacOS/ and Resources/ in the Linux bundle.
inline constexpr const char* kBundleUdevFolder = "udev";

// Where udev reads rules from on Debian; the administrator's folder first.
QStringList SystemRulesFolders();

// The USB devices ("vvvv:pppp", lower case, each once) that dfu-util found but was not
// allowed to open. A refusal that names no device counts as "". Empty: no refusal.
QStringList UsbAccessDenied(const QByteArray& dfu_util_output);

// How to give the user access through the updater's udev rules: installed ones are in
// force after replugging, for the user at the computer's seat; otherwise the bundle's copy
// beside `application_dir` is to be installed.
QString UdevRulesFix(const QString& application_dir, const QStringList& system_rules_folders);

// Whether the updater's udev rules are in one of these folders.
bool UdevRulesInstalled(const QStringList& system_rules_folders);

QString UsbAccessText(const QStringList& denied, const QString& fix);
// The fix found for the running program.
QString UsbAccessText(const QStringList& denied);

enum class PortAccess { Allowed, Denied, Missing, Unknown };
// What an errno from opening (or access()) a serial device node means to the user.
PortAccess ClassifyPortAccess(int error_number);

// Where the serial port checks look: the system's own folders, or a test's.
struct PortPaths {
    QString device_folder;     // where a port's bare name ("ttyUSB0") is a device node
    QStringList lock_folders;  // where QSerialPort keeps its lock files, in its order
    static PortPaths System();
};

// The device node a serial port name stands for, as QSerialPort opens it.
QString SerialPortLocation(const QString& port_name, const PortPaths& paths = PortPaths::System());

// `group`: the device node's group; without one (or root) Debian's dialout is named.
QString SerialAccessText(const QString& location, const QString& group);

// The failure line when the user may not read and write the serial device node at
// `location`; nothing when they may, or when something else is in the way.
std::optional<QString> SerialPortAccessProblem(const QString& location);
// The group whose members may open the serial device node at `location`, when this user may
// not; nothing when they may, or when something else is in the way.
std::optional<QString> SerialPortGroupToJoin(const QString& location);

// The lock file QSerialPort takes for the port at `location` ("LCK..ttyUSB0" in the first
// usable lock folder); empty when no folder is usable.
QString SerialPortLockPath(const QString& location, const PortPaths& paths = PortPaths::System());

// A process that holds a serial port: `pid` 0 when the system does not tell which; `program`
// its name, empty when unknown.
struct PortHolder {
    qint64 pid = 0;
    QString program;
};

// The live process, other than this one, that holds the serial device node at `location`:
// through its lock file, as another Qt program (another updater) does, or by having opened it
// exclusively (TIOCEXCL), as terminal programs do. Opening a held port fails, so it is asked
// before. A lock file whose process is gone is stale: it is removed where this user may, and
// never counts.
std::optional<PortHolder> SerialPortHolder(const QString& location,
                                           const PortPaths& paths = PortPaths::System());
// Why the device node at `location` cannot be opened as a serial port for any other cause
// than a holder or a permission: the system's words ("No such file or directory" for a node
// gone since the listing, "Is a directory"), or "not a terminal". None when it opens as one.
std::optional<QString> SerialPortOpenFailure(const QString& location);
// "minicom (pid 4711)", "process 4711", or "another program" when the system does not tell.
QString HolderName(const PortHolder& holder);

}  // namespace device_access
