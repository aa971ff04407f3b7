// The simulated device checked against its independent peer, the real dfu-util.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <array>

#include "test_support.h"

namespace usb_road_test {
namespace {

const QStringList kLeaveDownload = {"-d", "0483:df11", "-a", "0", "-s", "0X08000000:leave", "-D"};

QString WriteImage(const QTemporaryDir& dir, const QByteArray& image) {
    const QString path = dir.filePath("image.bin");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(image);
    return path;
}

TEST(DfuSim, ToolListsTheBootloaderWithItsThreeMemoriesAndSerial) {
    SimDevice device;
    device.Configure("serial 3276354B3037\n");
    device.Use();

    const ToolRun run = RunDfuUtil({"-l"});

    EXPECT_EQ(run.exit_code, 0);
    const QString listing = QString::fromUtf8(run.output);
    for (const char* alt_setting : {R"(alt=0, name="@Internal Flash  /0x08000000/256*02Kg")",
                                    R"(alt=1, name="@Option Bytes  /0x1FFF7800/01*040 e")",
                                    R"(alt=2, name="@OTP Memory /0x1FFF7000/01*0001Ke")"}) {
        EXPECT_TRUE(listing.contains(QStringLiteral("Found DFU: [0483:df11] ver=2200")));
        EXPECT_TRUE(listing.contains(QString::fromUtf8(alt_setting) + R"(, serial="3276354B3037")"))
            << alt_setting << "\n"
            << listing.toStdString();
    }
}

TEST(DfuSim, DownloadErasesOnlyTheImagesPagesAndTheChipLeavesDfuMode) {
    SimDevice device;
    device.WriteFile("flash.bin", QByteArray(kFlashSize, '\0'));  // programmed with zeros
    device.Use();
    QTemporaryDir files;
    const QByteArray image = MakeImage(5000, 1);

    const ToolRun run = RunDfuUtil(kLeaveDownload + QStringList{WriteImage(files, image)});

    // The chip resets before answering the status request that follows the leave request.
    EXPECT_EQ(run.exit_status, QProcess::NormalExit);
    EXPECT_EQ(run.exit_code, 74);
    EXPECT_TRUE(run.output.contains("File downloaded successfully\n")) << run.output.toStdString();
    EXPECT_TRUE(run.errors.contains("Error during download get_status"))
        << run.errors.toStdString();

    const QByteArray flash = device.ReadFile("flash.bin");
    ASSERT_EQ(flash.size(), static_cast<qsizetype>(kFlashSize));
    EXPECT_EQ(flash.left(image.size()), image);
    // The rest of the image's last page is erased; the pages after it are untouched.
    EXPECT_EQ(flash.mid(image.size(), 3 * kPageSize - image.size()),
              QByteArray(3 * kPageSize - image.size(), '\xff'));
    EXPECT_EQ(flash.mid(3 * kPageSize), QByteArray(kFlashSize - 3 * kPageSize, '\0'));

    EXPECT_EQ(device.ReadFile("left_dfu"), "0x08000000\n");
    EXPECT_FALSE(RunDfuUtil({"-l"}).output.contains("Found DFU"))
        << "the device runs its firmware now and is not in DFU mode";
}

TEST(DfuSim, OtpBytesCannotBeProgrammedTwice) {
    SimDevice device;
    device.Use();
    QTemporaryDir files;
    const QStringList otp_download = {"-d", "0483:df11", "-a", "2", "-s", "0x1FFF7000", "-D"};
    const QByteArray first(16, '\x11');

    const ToolRun programmed = RunDfuUtil(otp_download + QStringList{WriteImage(files, first)});
    const ToolRun again =
        RunDfuUtil(otp_download + QStringList{WriteImage(files, QByteArray(16, '\x22'))});

    EXPECT_EQ(programmed.exit_code, 0) << programmed.errors.toStdString();
    EXPECT_NE(again.exit_code, 0);
    const QByteArray otp = device.ReadFile("otp.bin");
    EXPECT_EQ(otp.left(16), first);
    EXPECT_EQ(otp.mid(16), QByteArray(1024 - 16, '\xff'));
}

TEST(DfuSim, AbsentDeviceTakesTheToolsOwnNoDevicePath) {
    SimDevice device;
    device.Configure("present 0\n");
    device.Use();
    QTemporaryDir files;

    const ToolRun run =
        RunDfuUtil(kLeaveDownload + QStringList{WriteImage(files, MakeImage(64, 2))});

    EXPECT_EQ(run.exit_code, 74);
    EXPECT_TRUE(run.errors.contains("No DFU capable USB device available"))
        << run.errors.toStdString();
    EXPECT_FALSE(device.Exists("flash.bin"));
}

// Linux libusb enumerates a device whose node the user may not open; only opening it fails.
TEST(DfuSim, DeviceTheUserMayNotOpenIsNamedButNeitherListedNorWritten) {
    SimDevice device;
    device.Configure("access_denied 1\n");
    device.Use();
    QTemporaryDir files;
    const QString image = WriteImage(files, MakeImage(64, 3));

    for (const QStringList& arguments : {QStringList{"-l"}, kLeaveDownload + QStringList{image}}) {
        const ToolRun run = RunDfuUtil(arguments);
        EXPECT_TRUE(run.errors.contains(
            "Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_ACCESS)"))
            << run.errors.toStdString();
        EXPECT_FALSE(run.output.contains("Found DFU")) << run.output.toStdString();
    }
    EXPECT_FALSE(device.Exists("flash.bin"));
}

const QByteArray kIdentityOtp = QByteArray("VANTREL-UNIT-042") + QByteArray(1024 - 16, '\xff');

QByteArray UploadedFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A chip with firmware in its first pages and an identity in OTP.
void Program(const SimDevice& device, const QString& config) {
    QByteArray flash(kFlashSize, '\xff');
    flash.replace(0, 3 * kPageSize, QByteArray(3 * kPageSize, '\x5a'));
    device.WriteFile("flash.bin", flash);
    device.WriteFile("otp.bin", kIdentityOtp);
    device.Configure(config);
}

// Its bootloader reads, erases and writes nothing while the flash is read-protected,
// whatever the memory; dfu-util's own words tell each refusal.
TEST(DfuSim, ReadProtectedChipRefusesToReadEraseOrWriteAnyMemory) {
    QTemporaryDir files;
    const QString upload = files.filePath("upload.bin");
    const QString image = WriteImage(files, MakeImage(5000, 6));
    const QString otp_record = files.filePath("record.bin");
    {
        QFile record(otp_record);
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
        record.write(QByteArray(16, '\x11'));
    }
    const struct {
        const char* name;
        QStringList arguments;
        const char* error;
    } cases[] = {
        {"OTP upload",
         {"-d", "0483:df11", "-a", "2", "-s", "0x1FFF7000:16", "-U", upload},
         "dfu-util: dfuse_upload: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)"},
        {"flash upload",
         {"-d", "0483:df11", "-a", "0", "-s", "0x08000000:16", "-U", upload},
         "dfu-util: dfuse_upload: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)"},
        {"option bytes upload",
         {"-d", "0483:df11", "-a", "1", "-s", "0x1FFF7800:40", "-U", upload},
         "dfu-util: dfuse_upload: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)"},
        {"flash download", kLeaveDownload + QStringList{image},
         "dfu-util: ERASE_PAGE not correctly executed"},
        {"flash mass erase",
         {"-d", "0483:df11", "-a", "0", "-s", "0x08000000:mass-erase:force", "-D", image},
         "dfu-util: MASS_ERASE not correctly executed"},
        {"OTP write",
         {"-d", "0483:df11", "-a", "2", "-s", "0x1FFF7100", "-D", otp_record},
         "DFU state(10) = dfuERROR, status(11) = iString indicates a vendor specific error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice device;
        Program(device, "read_protected 1\n");
        const QByteArray flash = device.ReadFile("flash.bin");
        device.Use();
        QFile::remove(upload);

        const ToolRun run = RunDfuUtil(c.arguments);

        EXPECT_EQ(run.exit_code, 74);
        EXPECT_TRUE(run.errors.contains(c.error)) << run.errors.toStdString();
        EXPECT_EQ(UploadedFile(upload), QByteArray());
        EXPECT_EQ(device.ReadFile("flash.bin"), flash);
        EXPECT_EQ(device.ReadFile("otp.bin"), kIdentityOtp);
    }
}

TEST(DfuSim, ReadUnprotectErasesTheWholeFlashKeepsOtpAndTheChipComesBackUnprotected) {
    SimDevice device;
    Program(device, "read_protected 1\nunprotect_erase_ms 0\nreset_ms 0\n");
    device.Use();
    QTemporaryDir files;

    const ToolRun run =
        RunDfuUtil({"-d", "0483:df11", "-a", "0", "-s", "0x08000000:unprotect:force"});

    // The chip answers the busy status, then resets without a word; the tool exits 0.
    EXPECT_EQ(run.exit_code, 0) << run.errors.toStdString();
    EXPECT_TRUE(run.output.contains("Device disconnects, erases flash and resets now\n"))
        << run.output.toStdString();
    EXPECT_EQ(device.ReadFile("flash.bin"), QByteArray(kFlashSize, '\xff'));
    EXPECT_EQ(device.ReadFile("otp.bin"), kIdentityOtp);

    const QString otp = files.filePath("otp.bin");
    const ToolRun identity =
        RunDfuUtil({"-d", "0483:df11", "-a", "2", "-s", "0x1FFF7000:16", "-U", otp});
    EXPECT_EQ(identity.exit_code, 0) << identity.errors.toStdString();
    EXPECT_EQ(UploadedFile(otp), kIdentityOtp.left(16));
    const QByteArray image = MakeImage(5000, 7);
    const ToolRun download = RunDfuUtil(kLeaveDownload + QStringList{WriteImage(files, image)});
    EXPECT_TRUE(download.output.contains("File downloaded successfully\n"))
        << download.errors.toStdString();
    EXPECT_EQ(device.ReadFile("flash.bin").left(image.size()), image);
}

TEST(DfuSim, ChipIsOffTheBusWhileItResetsAfterReadUnprotect) {
    SimDevice device;
    Program(device, "read_protected 1\nunprotect_erase_ms 0\nreset_ms 600000\n");
    device.Use();

    const ToolRun run =
        RunDfuUtil({"-d", "0483:df11", "-a", "0", "-s", "0x08000000:unprotect:force"});

    ASSERT_EQ(run.exit_code, 0) << run.errors.toStdString();
    const ToolRun listing = RunDfuUtil({"-l"});
    EXPECT_EQ(listing.exit_code, 0);
    EXPECT_FALSE(listing.output.contains("Found DFU")) << listing.output.toStdString();
}

// Before its reset the chip erases its flash: it is still listed then, but an upload gets no
// answer, so a host that looked for it at once would take it for back already.
TEST(DfuSim, ChipErasingAfterReadUnprotectIsListedButAnswersNoUpload) {
    SimDevice device;
    Program(device, "read_protected 1\nunprotect_erase_ms 600000\n");
    device.Use();
    QTemporaryDir files;

    const ToolRun run =
        RunDfuUtil({"-d", "0483:df11", "-a", "0", "-s", "0x08000000:unprotect:force"});

    ASSERT_EQ(run.exit_code, 0) << run.errors.toStdString();
    const ToolRun listing = RunDfuUtil({"-l"});
    EXPECT_EQ(listing.exit_code, 0);
    EXPECT_TRUE(listing.output.contains("Found DFU: [0483:df11]")) << listing.output.toStdString();
    const QString otp = files.filePath("otp.bin");
    const ToolRun identity =
        RunDfuUtil({"-d", "0483:df11", "-a", "2", "-s", "0x1FFF7000:16", "-U", otp});
    EXPECT_EQ(identity.exit_code, 74) << identity.output.toStdString();
    EXPECT_EQ(UploadedFile(otp), QByteArray());
}

// What a test puts on each of the first three ports of the simulated bus.
enum class Port { Ready, NotPresent, AccessDenied, NoEntry, MissingFolder };

// Three devices, each with its own serial and its own identity bytes in OTP, laid out on
// ports 1 to 3.
class ThreeDevices {
public:
    explicit ThreeDevices(const std::array<Port, 3>& ports) {
        QStringList state_dirs;
        for (int port = 1; port <= 3; ++port) {
            const SimDevice& device = At(port);
            device.WriteFile("otp.bin", Identity(port));
            QString config = "serial " + Serial(port) + "\n";
            const Port kind = ports[static_cast<size_t>(port - 1)];
            if (kind == Port::NotPresent) config += "present 0\n";
            if (kind == Port::AccessDenied) config += "access_denied 1\n";
            device.Configure(config);
            state_dirs << (kind == Port::NoEntry         ? QString()
                           : kind == Port::MissingFolder ? device.Path() + "/unplugged"
                                                         : device.Path());
        }
        UseSimDevices(state_dirs);
    }

    const SimDevice& At(int port) const { return devices_[static_cast<size_t>(port - 1)]; }
    static QString Serial(int port) { return QStringLiteral("206B3683000%1").arg(port); }
    static QByteArray Identity(int port) {
        return QByteArray("VANTREL-UNIT-00") + static_cast<char>('0' + port);
    }

private:
    std::array<SimDevice, 3> devices_;
};

TEST(DfuSim, ListingShowsEachAttachedDeviceOnItsOwnPath) {
    using enum Port;
    const struct {
        const char* name;
        std::array<Port, 3> ports;
    } cases[] = {
        {"three attached", {Ready, Ready, Ready}},
        {"the middle one not present", {Ready, NotPresent, Ready}},
        {"the middle port without an entry", {Ready, NoEntry, Ready}},
        {"the first folder missing", {MissingFolder, Ready, Ready}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ThreeDevices devices(c.ports);

        const ToolRun run = RunDfuUtil({"-l"});

        EXPECT_EQ(run.exit_code, 0);
        const QString listing = QString::fromUtf8(run.output);
        int attached = 0;
        for (int port = 1; port <= 3; ++port) {
            const bool ready = c.ports[static_cast<size_t>(port - 1)] == Ready;
            attached += ready ? 1 : 0;
            const QString flash_line =
                QStringLiteral(R"(devnum=%1, cfg=1, intf=0, path="1-%2", alt=0, )"
                               R"(name="@Internal Flash  /0x08000000/256*02Kg", serial="%3")")
                    .arg(6 + port)
                    .arg(port)
                    .arg(ThreeDevices::Serial(port));
            EXPECT_EQ(listing.contains(flash_line), ready) << "port " << port << "\n"
                                                           << listing.toStdString();
        }
        // Three alternate settings per device, nothing listed twice.
        EXPECT_EQ(listing.count(QStringLiteral("Found DFU: [0483:df11]")), 3 * attached);
    }
}

// The updater relies on dfu-util refusing to choose among several devices by itself.
TEST(DfuSim, DownloadReachesOnlyTheDeviceOnTheGivenPath) {
    using enum Port;
    const struct {
        const char* name;
        std::array<Port, 3> ports;
        QStringList path;
        int written_port;  // 0: none
        const char* error;
    } cases[] = {
        {"the middle of three", {Ready, Ready, Ready}, {"-p", "1-2"}, 2, nullptr},
        {"past an absent device", {NotPresent, Ready, Ready}, {"-p", "1-3"}, 3, nullptr},
        {"a port with nothing on it",
         {Ready, Ready, Ready},
         {"-p", "1-4"},
         0,
         "dfu-util: No DFU capable USB device available"},
        {"a device not present",
         {Ready, NotPresent, Ready},
         {"-p", "1-2"},
         0,
         "dfu-util: No DFU capable USB device available"},
        {"a device the user may not open",
         {Ready, AccessDenied, Ready},
         {"-p", "1-2"},
         0,
         "Cannot open DFU device 0483:df11 found on devnum 8 (LIBUSB_ERROR_ACCESS)"},
        {"no path, several devices",
         {Ready, Ready, Ready},
         {},
         0,
         "dfu-util: More than one DFU capable USB device found! Try `--list' and specify the "
         "serial number or disconnect all but one device"},
        {"no path, one device among empty ports", {NotPresent, NoEntry, Ready}, {}, 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ThreeDevices devices(c.ports);
        QTemporaryDir files;
        const QByteArray image = MakeImage(5000, 4);

        const ToolRun run =
            RunDfuUtil(c.path + kLeaveDownload + QStringList{WriteImage(files, image)});

        // 74 after a good download too: the chip resets before it answers the leave request.
        EXPECT_EQ(run.exit_code, 74);
        EXPECT_EQ(run.output.contains("File downloaded successfully\n"), c.written_port != 0)
            << run.output.toStdString();
        if (c.error != nullptr) {
            EXPECT_TRUE(run.errors.contains(c.error)) << run.errors.toStdString();
        }
        for (int port = 1; port <= 3; ++port) {
            const SimDevice& device = devices.At(port);
            if (port == c.written_port) {
                EXPECT_EQ(device.ReadFile("flash.bin").left(image.size()), image);
                EXPECT_EQ(device.ReadFile("left_dfu"), "0x08000000\n");
            } else {
                EXPECT_FALSE(device.Exists("flash.bin")) << "port " << port;
                EXPECT_FALSE(device.Exists("left_dfu")) << "port " << port;
            }
        }
    }
}

TEST(DfuSim, OtpUploadReadsTheIdentityOfTheDeviceOnTheGivenPath) {
    const ThreeDevices devices({Port::Ready, Port::Ready, Port::Ready});
    QTemporaryDir files;

    for (int port = 1; port <= 3; ++port) {
        SCOPED_TRACE(port);
        const QString file = files.filePath(QStringLiteral("otp-%1.bin").arg(port));

        const ToolRun run = RunDfuUtil({"-p", QStringLiteral("1-%1").arg(port), "-d", "0483:df11",
                                        "-a", "2", "-s", "0x1FFF7000:16", "-U", file});

        EXPECT_EQ(run.exit_code, 0) << run.errors.toStdString();
        QFile uploaded(file);
        ASSERT_TRUE(uploaded.open(QIODevice::ReadOnly));
        EXPECT_EQ(uploaded.readAll(), ThreeDevices::Identity(port));
    }
}

}  // namespace
}  // namespace usb_road_test
