/*
 * Drives the worker over USB, from connecting to the final outcome, and checks the events it emits
 * and their order. Settings for the simulated device go in through files in the device folder, and
 * its flash, OTP and leave marker come back out the same way. Tests therefore write those files
 * before the first call that may reach the device, and wait on the harness's event list before
 * they read results.
 */
#include <gtest/gtest.h>

#include "worker_harness.h"

namespace {

// The real dfu-util in front of a simulated device whose state lives in a temporary folder.
class UsbWorker : public testing::Test {
protected:
    // The variable has to be set before dfu-util is started, since the child process inherits it.
    // The options are filled in here, so a test may still change them until it builds its harness.
    void SetUp() override {
        qputenv("VANTREL_DFU_SIM_DIR", device.path().toUtf8());
        options.dfu_util_path = VANTREL_DFU_SIM_TOOL;
        options.firmware_path = files.filePath("fw.bin");
        WriteFile(options.firmware_path, image);
    }
    QString DevicePath(const char* name) const { return device.filePath(name); }

    QTemporaryDir device;
    QTemporaryDir files;
    // Six bytes past ten flash pages of 2048, so the last page is only partly filled.
    QByteArray image = TestImage(20 * 1024 + 6);
    WorkerHarness::Options options;
};

TEST_F(UsbWorker, AcceptedDeviceIsUpdatedWithSignalsInOrderAndStarted) {
    WriteFile(DevicePath("otp.bin"), OtpWithIdentity(3));
    // Slow enough that the once-a-second poll sees the tool's progress bars.
    WriteFile(DevicePath("device.conf"), "erase_ms 100\nwrite_ms 100\n");
    WorkerHarness h(options);
    h.Connect("", {1, 3}, true);
    ASSERT_TRUE(h.WaitForAnyStatus());
    ASSERT_EQ(h.events, QStringList{"status 0"});

    h.StartUpdate();
    ASSERT_TRUE(h.WaitFor("finished true"));
    // The run's closing poll tells 100 once more, after the outcome.
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.events.last() == "progress 100"; }, 60000));
    // A copy keeps the indices below valid even if another event arrives.
    const QStringList e = h.events;
    EXPECT_EQ(e.mid(1, 2), (QStringList{"started", "erase"}));
    const qsizetype erased = e.indexOf("erased");
    const qsizetype finished = e.indexOf("finished true");
    // Entries 0 to 2 are the status, "started" and "erase"; the check also catches the -1 of a
    // missing "erased".
    ASSERT_GT(erased, 2);
    EXPECT_EQ(e.count("erased"), 1);
    EXPECT_LT(erased, finished);
    EXPECT_EQ(e.last(), "progress 100");
    int last = -1;
    // Progress told before "erased" or after the outcome is left out, so the closing 100 plays no
    // part. Repeated values are fine, but a step backwards is not.
    for (const QString& p : e.mid(erased, finished - erased).filter("progress")) {
        const int value = p.mid(9).toInt();
        EXPECT_GE(value, last);
        last = value;
    }
    EXPECT_EQ(ReadFile(DevicePath("flash.bin")).left(image.size()), image);
    // The simulator creates this file when it is asked to leave DFU mode.
    EXPECT_TRUE(QFile::exists(DevicePath("left_dfu")));
}

// One stored identity against one accepted list; status is the complete event list expected from
// Connect.
struct IdentityCase {
    const char* name;
    std::optional<uint8_t> stored;  // nullopt: unprogrammed OTP
    QList<uint8_t> accepted;
    const char* target_type;
    bool verify;
    const char* status;
};

class UsbIdentity : public UsbWorker, public testing::WithParamInterface<IdentityCase> {};

TEST_P(UsbIdentity, ConnectReportsWhetherTheIdentityIsAccepted) {
    const IdentityCase& c = GetParam();
    WriteFile(DevicePath("otp.bin"), OtpWithIdentity(c.stored));
    options.fw_target_type = c.target_type;
    WorkerHarness h(options);
    h.Connect("", c.accepted, c.verify);
    ASSERT_TRUE(h.WaitForAnyStatus());
    EXPECT_EQ(h.events, QStringList{c.status});
}

// The unprogrammed case lists 0xFF, the value blank OTP reads as, and still expects a refusal:
// blank memory must not pass for an identity. The two service cases differ in one capital letter,
// which pins the comparison as case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbIdentity,
    testing::Values(
        IdentityCase{"listed", 3, {1, 3}, "customer", true, "status 0"},
        IdentityCase{"repeated_list", 3, {3, 3}, "customer", true, "status 0"},
        IdentityCase{"not_listed", 3, {1, 2}, "customer", true, "status 2"},
        IdentityCase{"empty_list", 3, {}, "customer", true, "status 2"},
        IdentityCase{"unprogrammed_otp", std::nullopt, {0xFF}, "customer", true, "status 2"},
        IdentityCase{"service_accepts_anything", std::nullopt, {}, "service", true, "status 0"},
        IdentityCase{"capital_service_is_checked", std::nullopt, {}, "Service", true, "status 2"},
        IdentityCase{"not_verified", std::nullopt, {}, "customer", false, "status 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// With the device absent, an attempt to read its OTP could not succeed, so status 0 shows that the
// identity was skipped.
TEST_F(UsbWorker, ServiceTargetNeverReadsTheOtp) {
    WriteFile(DevicePath("device.conf"), "present 0\n");
    options.fw_target_type = "service";
    WorkerHarness h(options);
    h.Connect("", {}, true);
    ASSERT_TRUE(h.WaitForAnyStatus());
    EXPECT_EQ(h.events, QStringList{"status 0"});
}

// Connecting without verification raises no objection to the missing device, which leaves the
// update itself to report it.
TEST_F(UsbWorker, DeviceGoneBeforeTheUpdateIsAFailureNotDone) {
    WriteFile(DevicePath("device.conf"), "present 0\n");
    WorkerHarness h(options);
    h.Connect("", {}, false);
    h.StartUpdate();
    ASSERT_TRUE(h.WaitFor("finished false"));
    EXPECT_FALSE(h.events.contains("finished true"));
}

// The worker's ReadProtected signal, recorded with the others.
void RecordReadProtected(WorkerHarness& h) {
    // Must be connected before the call under test, or the signal is missed. The context object
    // decides the thread in which the lambda appends.
    QObject::connect(h.worker.get(), &DfuUpdater::ReadProtected, &h.context,
                     [&h] { h.events.append("read protected"); });
}

struct ProtectedCase {
    const char* name;
    QList<uint8_t> accepted;
    const char* status;
};

class WorkerUsbProtectionRemoval : public UsbWorker,
                                   public testing::WithParamInterface<ProtectedCase> {};

// The flash goes only with the user's consent, and the identity is still checked afterwards.
TEST_P(WorkerUsbProtectionRemoval, IdentityIsCheckedAfterTheProtectionIsRemovedOnConsent) {
    WriteFile(DevicePath("otp.bin"), OtpWithIdentity(3));
    const QByteArray firmware(4096, '\x5a');
    WriteFile(DevicePath("flash.bin"), firmware);
    WriteFile(DevicePath("device.conf"), "read_protected 1\n");
    WorkerHarness h(options);
    RecordReadProtected(h);

    h.Connect("", GetParam().accepted, true);
    // Waits for any event rather than a status, because a protected device is expected to give
    // none here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.events.isEmpty(); }, 60000));
    EXPECT_EQ(h.events, QStringList{"read protected"});
    EXPECT_EQ(ReadFile(DevicePath("flash.bin")), firmware) << "erased without consent";

    // Emptied so that the next comparison covers the events after consent alone.
    h.events.clear();
    // Queues the call to the worker's own thread. The ids are copied into the lambda, which may
    // run after this statement has ended; h outlives it because the test waits below.
    QMetaObject::invokeMethod(h.worker.get(), [&h, ids = GetParam().accepted] {
        h.worker->onRemoveReadProtection("", ids, true);
    });
    ASSERT_TRUE(h.WaitForAnyStatus());
    EXPECT_EQ(h.events, QStringList{GetParam().status});
    // All 256 pages of 2 KiB must be blank, not just the 4096 bytes written above.
    EXPECT_EQ(ReadFile(DevicePath("flash.bin")), QByteArray(512 * 1024, '\xff'));
    EXPECT_EQ(ReadFile(DevicePath("otp.bin")), OtpWithIdentity(3));
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerUsbProtectionRemoval,
                         testing::Values(ProtectedCase{"listed", {1, 3}, "status 0"},
                                         ProtectedCase{"not_listed", {1, 2}, "status 2"}),
                         [](const auto& info) { return std::string(info.param.name); });

using WorkerUsbReadProtection = UsbWorker;

// Service firmware skips the identity, so the download is where the protection shows.
TEST_F(WorkerUsbReadProtection,
       ServiceFirmwareOnAReadProtectedDeviceIsReportedReadProtectedNotErased) {
    const QByteArray firmware(4096, '\x5a');
    WriteFile(DevicePath("flash.bin"), firmware);
    WriteFile(DevicePath("device.conf"), "read_protected 1\n");
    options.fw_target_type = "service";
    WorkerHarness h(options);
    RecordReadProtected(h);
    h.Connect("", {}, true);
    ASSERT_TRUE(h.WaitForAnyStatus());

    h.StartUpdate();
    ASSERT_TRUE(h.WaitFor("finished false"));
    // indexOf gives -1 when the signal never came, which would pass the order check below, so
    // presence is asserted first.
    const qsizetype protected_at = h.events.indexOf("read protected");
    ASSERT_GE(protected_at, 0) << h.events.join(", ").toStdString();
    EXPECT_LT(protected_at, h.events.indexOf("finished false"));
    EXPECT_EQ(ReadFile(DevicePath("flash.bin")), firmware);
}

TEST_F(UsbWorker, DisconnectOnlyReportsDisconnected) {
    WorkerHarness h(options);
    h.Disconnect();
    ASSERT_TRUE(h.WaitForAnyStatus());
    EXPECT_EQ(h.events, QStringList{"status 1"});
}

}  // namespace
