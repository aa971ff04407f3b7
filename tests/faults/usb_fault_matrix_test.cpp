// Every fault a DFU device or dfu-util can produce on the USB road, one row each, through
// the headless updater (exit status) and through the worker (report, then a next attempt on
// the healed device in the same process), with the real dfu-util in front of the simulated
// device.
#include <gtest/gtest.h>

#include <QProcess>
#include <string>
#include <vector>

#include "tests/faults/fault_support.h"

namespace faults {
namespace {

constexpr int kImageSize = 20 * 1024 + 6;  // blocks of 2 KiB: the last one at 0x08005000
const QList<uint8_t> kAcceptedIds{1, 3};

struct UsbRow {
    const char* name;
    const char* device_conf;
    Outcome headless;  // what vantrel-updater-cli exits with
    Outcome worker;    // what the worker reports on the same device
    std::optional<uint8_t> identity = 3;
    bool service = false;
};

const std::vector<UsbRow> kRows = {
    // dfu-util exits 74 after a good download, because the chip resets on ':leave'.
    {"leave_status_error_after_success", "", Outcome::Updated, Outcome::Updated},
    {"leave_status_answered", "answer_leave 1\n", Outcome::Updated, Outcome::Updated},
    // The worker is asked anyway (the window would not): its identity upload finds nothing.
    {"no_device", "present 0\n", Outcome::NoDevice, Outcome::ConnectFailed},
    {"device_gone_mid_download", "vanish_at 0x08002000\n", Outcome::UpdateFailed,
     Outcome::UpdateFailed},
    {"device_gone_at_the_last_block", "vanish_at 0x08005000\n", Outcome::UpdateFailed,
     Outcome::UpdateFailed},
    {"tool_crashes_mid_download", "kill_at 0x08002000\n", Outcome::UpdateFailed,
     Outcome::UpdateFailed},
    {"block_refused", "fail_write_at 0x08002000\n", Outcome::UpdateFailed, Outcome::UpdateFailed},
    // An upload that did not end cleanly with bytes lost the device; one that brought bytes
    // without the identity's record is a rejected identity.
    {"otp_upload_writes_nothing", "short_upload 0\n", Outcome::ConnectFailed,
     Outcome::ConnectFailed},
    {"otp_upload_too_short", "short_upload 8\n", Outcome::Rejected, Outcome::Rejected},
    // The identity record starts at 496; its identity byte, at 500, is cut off.
    {"otp_upload_cut_inside_the_identity_record", "short_upload 500\n", Outcome::Rejected,
     Outcome::Rejected},
    {"otp_upload_tool_crashes", "kill_at 0x1FFF7000\n", Outcome::ConnectFailed,
     Outcome::ConnectFailed},
    {"device_gone_during_otp_upload", "vanish_at 0x1FFF7000\n", Outcome::ConnectFailed,
     Outcome::ConnectFailed},
    {"identity_not_listed", "", Outcome::Rejected, Outcome::Rejected, 4},
    {"unprogrammed_otp", "", Outcome::Rejected, Outcome::Rejected, std::nullopt},
    {"service_target_takes_any_identity", "", Outcome::Updated, Outcome::Updated, std::nullopt,
     true},
};

QByteArray UsbConfig(bool service) {
    return QByteArray(
               "firmware_filename=firmware.bin\n"
               "interface=usb\n"
               "start_address=0x08000000\n"
               "programming_address=0x08000000\n"
               "otp_address=0x1FFF7000\n"
               "otp_size=512\n"
               "product_list=Test board:0483:df11\n"
               "device_id_list=1, 3\n"
               "fw_target_type=") +
           (service ? "service" : "customer") + "\n";
}

// Success only with the image in flash and the device told to leave DFU mode.
void ExpectInvariant(bool reported_success, const DfuDevice& device, const QByteArray& image) {
    if (!reported_success) return;
    EXPECT_TRUE(device.Holds(image)) << "success reported, image not in flash";
    EXPECT_TRUE(device.LeftDfu()) << "success reported, firmware not started";
}

std::string Describe(const testing::TestParamInfo<UsbRow>& info) {
    return info.param.name;
}

// A worker on the USB road whose dfu-util reaches `device`.
class UsbWorker {
public:
    UsbWorker(const DfuDevice& device, const QString& firmware_path, bool service) {
        // dfu-util takes its device from the environment it is started with.
        qputenv("VANTREL_DFU_SIM_DIR", device.Path().toUtf8());
        WorkerHarness::Options options;
        options.interface_type = USB;
        options.firmware_path = firmware_path;
        options.dfu_util_path = VANTREL_DFU_SIM_TOOL;
        options.fw_target_type = service ? "service" : "customer";
        harness = std::make_unique<WorkerHarness>(options);
    }
    std::unique_ptr<WorkerHarness> harness;
};

class UsbFault : public testing::TestWithParam<UsbRow> {
protected:
    UsbFault() {
        WriteFile(FirmwarePath(), image);
        device.Configure(GetParam().device_conf);
        device.SetOtp(OtpWithIdentity(GetParam().identity));
    }
    QString FirmwarePath() const { return files.filePath("firmware.bin"); }

    // The fault is gone and the device is back in its bootloader: the same worker updates it.
    void ExpectNextAttemptSucceeds(WorkerHarness& h) {
        device.Configure("");
        device.SetOtp(OtpWithIdentity(3));
        device.Reset();
        const WorkerRun next = ConnectAndUpdate(h, {}, kAcceptedIds, kUsbFailureBound);
        EXPECT_EQ(next.outcome, Outcome::Updated) << next.events.join(", ").toStdString();
        EXPECT_TRUE(device.Holds(image));
        EXPECT_TRUE(device.LeftDfu());
    }

    QTemporaryDir files;
    DfuDevice device;
    QByteArray image = TestImage(kImageSize);
};

using UsbFaultThroughTheHeadlessUpdater = UsbFault;

TEST_P(UsbFaultThroughTheHeadlessUpdater, ExitStatusZeroOnlyWithTheImageWrittenAndStarted) {
    const UsbRow& row = GetParam();
    const HeadlessRun cli(UsbConfig(row.service), image);
    const HeadlessRun::Result run = cli.Run({}, device.Path());
    PrintMeasured(std::string("usb headless ") + row.name, row.headless, run.seconds);
    ASSERT_GE(run.exit_status, 0) << "crashed or hung";
    EXPECT_LT(run.seconds, kUsbFailureBound.count());
    EXPECT_EQ(run.exit_status, ExitStatusOf(row.headless)) << run.err.toStdString();
    ExpectInvariant(run.exit_status == 0, device, image);
}

INSTANTIATE_TEST_SUITE_P(Rows, UsbFaultThroughTheHeadlessUpdater, testing::ValuesIn(kRows),
                         Describe);

using UsbFaultThroughTheWorker = UsbFault;

TEST_P(UsbFaultThroughTheWorker, IsReportedInTimeAndTheNextAttemptSucceeds) {
    const UsbRow& row = GetParam();
    UsbWorker worker(device, FirmwarePath(), row.service);
    WorkerHarness& h = *worker.harness;
    const WorkerRun run = ConnectAndUpdate(h, {}, kAcceptedIds, kUsbFailureBound);
    PrintMeasured(std::string("usb worker ") + row.name, run.outcome, run.seconds);
    ASSERT_TRUE(run.ended) << "no report within " << kUsbFailureBound.count() << " s";
    EXPECT_LT(run.seconds, kUsbFailureBound.count());
    EXPECT_EQ(run.outcome, row.worker) << run.events.join(", ").toStdString();
    ExpectInvariant(run.outcome == Outcome::Updated, device, image);
    ExpectNextAttemptSucceeds(h);
}

INSTANTIATE_TEST_SUITE_P(Rows, UsbFaultThroughTheWorker, testing::ValuesIn(kRows), Describe);

// The faults that cost the back end's own time limits (60 s of silence while programming,
// 30 s for an OTP upload) run side by side: two headless updaters and a worker at once.
class UsbHungTool : public testing::Test {
protected:
    QTemporaryDir files;
    QByteArray image = TestImage(kImageSize);
};

TEST_F(UsbHungTool, IsStoppedWithinItsLimitAndTheNextAttemptSucceeds) {
    const HeadlessRun cli(UsbConfig(false), image);
    DfuDevice hung_download;
    hung_download.Configure("hang_at 0x08002000\n");
    hung_download.SetOtp(OtpWithIdentity(3));
    DfuDevice hung_upload;
    hung_upload.Configure("hang_at 0x1FFF7000\n");
    hung_upload.SetOtp(OtpWithIdentity(3));

    struct Background {
        QProcess process;
        Stopwatch clock;
        std::optional<double> seconds;
    };
    Background download_cli;
    Background upload_cli;
    for (Background* b : {&download_cli, &upload_cli}) {
        QObject::connect(&b->process, &QProcess::finished,
                         [b] { b->seconds = b->clock.Seconds(); });
    }
    cli.Start(download_cli.process, {}, hung_download.Path());
    cli.Start(upload_cli.process, {}, hung_upload.Path());

    DfuDevice device;
    device.Configure("hang_at 0x08002000\n");
    device.SetOtp(OtpWithIdentity(3));
    WriteFile(files.filePath("firmware.bin"), image);
    UsbWorker worker(device, files.filePath("firmware.bin"), false);
    WorkerHarness& h = *worker.harness;
    const WorkerRun run = ConnectAndUpdate(h, {}, kAcceptedIds, kUsbFailureBound);
    PrintMeasured("usb worker tool_hangs_mid_download", run.outcome, run.seconds);
    ASSERT_TRUE(run.ended);
    EXPECT_LT(run.seconds, kUsbFailureBound.count());
    EXPECT_EQ(run.outcome, Outcome::UpdateFailed);

    const int bound_ms = static_cast<int>(std::chrono::milliseconds(kUsbFailureBound).count());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return download_cli.seconds && upload_cli.seconds; }, bound_ms));
    const struct {
        const char* name;
        Background& run;
        Outcome outcome;
    } headless[] = {{"usb headless tool_hangs_mid_download", download_cli, Outcome::UpdateFailed},
                    {"usb headless otp_upload_hangs", upload_cli, Outcome::ConnectFailed}};
    for (const auto& c : headless) {
        SCOPED_TRACE(c.name);
        PrintMeasured(c.name, c.outcome, *c.run.seconds);
        EXPECT_LT(*c.run.seconds, kUsbFailureBound.count());
        EXPECT_EQ(c.run.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(c.run.process.exitCode(), ExitStatusOf(c.outcome));
    }

    device.Configure("");
    device.Reset();
    const WorkerRun next = ConnectAndUpdate(h, {}, kAcceptedIds, kUsbFailureBound);
    EXPECT_EQ(next.outcome, Outcome::Updated) << next.events.join(", ").toStdString();
    EXPECT_TRUE(device.Holds(image));
    EXPECT_TRUE(device.LeftDfu());
}

}  // namespace
}  // namespace faults
