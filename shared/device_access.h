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

QString UsbAccessText(const QStringList& denied, const QString& fix);
// The fix found for the running program.
QString UsbAccessText(const QStringList& denied);

enum class PortAccess { Allowed, Denied, Missing, Unknown };
// What an errno from opening (or access()) a serial device node means to the user.
PortAccess ClassifyPortAccess(int error_number);

// The device node a serial port name stands for, as QSerialPort opens it.
QString SerialPortLocation(const QString& port_name);

// `group`: the device node's group; without one (or root) Debian's dialout is named.
QString SerialAccessText(const QString& location, const QString& group);

// The failure line when the user may not read and write the serial device node at
// `location`; nothing when they may, or when something else is in the way.
std::optional<QString> SerialPortAccessProblem(const QString& location);

// The id of the live process that holds the serial device node at `location` through its
// lock file, as another Qt program (another updater) does; a stale lock of a process that
// died does not count. Opening a held port fails, so it is asked before.
std::optional<qint64> SerialPortHolder(const QString& location);

}  // namespace device_access
