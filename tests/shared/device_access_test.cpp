/*
 * Checks how the updater explains a device it cannot open: a USB refusal found in dfu-util's
 * output, missing rights on a serial port, or another process that holds the port. Most serial
 * tests use a pseudo-terminal as the port and a private lock folder, so the machine's own ports
 * and locks stay untouched. Holder tests run real processes, because the result depends on whether
 * a process lives and what the kernel reports about it. Tests that need the view of an ordinary
 * user drop root in a child process.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "shared/device_access.h"
#include "tests/support/port_holder.h"
#include "tests/uart/pty.h"

namespace {

using device_access::PortAccess;

// The refusal line that the cases below repeat or alter through copies.
const QByteArray kRefusal =
    "dfu-util: Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_ACCESS)\n";

struct DeniedCase {
    const char* name;
    QByteArray output;
    QStringList denied;
};

class UsbAccessDenied : public testing::TestWithParam<DeniedCase> {};

// The result has one entry per refused device, with its numbers in lower case whatever the output
// used.
TEST_P(UsbAccessDenied, NamesOnlyTheDevicesDfuUtilWasNotAllowedToOpen) {
    EXPECT_EQ(device_access::UsbAccessDenied(GetParam().output), GetParam().denied);
}

// An empty list and a list with one empty string mean different things. The first says no refusal
// was found, the second that a device was refused but the output did not name it.
// LIBUSB_ERROR_BUSY is no refusal of permission and gives the empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbAccessDenied,
    testing::Values(
        DeniedCase{"listing", "dfu-util 0.11\n\n" + kRefusal, {"0483:df11"}},
        // A download tries twice; the device is named once.
        DeniedCase{"download",
                   kRefusal + kRefusal + "dfu-util: No DFU capable USB device available\n",
                   {"0483:df11"}},
        DeniedCase{"upper_case", QByteArray(kRefusal).replace("df11", "DF11"), {"0483:df11"}},
        // The listed device is usable; only the refused one counts.
        DeniedCase{"beside_a_listed_device",
                   "Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0\n" +
                       QByteArray(kRefusal).replace("0483:df11", "1d50:607f"),
                   {"1d50:607f"}},
        DeniedCase{"unnamed_device", "dfu-util: Cannot open device (LIBUSB_ERROR_ACCESS)\n", {""}},
        DeniedCase{"no_device", "dfu-util: No DFU capable USB device available\n", {}},
        DeniedCase{"other_libusb_error",
                   QByteArray(kRefusal).replace("LIBUSB_ERROR_ACCESS", "LIBUSB_ERROR_BUSY"),
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbAccessText, SaysPermissionNamesTheDeviceAndEndsWithTheFix) {
    EXPECT_EQ(device_access::UsbAccessText({"0483:df11"}, "FIX"),
              "connection failed: no permission to open the USB DFU device 0483:df11 "
              "(LIBUSB_ERROR_ACCESS); FIX");
    // The empty name that UsbAccessDenied gives for an unnamed device turns into "a USB DFU
    // device", so the sentence has no gap where the numbers would be.
    EXPECT_EQ(device_access::UsbAccessText({""}, "FIX"),
              "connection failed: no permission to open a USB DFU device (LIBUSB_ERROR_ACCESS); "
              "FIX");
}

// A bundle beside a system rules folder; the rules file is put where each case says.
struct RulesCase {
    const char* name;
    bool installed;
    bool in_bundle;
    // Receives the advice and both candidate paths, since the paths lie in a temporary folder and
    // are known only when the test runs.
    std::function<void(const QString& fix, const QString& installed, const QString& shipped)> check;
};

class UdevRulesFix : public testing::TestWithParam<RulesCase> {};

TEST_P(UdevRulesFix, PointsAtTheRulesThatExist) {
    const RulesCase& c = GetParam();
    const QTemporaryDir root;
    const QDir top(root.path());
    // The bundle's name has a space, as "Vantrel Updater" has.
    ASSERT_TRUE(top.mkpath("Vantrel Updater/MacOS") && top.mkpath("Vantrel Updater/udev") &&
                top.mkpath("rules.d"));
    const QString installed =
        top.filePath(QStringLiteral("rules.d/") + device_access::kUdevRulesName);
    const QString shipped =
        top.filePath(QStringLiteral("Vantrel Updater/udev/") + device_access::kUdevRulesName);
    // Opening for writing creates an empty file, and that is enough: the advice depends on which
    // of the two files exists, not on what they hold.
    for (const auto& [wanted, path] : {std::pair{c.installed, installed}, {c.in_bundle, shipped}}) {
        QFile file(path);
        if (wanted) {
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
    // The first argument is the folder of the executable; the shipped rules lie in udev beside it.
    // The list of system folders begins with one that does not exist, so the search has to go on
    // past it to find the installed file.
    const QString fix = device_access::UdevRulesFix(
        top.filePath("Vantrel Updater/MacOS"), {top.filePath("missing"), top.filePath("rules.d")});
    c.check(fix, installed, shipped);
}

// Installed rules win over the bundle's copy. In the first case both files exist, and the advice
// is to replug the device, since copying the rules again would change nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdevRulesFix,
    testing::Values(RulesCase{"installed_rules_need_a_replug", true, true,
                              [](const QString& fix, const QString& installed, const QString&) {
                                  EXPECT_TRUE(fix.contains(installed)) << fix.toStdString();
                                  EXPECT_TRUE(fix.contains("unplug and replug"))
                                      << fix.toStdString();
                                  EXPECT_FALSE(fix.contains("sudo cp")) << fix.toStdString();
                              }},
                    RulesCase{"bundle_copy_is_installed_with_its_path_quoted", false, true,
                              [](const QString& fix, const QString&, const QString& shipped) {
                                  // The single quotes belong to the expected text: the bundle's
                                  // path has a space, and without them the shell would take the
                                  // path as two arguments.
                                  EXPECT_TRUE(fix.startsWith(
                                      "install the udev rules shipped with the updater: "
                                      "sudo cp '" +
                                      shipped +
                                      "' /etc/udev/rules.d/ && sudo udevadm "
                                      "control --reload-rules"))
                                      << fix.toStdString();
                              }},
                    RulesCase{"no_copy_found_still_names_the_file", false, false,
                              [](const QString& fix, const QString&, const QString&) {
                                  // With neither file found there is no source path to offer, so
                                  // the advice must at least give the file name and the folder it
                                  // belongs in.
                                  EXPECT_TRUE(fix.contains(device_access::kUdevRulesName))
                                      << fix.toStdString();
                                  EXPECT_TRUE(fix.contains("/etc/udev/rules.d"))
                                      << fix.toStdString();
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

// The argument is an errno value, with 0 for success. The three results besides Allowed keep the
// advice apart: joining a group helps with Denied, but not when the node is gone or busy.
TEST(ClassifyPortAccess, OnlyPermissionErrorsAreDenials) {
    const std::pair<int, PortAccess> cases[] = {
        {0, PortAccess::Allowed},       {EACCES, PortAccess::Denied},  {EPERM, PortAccess::Denied},
        {ENOENT, PortAccess::Missing},  {ENODEV, PortAccess::Missing}, {ENXIO, PortAccess::Missing},
        {ENOTDIR, PortAccess::Missing}, {EBUSY, PortAccess::Unknown},  {EIO, PortAccess::Unknown},
    };
    for (const auto& [error_number, access] : cases)
        EXPECT_EQ(device_access::ClassifyPortAccess(error_number), access) << error_number;
}

TEST(SerialAccessText, NamesThePortAndTheGroupToJoin) {
    // An unknown group and root both lead to dialout. A port that belongs to root may not have
    // been given its usual group, and the text must not advise joining root.
    const std::pair<QString, QString> cases[] = {
        {"dialout", "dialout"}, {"uucp", "uucp"}, {"", "dialout"}, {"root", "dialout"}};
    for (const auto& [group, named] : cases) {
        EXPECT_EQ(device_access::SerialAccessText("/dev/ttyUSB0", group),
                  "connection failed: no permission to open the serial port /dev/ttyUSB0; add "
                  "your user to its group " +
                      named + " (sudo usermod -aG " + named +
                      " $USER), log out and in again, and run again");
    }
}

TEST(SerialPortAccessProblem, PortThatIsGoneIsNoPermissionProblem) {
    EXPECT_EQ(device_access::SerialPortAccessProblem("/dev/vantrel-no-such-port"), std::nullopt);
}

// The updater writes to the port as well as reading it. Root may open any port, so the child
// that checks gives up root first; anyone else checks a node of their own made read-only.
TEST(SerialPortAccessProblemDeathTest, PortTheUserMayReadButNotWriteIsAPermissionProblem) {
    const test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    // Converted before the child is started, so parent and child use the same path for chmod and
    // access.
    const QByteArray node = pty.SlavePath().toLocal8Bit();
    // The mode depends on who will check. As root, the child turns into another user and the last
    // digit applies: 4 in 0644 is read without write. Otherwise the user owns the node and the
    // first digit applies, so it has to be 4 as well.
    ASSERT_EQ(chmod(node.constData(), geteuid() == 0 ? 0644 : 0444), 0);
    // The statement runs in a child process, so giving up root there does not affect the other
    // tests. Groups and gid must go before the uid, because without root the first two calls would
    // be refused. Exit code 98 means root could not be dropped, 99 that the node has the wrong
    // rights, and 1 that no problem was reported. The pattern is matched against what the child
    // writes to stderr.
    EXPECT_EXIT(
        {
            constexpr uid_t kNobody = 65534;
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
                _exit(98);
            if (access(node.constData(), R_OK) != 0 || access(node.constData(), W_OK) == 0) {
                std::fputs("the node is not read-only for this user\n", stderr);
                _exit(99);
            }
            const auto problem = device_access::SerialPortAccessProblem(pty.SlavePath());
            std::fputs(problem.value_or("no problem named").toLocal8Bit().constData(), stderr);
            _exit(problem ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "connection failed: no permission to open the serial port /dev/pts/[0-9]+; add your "
        "user to its group [a-z]+ \\(sudo usermod -aG ");
}

// --- who holds a port ---

// The lock folder the checks use is the test's own, never the machine's.
class OwnLockFolder {
public:
    // Creates the lock folder but not "dev", so that path leads nowhere unless a test makes it.
    OwnLockFolder() { QDir(dir.path()).mkpath("lock"); }
    device_access::PortPaths Paths() const { return {dir.filePath("dev"), {dir.filePath("lock")}}; }

private:
    QTemporaryDir dir;
};

// A lock names its holder; only a live process on this machine holds the port. A lock with no
// host name is QLockFile's own on this machine; a zombie has ended and holds nothing.
TEST(SerialPortHolder, LockHoldsThePortOnlyWhileItsProcessLives) {
    const test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    struct Case {
        const char* name;
        qint64 pid;
        QByteArray host;  // the lock's host line
        bool held;
    };
    // The id of a process that has already finished; it serves both as a local and as a foreign
    // holder below.
    const qint64 ended = test::EndedProcessId();
    ASSERT_GT(ended, 0);
    // A child that has exited but is not reaped: a zombie, as a holder whose parent hangs.
    const pid_t zombie = fork();
    // _exit leaves at once, without running the exit handlers or flushing the buffers the child
    // inherited from the test program.
    if (zombie == 0) _exit(0);
    ASSERT_GT(zombie, 0);
    siginfo_t info{};
    // WNOWAIT waits for the child to exit but leaves it unreaped, so it stays a zombie with a
    // valid pid. Without this wait the child might still be running when its lock is checked.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    const Case cases[] = {
        {"ended_without_a_host_name", ended, "", false},
        {"zombie", zombie, QSysInfo::machineHostName().toUtf8(), false},
        // Another machine's process cannot be seen from here: it counts as live.
        {"ended_on_another_machine", ended, "vantrel-other-host", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so a lock that one case keeps cannot be found by the next.
        const OwnLockFolder folder;
        const QString lock = device_access::SerialPortLockPath(pty.SlavePath(), folder.Paths());
        // Makes sure the lock path lies in the test's folder before anything is written to it.
        ASSERT_TRUE(lock.startsWith(folder.Paths().lock_folders.first())) << lock.toStdString();
        QFile file(lock);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The lock has one field per line: pid, program and host. The two cases with the ended pid
        // differ in the host line alone, and that decides between a stale lock and a held port.
        file.write(QByteArray::number(c.pid) + "\nminicom\n" + c.host + "\n");
        // Puts the text on disk before SerialPortHolder reads the lock through its own file
        // handle.
        file.close();
        const auto holder = device_access::SerialPortHolder(pty.SlavePath(), folder.Paths());
        EXPECT_EQ(holder.has_value(), c.held);
        if (holder) {
            EXPECT_EQ(holder->pid, c.pid);
        }
        EXPECT_EQ(QFile::exists(lock), c.held) << "a stale lock is removed, a live one kept";
    }
    // Reaps the child now that the loop no longer needs it as a zombie.
    waitpid(zombie, nullptr, 0);
}

TEST(HolderName, NamesOnlyAProcessTheSystemTold) {
    // A pid of 0 stands for an unknown process, and then a program name is not used either: {0,
    // "python3"} is still "another program". A pid without a name is still worth showing, as
    // "process 4711".
    const std::pair<device_access::PortHolder, QString> cases[] = {
        {{4711, "minicom"}, "minicom (pid 4711)"},
        {{4711, ""}, "process 4711"},
        {{0, ""}, "another program"},
        {{0, "python3"}, "another program"},
    };
    for (const auto& [holder, name] : cases)
        EXPECT_EQ(device_access::HolderName(holder), name) << holder.pid;
}

// Neither another program nor a permission: the system's own words for why it will not open.
TEST(SerialPortOpenFailure, NamesWhyANodeIsNoUsablePort) {
    const test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    const QTemporaryDir dir;
    QDir(dir.path()).mkpath("folder");
    QFile plain(dir.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    // The pseudo-terminal opens and gives no cause. The plain file can be opened too, but it is no
    // terminal, so opening alone does not prove that a node is a port. "gone" is never created.
    const std::pair<QString, std::optional<QString>> cases[] = {
        {pty.SlavePath(), std::nullopt},
        {dir.filePath("gone"), "No such file or directory"},
        {dir.filePath("folder"), "Is a directory"},
        {dir.filePath("plain"), "not a terminal"},
    };
    for (const auto& [node, cause] : cases)
        EXPECT_EQ(device_access::SerialPortOpenFailure(node), cause) << node.toStdString();
}

// A killed updater's lock names a process that is gone: it is no holder, and it goes.
TEST(SerialPortHolder, LockOfAProcessThatIsGoneIsStaleAndRemoved) {
    const test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    const OwnLockFolder folder;
    const QString lock = device_access::SerialPortLockPath(pty.SlavePath(), folder.Paths());
    // An empty path would mean there is no place for a lock, and the final check that the file is
    // gone would then prove nothing.
    ASSERT_FALSE(lock.isEmpty());
    const qint64 ended = test::EndedProcessId();
    ASSERT_GT(ended, 0);
    ASSERT_TRUE(test::WriteLock(lock, ended, "vantrel-updater"));
    EXPECT_EQ(device_access::SerialPortHolder(pty.SlavePath(), folder.Paths()), std::nullopt);
    EXPECT_FALSE(QFile::exists(lock));
}

TEST(SerialPortHolder, LiveHolderOfTheLockIsNamedAndItsLockKept) {
    const test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    const OwnLockFolder folder;
    const QString lock = device_access::SerialPortLockPath(pty.SlavePath(), folder.Paths());
    // The process has to outlive the calls below, as the lock counts only while its pid is alive.
    const auto sleeper = test::Sleeper();
    ASSERT_TRUE(sleeper);
    ASSERT_TRUE(test::WriteLock(lock, sleeper->processId(), "/usr/bin/minicom"));
    // Old enough for QLockFile to call it stale by its age, which a live holder is not.
    QFile(lock).setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                            QFileDevice::FileModificationTime);
    const auto holder = device_access::SerialPortHolder(pty.SlavePath(), folder.Paths());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, sleeper->processId());
    // The name comes from the running process and not from the lock, which claims
    // /usr/bin/minicom. A wrong or outdated name in a lock therefore does not reach the user.
    EXPECT_EQ(holder->program, "sleep");
    EXPECT_TRUE(QFile::exists(lock));
    QFile::remove(lock);
}

TEST(SerialPortHolder, ProgramThatOpenedThePortExclusivelyIsNamed) {
    const test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    const auto held = test::HoldExclusively(pty.SlavePath());
    ASSERT_TRUE(held);
    // An exclusive hold does not stop a process with enough privilege, and then there is no
    // refusal to explain. The test is skipped in that case.
    if (!test::ExclusiveHoldRefusesUs(pty.SlavePath()))
        GTEST_SKIP() << "this process may open an exclusively held port (CAP_SYS_ADMIN)";
    const OwnLockFolder folder;
    // The lock folder is empty, so the holder has to be found through the process that has the
    // port open.
    const auto holder = device_access::SerialPortHolder(pty.SlavePath(), folder.Paths());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, held->processId());
    EXPECT_EQ(holder->program, "python3");
}

// Root may open a port that another holds exclusively, an ordinary user may not: the check
// runs as nobody, beside a holder that is nobody too, whose /proc entries it may read.
TEST(SerialPortHolderDeathTest, ProgramThatOpenedThePortExclusivelyIsNamedToAnOrdinaryUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two ordinary processes";
    const test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    const QByteArray node = pty.SlavePath().toLocal8Bit();
    // Gives everyone read and write access, so that a failure to open the port comes from the
    // exclusive hold and not from the node's permissions.
    ASSERT_EQ(chmod(node.constData(), 0666), 0);
    const auto held = test::HoldExclusively(pty.SlavePath(), true);
    ASSERT_TRUE(held);
    const qint64 expected = held->processId();
    const OwnLockFolder folder;
    // The child exits with 98 if it cannot drop root and with 1 if it finds no holder. The pattern
    // is anchored at both ends, so stderr must hold exactly the program's name and its pid.
    EXPECT_EXIT(
        {
            constexpr uid_t kNobody = 65534;
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                _exit(98);
            const auto holder = device_access::SerialPortHolder(pty.SlavePath(), folder.Paths());
            if (!holder) _exit(1);
            std::fprintf(stderr, "%s %lld\n", holder->program.toLocal8Bit().constData(),
                         static_cast<long long>(holder->pid));
            _exit(0);
        },
        testing::ExitedWithCode(0), "^python3 " + std::to_string(expected) + "\n$");
}

}  // namespace
