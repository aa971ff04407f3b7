// The simulated device checked against its independent peer, the real dfu-util.
#include <gtest/gtest.h>

#include <QTemporaryDir>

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

}  // namespace
}  // namespace usb_road_test
