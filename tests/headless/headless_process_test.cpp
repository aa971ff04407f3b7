#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>

#include "headless/exit_status.h"
#include "shared/device_access.h"
#include "tests/worker/worker_harness.h"
#include "tools/uart_sim/child_process.h"

namespace {

using headless::ExitStatus;

const QByteArray kUsbConfig =
    "firmware_filename=firmware.bin\n"
    "interface=usb\n"
    "start_address=0x08000000\n"
    "programming_address=0x08000000\n"
    "otp_address=0x1FFF7000\n"
    "otp_size=512\n"
    "fw_target_type=customer\n"
    "product_list=Test board:0483:df11\n"
    "device_id_list=3\n";

// The UART road with the port given on the command line: no bridge to look for.
const QByteArray kUartConfig =
    "firmware_filename=firmware.bin\n"
    "start_address=0x08000000\n"
    "programming_address=0x08000000\n"
    "otp_address=0x1FFF7000\n"
    "otp_size=512\n"
    "fw_target_type=customer\n"
    "device_id_list=3\n"
    "uart_loader=off\n";

struct Outcome {
    int exit_code = -1;
    QStringList out;  // standard output, by lines
    QStringList err;
    QByteArray raw_out;
};

QStringList Lines(const QByteArray& text) {
    return QString::fromLocal8Bit(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Processes whose environment names this simulated device's folder: the dfu-util runs of
// one updater and whatever they started.
QList<int> ProcessesOfDevice(const QString& device_dir) {
    const QByteArray entry = "VANTREL_DFU_SIM_DIR=" + QFile::encodeName(device_dir);
    QList<int> found;
    for (const QString& name : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool is_pid = false;
        const int pid = name.toInt(&is_pid);
        if (!is_pid || pid == getpid()) continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(name));
        if (!environ.open(QIODevice::ReadOnly)) continue;
        if (environ.readAll().split('\0').contains(entry)) found.append(pid);
    }
    return found;
}

void WriteConfigWith(const QTemporaryDir& dir, const QByteArray& base, const QByteArray& key,
                     const QByteArray& value) {
    QByteArray config;
    for (const QByteArray& line : base.split('\n'))
        if (!line.isEmpty() && !line.startsWith(key + '=')) config += line + '\n';
    WriteFile(dir.filePath("config.ini"), config + key + '=' + value + '\n');
}

QString WriteScript(const QString& path, const QByteArray& body) {
    WriteFile(path, "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// vantrel-updater-cli as a child process, on a resources folder of its own whose dfu-util
// is the real tool in front of a simulated device.
class Headless : public testing::Test {
protected:
    void SetUp() override {
        WriteFile(Resource("config.ini"), kUsbConfig);
        WriteFile(Resource("firmware.bin"), image);
        ASSERT_TRUE(QFile::link(VANTREL_DFU_SIM_TOOL, Resource("dfu-util")));
        WriteFile(device.filePath("otp.bin"), OtpWithIdentity(3));
    }

    QString Resource(const QString& name) const { return resources.filePath(name); }
    QByteArray Flash() const { return ReadFile(device.filePath("flash.bin")); }
    bool FlashHoldsImage() const { return Flash().left(image.size()) == image; }

    // Without `looks_once` the program's own wait applies (a station's: without end).
    // `devices`: the simulated bus's state folders, one per port; empty: `device` alone.
    void Start(QProcess& process, const QStringList& arguments, bool looks_once = true,
               const QStringList& devices = {}) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VANTREL_DFU_SIM_DIR",
                           devices.isEmpty() ? device.path() : devices.join(QLatin1Char(':')));
        process.setProcessEnvironment(environment);
        QStringList all{"--resources", resources.path()};
        if (looks_once) all += QStringList{"--wait", "0"};
        process.start(VANTREL_UPDATER_CLI, all + arguments);
    }

    static Outcome Finish(QProcess& process) {
        Outcome run;
        // Generous: only a hang reaches it. The process object kills the child on the way out.
        if (!process.waitForFinished(120000)) return run;
        run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        run.raw_out = process.readAllStandardOutput();
        run.out = Lines(run.raw_out);
        run.err = Lines(process.readAllStandardError());
        return run;
    }

    Outcome Execute(const QStringList& arguments = {}) const {
        QProcess process;
        Start(process, arguments);
        return Finish(process);
    }

    // Sends `signal_number` once `ready` holds, and the run's outcome; `took_ms` is the time
    // from the signal to the end.
    Outcome Interrupt(QProcess& process, const std::function<bool()>& ready, int signal_number,
                      qint64* took_ms = nullptr) const {
        if (!QTest::qWaitFor(ready, 60000)) return {};
        QElapsedTimer clock;
        clock.start();
        ::kill(static_cast<pid_t>(process.processId()), signal_number);
        Outcome run = Finish(process);
        if (took_ms != nullptr) *took_ms = clock.elapsed();
        return run;
    }

    QTemporaryDir resources;
    QTemporaryDir device;
    QByteArray image = TestImage(20 * 1024 + 6);
};

TEST_F(Headless, DeviceConnectedDuringTheWaitIsUpdatedStartedAndReportedOneLinePerStage) {
    // Listings are counted when they end, so the device arrives after the first look missed it.
    QFile::remove(Resource("dfu-util"));
    const QString listings = device.filePath("listings");
    WriteScript(Resource("dfu-util"),
                QStringLiteral("case \" $* \" in *\" -l \"*) %2 \"$@\"; echo >> %1;; "
                               "*) exec %2 \"$@\";; esac\n")
                    .arg(listings, VANTREL_DFU_SIM_TOOL)
                    .toUtf8());
    // Slow enough that the tool's once-a-second poll sees its progress bars.
    WriteFile(device.filePath("device.conf"), "present 0\nerase_ms 100\nwrite_ms 100\n");

    QProcess process;
    Start(process, {"--wait", "60"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ReadFile(listings).isEmpty(); }, 60000));
    WriteFile(device.filePath("device.conf"), "present 1\nerase_ms 100\nwrite_ms 100\n");
    const Outcome run = Finish(process);

    ASSERT_EQ(run.exit_code, 0) << run.err.join('\n').toStdString();
    EXPECT_GE(ReadFile(listings).size(), 2);
    EXPECT_TRUE(FlashHoldsImage());
    EXPECT_TRUE(QFile::exists(device.filePath("left_dfu")));  // the device left DFU mode
    EXPECT_TRUE(run.err.isEmpty()) << run.err.join('\n').toStdString();

    // Not a terminal: no bar, no carriage returns, one line per stage. The tool's poll may
    // miss the short download bar, and with it the "Writing" stage.
    EXPECT_FALSE(run.raw_out.contains('\r'));
    EXPECT_FALSE(run.raw_out.contains('\x1b'));
    QStringList stages = run.out;
    stages.removeAll("Writing");
    const QStringList expected{"Looking for a device of product_list in USB DFU mode",
                               "Found 0483:df11",
                               "Connecting and checking the device's identity",
                               "Device accepted",
                               "Updating with firmware.bin (20486 bytes)",
                               "Erasing",
                               "Written 20.0 KiB in",
                               "Updated: the image is written and the new firmware started"};
    ASSERT_EQ(stages.size(), expected.size()) << run.out.join('\n').toStdString();
    for (qsizetype i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(stages[i].startsWith(expected[i])) << stages[i].toStdString();
    if (run.out.contains("Writing")) {
        EXPECT_EQ(run.out.indexOf("Writing"), run.out.indexOf("Erasing") + 1);
    }
}

struct FailureCase {
    const char* name;
    const char* device_conf;
    uint8_t identity;
    QStringList arguments;
    ExitStatus status;
    const char* line;           // the start of the one line on standard error
    const char* mentions = "";  // dfu-util's reason, which the line carries
};

class HeadlessFailure : public Headless, public testing::WithParamInterface<FailureCase> {};

TEST_P(HeadlessFailure, IsReportedInOneLineWithItsOwnStatus) {
    const FailureCase& c = GetParam();
    WriteFile(device.filePath("device.conf"), c.device_conf);
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(c.identity));
    const Outcome run = Execute(c.arguments);
    EXPECT_EQ(run.exit_code, headless::ToInt(c.status));
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(run.err.last().startsWith(c.line)) << run.err.join('\n').toStdString();
    EXPECT_TRUE(run.err.last().contains(c.mentions)) << run.err.last().toStdString();
    // dfu-util's own reasons may come first; the verdict is one line.
    EXPECT_EQ(run.err.filter(QString::fromLatin1(c.line)).size(), 1);
    EXPECT_FALSE(run.out.join('\n').contains("Updated"));
    EXPECT_FALSE(FlashHoldsImage());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessFailure,
    testing::Values(
        FailureCase{"no_device",
                    "present 0\n",
                    3,
                    {},
                    ExitStatus::NoDevice,
                    "no device found: dfu-util lists no device of product_list"},
        FailureCase{
            "identity_not_listed", "", 4, {}, ExitStatus::IdentityRejected, "identity rejected:"},
        FailureCase{"quiet_still_names_the_failure",
                    "",
                    4,
                    {"--quiet"},
                    ExitStatus::IdentityRejected,
                    "identity rejected:"},
        FailureCase{"block_refused",
                    "fail_write_at 0x08002000\n",
                    3,
                    {},
                    ExitStatus::UpdateFailed,
                    "update failed:",
                    "(Failed to write whole chunk: -1 of 2048 bytes)"},
        FailureCase{"device_lost_while_writing",
                    "vanish_at 0x08003000\n",
                    3,
                    {},
                    ExitStatus::UpdateFailed,
                    "update failed:",
                    "(Error during download get_status)"},
        // The identity upload is where the missing device is first asked for: a lost device,
        // not one of another product.
        FailureCase{"device_gone_before_the_identity",
                    "vanish_at 0x1FFF7000\n",
                    3,
                    {},
                    ExitStatus::ConnectionFailed,
                    "connection failed:",
                    "(dfuse_upload: libusb_control_transfer returned -4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Headless, QuietSuccessPrintsNothing) {
    const Outcome run = Execute({"--quiet"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.raw_out.isEmpty());
    EXPECT_TRUE(run.err.isEmpty());
    EXPECT_TRUE(FlashHoldsImage());
}

// `| head -n 1` after head has gone: every write to either output fails with EPIPE.
TEST_F(Headless, OutputsWithNoReaderDoNotStopTheUpdate) {
    int pipe_ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    ::close(pipe_ends[0]);
    const int write_end = pipe_ends[1];
    QProcess process;
    process.setChildProcessModifier([write_end] {
        ::dup2(write_end, STDOUT_FILENO);
        ::dup2(write_end, STDERR_FILENO);
    });
    Start(process, {});
    const Outcome run = Finish(process);
    ::close(write_end);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(FlashHoldsImage());
    EXPECT_TRUE(QFile::exists(device.filePath("left_dfu")));
}

struct SignalCase {
    const char* name;
    int signal_number;
    ExitStatus status;
};

class HeadlessSignal : public Headless, public testing::WithParamInterface<SignalCase> {};

// dfu-util hangs half-way through the download; the signal must end it, not only the updater.
TEST_P(HeadlessSignal, DuringTheDownloadEndsDfuUtilAndSaysTheDeviceIsHalfWritten) {
    const SignalCase& c = GetParam();
    WriteFile(device.filePath("device.conf"), "trace 1\nhang_at 0x08002000\n");
    QProcess process;
    Start(process, {});
    qint64 took_ms = -1;
    const Outcome run = Interrupt(
        process, [&] { return ReadFile(device.filePath("trace.log")).contains("HANG 0x08002000"); },
        c.signal_number, &took_ms);
    EXPECT_EQ(run.exit_code, headless::ToInt(c.status));
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(
        run.err.last().startsWith("interrupted during the update: the old firmware is "
                                  "erased and the new one incomplete"))
        << run.err.join('\n').toStdString();
    EXPECT_EQ(run.err.filter("interrupted").size(), 1);
    // Generous: the program's own bound is 2 s; only a wait for the hung tool reaches this.
    EXPECT_LT(took_ms, 10000);
    RecordProperty("signal_to_exit_ms", static_cast<int>(took_ms));
    EXPECT_TRUE(ProcessesOfDevice(device.path()).isEmpty());
    EXPECT_FALSE(FlashHoldsImage());
    EXPECT_FALSE(QFile::exists(device.filePath("left_dfu")));
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessSignal,
                         testing::Values(SignalCase{"sigint", SIGINT, ExitStatus::Interrupted},
                                         SignalCase{"sigterm", SIGTERM, ExitStatus::Terminated},
                                         SignalCase{"sighup", SIGHUP, ExitStatus::Terminated}),
                         [](const auto& info) { return std::string(info.param.name); });

// The identity upload hangs: the signal ends the tool and the upload's private folder goes.
TEST_F(Headless, SignalDuringTheIdentityUploadLeavesNoToolAndNoTemporaryFolder) {
    WriteFile(device.filePath("device.conf"), "trace 1\nhang_at 0x1FFF7000\n");
    const QTemporaryDir temporary;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VANTREL_DFU_SIM_DIR", device.path());
    environment.insert("TMPDIR", temporary.path());
    process.setProcessEnvironment(environment);
    process.start(VANTREL_UPDATER_CLI, {"--resources", resources.path(), "--wait", "0"});
    const auto temporary_entries = [&] {
        return QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    };
    const Outcome run = Interrupt(
        process,
        [&] {
            return ReadFile(device.filePath("trace.log")).contains("HANG 0x1fff7000") &&
                   !temporary_entries().isEmpty();
        },
        SIGTERM);
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::Terminated));
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(
        run.err.last().startsWith("interrupted while connecting: nothing was erased or "
                                  "written"))
        << run.err.join('\n').toStdString();
    EXPECT_TRUE(temporary_entries().isEmpty()) << temporary_entries().join(' ').toStdString();
    EXPECT_TRUE(ProcessesOfDevice(device.path()).isEmpty());
    EXPECT_FALSE(QFile::exists(device.filePath("flash.bin")));
}

struct RefusedCase {
    const char* name;
    QByteArray key;  // of config.ini
    QByteArray value;
    qsizetype image_size;
    const char* mentions;
};

class HeadlessRefused : public Headless, public testing::WithParamInterface<RefusedCase> {};

// Known only from the device: dfu-util checks the image against the device's memory map and
// refuses it before its first erase.
TEST_P(HeadlessRefused, UsbImageOutsideTheFlashIsBadConfigurationWithNothingErased) {
    const RefusedCase& c = GetParam();
    if (!c.key.isEmpty()) WriteConfigWith(resources, kUsbConfig, c.key, c.value);
    image = TestImage(c.image_size);
    WriteFile(Resource("firmware.bin"), image);
    WriteFile(device.filePath("device.conf"), "trace 1\n");
    const Outcome run = Execute();
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::BadConfiguration));
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(
        run.err.last().startsWith("bad configuration: the device refused the image "
                                  "before anything was erased"))
        << run.err.join('\n').toStdString();
    EXPECT_TRUE(run.err.last().contains(c.mentions)) << run.err.last().toStdString();
    const QByteArray trace = ReadFile(device.filePath("trace.log"));
    EXPECT_FALSE(trace.contains("ERASE") || trace.contains("WRITE")) << trace.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadlessRefused,
                         testing::Values(RefusedCase{"address_outside_flash", "programming_address",
                                                     "0x09000000", 4096,
                                                     "(Last page at 0x09000fff is not writeable)"},
                                         RefusedCase{"image_larger_than_flash",
                                                     {},
                                                     {},
                                                     512 * 1024 + 2048,
                                                     "(Last page at 0x080807ff is not writeable)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The listing tool hangs: the wait still ends the search on time, and says the tool was silent.
TEST_F(Headless, WaitBoundsAListingThatHangs) {
    QFile::remove(Resource("dfu-util"));
    WriteScript(Resource("dfu-util"), "sleep 600\n");
    QElapsedTimer clock;
    clock.start();
    const Outcome run = Execute({"--wait", "2"});
    const qint64 took_ms = clock.elapsed();
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::NoDevice));
    ASSERT_EQ(run.err.size(), 1) << run.err.join('\n').toStdString();
    EXPECT_TRUE(
        run.err[0].startsWith("no device found within 2 s: dfu-util -l did not answer "
                              "and was stopped"))
        << run.err[0].toStdString();
    // Generous against the 2 s: the listing's own 30 s limit is what this catches.
    EXPECT_LT(took_ms, 20000);
    RecordProperty("wait_2_hanging_listing_ms", static_cast<int>(took_ms));
    EXPECT_TRUE(ProcessesOfDevice(device.path()).isEmpty());
}

// A signal ends a hanging listing at once, not when the wait is over.
TEST_F(Headless, SignalDuringAHangingListingEndsTheSearch) {
    QFile::remove(Resource("dfu-util"));
    const QString started = device.filePath("listing_started");
    WriteScript(Resource("dfu-util"),
                QStringLiteral("touch %1; sleep 600\n").arg(started).toUtf8());
    QProcess process;
    Start(process, {"--wait", "600"});
    const Outcome run = Interrupt(
        process, [&] { return QFile::exists(started); }, SIGINT);
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::Interrupted));
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(
        run.err.last().startsWith("interrupted while looking for the device: nothing was "
                                  "written"))
        << run.err.join('\n').toStdString();
    EXPECT_TRUE(ProcessesOfDevice(device.path()).isEmpty());
}

struct VerifyCase {
    const char* name;
    QStringList arguments;
    QByteArray config_line;  // added to config.ini
    bool weak_cell;          // the device stores one byte wrong, acknowledging it
    bool updated;
};

const VerifyCase kVerifyCases[] = {
    {"verified", {"--verify"}, {}, false, true},
    {"wrong_byte_caught", {"--verify"}, {}, true, false},
    {"wrong_byte_caught_by_config", {}, "verify_after_write=true\n", true, false},
    {"config_false_is_no_verification", {}, "verify_after_write=false\n", true, true},
    {"wrong_byte_unnoticed_without_verification", {}, {}, true, true},
};

constexpr uint32_t kWeakCell = 0x08001234;

class HeadlessVerify : public Headless, public testing::WithParamInterface<VerifyCase> {};

TEST_P(HeadlessVerify, UsbReadsTheImageBackBeforeTheDeviceLeavesDfuMode) {
    const VerifyCase& c = GetParam();
    WriteFile(Resource("config.ini"), kUsbConfig + c.config_line);
    WriteFile(device.filePath("device.conf"),
              c.weak_cell ? "trace 1\nwrong_byte_at 0x08001234\n" : "trace 1\n");
    const Outcome run = Execute(c.arguments);
    const QByteArray trace = ReadFile(device.filePath("trace.log"));
    const bool verified = c.arguments.contains("--verify") || c.config_line.contains("true");
    // The read-back comes after the last write and before the leave request.
    EXPECT_EQ(trace.contains("alt 0: UPLOAD"), verified) << trace.toStdString();
    if (verified) {
        EXPECT_GT(trace.indexOf("alt 0: UPLOAD"), trace.lastIndexOf("WRITE"));
    }
    if (c.updated) {
        EXPECT_EQ(run.exit_code, 0) << run.err.join('\n').toStdString();
        EXPECT_TRUE(QFile::exists(device.filePath("left_dfu")));
        EXPECT_TRUE(trace.trimmed().endsWith("LEAVE 0x08000000")) << trace.toStdString();
        return;
    }
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::UpdateFailed));
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(
        run.err.last().startsWith("update failed:") &&
        run.err.last().contains(
            QStringLiteral("(verification failed at 0x%1: written 0x%2, read back 0x%3)")
                .arg(kWeakCell, 8, 16, QLatin1Char('0'))
                .arg(static_cast<uint8_t>(image[kWeakCell - 0x08000000]), 2, 16, QLatin1Char('0'))
                .arg(static_cast<uint8_t>(image[kWeakCell - 0x08000000] ^ 1), 2, 16,
                     QLatin1Char('0'))))
        << run.err.join('\n').toStdString();
    // The device stays in DFU mode, where the next run finds it.
    EXPECT_FALSE(QFile::exists(device.filePath("left_dfu")));
    EXPECT_FALSE(trace.contains("LEAVE")) << trace.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadlessVerify, testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A read-back that ends early says nothing of the bytes it did not bring.
TEST_F(Headless, UsbReadBackShorterThanTheImageFailsTheUpdateAndTheDeviceStaysInDfuMode) {
    WriteFile(device.filePath("device.conf"), "trace 1\nshort_upload 1024\n");
    const Outcome run = Execute({"--verify"});
    const QByteArray trace = ReadFile(device.filePath("trace.log"));
    EXPECT_TRUE(trace.contains("alt 0: UPLOAD")) << trace.toStdString();
    EXPECT_FALSE(QFile::exists(device.filePath("left_dfu")));
    EXPECT_FALSE(trace.contains("LEAVE")) << trace.toStdString();
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::UpdateFailed))
        << run.err.join('\n').toStdString();
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(
        run.err.last().startsWith("update failed:") &&
        run.err.last().contains(
            QStringLiteral("(verification failed: 1024 of %1 bytes read back)").arg(image.size())))
        << run.err.join('\n').toStdString();
}

QList<QJsonObject> ReportRows(const QString& path);

struct ProtectedCase {
    const char* name;
    QStringList arguments;
    QByteArray target_type;  // fw_target_type
    uint8_t identity;        // in the device's OTP area
    ExitStatus status;
    const char* flash;  // "old": untouched; "image": updated; "erased": nothing else
};

class HeadlessProtected : public Headless, public testing::WithParamInterface<ProtectedCase> {};

// Removing the protection erases the whole flash: only with --remove-protection, and the
// identity is still checked afterwards.
TEST_P(HeadlessProtected, UsbDeviceIsRefusedUntouchedOrWithConsentErasedAndUpdated) {
    const ProtectedCase& c = GetParam();
    WriteFile(Resource("config.ini"),
              QByteArray(kUsbConfig)
                  .replace("fw_target_type=customer", "fw_target_type=" + c.target_type));
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(c.identity));
    WriteFile(device.filePath("device.conf"), "read_protected 1\nreset_ms 100\n");
    const QByteArray old_flash(64 * 1024, '\x5A');
    WriteFile(device.filePath("flash.bin"), old_flash);
    const QString report = resources.filePath("report.jsonl");
    const Outcome run = Execute(c.arguments + QStringList{"--report", report});
    EXPECT_EQ(run.exit_code, headless::ToInt(c.status)) << run.err.join('\n').toStdString();
    const QByteArray flash = Flash();
    if (QByteArray(c.flash) == "old") {
        EXPECT_EQ(flash, old_flash);
        ASSERT_FALSE(run.err.isEmpty());
        EXPECT_TRUE(run.err.last().startsWith("read-protected: ")) << run.err.last().toStdString();
        EXPECT_TRUE(run.err.last().contains("--remove-protection"));
    } else if (QByteArray(c.flash) == "image") {
        EXPECT_TRUE(FlashHoldsImage());
        EXPECT_EQ(flash.mid(image.size(), 1024), QByteArray(1024, '\xFF')) << "mass-erased";
    } else {
        EXPECT_EQ(flash.left(old_flash.size()), QByteArray(old_flash.size(), '\xFF'));
    }
    EXPECT_EQ(ReadFile(device.filePath("otp.bin")).left(64), OtpWithIdentity(c.identity).left(64))
        << "the OTP area survives the removal";
    const auto rows = ReportRows(report);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]["status_name"].toString(), headless::NameOf(c.status));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadlessProtected,
                         testing::Values(ProtectedCase{"refused_without_consent",
                                                       {},
                                                       "customer",
                                                       3,
                                                       ExitStatus::ReadProtected,
                                                       "old"},
                                         ProtectedCase{"service_image_refused_without_consent",
                                                       {},
                                                       "service",
                                                       3,
                                                       ExitStatus::ReadProtected,
                                                       "old"},
                                         ProtectedCase{"removed_and_updated",
                                                       {"--remove-protection"},
                                                       "customer",
                                                       3,
                                                       ExitStatus::Updated,
                                                       "image"},
                                         ProtectedCase{"removed_then_the_identity_rejected",
                                                       {"--remove-protection"},
                                                       "customer",
                                                       4,
                                                       ExitStatus::IdentityRejected,
                                                       "erased"},
                                         ProtectedCase{"service_image_removed_and_updated",
                                                       {"--remove-protection"},
                                                       "service",
                                                       3,
                                                       ExitStatus::Updated,
                                                       "image"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Headless, TwoDevicesInDfuModeAreNeitherTouched) {
    // The real dfu-util lists two simulated devices: this one and a second, fresh one.
    const QTemporaryDir second;
    WriteFile(second.filePath("otp.bin"), OtpWithIdentity(3));
    QFile::remove(Resource("dfu-util"));
    WriteScript(Resource("dfu-util"),
                QStringLiteral("case \" $* \" in *\" -l \"*) %1 \"$@\"; "
                               "VANTREL_DFU_SIM_DIR=%2 %1 \"$@\";; *) exec %1 \"$@\";; esac\n")
                    .arg(VANTREL_DFU_SIM_TOOL, second.path())
                    .toUtf8());
    const Outcome run = Execute();
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::SeveralDevices));
    ASSERT_EQ(run.err.size(), 1);
    EXPECT_TRUE(run.err[0].startsWith("several devices found (0483:df11, 0483:df11)"));
    EXPECT_FALSE(QFile::exists(device.filePath("flash.bin")));
    EXPECT_FALSE(QFile::exists(second.filePath("flash.bin")));
}

struct AccessCase {
    const char* name;
    // False: dfu-util lists the device, but its upload or download may not open it (the
    // device node's permissions changed in between).
    bool listing_refused;
    const char* fw_target_type;  // service firmware skips the identity upload
};

class HeadlessAccess : public Headless, public testing::WithParamInterface<AccessCase> {};

TEST_P(HeadlessAccess, IsAConnectionFailureThatNamesTheRulesAndDoesNotWait) {
    const AccessCase& c = GetParam();
    QByteArray config = kUsbConfig;
    config.replace("fw_target_type=customer", QByteArray("fw_target_type=") + c.fw_target_type);
    WriteFile(Resource("config.ini"), config);
    WriteFile(device.filePath("device.conf"), "access_denied 1\n");
    const QTemporaryDir listed;
    if (!c.listing_refused) {
        QFile::remove(Resource("dfu-util"));
        WriteScript(
            Resource("dfu-util"),
            QStringLiteral("case \" $* \" in *\" -l \"*) VANTREL_DFU_SIM_DIR=%2 exec %1 \"$@\";; "
                           "*) exec %1 \"$@\";; esac\n")
                .arg(VANTREL_DFU_SIM_TOOL, listed.path())
                .toUtf8());
    }

    // Only a hang reaches the test's own limit: waiting out --wait would.
    const Outcome run = Execute({"--wait", "600"});

    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::ConnectionFailed));
    ASSERT_FALSE(run.err.isEmpty());
    const QString& line = run.err.last();
    EXPECT_TRUE(
        line.startsWith("connection failed: no permission to open the USB DFU device "
                        "0483:df11 (LIBUSB_ERROR_ACCESS); "))
        << run.err.join('\n').toStdString();
    EXPECT_TRUE(line.contains(device_access::kUdevRulesName)) << line.toStdString();
    EXPECT_EQ(run.err.filter("LIBUSB_ERROR_ACCESS").size(), 1) << run.err.join('\n').toStdString();
    EXPECT_FALSE(run.out.join('\n').contains("Updated"));
    EXPECT_FALSE(QFile::exists(device.filePath("flash.bin")));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadlessAccess,
                         testing::Values(AccessCase{"listing", true, "customer"},
                                         AccessCase{"identity_upload", false, "customer"},
                                         AccessCase{"download", false, "service"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- --report ----------------------------------------------------------------------------

QList<QJsonObject> ReportRows(const QString& path) {
    QList<QJsonObject> rows;
    for (const QByteArray& line : ReadFile(path).split('\n')) {
        if (line.isEmpty()) continue;
        QJsonParseError error{};
        const QJsonDocument row = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        rows.append(row.object());
    }
    return rows;
}

QString Sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// One file, appended to by one attempt of each outcome; every row says what happened.
TEST_F(Headless, ReportAppendsOneRowPerAttemptThatNamesItsOutcome) {
    const QTemporaryDir folder;
    const QString report = folder.filePath("station.jsonl");
    const QStringList with_report{"--report", report};
    struct Attempt {
        const char* name;
        QByteArray device_conf;
        uint8_t identity;
        ExitStatus status;
        const char* status_name;
        const char* failure;  // the start of the failure line; empty: updated
        QStringList arguments = {};
    };
    const Attempt attempts[] = {
        {"updated", "", 3, ExitStatus::Updated, "updated", ""},
        {"identity", "", 4, ExitStatus::IdentityRejected, "identity_rejected",
         "identity rejected:"},
        {"no_device", "present 0\n", 3, ExitStatus::NoDevice, "no_device", "no device found"},
        {"write_refused", "fail_write_at 0x08002000\n", 3, ExitStatus::UpdateFailed,
         "update_failed", "update failed:"},
        {"access", "access_denied 1\n", 3, ExitStatus::ConnectionFailed, "connection_failed",
         "connection failed: no permission"},
        {"signal", "trace 1\nhang_at 0x08002000\n", 3, ExitStatus::Terminated, "terminated",
         "interrupted during the update"},
        // Many devices at once, none there: the search is the attempt.
        {"all_no_device", "present 0\n", 3, ExitStatus::NoDevice, "no_device", "no device found",
         QStringList{"--all"}},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.name);
        // A fresh device in DFU mode each time.
        QFile::remove(device.filePath("flash.bin"));
        QFile::remove(device.filePath("left_dfu"));
        WriteFile(device.filePath("device.conf"), "serial VT-0042\n" + a.device_conf);
        WriteFile(device.filePath("otp.bin"), OtpWithIdentity(a.identity));
        Outcome run;
        if (a.status == ExitStatus::Terminated) {
            QProcess process;
            Start(process, with_report + a.arguments);
            run = Interrupt(
                process,
                [&] { return ReadFile(device.filePath("trace.log")).contains("HANG 0x08002000"); },
                SIGTERM);
        } else {
            run = Execute(with_report + a.arguments);
        }
        EXPECT_EQ(run.exit_code, headless::ToInt(a.status)) << run.err.join('\n').toStdString();
    }
    // Refused before any device is looked for: the row has no road and no image.
    QFile::remove(Resource("firmware.bin"));
    EXPECT_EQ(Execute(with_report).exit_code, headless::ToInt(ExitStatus::BadConfiguration));

    const QList<QJsonObject> rows = ReportRows(report);
    ASSERT_EQ(rows.size(), std::size(attempts) + 1);
    QDateTime previous;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QJsonObject& row = rows[i];
        SCOPED_TRACE(QJsonDocument(row).toJson().toStdString());
        const QDateTime started =
            QDateTime::fromString(row["started"].toString(), Qt::ISODateWithMs);
        EXPECT_TRUE(started.isValid() && started.timeSpec() == Qt::UTC);
        EXPECT_GE(started, previous);
        previous = started;
        EXPECT_FALSE(row["version"].toString().isEmpty());
        if (i == rows.size() - 1) {
            EXPECT_EQ(row["status"].toInt(), headless::ToInt(ExitStatus::BadConfiguration));
            EXPECT_EQ(row["status_name"].toString(), "bad_configuration");
            EXPECT_TRUE(row["failure"].toString().contains("firmware.bin does not exist"));
            EXPECT_TRUE(row["road"].isNull() && row["image"].isNull() && row["device"].isNull());
            continue;
        }
        const Attempt& a = attempts[i];
        EXPECT_EQ(row["status"].toInt(), headless::ToInt(a.status));
        EXPECT_EQ(row["status_name"].toString(), a.status_name);
        EXPECT_EQ(row["road"].toString(), "usb");
        const QJsonObject shipped = row["image"].toObject();
        EXPECT_EQ(shipped["name"].toString(), "firmware.bin");
        EXPECT_EQ(shipped["size"].toInteger(), image.size());
        EXPECT_EQ(shipped["sha256"].toString(), Sha256(image));
        EXPECT_TRUE(row["nack_retries"].isNull());  // dfu-util does not count them
        EXPECT_TRUE(row["product_id"].isNull());
        const QJsonObject stages = row["stage_ms"].toObject();
        EXPECT_GE(stages["find"].toInteger(-1), 0);
        if (*a.failure == '\0') {
            EXPECT_TRUE(row["failure"].isNull());
        } else {
            EXPECT_TRUE(row["failure"].toString().startsWith(a.failure));
        }
        if (a.status == ExitStatus::NoDevice) {
            EXPECT_TRUE(row["device"].isNull() && row["usb_path"].isNull());
            EXPECT_TRUE(stages["connect"].isNull());
            EXPECT_EQ(row["bytes_written"].toInteger(-1), 0);
            continue;
        }
        EXPECT_EQ(row["device"].toString(), "0483:df11");
        if (a.status == ExitStatus::ConnectionFailed) {
            // Refused to the listing already, which names no path: nothing was connected.
            EXPECT_TRUE(row["usb_path"].isNull() && stages["connect"].isNull());
            continue;
        }
        EXPECT_GE(stages["connect"].toInteger(-1), 0);
        EXPECT_EQ(row["usb_path"].toString(), "1-1");
        EXPECT_EQ(row["usb_serial"].toString(), "VT-0042");
        EXPECT_EQ(row["identity"].toInt(-1), a.identity);
        if (a.status == ExitStatus::IdentityRejected) {
            EXPECT_TRUE(stages["erase"].isNull());
            EXPECT_EQ(row["bytes_written"].toInteger(-1), 0);
            continue;
        }
        EXPECT_GE(stages["erase"].toInteger(-1), 0);
        EXPECT_TRUE(stages["verify"].isNull());
        // Writing is told from erasing by dfu-util's progress bar, which a short download
        // may not show before it ends.
        if (a.status == ExitStatus::Updated) {
            EXPECT_EQ(row["bytes_written"].toInteger(-1), image.size());
        } else {
            EXPECT_LT(row["bytes_written"].toInteger(-1), image.size());
        }
    }
}

// Sets environment variables for the child processes started while it lives.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const QList<std::pair<const char*, QByteArray>>& variables) {
        for (const auto& [name, value] : variables) {
            saved_.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
            qputenv(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const Saved& variable : saved_) {
            if (variable.was_set) {
                qputenv(variable.name, variable.value);
            } else {
                qunsetenv(variable.name);
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    struct Saved {
        const char* name;
        bool was_set;
        QByteArray value;
    };
    QList<Saved> saved_;
};

// A row must be on disk once its board is done: a station may lose power right after it. A
// sync that failed is said, and the update's outcome stands.
TEST_F(Headless, ReportRowWhoseSyncFailsIsAWarningAndTheOutcomeStands) {
    const QTemporaryDir folder;
    const QString report = folder.filePath("station.jsonl");
    // In a sanitized build the preloaded library comes before the sanitizer's runtime, which
    // refuses to start then unless told that this is meant.
    const QByteArray sanitizer = qgetenv("ASAN_OPTIONS");
    const ScopedEnvironment failing_sync({
        {"LD_PRELOAD", VANTREL_FAIL_SYNC_SHIM},
        {"VANTREL_FAIL_SYNC_OF", QFile::encodeName(report)},
        {"ASAN_OPTIONS", sanitizer + (sanitizer.isEmpty() ? "" : ":") + "verify_asan_link_order=0"},
    });
    const Outcome run = Execute({"--report", report});

    EXPECT_EQ(run.exit_code, 0) << run.err.join('\n').toStdString();
    EXPECT_TRUE(FlashHoldsImage());
    EXPECT_EQ(run.err.join('\n').toStdString(),
              QStringLiteral("warning: the report %1 could not be written (Input/output error); "
                             "the update's outcome is not affected")
                  .arg(report)
                  .toStdString());
    EXPECT_EQ(ReportRows(report).size(), 1);
}

// Found before any device is looked for, even by root: a folder, and a file that cannot be
// opened for writing (a read-only kernel attribute).
TEST_F(Headless, ReportThatExistsButCannotBeWrittenIsBadConfigurationBeforeAnyDevice) {
    const QTemporaryDir folder;
    const QString attribute = QStringLiteral("/sys/devices/system/cpu/online");
    QFile probe(attribute);
    ASSERT_TRUE(probe.exists());
    ASSERT_FALSE(probe.open(QIODevice::WriteOnly | QIODevice::Append))
        << "this test's user may write to " << attribute.toStdString();
    for (const QString& report : {folder.path(), attribute}) {
        SCOPED_TRACE(report.toStdString());
        const Outcome run = Execute({"--report", report});

        EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::BadConfiguration));
        ASSERT_EQ(run.err.size(), 1) << run.err.join('\n').toStdString();
        EXPECT_TRUE(run.err[0].startsWith(
            QStringLiteral("bad configuration: the report %1 cannot be written (").arg(report)))
            << run.err[0].toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.join('\n').toStdString();
        EXPECT_FALSE(QFile::exists(device.filePath("flash.bin")));
    }
}

// A download that fails early ends before any poll of dfu-util's output: what its bar
// showed is read at its end, so the row counts the bytes already programmed.
TEST_F(Headless, UsbDownloadThatFailsEarlyCountsWhatItsBarShowed) {
    const QTemporaryDir folder;
    const QString report = folder.filePath("report.jsonl");
    WriteFile(device.filePath("device.conf"), "fail_write_at 0x08004000\n");
    const Outcome run = Execute({"--report", report});
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::UpdateFailed))
        << run.err.join('\n').toStdString();
    const QList<QJsonObject> rows = ReportRows(report);
    ASSERT_EQ(rows.size(), 1);
    SCOPED_TRACE(QJsonDocument(rows[0]).toJson().toStdString());
    // The blocks below 16 KiB were written; the one holding it failed.
    EXPECT_GT(rows[0]["bytes_written"].toInteger(-1), 8 * 1024);
    EXPECT_LE(rows[0]["bytes_written"].toInteger(-1), 16 * 1024);
    EXPECT_GE(rows[0]["stage_ms"].toObject()["write"].toInteger(-1), 0);
}

// What a station printed so far on standard output.
class StationOutput {
public:
    explicit StationOutput(QProcess& process) : process_(process) {}
    // Waits until `text` was printed `times` times; only a hang reaches the limit.
    bool Await(const QString& text, int times, int limit_ms = 60000) {
        return QTest::qWaitFor(
            [&] {
                out_ += process_.readAllStandardOutput();
                return QString::fromLocal8Bit(out_).count(text) >= times;
            },
            limit_ms);
    }

    // Everything printed, once the process has ended and `rest` was read after it.
    QStringList All(const QByteArray& rest) const { return Lines(out_ + rest); }

private:
    QProcess& process_;
    QByteArray out_;
};

// Three devices in a row, the second one refused; each must be gone before the next is
// looked for.
TEST_F(Headless, StationUpdatesOneDeviceAfterAnotherUntilItsCount) {
    const QTemporaryDir folder;
    const QString report = folder.filePath("station.jsonl");
    // Listings are counted when they end.
    QFile::remove(Resource("dfu-util"));
    const QString listings = folder.filePath("listings");
    WriteScript(Resource("dfu-util"),
                QStringLiteral("case \" $* \" in *\" -l \"*) %2 \"$@\"; echo >> %1;; "
                               "*) exec %2 \"$@\";; esac\n")
                    .arg(listings, VANTREL_DFU_SIM_TOOL)
                    .toUtf8());
    QProcess process;
    Start(process, {"--count", "3", "--report", report}, false);
    StationOutput out(process);

    // The first device is updated and leaves DFU mode, so it is gone at once.
    ASSERT_TRUE(out.Await("Looking for", 2));
    EXPECT_TRUE(FlashHoldsImage());
    // The next one appears at once: its files first, leaving DFU mode undone last.
    QFile::remove(device.filePath("flash.bin"));
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(4));
    QFile::remove(device.filePath("left_dfu"));

    WriteFile(device.filePath("device.conf"), "serial VT-0002\n");

    // Refused, it stays in DFU mode: the station looks past it, and never takes it again.
    ASSERT_TRUE(out.Await("Device 2 ", 1));
    const qsizetype seen = ReadFile(listings).size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ReadFile(listings).size() >= seen + 2; }, 60000));
    EXPECT_FALSE(out.Await("Found", 3, 1000));
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(3));
    WriteFile(device.filePath("device.conf"), "serial VT-0003\n");

    const Outcome run = Finish(process);
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::IdentityRejected))
        << run.err.join('\n').toStdString();
    EXPECT_TRUE(FlashHoldsImage());
    const QStringList lines = out.All(run.raw_out);
    const QStringList results = lines.filter(QRegularExpression("^Device \\d"));
    ASSERT_EQ(results.size(), 3) << lines.join('\n').toStdString();
    const char* device_results[] = {
        "Device 1 (0483:df11 at USB path 1-1): updated in ",
        "Device 2 (0483:df11 at USB path 1-1): FAILED, identity_rejected in ",
        "Device 3 (0483:df11 at USB path 1-1): updated in "};
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(results[i].startsWith(device_results[i])) << results[i].toStdString();
    EXPECT_TRUE(lines.last().startsWith("Station: 3 devices, 2 updated, 1 failed; "))
        << lines.last().toStdString();

    const QList<QJsonObject> rows = ReportRows(report);
    ASSERT_EQ(rows.size(), 3);
    // A station that did not wait for the refused device to go would take it again.
    const struct {
        int identity;
        ExitStatus status;
    } expected[] = {
        {3, ExitStatus::Updated}, {4, ExitStatus::IdentityRejected}, {3, ExitStatus::Updated}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i]["identity"].toInt(), expected[i].identity);
        EXPECT_EQ(rows[i]["status"].toInt(), headless::ToInt(expected[i].status));
    }
}

// A listing that did not answer says nothing about the refused device: taken for "gone", the
// station would take the same device again once the listing recovers. The listing that hangs
// is the first look for its going. A board the listing names no serial number for can only
// be waited out until a listing shows it gone.
struct HungListingCase {
    const char* name;
    const char* listing_filter;  // applied to the simulated listing's output
    const char* line;            // the station's line about the refused board; empty: none
};

class HeadlessHungListing : public Headless,
                            public testing::WithParamInterface<HungListingCase> {};

TEST_P(HeadlessHungListing, StationDoesNotTakeTheRefusedDeviceAgain) {
    const HungListingCase& c = GetParam();
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(4));
    // The second listing hangs until it is stopped; the others are counted when they end.
    QFile::remove(Resource("dfu-util"));
    const QTemporaryDir folder;
    const QString started = folder.filePath("started");
    const QString listings = folder.filePath("listings");
    WriteScript(Resource("dfu-util"),
                QStringLiteral("case \" $* \" in *\" -l \"*) echo >> %1; "
                               "[ \"$(wc -l < %1)\" -eq 2 ] && exec sleep 600; "
                               "%3 \"$@\" | %4; echo >> %2;; *) exec %3 \"$@\";; esac\n")
                    .arg(started, listings, VANTREL_DFU_SIM_TOOL, c.listing_filter)
                    .toUtf8());
    QProcess process;
    Start(process, {"--loop"}, false);
    StationOutput out(process);

    // The finding listing and two after the hang: a station that took the device again did so
    // with the first of them and was looking for its going with the second.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ReadFile(listings).size() >= 3; }, 60000));
    WriteFile(device.filePath("device.conf"), "present 0\n");
    ASSERT_TRUE(out.Await("Looking for", 2));
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);

    const Outcome run = Finish(process);
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::Interrupted))
        << run.err.join('\n').toStdString();
    const QStringList lines = out.All(run.raw_out);
    EXPECT_EQ(lines.filter(QRegularExpression("^Device \\d")).size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.last().startsWith("Station: 1 device, 0 updated, 1 failed; "))
        << lines.join('\n').toStdString();
    if (*c.line != '\0') {
        EXPECT_TRUE(lines.contains(c.line)) << lines.join('\n').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessHungListing,
    testing::Values(HungListingCase{"board_with_serial", "cat", ""},
                    HungListingCase{"board_without_serial", "sed 's/, serial=\"[^\"]*\"//'",
                                    "Connect the next board; the one at USB path 1-1 is not "
                                    "taken again while it stays there"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three DFU devices at once, told apart by their USB paths; the second one is refused, and
// the others are updated all the same.
TEST_F(Headless, AllDevicesInDfuModeAreUpdatedAtOnceEachOnItsOwnPath) {
    std::array<QTemporaryDir, 3> buses;
    QStringList folders;
    for (std::size_t n = 0; n < buses.size(); ++n) {
        WriteFile(buses[n].filePath("otp.bin"), OtpWithIdentity(n == 1 ? 4 : 3));
        folders.append(buses[n].path());
    }
    const QTemporaryDir folder;
    const QString report = folder.filePath("report.jsonl");
    QProcess process;
    Start(process, {"--all", "--report", report}, true, folders);
    const Outcome run = Finish(process);

    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::IdentityRejected))
        << run.err.join('\n').toStdString();
    for (std::size_t n = 0; n < buses.size(); ++n) {
        SCOPED_TRACE(n);
        const bool updated = n != 1;
        EXPECT_EQ(ReadFile(buses[n].filePath("flash.bin")).left(image.size()) == image, updated);
        EXPECT_EQ(QFile::exists(buses[n].filePath("left_dfu")), updated);
        if (updated) {
            EXPECT_TRUE(run.out.contains(QStringLiteral("[1-%1] Updated: the image is written and "
                                                        "the new firmware started")
                                             .arg(n + 1)))
                << run.out.join('\n').toStdString();
        }
    }
    EXPECT_EQ(run.err.filter(QRegularExpression("^\\[1-2\\] identity rejected:")).size(), 1)
        << run.err.join('\n').toStdString();
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_EQ(run.err.last(), "3 devices: 2 updated, 1 failed: 1-2 (identity_rejected)");
    const QList<QJsonObject> rows = ReportRows(report);
    ASSERT_EQ(rows.size(), 3);
    QMap<QString, QString> outcome;
    for (const QJsonObject& row : rows)
        outcome[row["usb_path"].toString()] = row["status_name"].toString();
    EXPECT_EQ(outcome, (QMap<QString, QString>{
                           {"1-1", "updated"}, {"1-2", "identity_rejected"}, {"1-3", "updated"}}));
}

// A signal decides a fleet's status whatever failed before it; the rows keep every outcome.
TEST_F(Headless, FleetStoppedByASignalEndsWithItsStatusAfterAnEarlierFailure) {
    std::array<QTemporaryDir, 2> buses;
    QStringList folders;
    for (std::size_t n = 0; n < buses.size(); ++n) {
        WriteFile(buses[n].filePath("otp.bin"), OtpWithIdentity(n == 1 ? 4 : 3));
        folders.append(buses[n].path());
    }
    // The first device's identity upload hangs until it is stopped; the second is refused
    // meanwhile, and dfu-util lists it first.
    QFile::remove(Resource("dfu-util"));
    WriteScript(
        Resource("dfu-util"),
        QStringLiteral("case \" $* \" in *\"-p 1-1 \"*) exec sleep 600;; esac; exec %1 \"$@\"\n")
            .arg(VANTREL_DFU_SIM_TOOL)
            .toUtf8());
    const QTemporaryDir folder;
    const QString report = folder.filePath("report.jsonl");
    QProcess process;
    Start(process, {"--all", "--report", report}, true, folders);
    QByteArray err;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            err += process.readAllStandardError();
            return err.contains("[1-2] identity rejected");
        },
        60000));
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    const Outcome run = Finish(process);
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::Terminated))
        << (err + run.err.join('\n').toUtf8()).toStdString();
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(run.err.last().startsWith("2 devices: 0 updated, 2 failed: "))
        << run.err.last().toStdString();
    QMap<QString, QString> outcome;
    for (const QJsonObject& row : ReportRows(report))
        outcome[row["usb_path"].toString()] = row["status_name"].toString();
    EXPECT_EQ(outcome,
              (QMap<QString, QString>{{"1-1", "terminated"}, {"1-2", "identity_rejected"}}));
}

// The station's --wait runs out on the same look a single run would end with: two devices
// in DFU mode are status 5, as for a single run, and neither is touched.
TEST_F(Headless, StationThatSeesSeveralDevicesUntilItsWaitEndsExitsAsASingleRunWould) {
    std::array<QTemporaryDir, 2> buses;
    QStringList folders;
    for (const QTemporaryDir& bus : buses) {
        WriteFile(bus.filePath("otp.bin"), OtpWithIdentity(3));
        folders.append(bus.path());
    }
    QProcess process;
    Start(process, {"--loop", "--wait", "1"}, false, folders);
    const Outcome run = Finish(process);
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::SeveralDevices))
        << run.err.join('\n').toStdString();
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(run.err.last().startsWith("several devices found")) << run.err.last().toStdString();
    for (const QTemporaryDir& bus : buses) EXPECT_FALSE(QFile::exists(bus.filePath("flash.bin")));
}

// A fixture of boards must be complete before any is touched: too many or too few
// present is the line's fault, not a device's.
struct ExpectCase {
    const char* name;
    int expect;
    // The third board is plugged in only after the first listing.
    bool third_comes_later;
    ExitStatus status;
    const char* line;  // the verdict on standard error; empty when all were updated
};

class HeadlessExpect : public Headless, public testing::WithParamInterface<ExpectCase> {};

TEST_P(HeadlessExpect, AllDevicesAreTakenOnlyWhenExactlyTheExpectedNumberIsPresent) {
    const ExpectCase& c = GetParam();
    std::array<QTemporaryDir, 3> buses;
    QStringList folders;
    for (const QTemporaryDir& bus : buses) {
        WriteFile(bus.filePath("otp.bin"), OtpWithIdentity(3));
        folders.append(bus.path());
    }
    const QTemporaryDir folder;
    const QString report = folder.filePath("report.jsonl");
    if (c.third_comes_later) {
        const QString third = buses[2].filePath("device.conf");
        WriteFile(third, "present 0\n");
        QFile::remove(Resource("dfu-util"));
        WriteScript(Resource("dfu-util"),
                    QStringLiteral("%2 \"$@\"; status=$?; echo 'present 1' > %1; exit $status\n")
                        .arg(third, VANTREL_DFU_SIM_TOOL)
                        .toUtf8());
    }
    QProcess process;
    Start(process,
          {"--all", "--expect", QString::number(c.expect), "--wait", "1", "--report", report},
          false, folders);
    const Outcome run = Finish(process);

    EXPECT_EQ(run.exit_code, headless::ToInt(c.status)) << run.err.join('\n').toStdString();
    const bool updated = c.status == ExitStatus::Updated;
    for (const QTemporaryDir& bus : buses)
        EXPECT_EQ(QFile::exists(bus.filePath("flash.bin")), updated) << bus.path().toStdString();
    if (!updated) {
        EXPECT_EQ(run.err.join('\n').toStdString(), c.line);
        const QList<QJsonObject> rows = ReportRows(report);
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0]["status"].toInt(), headless::ToInt(c.status));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessExpect,
    testing::Values(ExpectCase{"as_many_as_expected", 3, true, ExitStatus::Updated, ""},
                    ExpectCase{"more_than_expected", 2, false, ExitStatus::SeveralDevices,
                               "3 devices found where 2 are expected (1-1, 1-2, 1-3); nothing "
                               "was written; remove the others or correct --expect"},
                    ExpectCase{"fewer_when_the_wait_ends", 4, false, ExitStatus::NoDevice,
                               "only 3 of 4 expected devices found within 1 s (1-1, 1-2, 1-3); "
                               "nothing was written; connect the others and run again"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C while the station waits for the next device ends it with the summary; every
// attempted device was updated, so that is success. The search it cut short found no
// device, so it is no attempt and no report row.
// A fixture that holds BOOT0 brings the updated board straight back in DFU mode: the same
// board (its USB serial) is not taken again; the next one, with another serial, is.
TEST_F(Headless, StationNeverTakesTheBoardThatCameBackInDfuModeAgain) {
    const QTemporaryDir folder;
    const QString report = folder.filePath("station.jsonl");
    QFile::remove(Resource("dfu-util"));
    const QString listings = folder.filePath("listings");
    WriteScript(Resource("dfu-util"),
                QStringLiteral("case \" $* \" in *\" -l \"*) %2 \"$@\"; echo >> %1;; "
                               "*) exec %2 \"$@\";; esac\n")
                    .arg(listings, VANTREL_DFU_SIM_TOOL)
                    .toUtf8());
    QProcess process;
    Start(process, {"--count", "2", "--report", report}, false);
    StationOutput out(process);
    ASSERT_TRUE(out.Await("Looking for", 2));
    ASSERT_TRUE(FlashHoldsImage());
    QFile::remove(device.filePath("flash.bin"));
    QFile::remove(device.filePath("left_dfu"));  // reset into DFU mode, never unplugged
    const qsizetype seen = ReadFile(listings).size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ReadFile(listings).size() >= seen + 2; }, 60000));
    EXPECT_FALSE(out.Await("Found", 2, 1000));
    EXPECT_FALSE(QFile::exists(device.filePath("flash.bin")));
    WriteFile(device.filePath("device.conf"), "serial VT-0002\n");

    const Outcome run = Finish(process);
    EXPECT_EQ(run.exit_code, 0) << run.err.join('\n').toStdString();
    EXPECT_TRUE(FlashHoldsImage());
    const QList<QJsonObject> rows = ReportRows(report);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]["usb_serial"].toString(), "206B36834E4B");
    EXPECT_EQ(rows[1]["usb_serial"].toString(), "VT-0002");
    EXPECT_TRUE(out.All(run.raw_out).filter("Device 2 ").value(0).endsWith("; board VT-0002"));
}

// A second board plugged in while the first is written: a dfu-util call without the first
// one's USB path stops with "More than one DFU capable USB device found!", so every call for
// a station's device names it.
TEST_F(Headless, StationNamesTheBoardsUsbPathInEveryDfuUtilCall) {
    const QTemporaryDir folder;
    const QString calls = folder.filePath("calls");
    QFile::remove(Resource("dfu-util"));
    WriteScript(Resource("dfu-util"), QStringLiteral("echo \"$*\" >> %1; exec %2 \"$@\"\n")
                                          .arg(calls, VANTREL_DFU_SIM_TOOL)
                                          .toUtf8());
    QProcess process;
    Start(process, {"--count", "1", "--verify"}, false);
    const Outcome run = Finish(process);
    ASSERT_EQ(run.exit_code, 0) << run.err.join('\n').toStdString();
    QStringList device_calls;
    for (const QString& call : Lines(ReadFile(calls)))
        if (!call.split(' ').contains("-l")) device_calls.append(call);
    // The identity's upload, the download, the read-back and leaving DFU mode at least.
    EXPECT_GE(device_calls.size(), 3);
    for (const QString& call : device_calls)
        EXPECT_TRUE(call.startsWith("-p 1-1 ")) << call.toStdString();
}

// A signal while the station waits for the next board ends it with the signal's status,
// whatever came before; the rows keep every outcome.
TEST_F(Headless, StationEndedByASignalWhileWaitingSummarisesExitsWithTheSignalAndReportsItsDevice) {
    const struct {
        int signal_number;
        ExitStatus status;
    } cases[] = {{SIGINT, ExitStatus::Interrupted}, {SIGTERM, ExitStatus::Terminated}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal_number);
        QFile::remove(device.filePath("flash.bin"));
        QFile::remove(device.filePath("left_dfu"));
        const QTemporaryDir folder;
        const QString report = folder.filePath("station.jsonl");
        QProcess process;
        Start(process, {"--loop", "--report", report}, false);
        StationOutput out(process);
        ASSERT_TRUE(out.Await("Looking for", 2));
        ::kill(static_cast<pid_t>(process.processId()), c.signal_number);
        const Outcome run = Finish(process);
        EXPECT_EQ(run.exit_code, headless::ToInt(c.status)) << run.err.join('\n').toStdString();
        const QStringList lines = out.All(run.raw_out);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.last().startsWith("Station: 1 device, 1 updated, 0 failed; "))
            << lines.join('\n').toStdString();
        EXPECT_TRUE(FlashHoldsImage());
        // Exactly one row per board attempted: stopping the wait for the next one is no
        // attempt.
        const QList<QJsonObject> rows = ReportRows(report);
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0]["device"].toString(), "0483:df11");
        EXPECT_EQ(rows[0]["status_name"].toString(), "updated");
    }
}

// A board refused and left in DFU mode stays known while it is on the bus: however many
// boards come after it, it is never taken again.
TEST_F(Headless, StationNeverTakesABoardLeftInPlaceAgainWhateverCameAfterIt) {
    std::array<QTemporaryDir, 3> buses;
    QStringList folders;
    const char* const serials[] = {"VT-A", "VT-B", "VT-C"};
    for (std::size_t n = 0; n < buses.size(); ++n) {
        WriteFile(buses[n].filePath("otp.bin"), OtpWithIdentity(n == 0 ? 4 : 3));
        WriteFile(buses[n].filePath("device.conf"),
                  QStringLiteral("serial %1\npresent %2\n").arg(serials[n]).arg(n == 0).toUtf8());
        folders.append(buses[n].path());
    }
    const QTemporaryDir folder;
    const QString report = folder.filePath("station.jsonl");
    QFile::remove(Resource("dfu-util"));
    const QString listings = folder.filePath("listings");
    WriteScript(Resource("dfu-util"),
                QStringLiteral("case \" $* \" in *\" -l \"*) %2 \"$@\"; echo >> %1;; "
                               "*) exec %2 \"$@\";; esac\n")
                    .arg(listings, VANTREL_DFU_SIM_TOOL)
                    .toUtf8());
    QProcess process;
    Start(process, {"--count", "3", "--report", report}, false, folders);
    StationOutput out(process);
    ASSERT_TRUE(out.Await("Device 1 ", 1));
    WriteFile(buses[1].filePath("device.conf"), "serial VT-B\n");
    ASSERT_TRUE(out.Await("Device 2 ", 1));
    // The second board has left DFU mode; the first is still there, alone.
    const qsizetype seen = ReadFile(listings).size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ReadFile(listings).size() >= seen + 2; }, 60000));
    EXPECT_FALSE(out.Await("Device 3 ", 1, 1000));
    WriteFile(buses[2].filePath("device.conf"), "serial VT-C\n");

    const Outcome run = Finish(process);
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::IdentityRejected))
        << run.err.join('\n').toStdString();
    const QStringList lines = out.All(run.raw_out);
    const QStringList results = lines.filter(QRegularExpression("^Device \\d"));
    ASSERT_EQ(results.size(), 3) << lines.join('\n').toStdString();
    const char* const expected[] = {
        "Device 1 (0483:df11 at USB path 1-1): FAILED, identity_rejected in ",
        "Device 2 (0483:df11 at USB path 1-2): updated in ",
        "Device 3 (0483:df11 at USB path 1-3): updated in "};
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(results[i].startsWith(expected[i])) << results[i].toStdString();
    EXPECT_FALSE(QFile::exists(buses[0].filePath("flash.bin")));
    EXPECT_EQ(ReportRows(report).size(), 3);
}

// A --count that the boards did not reach before --wait ran out: no device, and the line
// says how many were done.
TEST_F(Headless, StationWhoseWaitEndsBeforeItsCountIsNoDeviceAndSaysHowManyWereDone) {
    QProcess process;
    Start(process, {"--count", "2", "--wait", "1"}, false);
    const Outcome run = Finish(process);
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::NoDevice))
        << run.err.join('\n').toStdString();
    EXPECT_TRUE(FlashHoldsImage());
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(run.err.last().contains("the station ended after 1 of 2 devices (1 updated)"))
        << run.err.join('\n').toStdString();
    ASSERT_FALSE(run.out.isEmpty());
    EXPECT_TRUE(run.out.last().startsWith("Station: 1 device, 1 updated, 0 failed; "))
        << run.out.join('\n').toStdString();
}

// A station stopped before its first board leaves a row, so a shift that never started is
// on the record.
TEST_F(Headless, StationStoppedBeforeItsFirstBoardWritesOneInterruptedRow) {
    const QTemporaryDir folder;
    const QString report = folder.filePath("station.jsonl");
    QProcess process;
    Start(process, {"--loop", "--report", report}, false, {QString()});
    StationOutput out(process);
    ASSERT_TRUE(out.Await("Looking for", 1));
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    const Outcome run = Finish(process);
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::Interrupted));
    const QList<QJsonObject> rows = ReportRows(report);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(rows[0]["device"].isNull());
    EXPECT_EQ(rows[0]["status_name"].toString(), "interrupted");
}

struct ConfigCase {
    const char* name;
    std::function<void(const QTemporaryDir& resources)> spoil;
    QStringList arguments;
    ExitStatus status;
    const char* mentions;
};

class HeadlessConfig : public Headless, public testing::WithParamInterface<ConfigCase> {};

TEST_P(HeadlessConfig, IsRefusedBeforeTheDeviceIsTouched) {
    const ConfigCase& c = GetParam();
    c.spoil(resources);
    // Log every request: a refused configuration must not even list the devices.
    WriteFile(device.filePath("device.conf"), "trace 1\n");
    const Outcome run = Execute(c.arguments);
    EXPECT_EQ(run.exit_code, headless::ToInt(c.status));
    ASSERT_EQ(run.err.size(), 1) << run.err.join('\n').toStdString();
    EXPECT_TRUE(run.err[0].contains(c.mentions)) << run.err[0].toStdString();
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(ReadFile(device.filePath("trace.log")).isEmpty());
}

void Remove(const QTemporaryDir& dir, const char* name) {
    QFile::remove(dir.filePath(name));
}

void WriteConfigWithout(const QTemporaryDir& dir, const char* key) {
    QByteArray config;
    for (const QByteArray& line : kUsbConfig.split('\n'))
        if (!line.startsWith(key)) config += line + '\n';
    WriteFile(dir.filePath("config.ini"), config);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, HeadlessConfig,
    testing::Values(ConfigCase{"no_programming_address",
                               [](const auto& d) { WriteConfigWithout(d, "programming_address"); },
                               {},
                               ExitStatus::BadConfiguration,
                               "sets no programming_address"},
                    ConfigCase{"programming_address_beyond_32_bits",
                               [](const auto& d) {
                                   WriteConfigWith(d, kUsbConfig, "programming_address",
                                                   "0x108000000");
                               },
                               {},
                               ExitStatus::BadConfiguration,
                               "programming_address \"0x108000000\" is not a non-zero address"},
                    ConfigCase{"programming_address_zero",
                               [](const auto& d) {
                                   WriteConfigWith(d, kUsbConfig, "programming_address", "0");
                               },
                               {},
                               ExitStatus::BadConfiguration,
                               "programming_address \"0\" is not a non-zero address"},
                    ConfigCase{"no_otp_address",
                               [](const auto& d) { WriteConfigWithout(d, "otp_address"); },
                               {},
                               ExitStatus::BadConfiguration,
                               "sets no otp_address"},
                    ConfigCase{"verify_after_write_not_a_truth_value",
                               [](const auto& d) {
                                   WriteConfigWith(d, kUsbConfig, "verify_after_write", "yes");
                               },
                               {},
                               ExitStatus::BadConfiguration,
                               "verify_after_write \"yes\" is neither true nor false"},
                    // A leading zero reads as octal, where 8 is no digit.
                    ConfigCase{"uart_start_address_not_a_number",
                               [](const auto& d) {
                                   WriteConfigWith(d, kUartConfig, "start_address", "08004000");
                               },
                               {"--port", "/dev/vantrel-no-such-port"},
                               ExitStatus::BadConfiguration,
                               "start_address \"08004000\" is not a non-zero address"},
                    ConfigCase{"uart_boot_lines_naming_no_modem_line",
                               [](const auto& d) {
                                   WriteConfigWith(d, kUartConfig, "uart_boot_lines",
                                                   "reset:dtr,boot0:cts");
                               },
                               {"--port", "/dev/vantrel-no-such-port"},
                               ExitStatus::BadConfiguration,
                               "uart_boot_lines \"reset:dtr,boot0:cts\" is not a wiring: \"cts\" "
                               "names no line dtr or rts"},
                    ConfigCase{"flash_bank_mode_neither_dual_nor_single",
                               [](const auto& d) {
                                   WriteConfigWith(d, kUartConfig, "flash_bank_mode", "2");
                               },
                               {"--port", "/dev/vantrel-no-such-port"},
                               ExitStatus::BadConfiguration,
                               "flash_bank_mode \"2\" is neither dual nor single"},
                    ConfigCase{"uart_loader_neither_auto_nor_off",
                               [](const auto& d) {
                                   WriteConfigWith(d, kUartConfig, "uart_loader", "on");
                               },
                               {"--port", "/dev/vantrel-no-such-port"},
                               ExitStatus::BadConfiguration,
                               "uart_loader \"on\" is neither auto nor off"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessConfig,
    testing::Values(
        ConfigCase{"device_id_entry_hexadecimal",
                   [](const auto& d) { WriteConfigWith(d, kUsbConfig, "device_id_list", "0x03"); },
                   {},
                   ExitStatus::BadConfiguration,
                   "device_id_list entry \"0x03\" is not a decimal number"},
        ConfigCase{"device_id_entry_text",
                   [](const auto& d) { WriteConfigWith(d, kUsbConfig, "device_id_list", "3, x"); },
                   {},
                   ExitStatus::BadConfiguration,
                   "device_id_list entry \"x\" is not a decimal number"},
        // A line must not run a shift without its record.
        ConfigCase{"report_unwritable",
                   [](const auto&) {},
                   {"--report", "/nonexistent-vantrel/report.jsonl"},
                   ExitStatus::BadConfiguration,
                   "the report /nonexistent-vantrel/report.jsonl cannot be written"},
        ConfigCase{"image_not_the_expected_one",
                   [](const auto&) {},
                   {"--expect-sha256", QString(64, QLatin1Char('0'))},
                   ExitStatus::BadConfiguration,
                   "but --expect-sha256 is "
                   "0000000000000000000000000000000000000000000000000000000000000000"},
        ConfigCase{"image_not_the_one_config_names",
                   [](const auto& d) {
                       WriteConfigWith(d, kUsbConfig, "firmware_sha256", QByteArray(64, 'a'));
                   },
                   {},
                   ExitStatus::BadConfiguration,
                   "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        // Neither turns the pin off unseen nor passes for a mismatch.
        ConfigCase{"image_pin_empty",
                   [](const auto& d) { WriteConfigWith(d, kUsbConfig, "firmware_sha256", ""); },
                   {},
                   ExitStatus::BadConfiguration,
                   "config.ini's firmware_sha256 \"\" is not a SHA-256"},
        ConfigCase{"image_pin_not_a_sha256",
                   [](const auto& d) {
                       WriteConfigWith(d, kUsbConfig, "firmware_sha256", QByteArray(63, 'a'));
                   },
                   {},
                   ExitStatus::BadConfiguration,
                   "is not a SHA-256; write the image's SHA-256 as 64 hexadecimal digits"},
        ConfigCase{"image_missing",
                   [](const auto& d) { Remove(d, "firmware.bin"); },
                   {},
                   ExitStatus::BadConfiguration,
                   "firmware.bin does not exist"},
        ConfigCase{"image_empty",
                   [](const auto& d) { WriteFile(d.filePath("firmware.bin"), ""); },
                   {},
                   ExitStatus::BadConfiguration,
                   "is empty"},
        ConfigCase{"no_firmware_filename",
                   [](const auto& d) { WriteConfigWithout(d, "firmware_filename"); },
                   {},
                   ExitStatus::BadConfiguration,
                   "no firmware_filename"},
        ConfigCase{"no_product_list",
                   [](const auto& d) { WriteConfigWithout(d, "product_list"); },
                   {},
                   ExitStatus::BadConfiguration,
                   "no device in product_list"},
        ConfigCase{"no_device_id_list",
                   [](const auto& d) { WriteConfigWithout(d, "device_id_list"); },
                   {},
                   ExitStatus::BadConfiguration,
                   "no identity in device_id_list"},
        ConfigCase{"no_otp_size",
                   [](const auto& d) { WriteConfigWithout(d, "otp_size"); },
                   {},
                   ExitStatus::BadConfiguration,
                   "no otp_size"},
        ConfigCase{"config_missing",
                   [](const auto& d) { Remove(d, "config.ini"); },
                   {},
                   ExitStatus::BadConfiguration,
                   "cannot read"},
        // A folder in its place cannot be read, even by root.
        ConfigCase{"config_unreadable",
                   [](const auto& d) {
                       Remove(d, "config.ini");
                       QDir(d.path()).mkdir("config.ini");
                   },
                   {},
                   ExitStatus::BadConfiguration,
                   "cannot read"},
        ConfigCase{"dfu_util_missing",
                   [](const auto& d) { Remove(d, "dfu-util"); },
                   {},
                   ExitStatus::BadConfiguration,
                   "no executable dfu-util"},
        ConfigCase{"resources_missing",
                   [](const auto&) {},
                   {"--resources", "/nonexistent"},
                   ExitStatus::BadConfiguration,
                   "/nonexistent does not exist"},
        ConfigCase{"port_on_the_usb_road",
                   [](const auto&) {},
                   {"--port", "ttyUSB0"},
                   ExitStatus::UsageError,
                   "--port is for the UART road"},
        ConfigCase{"unknown_option",
                   [](const auto&) {},
                   {"--force"},
                   ExitStatus::UsageError,
                   "Unknown option 'force'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A serial port whose other end nobody answers: the bootloader stays silent.
class SilentPort {
public:
    SilentPort() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            name_ = QString::fromLocal8Bit(ptsname(master_));
    }
    ~SilentPort() {
        if (master_ >= 0) close(master_);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    const QString& Name() const { return name_; }
    // Bytes from the other end, as a keyboard's on a terminal.
    bool Send(const QByteArray& bytes) const {
        return ::write(master_, bytes.constData(), static_cast<size_t>(bytes.size())) ==
               bytes.size();
    }

private:
    int master_;
    QString name_;
};

// The back end's own words are a log line: never on standard output, and kept back by -q.
TEST_F(Headless, UartBootloaderThatNeverAnswersIsAConnectionFailure) {
    WriteFile(Resource("config.ini"), kUartConfig);
    const SilentPort port;
    ASSERT_FALSE(port.Name().isEmpty());
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        QStringList arguments{"--port", port.Name()};
        if (quiet) arguments.append("--quiet");
        const Outcome run = Execute(arguments);
        EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::ConnectionFailed));
        EXPECT_FALSE(run.raw_out.contains("receive timeout")) << run.raw_out.toStdString();
        ASSERT_FALSE(run.err.isEmpty());
        EXPECT_TRUE(run.err.last().startsWith("connection failed:"))
            << run.err.join('\n').toStdString();
        EXPECT_EQ(run.err.filter("receive timeout for 1 bytes, command Init con").size(),
                  quiet ? 1 : 2)
            << run.err.join('\n').toStdString();
    }
}

TEST_F(Headless, UartPortThatDoesNotExistIsNoDevice) {
    WriteFile(Resource("config.ini"), kUartConfig);
    // Its last word erased, the image is worth no warning.
    WriteFile(Resource("firmware.bin"), TestImage(4096) + QByteArray(4, '\xFF'));
    const Outcome run = Execute({"--port", "/dev/vantrel-no-such-port"});
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::NoDevice));
    ASSERT_EQ(run.err.size(), 1);
    EXPECT_TRUE(run.err[0].contains("/dev/vantrel-no-such-port does not exist"));
}

// Root may open any port: the updater runs as nobody then, from copies nobody may read.
TEST_F(Headless, UartPortTheUserMayNotOpenIsAConnectionFailureThatNamesTheGroup) {
    WriteFile(Resource("config.ini"), kUartConfig);
    const SilentPort port;
    ASSERT_FALSE(port.Name().isEmpty());
    const QTemporaryDir programs;
    QString program = VANTREL_UPDATER_CLI;
    QStringList prefix;
    if (geteuid() == 0) {
        program = programs.filePath("vantrel-updater-cli");
        ASSERT_TRUE(QFile::copy(VANTREL_UPDATER_CLI, program));
        const auto readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                              QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                              QFile::ExeOther;
        for (const QString& path : {programs.path(), resources.path(), program})
            ASSERT_TRUE(QFile::setPermissions(path, readable));
        prefix = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", program};
        program = "setpriv";
    } else {
        ASSERT_EQ(chmod(port.Name().toLocal8Bit().constData(), 0), 0);
    }

    QProcess process;
    process.start(program, prefix + QStringList{"--resources", resources.path(), "--port",
                                                port.Name(), "--wait", "600"});
    const Outcome run = Finish(process);

    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::ConnectionFailed));
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(
        run.err.last().startsWith("connection failed: no permission to open the serial "
                                  "port " +
                                  port.Name() + "; add your user to its group "))
        << run.err.join('\n').toStdString();
    EXPECT_TRUE(run.err.last().contains("sudo usermod -aG")) << run.err.last().toStdString();
    EXPECT_FALSE(run.err.join('\n').contains("Failed to open port"));
}

// stm32-uart-sim answers as the system bootloader on a pseudo-terminal and, when it has
// ended, leaves its flash and the commands it took in files.
class HeadlessUart : public Headless {
protected:
    void SetUp() override {
        Headless::SetUp();
        WriteFile(Resource("config.ini"), kUartConfig);
    }

    struct UartOutcome {
        Outcome cli;
        QByteArray flash;
        QString log;
    };

    using Run = std::function<Outcome(const QStringList& arguments)>;

    UartOutcome Program(uint8_t identity, const std::vector<std::string>& faults = {},
                        const Run& run = {}) const {
        using namespace std::chrono_literals;
        WriteFile(device.filePath("otp.bin"), OtpWithIdentity(identity));
        std::vector<std::string> argv{sim::Stm32UartSimPath(),
                                      "--otp",
                                      device.filePath("otp.bin").toStdString(),
                                      "--flash-out",
                                      device.filePath("flash.bin").toStdString(),
                                      "--log-out",
                                      device.filePath("log.txt").toStdString()};
        argv.insert(argv.end(), faults.begin(), faults.end());
        sim::ChildProcess simulator(argv);
        UartOutcome outcome;
        const auto pty = simulator.ReadLine(10s);
        if (!pty) return outcome;
        const QStringList arguments{"--port", QString::fromStdString(*pty)};
        outcome.cli = run ? run(arguments) : Execute(arguments);
        // After Go the simulator leaves by itself; otherwise it is stopped here.
        if (!simulator.Wait(outcome.cli.exit_code == 0 ? 10s : 0s)) simulator.Terminate();
        outcome.flash = Flash();
        outcome.log = QString::fromUtf8(ReadFile(device.filePath("log.txt")));
        return outcome;
    }
};

TEST_F(HeadlessUart, AcceptedDeviceIsWrittenLastWordLastAndStarted) {
    const UartOutcome run = Program(3);
    ASSERT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString();
    // The image is padded to whole words; its last word is written last, as the value 1.
    const qsizetype body = (image.size() + 3) / 4 * 4 - 4;
    EXPECT_EQ(run.flash.left(body), image.left(body));
    EXPECT_EQ(run.flash.mid(body, 4), QByteArray("\x01\x00\x00\x00", 4));
    EXPECT_TRUE(run.log.endsWith("Go 0x08000000 ACK\n")) << run.log.toStdString();
    EXPECT_TRUE(run.cli.out.contains("Erasing and writing"));
    EXPECT_TRUE(run.cli.out.last().startsWith("Updated:"));
}

// The start marker takes the image's last word (its tail padded first): said when that word
// held something, never for an erased or zero one.
TEST_F(HeadlessUart, ImageWhoseLastWordHoldsDataIsWarnedAbout) {
    const struct {
        const char* name;
        QByteArray tail;
        bool warned;
    } cases[] = {
        {"data", QByteArray("\x12\x34\x56\x78", 4), true},
        {"data_in_a_padded_tail", QByteArray("\xFF\xFF\xFF\xFF\x12", 5), true},
        {"erased", QByteArray(4, '\xFF'), false},
        {"zero_after_padding", QByteArray("\0\0", 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image = TestImage(4096) + c.tail;
        WriteFile(Resource("firmware.bin"), image);
        const UartOutcome run = Program(3);
        EXPECT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString();
        EXPECT_EQ(run.cli.err.filter("warning: the image's last word holds").size(),
                  c.warned ? 1 : 0)
            << run.cli.err.join('\n').toStdString();
    }
}

// The bootloader refuses Go's address: the written image must not be reported as started.
TEST_F(HeadlessUart, RefusedStartAddressIsAFailureThatNamesIt) {
    const UartOutcome run = Program(3, {"--nack", "address:1:1:0x21"});
    EXPECT_EQ(run.cli.exit_code, headless::ToInt(ExitStatus::UpdateFailed));
    ASSERT_FALSE(run.cli.err.isEmpty());
    EXPECT_TRUE(run.cli.err.last().startsWith("start failed:") &&
                run.cli.err.last().contains("at 0x08000000"))
        << run.cli.err.join('\n').toStdString();
    EXPECT_TRUE(run.log.endsWith("Go 0x08000000 NACK\n")) << run.log.toStdString();
}

// Known once the bootloader named its chip (0x469: 512 KiB at 0x08000000), before any erase.
TEST_F(HeadlessUart, ImageOrAddressOutsideTheChipsFlashIsBadConfigurationWithNothingErased) {
    struct Case {
        const char* name;
        QByteArray key;
        QByteArray value;
        qsizetype image_size;
        const char* mentions;
    };
    const Case cases[] = {
        {"image_too_large", {}, {}, 512 * 1024 + 8, "does not fit in flash"},
        // The file's own size, not the size its padded tail gives.
        {"image_too_large_by_an_odd_tail", {}, {}, 512 * 1024 + 6, "image of 524294 bytes"},
        {"programming_address", "programming_address", "0x09000000", 4096,
         "address 0x09000000 outside flash"},
        {"start_address", "start_address", "0x20000000", 4096,
         "start address 0x20000000 outside flash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.key.isEmpty()) {
            WriteFile(Resource("config.ini"), kUartConfig);
        } else {
            WriteConfigWith(resources, kUartConfig, c.key, c.value);
        }
        image = TestImage(c.image_size);
        WriteFile(Resource("firmware.bin"), image);
        const UartOutcome run = Program(3);
        EXPECT_EQ(run.cli.exit_code, headless::ToInt(ExitStatus::BadConfiguration));
        ASSERT_FALSE(run.cli.err.isEmpty());
        EXPECT_TRUE(run.cli.err.last().startsWith("bad configuration: the device refused the "
                                                  "image before anything was erased") &&
                    run.cli.err.last().contains(c.mentions))
            << run.cli.err.join('\n').toStdString();
        EXPECT_FALSE(run.log.contains("Erase") || run.log.contains("Write"))
            << run.log.toStdString();
    }
}

// The bootloader names its chip and version; one refused Write is sent again and counted.
TEST_F(HeadlessUart, ReportNamesTheChipTimesEveryStageAndCountsWritesSentAgain) {
    const QTemporaryDir folder;
    const QString report = folder.filePath("report.jsonl");
    QString port;
    const UartOutcome run = Program(3, {"--nack", "data:3:1:0x31"}, [&](const QStringList& a) {
        port = a.last();
        return Execute(a + QStringList{"--verify", "--report", report});
    });
    ASSERT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString();
    const QList<QJsonObject> rows = ReportRows(report);
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject& row = rows[0];
    SCOPED_TRACE(QJsonDocument(row).toJson().toStdString());
    EXPECT_EQ(row["road"].toString(), "uart");
    EXPECT_EQ(row["device"].toString(), port);
    EXPECT_TRUE(row["usb_path"].isNull());
    EXPECT_EQ(row["product_id"].toString(), "0x469");
    EXPECT_EQ(row["bootloader_version"].toString(), "3.1");
    EXPECT_EQ(row["identity"].toInt(-1), 3);
    EXPECT_EQ(row["nack_retries"].toInt(-1), 1);
    EXPECT_EQ(row["uart_road"].toString(), "bootloader");
    EXPECT_TRUE(row["pages_skipped"].isNull());
    // Whole words, each sent once: the refused Write's bytes were not taken.
    EXPECT_EQ(row["bytes_written"].toInteger(-1), (image.size() + 3) / 4 * 4);
    EXPECT_EQ(row["status_name"].toString(), "updated");
    const QJsonObject stages = row["stage_ms"].toObject();
    for (const char* stage : {"find", "connect", "erase", "write", "verify", "start"})
        EXPECT_GE(stages[stage].toInteger(-1), 0) << stage;
}

// A simulated board on a pseudo-terminal, behind a link that stands for the fixture's port.
class FixturePort {
public:
    FixturePort(const QString& link, const QTemporaryDir& folder, const QString& otp)
        : link_(link), folder_(folder), otp_(otp) {}

    // Board `n` takes the port, re-pointed in one step as a device node appears: the port is
    // never missing.
    std::unique_ptr<sim::ChildProcess> Plug(int n, const std::vector<std::string>& options) const {
        using namespace std::chrono_literals;
        std::vector<std::string> argv{
            sim::Stm32UartSimPath(), "--otp", otp_.toStdString(), "--flash-out",
            folder_.filePath(QStringLiteral("flash%1.bin").arg(n)).toStdString()};
        argv.insert(argv.end(), options.begin(), options.end());
        auto simulator = std::make_unique<sim::ChildProcess>(argv);
        const auto pty = simulator->ReadLine(10s);
        EXPECT_TRUE(pty.has_value());
        const QString next = link_ + QStringLiteral(".new");
        EXPECT_TRUE(QFile::link(QString::fromStdString(pty.value_or("")), next));
        EXPECT_EQ(
            ::rename(QFile::encodeName(next).constData(), QFile::encodeName(link_).constData()), 0);
        return simulator;
    }
    // The board is taken off: its port's name goes with it, as a bridge's does. A name left
    // pointing at a closed terminal could name the next board's terminal while it is still
    // being set up, once the system hands out the same number again.
    void Unplug() const { EXPECT_TRUE(QFile::remove(link_)); }
    QByteArray Flash(int n) const {
        return ReadFile(folder_.filePath(QStringLiteral("flash%1.bin").arg(n)));
    }

private:
    QString link_;
    const QTemporaryDir& folder_;
    QString otp_;
};

// Three bridges in a row behind one port name; the second device refuses a chunk for good.
// Their bootloaders refuse to read the chip ID, so only the port's going tells one board
// from the next.
TEST_F(HeadlessUart, StationUpdatesDevicesBehindAPortThatComesAndGoes) {
    using namespace std::chrono_literals;
    const QTemporaryDir folder;
    const QString link = folder.filePath("ttyBRIDGE");
    const QString report = folder.filePath("station.jsonl");
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(3));
    const FixturePort port(link, folder, device.filePath("otp.bin"));
    const auto plug = [&](int n, std::vector<std::string> faults) {
        faults.insert(faults.end(), {"--refuse-read", "0x1FFF7590:12"});
        return port.Plug(n, faults);
    };

    auto first = plug(1, {});
    QProcess process;
    Start(process, {"--port", link, "--count", "3", "--report", report}, false);
    StationOutput out(process);
    // Started, the first device leaves and its port goes with it.
    ASSERT_TRUE(out.Await("Device 1 ", 1));
    EXPECT_EQ(first->Wait(10s), 0);
    port.Unplug();
    ASSERT_TRUE(out.Await(link + " has gone", 1));
    // Replaced while the line runs: the station goes on with the image it checked and named.
    QByteArray other = TestImage(image.size() + 512);
    for (char& byte : other) byte = static_cast<char>(~byte);
    WriteFile(Resource("firmware.bin"), other);
    auto second = plug(2, {"--nack", "data:3:11:0x31"});
    ASSERT_TRUE(out.Await("Device 2 ", 1));
    // Left in its bootloader, it answers without an ID, as the next board would.
    ASSERT_TRUE(out.Await("nothing tells them apart", 1));
    second->Terminate();
    port.Unplug();
    ASSERT_TRUE(out.Await(link + " has gone", 2));
    auto third = plug(3, {});
    const Outcome run = Finish(process);
    EXPECT_EQ(third->Wait(10s), 0);

    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::UpdateFailed))
        << run.err.join('\n').toStdString();
    const qsizetype marker = (image.size() + 3) / 4 * 4 - 4;
    for (int n : {1, 2, 3}) {
        const QByteArray flash = ReadFile(folder.filePath(QStringLiteral("flash%1.bin").arg(n)));
        if (n != 2) {
            EXPECT_EQ(flash.left(marker), image.left(marker)) << n;
        }
        EXPECT_EQ(flash.mid(marker, 4),
                  n == 2 ? QByteArray(4, '\xff') : QByteArray("\x01\x00\x00\x00", 4))
            << n;
    }
    const QStringList lines = out.All(run.raw_out);
    const QStringList results = lines.filter(QRegularExpression("^Device \\d"));
    const QStringList expected{QStringLiteral("Device 1 (%1): updated in ").arg(link),
                               QStringLiteral("Device 2 (%1): FAILED, update_failed in ").arg(link),
                               QStringLiteral("Device 3 (%1): updated in ").arg(link)};
    ASSERT_EQ(results.size(), expected.size()) << lines.join('\n').toStdString();
    for (qsizetype i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(results[i].startsWith(expected[i])) << results[i].toStdString();
    EXPECT_TRUE(lines.last().startsWith("Station: 3 devices, 2 updated, 1 failed; "));
    const QList<QJsonObject> rows = ReportRows(report);
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[1]["status_name"].toString(), "update_failed");
    EXPECT_EQ(rows[2]["status_name"].toString(), "updated");
    for (const QJsonObject& row : rows)
        EXPECT_EQ(row["image"].toObject()["sha256"].toString(), Sha256(image));
}

// A bridge fixed in the fixture: the port never goes. A started board answers nothing; a
// board whose update failed stays in place and answers with its own ID, so it must not be
// taken again until a board with another ID has replaced it.
TEST_F(HeadlessUart, StationThroughAFixedPortTakesOnlyABoardWithAnotherId) {
    using namespace std::chrono_literals;
    const QTemporaryDir folder;
    const QString link = folder.filePath("ttyFIXTURE");
    const QString report = folder.filePath("station.jsonl");
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(3));
    const FixturePort port(link, folder, device.filePath("otp.bin"));
    const char* const ids[] = {"0102030405060708090a0b01", "0102030405060708090a0b02",
                               "0102030405060708090a0b03"};

    // Started, the first board stays on the port and runs its firmware.
    auto first = port.Plug(1, {"--uid", ids[0], "--linger-ms", "600000"});
    QProcess process;
    Start(process, {"--port", link, "--count", "3", "--wait", "100", "--report", report}, false);
    StationOutput out(process);
    ASSERT_TRUE(out.Await("Device 1 ", 1));
    auto second = port.Plug(2, {"--uid", ids[1], "--nack", "data:3:11:0x31"});
    ASSERT_TRUE(out.Await("Device 2 ", 1));
    // Still in its bootloader, the failed board answers the probe with its own ID.
    ASSERT_TRUE(out.Await(QStringLiteral("Board %1 is still on").arg(ids[1]), 1));
    EXPECT_FALSE(out.Await("Device 3 ", 1, 3000));
    auto third = port.Plug(3, {"--uid", ids[2]});
    const Outcome run = Finish(process);
    EXPECT_EQ(third->Wait(10s), 0);
    second->Terminate();
    first->Terminate();

    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::UpdateFailed))
        << run.err.join('\n').toStdString();
    const qsizetype marker = (image.size() + 3) / 4 * 4 - 4;
    EXPECT_EQ(port.Flash(3).left(marker), image.left(marker));
    const QStringList lines = out.All(run.raw_out);
    const QStringList results = lines.filter(QRegularExpression("^Device \\d"));
    ASSERT_EQ(results.size(), 3) << lines.join('\n').toStdString();
    const char* const outcomes[] = {"updated", "FAILED, update_failed", "updated"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(
            results[i].startsWith(
                QStringLiteral("Device %1 (%2): %3 in ").arg(i + 1).arg(link, outcomes[i])) &&
            results[i].endsWith(QStringLiteral("; board %1").arg(ids[i])))
            << results[i].toStdString();
    }
    const QList<QJsonObject> rows = ReportRows(report);
    ASSERT_EQ(rows.size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i]["chip_uid"].toString(), ids[i]) << i;
}

// A fixed port after a good board: a read-protected chip and one whose bootloader will not
// read its ID are boards of their own, each taken, named in a result line and a row, and
// refused or, with consent, unprotected and updated. Neither is taken twice.
TEST_F(HeadlessUart, StationThroughAFixedPortTakesEveryBoardThatGivesNoId) {
    using namespace std::chrono_literals;
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove);
        const QTemporaryDir folder;
        const QString link = folder.filePath("ttyFIXTURE");
        const QString report = folder.filePath("station.jsonl");
        WriteFile(device.filePath("otp.bin"), OtpWithIdentity(3));
        const FixturePort port(link, folder, device.filePath("otp.bin"));
        const char* const ids[] = {"0102030405060708090a0b01", "0102030405060708090a0b02",
                                   "0102030405060708090a0b03"};

        auto first = port.Plug(1, {"--uid", ids[0], "--linger-ms", "600000"});
        QStringList arguments{"--port", link, "--count", "3", "--wait", "100", "--report", report};
        if (remove) arguments.append("--remove-protection");
        QProcess process;
        Start(process, arguments, false);
        StationOutput out(process);
        ASSERT_TRUE(out.Await("Device 1 ", 1));
        auto second = port.Plug(2, {"--uid", ids[1], "--read-protected", "--linger-ms", "600000"});
        ASSERT_TRUE(out.Await("Device 2 ", 1));
        // Refused, the protected board stays in its bootloader and is not taken again.
        if (!remove) {
            ASSERT_TRUE(out.Await("nothing tells them apart", 1));
        }
        EXPECT_FALSE(out.Await("Device 3 ", 1, 3000));
        auto third = port.Plug(3, {"--uid", ids[2], "--refuse-read", "0x1FFF7590:12"});
        const Outcome run = Finish(process);
        EXPECT_EQ(third->Wait(10s), 0);
        second->Terminate();
        first->Terminate();

        EXPECT_EQ(run.exit_code,
                  headless::ToInt(remove ? ExitStatus::Updated : ExitStatus::ReadProtected))
            << run.err.join('\n').toStdString();
        const qsizetype marker = (image.size() + 3) / 4 * 4 - 4;
        EXPECT_EQ(port.Flash(2).left(marker) == image.left(marker), remove);
        EXPECT_EQ(port.Flash(3).left(marker), image.left(marker));
        const QStringList lines = out.All(run.raw_out);
        const QStringList results = lines.filter(QRegularExpression("^Device \\d"));
        ASSERT_EQ(results.size(), 3) << lines.join('\n').toStdString();
        // Unprotected, the second chip's ID can be read.
        const QString outcomes[][2] = {
            {"updated", ids[0]},
            {remove ? "updated" : "FAILED, read_protected", remove ? ids[1] : "ID unknown"},
            {"updated", "ID unknown"}};
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(results[i].startsWith(QStringLiteral("Device %1 (%2): %3 in ")
                                                  .arg(i + 1)
                                                  .arg(link, outcomes[i][0])) &&
                        results[i].endsWith("; board " + outcomes[i][1]))
                << results[i].toStdString();
        }
        const QList<QJsonObject> rows = ReportRows(report);
        ASSERT_EQ(rows.size(), 3);
        EXPECT_EQ(rows[1]["status_name"].toString(), remove ? "updated" : "read_protected");
        EXPECT_EQ(rows[2]["status_name"].toString(), "updated");
        EXPECT_TRUE(rows[2]["chip_uid"].isNull());
    }
}

// Two boards that give no ID cannot be told apart on a fixed port: the station says so and,
// on a terminal, takes the next one once Enter is pressed.
TEST_F(HeadlessUart, StationTakesABoardWithoutAnIdAfterAnotherOnceEnterIsPressed) {
    using namespace std::chrono_literals;
    const QTemporaryDir folder;
    const QString link = folder.filePath("ttyFIXTURE");
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(3));
    const FixturePort port(link, folder, device.filePath("otp.bin"));
    const std::vector<std::string> no_id{"--refuse-read", "0x1FFF7590:12"};
    // The technician's terminal.
    const SilentPort terminal;
    ASSERT_FALSE(terminal.Name().isEmpty());

    std::vector<std::string> failing = no_id;
    failing.insert(failing.end(), {"--nack", "data:3:11:0x31"});
    auto first = port.Plug(1, failing);
    QProcess process;
    process.setStandardInputFile(terminal.Name());
    Start(process, {"--port", link, "--count", "2"}, false);
    StationOutput out(process);
    ASSERT_TRUE(out.Await("Device 1 ", 1));
    auto second = port.Plug(2, no_id);
    ASSERT_TRUE(out.Await("press Enter once the next board is in place", 1));
    EXPECT_FALSE(out.Await("Device 2 ", 1, 3000));
    ASSERT_TRUE(terminal.Send("\n"));
    const Outcome run = Finish(process);
    EXPECT_EQ(second->Wait(10s), 0);
    first->Terminate();

    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::UpdateFailed))
        << run.err.join('\n').toStdString();
    const qsizetype marker = (image.size() + 3) / 4 * 4 - 4;
    EXPECT_EQ(port.Flash(2).left(marker), image.left(marker));
    const QStringList results = out.All(run.raw_out).filter(QRegularExpression("^Device \\d"));
    ASSERT_EQ(results.size(), 2);
    EXPECT_TRUE(results[1].startsWith(QStringLiteral("Device 2 (%1): updated in ").arg(link)))
        << results[1].toStdString();
}

// A port another program holds is one failed device, and not tried again until it is free.
TEST_F(HeadlessUart, StationTriesABusyPortOnceAndTakesTheBoardOnceItIsFree) {
    using namespace std::chrono_literals;
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(3));
    sim::ChildProcess simulator({sim::Stm32UartSimPath(), "--otp",
                                 device.filePath("otp.bin").toStdString(), "--flash-out",
                                 device.filePath("flash.bin").toStdString()});
    const auto pty = simulator.ReadLine(10s);
    ASSERT_TRUE(pty.has_value());
    const QString port = QString::fromStdString(*pty);
    auto holder = std::make_unique<QSerialPort>(port);
    ASSERT_TRUE(holder->open(QIODevice::ReadWrite)) << holder->errorString().toStdString();

    QProcess process;
    Start(process, {"--port", port, "--count", "2"}, false);
    StationOutput out(process);
    ASSERT_TRUE(out.Await("is not tried again while it is refused so", 1));
    EXPECT_FALSE(out.Await("Device 2 ", 1, 3000));
    holder.reset();
    const Outcome run = Finish(process);
    EXPECT_EQ(simulator.Wait(10s), 0);

    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::ConnectionFailed))
        << run.err.join('\n').toStdString();
    const QStringList results = out.All(run.raw_out).filter(QRegularExpression("^Device \\d"));
    ASSERT_EQ(results.size(), 2);
    EXPECT_TRUE(results[0].startsWith(
        QStringLiteral("Device 1 (%1): FAILED, connection_failed in ").arg(port)));
    EXPECT_TRUE(results[1].startsWith(QStringLiteral("Device 2 (%1): updated in ").arg(port)));
    EXPECT_EQ(Flash().left(image.size() - 4), image.left(image.size() - 4));
}

// An empty fixture holds no board: the station says so and takes the first board that
// answers, its first device; a wait that runs out there is no device, with its row.
TEST_F(HeadlessUart, StationStartedOnAnEmptyFixtureTakesTheFirstBoardThatAnswers) {
    using namespace std::chrono_literals;
    const SilentPort empty;
    ASSERT_FALSE(empty.Name().isEmpty());
    const QTemporaryDir folder;
    const QString link = folder.filePath("ttyFIXTURE");
    const QString report = folder.filePath("station.jsonl");
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(3));
    const FixturePort port(link, folder, device.filePath("otp.bin"));

    ASSERT_TRUE(QFile::link(empty.Name(), link));
    const Outcome ran_out = Execute({"--port", link, "--loop", "--wait", "1", "--report", report});
    EXPECT_EQ(ran_out.exit_code, headless::ToInt(ExitStatus::NoDevice))
        << ran_out.err.join('\n').toStdString();
    ASSERT_FALSE(ran_out.err.isEmpty());
    EXPECT_TRUE(
        ran_out.err.last().startsWith("no device found within 1.0 s: nothing answered on " + link))
        << ran_out.err.join('\n').toStdString();
    // The probe still waiting for the silent chip when the wait ran out was not waited for.
    EXPECT_FALSE(ran_out.err.join('\n').contains("receive timeout"))
        << ran_out.err.join('\n').toStdString();
    QList<QJsonObject> rows = ReportRows(report);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(rows[0]["device"].isNull());
    EXPECT_EQ(rows[0]["status_name"].toString(), "no_device");
    QFile::remove(report);

    QProcess process;
    Start(process, {"--port", link, "--count", "1", "--report", report}, false);
    StationOutput out(process);
    ASSERT_TRUE(out.Await("Nothing answers on " + link, 1));
    auto board = port.Plug(1, {"--uid", "0102030405060708090a0b01"});
    const Outcome run = Finish(process);
    EXPECT_EQ(board->Wait(10s), 0);
    EXPECT_EQ(run.exit_code, 0) << run.err.join('\n').toStdString();
    const QStringList lines = out.All(run.raw_out);
    const QStringList results = lines.filter(QRegularExpression("^Device \\d"));
    ASSERT_EQ(results.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(results[0].startsWith(QStringLiteral("Device 1 (%1): updated in ").arg(link)))
        << results[0].toStdString();
    rows = ReportRows(report);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0]["status_name"].toString(), "updated");
}

// Three devices at once, each on its own port; the second refuses a chunk for good and a
// fourth port is not there. Neither failure touches the other devices.
TEST_F(HeadlessUart, DevicesOnSeveralPortsAreUpdatedAtOnceAndAFailureTouchesNoOther) {
    using namespace std::chrono_literals;
    const QTemporaryDir folder;
    const QString report = folder.filePath("report.jsonl");
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(3));
    std::vector<std::unique_ptr<sim::ChildProcess>> simulators;
    QStringList arguments{"--report", report};
    QStringList ports;
    for (int n = 1; n <= 3; ++n) {
        std::vector<std::string> argv{
            sim::Stm32UartSimPath(),
            "--otp",
            device.filePath("otp.bin").toStdString(),
            "--flash-out",
            folder.filePath(QStringLiteral("flash%1.bin").arg(n)).toStdString(),
            "--log-out",
            folder.filePath(QStringLiteral("log%1.txt").arg(n)).toStdString()};
        if (n == 2) argv.insert(argv.end(), {"--nack", "data:3:11:0x31"});
        simulators.push_back(std::make_unique<sim::ChildProcess>(argv));
        const auto pty = simulators.back()->ReadLine(10s);
        ASSERT_TRUE(pty.has_value());
        ports.append(QString::fromStdString(*pty));
        arguments += QStringList{"--port", ports.back()};
    }
    const QString missing = "/dev/vantrel-no-such-port";
    arguments += QStringList{"--port", missing};

    const Outcome run = Execute(arguments);
    for (int n : {0, 2}) EXPECT_EQ(simulators[n]->Wait(10s), 0) << n;  // started, they leave
    simulators[1]->Terminate();

    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::UpdateFailed))
        << run.err.join('\n').toStdString();
    const qsizetype marker = (image.size() + 3) / 4 * 4 - 4;
    for (int n : {1, 2, 3}) {
        SCOPED_TRACE(n);
        const QByteArray flash = ReadFile(folder.filePath(QStringLiteral("flash%1.bin").arg(n)));
        const QString log =
            QString::fromUtf8(ReadFile(folder.filePath(QStringLiteral("log%1.txt").arg(n))));
        if (n == 2) {
            EXPECT_EQ(flash.mid(marker, 4), QByteArray(4, '\xff'));
            EXPECT_FALSE(log.contains("Go "));
        } else {
            EXPECT_EQ(flash.left(marker), image.left(marker));
            EXPECT_EQ(flash.mid(marker, 4), QByteArray("\x01\x00\x00\x00", 4));
            EXPECT_TRUE(log.endsWith("Go 0x08000000 ACK\n")) << log.toStdString();
        }
    }
    // The back end's own words name their device too, on their own line; none of them
    // runs into the devices' lines on standard output.
    EXPECT_EQ(run.err
                  .filter(QRegularExpression("^\\[" + QRegularExpression::escape(ports[1]) +
                                             "\\] \\d+ NACKs received, command Write$"))
                  .size(),
              1)
        << run.err.join('\n').toStdString();
    EXPECT_TRUE(run.out.filter("NACK").isEmpty()) << run.out.join('\n').toStdString();
    // Each line names its device; the verdict names the failed ones.
    EXPECT_EQ(run.err
                  .filter(QRegularExpression("^\\[" + QRegularExpression::escape(ports[1]) +
                                             "\\] update failed:"))
                  .size(),
              1)
        << run.err.join('\n').toStdString();
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_EQ(run.err.last(),
              QStringLiteral("4 devices: 2 updated, 2 failed: %1 (update_failed), %2 (no_device)")
                  .arg(ports[1], missing));
    for (int n : {0, 2}) {
        EXPECT_TRUE(run.out.contains(QStringLiteral("[%1] Updated: the image is written and the "
                                                    "new firmware started")
                                         .arg(ports[n])))
            << run.out.join('\n').toStdString();
    }
    const QList<QJsonObject> rows = ReportRows(report);
    ASSERT_EQ(rows.size(), 4);
    QMap<QString, QString> outcome;
    for (const QJsonObject& row : rows)
        outcome[row["device"].toString()] = row["status_name"].toString();
    EXPECT_EQ(outcome, (QMap<QString, QString>{{ports[0], "updated"},
                                               {ports[1], "update_failed"},
                                               {ports[2], "updated"},
                                               {missing, "no_device"}}));
}

// The status and the summary follow the order in which the ports were named, a missing
// port in its place.
TEST_F(HeadlessUart, FleetStatusAndSummaryFollowTheOrderOfThePorts) {
    using namespace std::chrono_literals;
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(3));
    const QString missing = "/dev/vantrel-no-such-port";
    const QTemporaryDir folder;
    std::vector<std::unique_ptr<sim::ChildProcess>> simulators;
    QStringList ports;
    for (int n = 1; n <= 2; ++n) {
        std::vector<std::string> argv{
            sim::Stm32UartSimPath(), "--otp", device.filePath("otp.bin").toStdString(),
            "--flash-out", folder.filePath(QStringLiteral("flash%1.bin").arg(n)).toStdString()};
        if (n == 1) argv.insert(argv.end(), {"--nack", "data:3:11:0x31"});
        simulators.push_back(std::make_unique<sim::ChildProcess>(argv));
        const auto pty = simulators.back()->ReadLine(10s);
        ASSERT_TRUE(pty.has_value());
        ports.append(QString::fromStdString(*pty));
    }
    const Outcome run = Execute({"--port", missing, "--port", ports[0], "--port", ports[1]});
    EXPECT_EQ(simulators[1]->Wait(10s), 0);
    simulators[0]->Terminate();
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::NoDevice))
        << run.err.join('\n').toStdString();
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_EQ(run.err.last(), QStringLiteral("3 devices: 1 updated, 2 failed: %1 (no_device), %2 "
                                             "(update_failed)")
                                  .arg(missing, ports[0]));
}

// A port that cannot be opened (no terminal) is that device's failure: the other devices
// are updated and every device has its row, instead of the process ending at once.
TEST_F(HeadlessUart, PortThatCannotBeOpenedFailsOnlyItsDeviceInAFleet) {
    using namespace std::chrono_literals;
    const QTemporaryDir folder;
    const QString report = folder.filePath("report.jsonl");
    WriteFile(device.filePath("otp.bin"), OtpWithIdentity(3));
    std::vector<std::unique_ptr<sim::ChildProcess>> simulators;
    QStringList arguments{"--report", report, "--port", "/dev/null"};
    QStringList ports;
    for (int n = 1; n <= 2; ++n) {
        simulators.push_back(std::make_unique<sim::ChildProcess>(std::vector<std::string>{
            sim::Stm32UartSimPath(), "--otp", device.filePath("otp.bin").toStdString(),
            "--flash-out", folder.filePath(QStringLiteral("flash%1.bin").arg(n)).toStdString()}));
        const auto pty = simulators.back()->ReadLine(10s);
        ASSERT_TRUE(pty.has_value());
        ports.append(QString::fromStdString(*pty));
        arguments += QStringList{"--port", ports.back()};
    }

    const Outcome run = Execute(arguments);
    for (auto& simulator : simulators) EXPECT_EQ(simulator->Wait(10s), 0);  // started, they leave

    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::ConnectionFailed))
        << run.err.join('\n').toStdString();
    const qsizetype marker = (image.size() + 3) / 4 * 4 - 4;
    for (int n : {1, 2}) {
        const QByteArray flash = ReadFile(folder.filePath(QStringLiteral("flash%1.bin").arg(n)));
        EXPECT_EQ(flash.mid(marker, 4), QByteArray("\x01\x00\x00\x00", 4)) << n;
    }
    EXPECT_EQ(run.err
                  .filter("[/dev/null] connection failed: the serial port /dev/null could not "
                          "be opened")
                  .size(),
              1)
        << run.err.join('\n').toStdString();
    EXPECT_EQ(run.err.last(), "3 devices: 2 updated, 1 failed: /dev/null (connection_failed)");
    QMap<QString, QString> outcome;
    for (const QJsonObject& row : ReportRows(report))
        outcome[row["device"].toString()] = row["status_name"].toString();
    EXPECT_EQ(outcome, (QMap<QString, QString>{{"/dev/null", "connection_failed"},
                                               {ports[0], "updated"},
                                               {ports[1], "updated"}}));
}

class HeadlessUartVerify : public HeadlessUart, public testing::WithParamInterface<VerifyCase> {};

TEST_P(HeadlessUartVerify, ReadsEveryUnitButTheMarkersBackBeforeWritingIt) {
    const VerifyCase& c = GetParam();
    WriteFile(Resource("config.ini"), kUartConfig + c.config_line);
    std::vector<std::string> faults;
    if (c.weak_cell) faults = {"--wrong-byte", "0x08001234"};
    const UartOutcome run =
        Program(3, faults, [&](const QStringList& a) { return Execute(a + c.arguments); });
    const bool verified = c.arguments.contains("--verify") || c.config_line.contains("true");
    EXPECT_EQ(run.log.contains("Read Memory 0x08000000"), verified) << run.log.toStdString();
    const qsizetype marker = (image.size() + 3) / 4 * 4 - 4;
    if (c.updated) {
        EXPECT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString();
        EXPECT_EQ(run.flash.mid(marker, 4), QByteArray("\x01\x00\x00\x00", 4));
        EXPECT_TRUE(run.log.endsWith("Go 0x08000000 ACK\n")) << run.log.toStdString();
        return;
    }
    EXPECT_EQ(run.cli.exit_code, headless::ToInt(ExitStatus::UpdateFailed));
    ASSERT_FALSE(run.cli.err.isEmpty());
    EXPECT_TRUE(run.cli.err.last().startsWith("update failed:") &&
                run.cli.err.last().contains("(verification failed at 0x08001234: written 0x"))
        << run.cli.err.join('\n').toStdString();
    EXPECT_EQ(run.flash.mid(marker, 4), QByteArray(4, '\xff'));
    EXPECT_FALSE(run.log.contains("Go ")) << run.log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadlessUartVerify, testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that died in the middle of a Write: the command, its address, the length byte for 256
// bytes and `data_bytes` of them reached the chip, which now takes whatever comes next as the
// rest of that frame.
void CutAWriteFrame(const QString& port, std::size_t data_bytes) {
    const int fd = ::open(port.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios mode{};
    tcgetattr(fd, &mode);
    cfmakeraw(&mode);
    tcsetattr(fd, TCSANOW, &mode);
    const auto exchange = [fd](std::vector<uint8_t> bytes, std::size_t answers) {
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::vector<uint8_t> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < answers && std::chrono::steady_clock::now() < end) {
            pollfd ready{fd, POLLIN, 0};
            uint8_t byte = 0;
            if (::poll(&ready, 1, 50) > 0 && ::read(fd, &byte, 1) == 1) got.push_back(byte);
        }
        EXPECT_EQ(got, std::vector<uint8_t>(answers, 0x79));
    };
    exchange({0x7F}, 1);
    exchange({0x31, 0xCE}, 1);
    exchange({0x08, 0x00, 0x00, 0x00, 0x08}, 1);
    std::vector<uint8_t> partial{0xFF};  // 256 bytes announced
    partial.resize(1 + data_bytes, 0x42);
    exchange(partial, 0);
    ::close(fd);
}

class HeadlessUartSecondRun;

struct SecondRunCase {
    const char* name;
    std::vector<std::string> faults;
    // The first contact with the chip, and the status it ends with.
    std::function<Outcome(HeadlessUartSecondRun&, const QStringList& arguments)> first;
    ExitStatus first_status;
};

class HeadlessUartSecondRun : public HeadlessUart,
                              public testing::WithParamInterface<SecondRunCase> {
public:
    Outcome RunWithIdentities(const QStringList& arguments, const QByteArray& list) {
        WriteFile(Resource("config.ini"),
                  QByteArray(kUartConfig).replace("device_id_list=3", "device_id_list=" + list));
        return Execute(arguments);
    }
    Outcome Run(const QStringList& arguments) { return Execute(arguments); }
    Outcome Interrupted(const QStringList& arguments) {
        QProcess process;
        Start(process, arguments);
        QByteArray out;
        return Interrupt(
            process,
            [&] {
                out += process.readAllStandardOutput();
                return out.contains("Erasing and writing\n");
            },
            SIGINT);
    }
};

// The chip stays in its bootloader, synchronised, after any run that did not end in Go: the
// next run must connect to it as it is, without a reset.
TEST_P(HeadlessUartSecondRun, UpdatesTheChipAsTheFirstLeftIt) {
    const SecondRunCase& c = GetParam();
    Outcome first;
    const UartOutcome run = Program(3, c.faults, [&](const QStringList& arguments) {
        first = c.first(*this, arguments);
        WriteFile(Resource("config.ini"), kUartConfig);
        return Execute(arguments);
    });
    EXPECT_EQ(first.exit_code, headless::ToInt(c.first_status))
        << first.err.join('\n').toStdString();
    ASSERT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString();
    const qsizetype body = (image.size() + 3) / 4 * 4 - 4;
    EXPECT_EQ(run.flash.left(body), image.left(body));
    EXPECT_EQ(run.flash.mid(body, 4), QByteArray("\x01\x00\x00\x00", 4));
    EXPECT_TRUE(run.log.endsWith("Go 0x08000000 ACK\n")) << run.log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessUartSecondRun,
    testing::Values(SecondRunCase{"after_a_rejected_identity",
                                  {},
                                  [](HeadlessUartSecondRun& t, const QStringList& a) {
                                      return t.RunWithIdentities(a, "4");
                                  },
                                  ExitStatus::IdentityRejected},
                    SecondRunCase{"after_ctrl_c_mid_write",
                                  {"--write-ms-per-256", "20"},
                                  [](HeadlessUartSecondRun& t, const QStringList& a) {
                                      return t.Interrupted(a);
                                  },
                                  ExitStatus::Interrupted},
                    SecondRunCase{
                        "after_a_write_refused_eleven_times",
                        {"--nack", "data:41:11:0x31"},
                        [](HeadlessUartSecondRun& t, const QStringList& a) { return t.Run(a); },
                        ExitStatus::UpdateFailed},
                    SecondRunCase{"after_a_frame_cut_midway",
                                  {},
                                  [](HeadlessUartSecondRun&, const QStringList& a) {
                                      CutAWriteFrame(a.last(), 100);
                                      return Outcome{0, {}, {}, {}};
                                  },
                                  ExitStatus::Updated},
                    // The longest rest: 256 data bytes and the checksum.
                    SecondRunCase{"after_a_frame_cut_after_its_length_byte",
                                  {},
                                  [](HeadlessUartSecondRun&, const QStringList& a) {
                                      CutAWriteFrame(a.last(), 0);
                                      return Outcome{0, {}, {}, {}};
                                  },
                                  ExitStatus::Updated}),
    [](const auto& info) { return std::string(info.param.name); });

struct UartProtectedCase {
    const char* name;
    QStringList arguments;
    uint8_t identity;
    ExitStatus status;
};

class HeadlessUartProtected : public HeadlessUart,
                              public testing::WithParamInterface<UartProtectedCase> {};

TEST_P(HeadlessUartProtected, ChipIsRefusedUntouchedOrWithConsentErasedCheckedAndUpdated) {
    const UartProtectedCase& c = GetParam();
    const QByteArray old_flash(64 * 1024, '\x5A');
    WriteFile(resources.filePath("old.bin"), old_flash);
    const UartOutcome run = Program(
        c.identity, {"--read-protected", "--flash", resources.filePath("old.bin").toStdString()},
        [&](const QStringList& a) { return Execute(a + c.arguments); });
    EXPECT_EQ(run.cli.exit_code, headless::ToInt(c.status)) << run.cli.err.join('\n').toStdString();
    const qsizetype unprotect = run.log.indexOf("Readout Unprotect");
    switch (c.status) {
        case ExitStatus::ReadProtected:
            EXPECT_EQ(run.flash.left(old_flash.size()), old_flash);
            EXPECT_EQ(unprotect, -1);
            ASSERT_FALSE(run.cli.err.isEmpty());
            EXPECT_TRUE(run.cli.err.last().startsWith("read-protected: ") &&
                        run.cli.err.last().contains("nothing was erased"))
                << run.cli.err.last().toStdString();
            break;
        case ExitStatus::Updated:
            EXPECT_EQ(run.flash.left(image.size() - 6), image.left(image.size() - 6));
            EXPECT_EQ(run.flash.mid(image.size() + 2, 1024), QByteArray(1024, '\xFF'));
            break;
        default:
            EXPECT_EQ(run.flash.left(old_flash.size()), QByteArray(old_flash.size(), '\xFF'));
            break;
    }
    if (c.status != ExitStatus::ReadProtected) {
        // The identity is read after the removal, not skipped.
        ASSERT_NE(unprotect, -1) << run.log.toStdString();
        EXPECT_GT(run.log.indexOf("Read Memory 0x1fff7000", unprotect), unprotect);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessUartProtected,
    testing::Values(UartProtectedCase{"refused_without_consent", {}, 3, ExitStatus::ReadProtected},
                    UartProtectedCase{
                        "removed_and_updated", {"--remove-protection"}, 3, ExitStatus::Updated},
                    UartProtectedCase{"removed_then_the_identity_rejected",
                                      {"--remove-protection"},
                                      4,
                                      ExitStatus::IdentityRejected}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes the chip sent that wait, unread, in the port's input; -1 when it cannot be told.
int QueuedInput(const QString& port) {
    const int fd = ::open(port.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    int queued = -1;
    if (::ioctl(fd, FIONREAD, &queued) != 0) queued = -1;
    ::close(fd);
    return queued;
}

// Stopped while the chip erases itself for the removal, the run says so; the chip's late
// acknowledges, still on the port when the next run opens it, are no answer to that run.
TEST_F(HeadlessUart, InterruptedRemovalOfTheProtectionSaysTheFlashIsErasedAndTheNextRunUpdates) {
    const QByteArray old_flash(64 * 1024, '\x5A');
    WriteFile(resources.filePath("old.bin"), old_flash);
    Outcome first;
    const UartOutcome run = Program(
        3,
        {"--read-protected", "--flash", resources.filePath("old.bin").toStdString(),
         "--erase-delay-ms", "1500"},
        [&](const QStringList& a) {
            QProcess process;
            Start(process, a + QStringList{"--remove-protection"});
            QByteArray out;
            first = Interrupt(
                process,
                [&] {
                    out += process.readAllStandardOutput();
                    return out.contains("removing the protection");
                },
                SIGINT);
            // Readout Unprotect's two acknowledges come once the chip has erased its flash.
            EXPECT_TRUE(QTest::qWaitFor([&] { return QueuedInput(a.last()) >= 2; }, 30000));
            return Execute(a);
        });
    EXPECT_EQ(first.exit_code, headless::ToInt(ExitStatus::Interrupted));
    ASSERT_FALSE(first.err.isEmpty());
    EXPECT_TRUE(first.err.last().startsWith("interrupted while the read protection was removed: "
                                            "the whole flash is erased"))
        << first.err.join('\n').toStdString();
    ASSERT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString();
    const qsizetype body = (image.size() + 3) / 4 * 4 - 4;
    EXPECT_EQ(run.flash.left(body), image.left(body));
}

// The chip may have started its firmware: a rerun would find no bootloader. Only a NACK
// refuses the start; a byte that is neither (0x79 ^ 0x1F = 'f', a firmware's first) leaves it
// unconfirmed too.
TEST_F(HeadlessUart, LostOrForeignAnswerToGoIsAFailureThatSaysTheFirmwareMayRun) {
    for (const char* fault : {"--drop-answer=0x21:1:1", "--corrupt-answer=0x21:1:1:0x1f"}) {
        SCOPED_TRACE(fault);
        const QStringList option = QString::fromLatin1(fault).split(QLatin1Char('='));
        const UartOutcome run =
            Program(3, {option[0].toStdString(), option[1].toStdString()});
        EXPECT_EQ(run.cli.exit_code, headless::ToInt(ExitStatus::UpdateFailed));
        ASSERT_FALSE(run.cli.err.isEmpty());
        EXPECT_TRUE(run.cli.err.last().startsWith("start unconfirmed:") &&
                    run.cli.err.last().contains("the firmware may have started: reset the "
                                                "device and check it"))
            << run.cli.err.join('\n').toStdString();
        EXPECT_TRUE(run.log.endsWith("Go 0x08000000 ACK\n")) << run.log.toStdString();
    }
}

// The identity's area as config.ini places it, or as the bootloader keeps it to itself: the
// configuration's fault, found before anything is erased, whatever the chip's bootloader says.
TEST_F(HeadlessUart, OtpAreaTheChipRefusesIsBadConfigurationWithNothingErased) {
    struct Case {
        const char* name;
        QByteArray key;
        QByteArray value;
        std::vector<std::string> faults;
        const char* line;  // how the last line starts
    };
    const Case cases[] = {
        // No chip's OTP area is there: refused before any device is looked for.
        {"otp_address_outside_the_area", "otp_address", "0x1FFF6000", {},
         "bad configuration: config.ini's otp_address 0x1FFF6000 is not where a chip's OTP "
         "area starts"},
        {"otp_address_inside_the_area", "otp_address", "0x1FFF7001", {},
         "bad configuration: config.ini's otp_address 0x1FFF7001 is not where"},
        {"otp_size_beyond_the_area", "otp_size", "0x800", {},
         "bad configuration: config.ini's otp_size 2048 reaches past the STM32G4's OTP area"},
        {"area_the_bootloader_refuses", {}, {}, {"--refuse-read", "0x1fff7000:0x400"},
         "bad configuration: the device refused to read its identity at otp_address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.key.isEmpty()) {
            WriteFile(Resource("config.ini"), kUartConfig);
        } else {
            WriteConfigWith(resources, kUartConfig, c.key, c.value);
        }
        const UartOutcome run = Program(3, c.faults);
        EXPECT_EQ(run.cli.exit_code, headless::ToInt(ExitStatus::BadConfiguration));
        ASSERT_FALSE(run.cli.err.isEmpty());
        EXPECT_TRUE(run.cli.err.last().startsWith(c.line)) << run.cli.err.join('\n').toStdString();
        EXPECT_FALSE(run.log.contains("Erase") || run.log.contains("Write Memory"))
            << run.log.toStdString();
    }
}

// After the erase a refused Read is the line's, never read protection: the advice to remove
// it would erase the whole chip for nothing. Read 36 is the first of the verification (3
// registers, then 16 pieces of the OTP area read twice).
TEST_F(HeadlessUart, ReadRefusedWhileVerifyingIsAFailedUpdateNotReadProtection) {
    const UartOutcome run = Program(3, {"--nack", "command:36:1:0x11"}, [&](const QStringList& a) {
        return Execute(a + QStringList{"--verify"});
    });
    EXPECT_EQ(run.cli.exit_code, headless::ToInt(ExitStatus::UpdateFailed));
    ASSERT_FALSE(run.cli.err.isEmpty());
    EXPECT_TRUE(run.cli.err.last().startsWith("update failed:"))
        << run.cli.err.join('\n').toStdString();
    EXPECT_FALSE(run.cli.err.join('\n').contains("read-protected"));
    EXPECT_FALSE(run.log.contains("Go ")) << run.log.toStdString();
}

// The unit holding the last word is read back too, before Go.
TEST_F(HeadlessUart, VerifyFindsAWrongByteInTheLastUnitAndDoesNotStartTheFirmware) {
    const qsizetype unit = ((image.size() + 3) / 4 * 4 - 4) / 8 * 8;
    const QString address = QStringLiteral("0x%1").arg(0x08000000 + unit, 8, 16, QLatin1Char('0'));
    const UartOutcome run =
        Program(3, {"--wrong-byte", address.toStdString()},
                [&](const QStringList& a) { return Execute(a + QStringList{"--verify"}); });
    EXPECT_EQ(run.cli.exit_code, headless::ToInt(ExitStatus::UpdateFailed));
    ASSERT_FALSE(run.cli.err.isEmpty());
    EXPECT_TRUE(run.cli.err.last().contains("(verification failed at " + address + ": written 0x"))
        << run.cli.err.join('\n').toStdString();
    EXPECT_FALSE(run.log.contains("Go ")) << run.log.toStdString();
}

struct GeometryCase {
    const char* name;
    std::vector<std::string> faults;
    bool must_update;  // false: the flash is right or the run fails
    QByteArray bank_mode = {};  // flash_bank_mode; empty: not stated
};

class HeadlessUartGeometry : public HeadlessUart,
                             public testing::WithParamInterface<GeometryCase> {};

// Old firmware everywhere, an image above the flash start with a blank stretch inside: the
// blank stretch must end up erased, or the run must fail; never "Updated" over old bytes.
TEST_P(HeadlessUartGeometry, ImageAboveTheFlashStartNeverLeavesOldBytesInItsBlankStretch) {
    const GeometryCase& c = GetParam();
    WriteFile(Resource("config.ini"),
              QByteArray(kUartConfig)
                  .replace("programming_address=0x08000000", "programming_address=0x08004000")
                  .replace("start_address=0x08000000", "start_address=0x08004000") +
              (c.bank_mode.isEmpty() ? QByteArray() : "flash_bank_mode=" + c.bank_mode + "\n"));
    image.replace(4096, 4096, QByteArray(4096, '\xFF'));
    WriteFile(Resource("firmware.bin"), image);
    const QByteArray old_flash(128 * 1024, '\x5A');
    WriteFile(resources.filePath("old.bin"), old_flash);
    std::vector<std::string> faults{"--flash", resources.filePath("old.bin").toStdString()};
    faults.insert(faults.end(), c.faults.begin(), c.faults.end());
    const UartOutcome run = Program(3, faults);
    const qsizetype body = (image.size() + 3) / 4 * 4 - 4;
    const bool right = run.flash.mid(0x4000, body) == image.left(body);
    if (c.must_update) {
        EXPECT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString();
        EXPECT_TRUE(right);
        EXPECT_EQ(run.flash.left(0x4000), old_flash.left(0x4000)) << "pages before it untouched";
    }
    if (run.cli.exit_code == 0) {
        EXPECT_TRUE(right) << "updated over old bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessUartGeometry,
    testing::Values(
        GeometryCase{"single_bank_4_kib_pages", {"--single-bank"}, true},
        GeometryCase{"single_bank_256_kib_part", {"--single-bank", "--flash-kib", "256"}, true},
        GeometryCase{"dual_bank_2_kib_pages", {}, true},
        GeometryCase{"bank_mode_unreadable_and_stated",
                     {"--single-bank", "--refuse-read", "0x1fff7800:4"},
                     true,
                     "single"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BankCase {
    const char* name;
    std::vector<std::string> faults;
    QByteArray bank_mode;  // flash_bank_mode; empty: not stated
    uint32_t address;      // programming_address and start_address
    qsizetype image_size;
    ExitStatus status;
    const char* mentions = "";  // in the last line
};

class HeadlessUartBanks : public HeadlessUart, public testing::WithParamInterface<BankCase> {};

// A page number means 2 or 4 KiB as the bank mode has it, and the banks of a smaller dual-bank
// part do not meet: an erase is never sent while either is a guess or would reach no flash.
TEST_P(HeadlessUartBanks, PagesAreErasedOnlyWhereThePartIsKnown) {
    const BankCase& c = GetParam();
    const QByteArray address = "0x" + QByteArray::number(c.address, 16);
    QByteArray config = QByteArray(kUartConfig)
                            .replace("programming_address=0x08000000",
                                     "programming_address=" + address)
                            .replace("start_address=0x08000000", "start_address=" + address);
    if (!c.bank_mode.isEmpty()) config += "flash_bank_mode=" + c.bank_mode + "\n";
    WriteFile(Resource("config.ini"), config);
    image = TestImage(c.image_size);
    WriteFile(Resource("firmware.bin"), image);
    const QByteArray old_flash(128 * 1024, '\x5A');
    WriteFile(resources.filePath("old.bin"), old_flash);
    std::vector<std::string> faults{"--flash", resources.filePath("old.bin").toStdString()};
    faults.insert(faults.end(), c.faults.begin(), c.faults.end());
    const UartOutcome run = Program(3, faults);
    EXPECT_EQ(run.cli.exit_code, headless::ToInt(c.status)) << run.cli.err.join('\n').toStdString();
    ASSERT_FALSE(run.cli.err.isEmpty() && run.cli.out.isEmpty());
    const QString last = run.cli.exit_code == 0 ? run.cli.out.last() : run.cli.err.last();
    EXPECT_TRUE(last.contains(c.mentions)) << last.toStdString();
    if (c.status == ExitStatus::Updated) {
        const qsizetype body = (image.size() + 3) / 4 * 4 - 4;
        EXPECT_EQ(run.flash.mid(c.address - 0x08000000, body), image.left(body));
        EXPECT_EQ(run.flash.left(0x4000), old_flash.left(0x4000)) << "pages before it untouched";
    } else {
        EXPECT_FALSE(run.log.contains("Erase") || run.log.contains("Write Memory"))
            << run.log.toStdString();
        EXPECT_EQ(run.flash.left(old_flash.size()), old_flash);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessUartBanks,
    testing::Values(
        // The option word hidden, as some bootloaders keep it.
        BankCase{"single_bank_option_word_hidden",
                 {"--single-bank", "--refuse-read", "0x1fff7800:4"},
                 {},
                 0x08004000,
                 20 * 1024,
                 ExitStatus::BadConfiguration,
                 "flash_bank_mode=dual or flash_bank_mode=single"},
        // A G474 bootloader 3.1 refuses every read above 0x1FFF73FF: size and option word.
        BankCase{"single_bank_at_the_flash_start_registers_hidden",
                 {"--single-bank", "--refuse-read", "0x1fff7400:0x800"},
                 {},
                 0x08000000,
                 20 * 1024,
                 ExitStatus::BadConfiguration,
                 "flash_bank_mode"},
        BankCase{"single_bank_option_word_hidden_stated",
                 {"--single-bank", "--refuse-read", "0x1fff7800:4"},
                 "single",
                 0x08004000,
                 20 * 1024,
                 ExitStatus::Updated},
        BankCase{"dual_bank_option_word_hidden_stated",
                 {"--refuse-read", "0x1fff7800:4"},
                 "Dual",
                 0x08004000,
                 20 * 1024,
                 ExitStatus::Updated},
        // 256 KiB in two banks: 0x08000000-0x0801FFFF and 0x08040000-0x0805FFFF.
        BankCase{"image_larger_than_bank_1_of_a_256_kib_part",
                 {"--flash-kib", "256"},
                 {},
                 0x08000000,
                 160 * 1024,
                 ExitStatus::BadConfiguration,
                 "no flash between its banks"},
        BankCase{"image_in_bank_2_of_a_256_kib_part",
                 {"--flash-kib", "256"},
                 {},
                 0x08040000,
                 20 * 1024,
                 ExitStatus::Updated}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program holds the port through its lock file; even a quiet run says so.
TEST_F(HeadlessUart, BusyPortIsNamedEvenWhenQuiet) {
    sim::ChildProcess simulator({sim::Stm32UartSimPath()});
    const auto pty = simulator.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(pty.has_value());
    QSerialPort holder(QString::fromStdString(*pty));
    ASSERT_TRUE(holder.open(QIODevice::ReadWrite)) << holder.errorString().toStdString();
    const Outcome run = Execute({"--port", QString::fromStdString(*pty), "-q"});
    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::ConnectionFailed));
    ASSERT_EQ(run.err.size(), 1) << run.err.join('\n').toStdString();
    // The holder by its program's name, as /proc gives it (15 characters at most), and its id.
    EXPECT_TRUE(run.err[0].startsWith(
        QStringLiteral("connection failed: the serial port %1 is busy: %2 (pid %3) holds it")
            .arg(QString::fromStdString(*pty),
                 QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15))
            .arg(QCoreApplication::applicationPid())))
        << run.err[0].toStdString();
    EXPECT_TRUE(run.out.isEmpty());
}

// Each 256-byte Write takes the chip 200 ms, so the signal lands long before the last one.
TEST_F(HeadlessUart, SignalStopsBetweenTwoWritesAndNeverWritesTheMarker) {
    const UartOutcome run = Program(3, {"--write-ms-per-256", "200"}, [&](const QStringList& a) {
        QProcess process;
        Start(process, a);
        QByteArray out;
        return Interrupt(
            process,
            [&] {
                out += process.readAllStandardOutput();
                return out.contains("Erasing and writing\n");
            },
            SIGINT);
    });
    EXPECT_EQ(run.cli.exit_code, headless::ToInt(ExitStatus::Interrupted));
    ASSERT_FALSE(run.cli.err.isEmpty());
    // The worker confirmed the stop: it came between two Writes, not after the grace.
    EXPECT_TRUE(
        run.cli.err.last().startsWith("interrupted during the update: the old firmware "
                                      "is erased and the new one incomplete"))
        << run.cli.err.join('\n').toStdString();
    const qsizetype marker = (image.size() + 3) / 4 * 4 - 4;
    EXPECT_EQ(run.flash.mid(marker, 4), QByteArray(4, '\xff'));
    EXPECT_FALSE(run.log.contains("Go ")) << run.log.toStdString();
    // No Write was cut off: every command the device took was answered.
    EXPECT_FALSE(run.log.contains("NACK")) << run.log.toStdString();
}

struct UartFailureCase {
    const char* name;
    uint8_t identity;
    std::vector<std::string> faults;
    ExitStatus status;
    const char* line;
};

class HeadlessUartFailure : public HeadlessUart,
                            public testing::WithParamInterface<UartFailureCase> {};

TEST_P(HeadlessUartFailure, EndsWithItsStatusAndNeverStartsTheFirmware) {
    const UartFailureCase& c = GetParam();
    const UartOutcome run = Program(c.identity, c.faults);
    EXPECT_EQ(run.cli.exit_code, headless::ToInt(c.status));
    ASSERT_FALSE(run.cli.err.isEmpty());
    EXPECT_TRUE(run.cli.err.last().startsWith(c.line)) << run.cli.err.join('\n').toStdString();
    EXPECT_FALSE(run.log.contains("Go ")) << run.log.toStdString();
    if (c.status != ExitStatus::UpdateFailed) {
        EXPECT_FALSE(run.log.contains("Erase") || run.log.contains("Write Memory"))
            << run.log.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessUartFailure,
    testing::Values(
        UartFailureCase{
            "identity_not_listed", 4, {}, ExitStatus::IdentityRejected, "identity rejected:"},
        // Eleven refusals of one chunk in a row are more than the back end retries.
        UartFailureCase{"chunk_refused_for_good",
                        3,
                        {"--nack", "data:3:11:0x31"},
                        ExitStatus::UpdateFailed,
                        "update failed:"},
        UartFailureCase{"garbled_synchronisation",
                        3,
                        {"--sync-garbage", "a5"},
                        ExitStatus::ConnectionFailed,
                        "connection failed:"},
        // Reads 1 to 3 are the chip's registers, the identity's from the fourth on: a lost
        // acknowledge or a refused command there is a lost line, and the chip is no other
        // product's, nor read-protected.
        UartFailureCase{"identity_read_loses_an_acknowledge",
                        3,
                        {"--drop-answer", "0x11:4:1"},
                        ExitStatus::ConnectionFailed,
                        "connection failed:"},
        UartFailureCase{"identity_read_refused_once",
                        3,
                        {"--nack", "command:4:1:0x11"},
                        ExitStatus::ConnectionFailed,
                        "connection failed:"},
        // Get ID answers 0x468.
        UartFailureCase{"unsupported_product_id",
                        3,
                        {"--corrupt-answer", "0x02:1:3:0x01"},
                        ExitStatus::BadConfiguration,
                        "bad configuration: the device was refused before anything was erased "
                        "(product ID 0x468 is not supported"}),
    [](const auto& info) { return std::string(info.param.name); });

// The RAM loader where the chip and the port allow it; the bootloader's road where they do
// not, without a word of error.
class HeadlessUartLoader : public HeadlessUart {
protected:
    void SetUp() override {
        HeadlessUart::SetUp();
        WriteConfigWith(resources, kUartConfig, "uart_loader", "auto");
    }

    // One run on a simulated chip whose flash starts as `flash` (blank when empty), its byte
    // counts kept for BytesReceived.
    UartOutcome RunOn(const QByteArray& flash, std::vector<std::string> options = {}) const {
        options.insert(options.end(), {"--stats-out", device.filePath("stats.txt").toStdString()});
        if (!flash.isEmpty()) {
            WriteFile(device.filePath("before.bin"), flash);
            options.insert(options.end(), {"--flash", device.filePath("before.bin").toStdString()});
        }
        return Program(3, options);
    }

    // `firmware` becomes the image to write; returns what the flash holds once it is written:
    // the image with its start marker.
    QByteArray UseFirmware(QByteArray firmware) {
        image = std::move(firmware);
        WriteFile(Resource("firmware.bin"), image);
        QByteArray written = image;
        written[image.size() - 4] = '\x01';
        return written;
    }

    // The bytes the chip took from the host in the last run, bootloader and loader together.
    int BytesReceived() const {
        const QString stats = QString::fromUtf8(ReadFile(device.filePath("stats.txt")));
        return QRegularExpression("received (\\d+)").match(stats).captured(1).toInt();
    }
};

TEST_F(HeadlessUartLoader, BootloaderThatWillNotStartTheLoaderUpdatesThroughItself) {
    // The first Go's address refused, as by a bootloader that will not jump into SRAM.
    const UartOutcome run = Program(3, {"--nack", "address:1:1:0x21"});
    ASSERT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString();
    const qsizetype body = (image.size() + 3) / 4 * 4 - 4;
    EXPECT_EQ(run.flash.left(body), image.left(body));
    EXPECT_TRUE(run.log.contains("Go 0x20004000 NACK")) << run.log.toStdString();
    EXPECT_TRUE(run.log.endsWith("Go 0x08000000 ACK\n")) << run.log.toStdString();
    const QStringList said = (run.cli.out + run.cli.err)
                                 .filter(QStringLiteral("RAM loader"), Qt::CaseInsensitive);
    EXPECT_EQ(said, QStringList{"the bootloader refused to start the RAM loader; writing "
                                "through the bootloader"});
    EXPECT_EQ(run.cli.out
                  .filter(QRegularExpression(
                      "^Updated in \\d+\\.\\d s through the bootloader at 460800 baud$"))
                  .size(),
              1)
        << run.cli.out.join('\n').toStdString();
    EXPECT_TRUE(run.cli.err.filter("error", Qt::CaseInsensitive).isEmpty());
}

// --no-loader overrides uart_loader=auto and sends what uart_loader=off sends, to the byte.
TEST_F(HeadlessUartLoader, NoLoaderIsTheBootloadersRoadByteForByte) {
    const auto stats = [&](const QStringList& extra) {
        const UartOutcome run = Program(3, {"--stats-out", device.filePath("stats.txt").toStdString()},
                                        [&](const QStringList& a) { return Execute(a + extra); });
        EXPECT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString();
        return std::pair(run.log, QString::fromUtf8(ReadFile(device.filePath("stats.txt"))));
    };
    const auto no_loader = stats({"--no-loader"});
    WriteConfigWith(resources, kUartConfig, "uart_loader", "off");
    const auto off = stats({});
    EXPECT_FALSE(no_loader.first.contains("0x2000")) << no_loader.first.toStdString();
    EXPECT_EQ(no_loader.first, off.first);
    EXPECT_EQ(no_loader.second, off.second);
    EXPECT_TRUE(off.second.contains("received")) << off.second.toStdString();
}

// A firmware the emulated core can run: its vector table (stack top, the reset entry just
// after it) and a branch to itself, then data to 64 KiB; with `gapped`, every other page but
// the last erased. Its last word is zero, as for an image built for this updater.
QByteArray LoopingFirmware(bool gapped, qsizetype size = 64 * 1024) {
    QByteArray image(size, '\0');
    for (qsizetype i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 13 + 7) & 0xFF);
    constexpr qsizetype kPage = 2048;
    if (gapped) {
        for (qsizetype page = 1; page + 1 < image.size() / kPage; page += 2)
            image.replace(page * kPage, kPage, QByteArray(kPage, '\xFF'));
    }
    const QByteArray table("\x00\x80\x00\x20\x09\x00\x00\x08\xFE\xE7", 10);
    image.replace(0, table.size(), table);
    image.replace(image.size() - 4, 4, QByteArray(4, '\0'));
    return image;
}

// Over a 0x469's 2 KiB pages and a 0x482's 8 KiB pages (quad words, its OTP elsewhere).
TEST_F(HeadlessUartLoader, DenseAndGappedImagesGoThroughTheLoaderAndTheSameImageAgainWritesNothing) {
    const struct Chip {
        const char* product;
        const char* otp_address;
        int pages;
        int gapped_pages_blank;  // of the gapped image, pages wholly erased
    } chips[] = {{"0x469", "0x1FFF7000", 32, 15}, {"0x482", "0x0BFA0000", 8, 0}};
    for (const Chip& chip : chips) {
        SCOPED_TRACE(chip.product);
        WriteConfigWith(resources,
                        QByteArray(kUartConfig).replace("uart_loader=off", "uart_loader=auto"),
                        "otp_address", chip.otp_address);
        // The loader may change the image's pages only: anything else stops it.
        const std::vector<std::string> options{"--product",     chip.product,
                                               "--otp-address", chip.otp_address,
                                               "--changeable",  "0x08000000:0x10000"};
        const QRegularExpression result(
            QString("^Updated in \\d+\\.\\d s through the RAM loader at 2000000 baud; (\\d+) of "
                    "%1 pages already held the image$")
                .arg(chip.pages));
        for (const bool gapped : {false, true}) {
            SCOPED_TRACE(gapped ? "gapped" : "dense");
            const QByteArray written = UseFirmware(LoopingFirmware(gapped));
            QByteArray held;
            for (const QByteArray& before : {QByteArray(), QByteArray("again")}) {
                const UartOutcome run = RunOn(before.isEmpty() ? QByteArray() : held, options);
                ASSERT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString()
                                                << "\nthe simulator's log:\n"
                                                << run.log.right(3000).toStdString();
                EXPECT_EQ(run.flash.left(image.size()), written);
                const QStringList lines = run.cli.out.filter(result);
                ASSERT_EQ(lines.size(), 1) << run.cli.out.join('\n').toStdString();
                const int skipped = result.match(lines[0]).captured(1).toInt();
                // Over blank flash the gapped image's erased pages already hold it; run
                // again, every page does.
                EXPECT_EQ(skipped, before.isEmpty() ? (gapped ? chip.gapped_pages_blank : 0)
                                                    : chip.pages);
                // The bootloader only carried the loader into SRAM, and the loader left the
                // flash locked and its clocks, pins and timer as a reset leaves them.
                EXPECT_FALSE(run.log.contains("Erase")) << run.log.toStdString();
                EXPECT_FALSE(run.log.contains("Code left")) << run.log.toStdString();
                EXPECT_FALSE(run.log.contains("Write Memory 0x08")) << run.log.toStdString();
                held = run.flash;
            }
        }
    }
}

// On a 512 KiB 0x469 bank 2 follows bank 1 at 0x08040000: an image of the whole flash runs
// across both, through the loader, its 256 pages' CRCs in one answer, the most one carries.
TEST_F(HeadlessUartLoader, ImageLargerThanABankRunsAcrossBothBanks) {
    const QByteArray written = UseFirmware(LoopingFirmware(false, 512 * 1024));
    const UartOutcome run = RunOn({}, {"--changeable", "0x08000000:0x80000"});
    ASSERT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString();
    EXPECT_EQ(run.flash.left(image.size()), written);
    EXPECT_EQ(run.cli.out.filter("through the RAM loader at 2000000 baud; 0 of 256 pages").size(),
              1)
        << run.cli.out.join('\n').toStdString();
}

// What stands between the host and the loader, and the flash behind it: a byte damaged on its
// way is asked for again and the image still goes through the loader; a bridge that cannot make
// 2 or 1 Mbaud leaves the update to the bootloader at its rate, saying so in one line; a cell
// that programs wrong fails the run naming its unit, the start marker unwritten; a
// read-protected chip is never given the loader.
TEST_F(HeadlessUartLoader, DamagedByteSlowBridgeWornCellAndReadProtectionOnTheWayToTheLoader) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        ExitStatus status;
        bool loaded;       // the loader went into SRAM
        const char* road;  // how the result line names the road, when updated
        const char* said;  // a line the updater must say, if any
    } cases[] = {
        {"damaged_byte", {"--garble-code-byte", "3000"}, ExitStatus::Updated, true,
         "through the RAM loader at 2000000 baud;", nullptr},
        {"bridge_at_921600", {"--bridge-max-baud", "921600"}, ExitStatus::Updated, true,
         "through the bootloader at 460800 baud",
         "the RAM loader did not answer at 2000000 or 1000000 baud and went back into the "
         "bootloader; writing through the bootloader at 460800 baud"},
        {"worn_cell", {"--wrong-byte", "0x08002345"}, ExitStatus::UpdateFailed, true, nullptr,
         "Flash error at 0x08002340: programmed bytes read back different"},
        {"read_protected", {"--read-protected"}, ExitStatus::ReadProtected, false, nullptr,
         nullptr},
    };
    const QByteArray written = UseFirmware(LoopingFirmware(false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UartOutcome run = RunOn({}, c.options);
        EXPECT_EQ(run.cli.exit_code, headless::ToInt(c.status))
            << run.cli.err.join('\n').toStdString();
        EXPECT_EQ(run.log.contains("Write Memory 0x20004000"), c.loaded) << run.log.toStdString();
        if (c.status == ExitStatus::UpdateFailed) {
            EXPECT_NE(run.flash.mid(image.size() - 4, 4), QByteArray("\x01\0\0\0", 4));
        }
        if (c.road) {
            EXPECT_EQ(run.flash.left(image.size()), written);
            EXPECT_EQ(run.cli.out.filter(c.road).size(), 1) << run.cli.out.join('\n').toStdString();
        }
        if (c.said) {
            EXPECT_FALSE((run.cli.out + run.cli.err).filter(c.said).isEmpty())
                << (run.cli.out + run.cli.err).join('\n').toStdString();
        }
    }
}

// The loader sets up its own pins and clocks and times its greetings with SysTick: it is heard
// whether Go left the bootloader's peripherals reset or as they were, at the first rate or,
// behind a bridge that cannot make 2 Mbaud, at the second, and with the core running slower
// than the chip, whose timers the slowness does not stretch.
TEST_F(HeadlessUartLoader, LoaderIsHeardWhateverGoLeftBehindAndAtEitherRateAndCoreSpeed) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* road;
    } cases[] = {
        {"peripherals_reset", {}, "through the RAM loader at 2000000 baud;"},
        {"peripherals_kept", {"--go-keeps-peripherals"}, "through the RAM loader at 2000000 baud;"},
        {"bridge_at_1mbaud", {"--bridge-max-baud", "1000000"},
         "through the RAM loader at 1000000 baud;"},
        {"bridge_at_1mbaud_slow_core",
         {"--bridge-max-baud", "1000000", "--cycles-per-instruction", "3"},
         "through the RAM loader at 1000000 baud;"},
    };
    const QByteArray written = UseFirmware(LoopingFirmware(false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UartOutcome run = RunOn({}, c.options);
        ASSERT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString();
        EXPECT_EQ(run.flash.left(image.size()), written);
        EXPECT_EQ(run.cli.out.filter(c.road).size(), 1) << run.cli.out.join('\n').toStdString();
        EXPECT_FALSE(run.log.contains("Code left")) << run.log.toStdString();
    }
}

// Units that read blank but hold ones programmed by a tool that writes whole blocks: the loader
// erases every page it writes, so none is programmed twice (on the chip, an ECC error at the
// next read).
TEST_F(HeadlessUartLoader, PagesThatReadBlankAreErasedBeforeTheLoaderWritesThem) {
    const QByteArray written = UseFirmware(LoopingFirmware(true));
    const UartOutcome run =
        RunOn({}, {"--programmed-blank", "0x08000000:0x10000", "--changeable", "0x08000000:0x10000"});
    ASSERT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString() << "\n"
                                    << run.log.right(2000).toStdString();
    EXPECT_EQ(run.flash.left(image.size()), written);
}

// A run that ends without the loader's Go, however it ends, leaves the chip in its bootloader:
// the next run, without a reset, finds it at the old rate. The loader goes home by itself after
// a flash error and when its host goes silent (killed mid-stream).
TEST_F(HeadlessUartLoader, NextRunWithoutAResetFindsTheBootloaderAfterAnyFailure) {
    UseFirmware(LoopingFirmware(false));
    const std::vector<std::string> g4_timing{"--erase-ms-per-page", "22", "--write-ms-per-256",
                                             "2.6"};
    // A worn cell: the flash error again, never a chip that does not answer.
    {
        auto options = g4_timing;
        options.insert(options.end(), {"--wrong-byte", "0x08002345"});
        Outcome first;
        const UartOutcome run = Program(3, options, [&](const QStringList& a) {
            first = Execute(a);
            return Execute(a);
        });
        const QString failure = "Flash error at 0x08002340: programmed bytes read back different";
        EXPECT_EQ(first.exit_code, headless::ToInt(ExitStatus::UpdateFailed));
        EXPECT_FALSE(first.err.filter(failure).isEmpty()) << first.err.join('\n').toStdString();
        EXPECT_EQ(run.cli.exit_code, headless::ToInt(ExitStatus::UpdateFailed))
            << run.cli.err.join('\n').toStdString();
        EXPECT_FALSE(run.cli.err.filter(failure).isEmpty()) << run.cli.err.join('\n').toStdString();
        // Home by itself: the flash locked, clocks, pins and timer as at reset.
        EXPECT_TRUE(run.log.contains("Code jumped into system memory")) << run.log.toStdString();
        EXPECT_FALSE(run.log.contains("Code left")) << run.log.toStdString();
    }
    // The updater killed while it writes through the loader (a second into a run that takes
    // three there; a slow machine may kill it while the loader is still being loaded, which
    // the next run must survive as well): the next run completes the image.
    {
        const QByteArray written = UseFirmware(LoopingFirmware(false, 128 * 1024));
        Outcome first;
        const UartOutcome run = Program(3, g4_timing, [&](const QStringList& a) {
            QProcess process;
            Start(process, a);
            QByteArray out;
            first = Interrupt(
                process,
                [&] {
                    out += process.readAllStandardOutput();
                    if (!out.contains("Erasing and writing\n")) return false;
                    QTest::qWait(1000);
                    return true;
                },
                SIGKILL);
            return Execute(a);
        });
        EXPECT_NE(first.exit_code, 0);
        ASSERT_EQ(run.cli.exit_code, 0) << run.cli.err.join('\n').toStdString() << "\n"
                                        << run.log.right(2000).toStdString();
        EXPECT_EQ(run.flash.left(image.size()), written);
        EXPECT_EQ(run.cli.out.filter("through the RAM loader at 2000000 baud;").size(), 1)
            << run.cli.out.join('\n').toStdString();
    }
}

// The power goes, and the board's bridge with it, at points spread over a run at a G4's flash
// timing; the image replaces an older one that shares two pages in three with it. Whatever the
// cut left, the start marker is on a whole image, the old or the new, or on none; the page
// after the image is never touched; and the next run completes the new image.
TEST_F(HeadlessUartLoader, PowerCutAnywhereLeavesTheMarkerOnAWholeImageOnlyAndARerunCompletes) {
    // At a G4's flash timing, and the loader may change the image's pages only.
    const std::vector<std::string> g4_timing{"--erase-ms-per-page", "22", "--write-ms-per-256",
                                             "2.6", "--changeable", "0x08000000:0x10000"};
    constexpr qsizetype kPage = 2048;
    const auto marked = [](QByteArray bytes) {
        bytes[bytes.size() - 4] = '\x01';
        return bytes;
    };
    const QByteArray old_image = LoopingFirmware(false);
    image = old_image;
    for (qsizetype page = 2; page < image.size() / kPage; page += 3)
        image[page * kPage + 100] = static_cast<char>(image[page * kPage + 100] ^ 0x5A);
    WriteFile(Resource("firmware.bin"), image);
    const QByteArray beyond(kPage, '\x3C');
    const QByteArray before = marked(old_image) + beyond;

    const UartOutcome clean = RunOn(before, g4_timing);
    ASSERT_EQ(clean.cli.exit_code, 0) << clean.cli.err.join('\n').toStdString();
    ASSERT_EQ(clean.flash.left(before.size()), marked(image) + beyond);
    const int total = BytesReceived();
    constexpr int kCuts = 10;
    for (int k = 1; k <= kCuts; ++k) {
        const int cut = total * k / (kCuts + 1);
        SCOPED_TRACE("power cut as byte " + std::to_string(cut) + " of " + std::to_string(total) +
                     " arrives");
        const UartOutcome cut_run =
            RunOn(before, [&] {
                auto options = g4_timing;
                options.insert(options.end(), {"--close-after", std::to_string(cut)});
                return options;
            }());
        EXPECT_NE(cut_run.cli.exit_code, 0);
        const QByteArray left = cut_run.flash.left(image.size());
        if (left.right(4) == QByteArray("\x01\0\0\0", 4)) {
            EXPECT_TRUE(left == marked(old_image) || left == marked(image));
        }
        EXPECT_EQ(cut_run.flash.mid(image.size(), kPage), beyond);
        const UartOutcome rerun = RunOn(cut_run.flash, g4_timing);
        ASSERT_EQ(rerun.cli.exit_code, 0) << rerun.cli.err.join('\n').toStdString();
        EXPECT_EQ(rerun.flash.left(before.size()), marked(image) + beyond);
    }
}

}  // namespace
