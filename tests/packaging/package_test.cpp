// The Debian package made of this build tree, as a fresh machine gets it: its control
// fields and files, and its headless updater, unpacked, against the simulated devices.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <string>

#include "product/config.h"
#include "shared/device_access.h"
#include "tests/worker/worker_harness.h"
#include "tools/uart_sim/child_process.h"

namespace {

// Relative on purpose: QDir::filePath returns an absolute path unchanged, so a leading slash here
// would make Unpacked() point at a copy installed on this machine instead of the unpacked one.
const QString kApp = QStringLiteral("opt/vantrel-updater");

struct ToolRun {
    // Stays -1 when the program could not start or outran the wait, and then out and err stay
    // empty too. It is -2 after a crash, otherwise the program's own exit code.
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
};

// The arguments reach the program as a list without a shell, so paths need no quoting. Failures
// are reported only through exit_code; callers that read just the output see a failed start as
// empty text.
ToolRun Execute(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ToolRun run;
    // Generous: only a hang reaches it. The process object kills the child on the way out.
    if (!process.waitForFinished(120000)) return run;
    // The process's exit code means nothing after a crash, so -2 stands in for it and cannot be
    // mistaken for success.
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QString Trimmed(const QByteArray& text) {
    return QString::fromUtf8(text).trimmed();
}

// The package unpacked once for all tests, with dpkg-deb, as dpkg would lay it out.
class Package : public testing::Test {
protected:
    // Runs before the first test of a suite and only stores the results. SetUp() asserts them, so
    // each test fails with dpkg-deb's own error text when the package cannot be read.
    static void SetUpTestSuite() {
        root = std::make_unique<QTemporaryDir>();
        unpacked = Execute("dpkg-deb", {"-x", VANTREL_DEB_FILE, root->path()});
        listing = Execute("dpkg-deb", {"-c", VANTREL_DEB_FILE});
    }
    // Destroying the QTemporaryDir deletes the unpacked tree here, instead of leaving it to the
    // destruction of statics at program exit.
    static void TearDownTestSuite() { root.reset(); }

    void SetUp() override {
        ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err.toStdString();
        ASSERT_EQ(listing.exit_code, 0) << listing.err.toStdString();
    }

    static QString Unpacked(const QString& path) { return QDir(root->path()).filePath(path); }
    static QString Cli() { return Unpacked(kApp + "/MacOS/vantrel-updater-cli"); }

    // Asked for a single field, dpkg-deb prints its value without the name. A missing field comes
    // back as an empty string.
    static QString Field(const char* name) {
        return Trimmed(Execute("dpkg-deb", {"-f", VANTREL_DEB_FILE, name}).out);
    }

    static inline std::unique_ptr<QTemporaryDir> root;
    static inline ToolRun unpacked;
    static inline ToolRun listing;
};

TEST_F(Package, ControlFieldsNameTheRuntimePackagesItNeeds) {
    EXPECT_EQ(Field("Package"), "vantrel-updater");
    EXPECT_EQ(Field("Version"), VANTREL_VERSION);
    EXPECT_EQ(Field("Architecture"), Trimmed(Execute("dpkg", {"--print-architecture"}).out));
    EXPECT_FALSE(Field("Maintainer").isEmpty());
    // The newline must be followed by more text, because Field() trims the end: a description with
    // only its summary line fails.
    EXPECT_TRUE(Field("Description").startsWith("Vantrel firmware updater\n"));
    QStringList depends;
    // Cuts each entry to its bare name, so "libc6 (>= 2.34)" becomes "libc6". The contains() below
    // then compares whole names, not prefixes.
    for (const QString& entry : Field("Depends").split(','))
        depends.append(entry.trimmed().section(' ', 0, 0));
    for (const char* needed : {"dfu-util", "libqt6core6", "libqt6gui6", "libqt6widgets6",
                               "libqt6serialport6", "libc6", "libstdc++6"}) {
        EXPECT_TRUE(depends.contains(needed))
            << needed << " not in " << Field("Depends").toStdString();
    }
    // The -dev packages serve building against a library; running the programs needs only the
    // libraries themselves.
    for (const QString& package : depends)
        EXPECT_FALSE(package.endsWith("-dev")) << package.toStdString();
}

// dpkg-deb -c: mode, owner, size, date, time, path (and "-> target" for links).
TEST_F(Package, FilesAreWhereTheProgramsAndTheSystemLookForThem) {
    struct Entry {
        const char* path;
        const char* mode;
        const char* link_target;
    };
    // Kept in a named variable because the table below holds only its c_str() pointer, which must
    // stay valid through the loop.
    const std::string rules = std::string("./lib/udev/rules.d/") + device_access::kUdevRulesName;
    const Entry expected[] = {
        {"./opt/vantrel-updater/MacOS/vantrel-updater", "-rwxr-xr-x", nullptr},
        {"./opt/vantrel-updater/MacOS/vantrel-updater-cli", "-rwxr-xr-x", nullptr},
        {"./opt/vantrel-updater/Resources/config.ini", "-rw-r--r--", nullptr},
        {"./opt/vantrel-updater/Resources/firmware.bin", "-rw-r--r--", nullptr},
        // The package depends on Debian's dfu-util; the demo's stand-in stays in the build.
        {"./opt/vantrel-updater/Resources/dfu-util", "lrwxrwxrwx", "/usr/bin/dfu-util"},
        {"./usr/bin/vantrel-updater-cli", "lrwxrwxrwx",
         "/opt/vantrel-updater/MacOS/vantrel-updater-cli"},
        {"./usr/share/applications/vantrel-updater.desktop", "-rw-r--r--", nullptr},
        {rules.c_str(), "-rw-r--r--", nullptr},
    };
    // Keyed by path, with the whole split line as value: index 0 is the mode, 1 the owner, 5 the
    // path and, for links, 6 the arrow and 7 the target. Shorter lines are skipped, which keeps
    // the fixed indexes in range.
    QMap<QString, QStringList> entries;
    for (const QString& line : QString::fromUtf8(listing.out).split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
        if (fields.size() >= 6) entries.insert(fields[5], fields);
    }
    for (const Entry& entry : expected) {
        SCOPED_TRACE(entry.path);
        const QStringList fields = entries.value(entry.path);
        // value() gives an empty list for a path that isn't listed, so this has to stop the test
        // before fields[0] is read.
        ASSERT_FALSE(fields.isEmpty()) << listing.out.toStdString();
        EXPECT_EQ(fields[0], entry.mode);
        EXPECT_EQ(fields[1], "root/root");
        if (entry.link_target) {
            // value() yields an empty string past the end, so a plain file where a link is
            // expected fails the comparison instead of reading out of range.
            EXPECT_EQ(fields.value(6), "->");
            EXPECT_EQ(fields.value(7), entry.link_target);
        }
    }
    // Every user runs the programs; only root may change them.
    for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
        const QString& path = entry.key();
        const QString& mode = entry.value()[0];
        // "./opt/" is accepted only as an exact match, so a second folder beside vantrel-updater
        // would fail.
        EXPECT_TRUE(path.startsWith("./opt/vantrel-updater/") || path.startsWith("./usr/") ||
                    path.startsWith("./lib/") || path == "./opt/")
            << path.toStdString();
        // Links are listed as lrwxrwxrwx whatever they point to, so the write checks below would
        // reject every one of them.
        if (mode.startsWith('l')) continue;
        // In "-rwxr-xr-x" index 0 is the type, 1 to 3 the owner, 4 to 6 the group and 7 to 9 the
        // others. So 5 and 8 are the write bits of group and others, and 7 is the others' read
        // bit.
        EXPECT_TRUE(mode[7] == 'r' && mode[5] != 'w' && mode[8] != 'w')
            << mode.toStdString() << " " << path.toStdString();
        if (mode.startsWith('d')) {
            EXPECT_EQ(mode, "drwxr-xr-x") << path.toStdString();
        }
    }
}

// A path into this build tree would not exist on the machine the package is installed on.
TEST_F(Package, NoFileReachesIntoTheBuildTree) {
    const QDir top(root->path());
    // Serves as list and work queue: folders append their children while the loop runs. That is
    // why the loop goes by index and asks for size() each time; an append may move the elements
    // and would break iterators.
    QStringList files{top.path()};
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QFileInfo info(files[i]);
        // Must come before isDir(), which follows links: a link could lead the walk out of the
        // unpacked tree, as the absolute one to /usr/bin/dfu-util does.
        if (info.isSymLink()) continue;
        if (info.isDir()) {
            for (const QString& name :
                 QDir(files[i]).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
                files.append(QDir(files[i]).filePath(name));
            continue;
        }
        // Searches the raw bytes, so a build path embedded in a binary is found as well as one in
        // a text file.
        EXPECT_FALSE(ReadFile(files[i]).contains(VANTREL_BUILD_DIR)) << files[i].toStdString();
    }
    // The count includes folders and the root itself. It keeps the test from passing when the walk
    // found next to nothing.
    EXPECT_GT(files.size(), 10);
}

TEST_F(Package, DesktopEntryStartsTheWindowFromTheBundle) {
    const QSettings entry(Unpacked("usr/share/applications/vantrel-updater.desktop"),
                          QSettings::IniFormat);
    EXPECT_EQ(entry.value("Desktop Entry/Type").toString(), "Application");
    const QString exec = entry.value("Desktop Entry/Exec").toString();
    EXPECT_EQ(exec, "/opt/vantrel-updater/MacOS/vantrel-updater");
    // mid(1) drops the leading slash, so the installed path is looked up inside the unpacked tree.
    EXPECT_TRUE(QFileInfo(Unpacked(exec.mid(1))).isExecutable());
    // A theme name, found in the fallback theme every desktop searches.
    const QString icon = entry.value("Desktop Entry/Icon").toString();
    ASSERT_FALSE(icon.isEmpty());
    EXPECT_TRUE(
        ReadFile(Unpacked(QStringLiteral("usr/share/icons/hicolor/scalable/apps/%1.svg").arg(icon)))
            .startsWith("<svg "));
}

// The package's removal takes its udev rules' access away from devices plugged in now.
TEST_F(Package, RemovalReloadsTheUdevRules) {
    const QTemporaryDir control;
    // The -x unpacking leaves out the maintainer scripts; -e extracts them with the control file
    // into a folder of their own.
    ASSERT_EQ(Execute("dpkg-deb", {"-e", VANTREL_DEB_FILE, control.path()}).exit_code, 0);
    const QFileInfo postrm(control.filePath("postrm"));
    ASSERT_TRUE(postrm.isExecutable());
    // With -n the shell only parses the script, so the test never touches this machine's udev.
    EXPECT_EQ(Execute("sh", {"-n", postrm.filePath()}).exit_code, 0);
    const QString script = QString::fromUtf8(ReadFile(postrm.filePath()));
    // dpkg also runs postrm with other first arguments, such as upgrade and purge, so the script
    // has to check for remove.
    EXPECT_TRUE(script.contains("[ \"$1\" = remove ]")) << script.toStdString();
    EXPECT_TRUE(script.contains("udevadm control --reload-rules")) << script.toStdString();
}

TEST_F(Package, UdevRulesTagTheBootloaderAndEveryShippedProduct) {
    const QString rules = QString::fromUtf8(
        ReadFile(Unpacked(QStringLiteral("lib/udev/rules.d/") + device_access::kUdevRulesName)));
    EXPECT_TRUE(
        rules.contains(R"(ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", TAG+="uaccess")"))
        << rules.toStdString();
    const QSettings config(Unpacked(kApp + "/Resources/config.ini"), QSettings::IniFormat);
    const config::ProductTable products = config::ToProducts(config.value("product_list"));
    // An empty table would skip the loop and let the test pass without checking a single rule.
    ASSERT_FALSE(products.isEmpty());
    for (const auto& [vendor, product] : products) {
        // The ids are written as four lower-case hex digits with leading zeros, so 0x483 becomes
        // "0483". udev compares them as text with what sysfs shows, so the padding and the case
        // matter.
        EXPECT_TRUE(rules.contains(QStringLiteral(R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="%1", )"
                                                  R"(ATTRS{idProduct}=="%2", TAG+="uaccess")")
                                       .arg(vendor, 4, 16, QLatin1Char('0'))
                                       .arg(product, 4, 16, QLatin1Char('0'))))
            << rules.toStdString();
    }
}

TEST_F(Package, HeadlessUpdaterReadsTheBundlesOwnResources) {
    EXPECT_EQ(Trimmed(Execute(Cli(), {"--version"}).out),
              QStringLiteral("vantrel-updater-cli %1").arg(VANTREL_VERSION));
    // The demo's config.ini and Debian's dfu-util, with no device attached.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("LD_PRELOAD");
    // The unpacked dfu-util link is absolute and leads to this machine's /usr/bin/dfu-util. The
    // expected result needs that tool installed and no listed device plugged in.
    const ToolRun run = Execute(Cli(), {"--wait", "0"}, environment);
    EXPECT_EQ(run.exit_code, 4) << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith("no device found: dfu-util lists no device of product_list"))
        << run.err.toStdString();
}

// The unpacked headless updater on a resources folder of its own, whose dfu-util is the
// real tool in front of the simulated device.
class PackagedUpdater : public Package {
protected:
    void SetUp() override {
        Package::SetUp();
        WriteFile(resources.filePath("firmware.bin"), image);
        // The same 3 stands in the device_id_list that WriteConfig() writes; change them together.
        WriteFile(device.filePath("otp.bin"), OtpWithIdentity(3));
        ASSERT_TRUE(QFile::link(VANTREL_DFU_SIM_TOOL, resources.filePath("dfu-util")));
    }

    // The argument goes in front of the fixed keys as it is, so it must end in a newline and may
    // hold several lines. Call this before Update(), since SetUp() writes no config.ini.
    void WriteConfig(const QByteArray& interface_line) const {
        WriteFile(resources.filePath("config.ini"),
                  interface_line +
                      "firmware_filename=firmware.bin\nstart_address=0x08000000\n"
                      "programming_address=0x08000000\notp_address=0x1FFF7000\notp_size=512\n"
                      "fw_target_type=customer\nproduct_list=Board:0483:df11\ndevice_id_list=3\n");
    }

    // The test's arguments come after the common ones, so an option given here can appear twice on
    // the command line, as --wait does in the access test.
    ToolRun Update(const QStringList& arguments) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VANTREL_DFU_SIM_DIR", device.path());
        return Execute(Cli(),
                       QStringList{"--resources", resources.path(), "--wait", "0"} + arguments,
                       environment);
    }

    // googletest builds a new fixture object for each test, so both folders start empty and
    // nothing a test writes reaches the next one. The unpacked package, in contrast, is shared.
    QTemporaryDir resources;
    QTemporaryDir device;
    // 20486 bytes, two more than a multiple of four, so the last word is only partly filled by the
    // image.
    QByteArray image = TestImage(20 * 1024 + 6);
};

TEST_F(PackagedUpdater, UpdatesTheSimulatedDfuDevice) {
    WriteConfig("interface=usb\n");
    const ToolRun run = Update({});
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    EXPECT_EQ(ReadFile(device.filePath("flash.bin")).left(image.size()), image);
    EXPECT_TRUE(QFile::exists(device.filePath("left_dfu")));
}

TEST_F(PackagedUpdater, DfuDeviceItMayNotOpenNamesTheUdevRules) {
    WriteConfig("interface=usb\n");
    WriteFile(device.filePath("device.conf"), "access_denied 1\n");
    // Exit code 1 despite the long wait shows that a refused device ends the run at once rather
    // than being waited for. A run over two minutes would come back from Execute() as -1.
    const ToolRun run = Update({"--wait", "600"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(
        run.err.startsWith("connection failed: no permission to open the USB DFU device "
                           "0483:df11 (LIBUSB_ERROR_ACCESS); "))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(device_access::kUdevRulesName)) << run.err.toStdString();
}

TEST_F(PackagedUpdater, UpdatesTheSimulatedUartBootloader) {
    using namespace std::chrono_literals;
    WriteConfig("interface=uart\nuart_loader=off\n");
    sim::ChildProcess simulator({sim::Stm32UartSimPath(), "--otp",
                                 device.filePath("otp.bin").toStdString(), "--flash-out",
                                 device.filePath("flash.bin").toStdString(), "--log-out",
                                 device.filePath("log.txt").toStdString()});
    // The simulator's first output line is the path of its serial port, so it has to be read
    // before the updater can be given a --port.
    const auto pty = simulator.ReadLine(10s);
    ASSERT_TRUE(pty);
    const ToolRun run = Update({"--port", QString::fromStdString(*pty)});
    // After a successful update the simulator gets up to ten seconds to finish by itself, so that
    // its output files are complete when read below. After a failed one it may never finish, so it
    // is stopped without waiting.
    if (!simulator.Wait(run.exit_code == 0 ? 10s : 0s)) simulator.Terminate();
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    // The image's last word goes last, as the value 1; everything before it as it is.
    const qsizetype body = (image.size() + 3) / 4 * 4 - 4;
    // For 20486 bytes, body is (20486 + 3) / 4 * 4 - 4 = 20484: the size rounded up to whole
    // words, less the last word.
    EXPECT_EQ(ReadFile(device.filePath("flash.bin")).left(body), image.left(body));
    // Matching the end of the log shows that the jump to the start address was acknowledged and
    // that nothing was logged after it.
    EXPECT_TRUE(ReadFile(device.filePath("log.txt")).endsWith("Go 0x08000000 ACK\n"));
}

}  // namespace
