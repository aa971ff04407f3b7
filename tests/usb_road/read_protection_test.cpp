// The USB back end against a read-protected simulated chip, through the real dfu-util.
#include <gtest/gtest.h>

#include <QByteArray>
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "test_support.h"

namespace usb_road_test {
namespace {

using namespace std::chrono_literals;
using stm32_updater::Stm32DfuUtilUpdater;

constexpr const char* kVidPid = "0483:df11";
// Only a hang could reach it: the simulated chip is back within a second.
constexpr std::chrono::milliseconds kGenerousReconnectLimit = 60s;

QByteArray Identity(int port) {
    return QByteArray("VANTREL-UNIT-00") + static_cast<char>('0' + port);
}

// A chip with firmware in its first pages and an identity in OTP.
void Program(const SimDevice& device, int port, const QString& config) {
    QByteArray flash(kFlashSize, '\xff');
    flash.replace(0, 3 * kPageSize, QByteArray(3 * kPageSize, static_cast<char>(0x50 + port)));
    device.WriteFile("flash.bin", flash);
    device.WriteFile("otp.bin", Identity(port) + QByteArray(1024 - 16, '\xff'));
    device.Configure(config);
}

QByteArray Bytes(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())};
}

Stm32DfuUtilUpdater MakeUpdater(std::chrono::milliseconds reconnect_limit) {
    return {nullptr,
            kVidPid,
            VANTREL_DFU_SIM_TOOL,
            Stm32DfuUtilUpdater::kUploadTimeout,
            Stm32DfuUtilUpdater::kSilenceLimit,
            reconnect_limit};
}

TEST(Stm32DfuUtilReadProtection, IdentityUploadRefusedByProtectionIsToldApartAndTouchesNothing) {
    const struct {
        const char* name;
        const char* device_config;
        bool read_protected;
    } cases[] = {
        {"read-protected chip", "read_protected 1", true},
        {"no device", "present 0", false},
        {"device unplugged during the upload", "vanish_at 0x1FFF7000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice device;
        Program(device, 1, QString::fromUtf8(c.device_config) + '\n');
        const QByteArray flash = device.ReadFile("flash.bin");
        const QByteArray otp = device.ReadFile("otp.bin");
        device.Use();
        Stm32DfuUtilUpdater updater(nullptr, kVidPid, VANTREL_DFU_SIM_TOOL);

        EXPECT_TRUE(updater.GetOtp(kOtpAddress, 16).empty());

        const IFwUpdater::FailureReason failure = updater.LastFailure();
        EXPECT_EQ(failure.read_protected, c.read_protected) << failure.text;
        EXPECT_FALSE(failure.refused_before_erasing);
        if (c.read_protected) {
            EXPECT_EQ(failure.text,
                      "the device is read-protected: its bootloader refused to read the OTP "
                      "area, and nothing was erased; removing the protection erases its whole "
                      "flash");
        }
        EXPECT_EQ(device.ReadFile("flash.bin"), flash);
        EXPECT_EQ(device.ReadFile("otp.bin"), otp);
    }
}

// The runs go side by side, so the suite pays the poll seconds once.
TEST(Stm32DfuUtilReadProtection, DownloadRefusedByProtectionIsToldApartWithTheFlashUntouched) {
    const struct {
        const char* name;
        const char* device_config;
        bool read_protected;
    } cases[] = {
        {"read-protected chip", "read_protected 1", true},
        {"device refuses a block", "fail_write_at 0x08001000", false},
        {"device unplugged mid-download", "vanish_at 0x08001000", false},
    };
    const ImageFile file(MakeImage(10000, 8));
    std::vector<std::unique_ptr<SimDevice>> devices;
    std::vector<QByteArray> flashes;
    std::vector<std::unique_ptr<Stm32DfuUtilUpdater>> updaters;
    std::vector<std::unique_ptr<SignalLog>> logs;
    for (const auto& c : cases) {
        devices.push_back(std::make_unique<SimDevice>());
        Program(*devices.back(), 1, QString::fromUtf8(c.device_config) + '\n');
        flashes.push_back(devices.back()->ReadFile("flash.bin"));
        devices.back()->Use();
        updaters.push_back(
            std::make_unique<Stm32DfuUtilUpdater>(nullptr, kVidPid, VANTREL_DFU_SIM_TOOL));
        logs.push_back(std::make_unique<SignalLog>(*updaters.back()));
        updaters.back()->Update(file.Path(), kFlashAddress);
    }
    EXPECT_TRUE(WaitUntil([&] {
        return std::all_of(logs.begin(), logs.end(), [](const auto& log) { return log->Closed(); });
    }));

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(logs[i]->Succeeded());
        const IFwUpdater::FailureReason failure = updaters[i]->LastFailure();
        EXPECT_EQ(failure.read_protected, cases[i].read_protected) << failure.text;
        EXPECT_FALSE(failure.refused_before_erasing);
        if (cases[i].read_protected) {
            EXPECT_EQ(failure.text,
                      "the device is read-protected: its bootloader refused to erase its flash, "
                      "and nothing was erased; removing the protection erases its whole flash");
            EXPECT_EQ(devices[i]->ReadFile("flash.bin"), flashes[i]);
        }
    }
}

// Three protected chips; only the one on the selected path is unprotected, and it answers
// as a fresh chip once it is back.
TEST(Stm32DfuUtilReadProtection, RemovalErasesOnlyTheSelectedChipsFlashAndItIsBackUnprotected) {
    std::array<SimDevice, 3> devices;
    QStringList state_dirs;
    for (int port = 1; port <= 3; ++port) {
        Program(devices[port - 1], port, "read_protected 1\n");
        state_dirs << devices[port - 1].Path();
    }
    const QByteArray other_flash = devices[0].ReadFile("flash.bin");
    UseSimDevices(state_dirs);
    Stm32DfuUtilUpdater updater = MakeUpdater(kGenerousReconnectLimit);
    updater.SelectPath("1-2");
    ASSERT_TRUE(updater.GetOtp(kOtpAddress, 16).empty());
    ASSERT_TRUE(updater.LastFailure().read_protected);

    ASSERT_TRUE(updater.RemoveReadProtection()) << updater.LastFailure().text;

    EXPECT_EQ(updater.LastFailure().text, "");
    EXPECT_EQ(devices[1].ReadFile("flash.bin"), QByteArray(kFlashSize, '\xff'));
    EXPECT_EQ(devices[1].ReadFile("otp.bin").left(16), Identity(2));
    EXPECT_EQ(devices[0].ReadFile("flash.bin"), other_flash);
    EXPECT_EQ(Bytes(updater.GetOtp(kOtpAddress, 16)), Identity(2));
    const QByteArray image = MakeImage(10000, 9);
    const ImageFile file(image);
    SignalLog log(updater);
    ASSERT_TRUE(updater.Update(file.Path(), kFlashAddress));
    ASSERT_TRUE(WaitUntil([&] { return log.Closed(); }));
    EXPECT_TRUE(log.Succeeded()) << updater.LastFailure().text;
    EXPECT_EQ(devices[1].ReadFile("flash.bin").left(image.size()), image);
    for (int port : {1, 3}) {
        SCOPED_TRACE(port);
        Stm32DfuUtilUpdater other(nullptr, kVidPid, VANTREL_DFU_SIM_TOOL);
        other.SelectPath(QStringLiteral("1-%1").arg(port));
        EXPECT_TRUE(other.GetOtp(kOtpAddress, 16).empty());
        EXPECT_TRUE(other.LastFailure().read_protected) << "still protected";
    }
}

// The chip stays on the bus while it erases, before its reset: a look at once would find it
// there, and the identity upload that follows would meet a chip that answers nothing. Here it
// erases for nearly the back end's whole pause before its first look, then resets for a second.
TEST(Stm32DfuUtilReadProtection, RemovalLooksForTheChipOnlyAfterItHasLeftTheBusToReset) {
    SimDevice device;
    const auto erase = Stm32DfuUtilUpdater::kReconnectPollInterval - 10ms;
    Program(device, 1,
            QStringLiteral("read_protected 1\nunprotect_erase_ms %1\nreset_ms 1000\n")
                .arg(erase.count()));
    device.Use();
    Stm32DfuUtilUpdater updater = MakeUpdater(kGenerousReconnectLimit);

    ASSERT_TRUE(updater.RemoveReadProtection()) << updater.LastFailure().text;

    EXPECT_EQ(Bytes(updater.GetOtp(kOtpAddress, 16)), Identity(1)) << updater.LastFailure().text;
    EXPECT_EQ(device.ReadFile("flash.bin"), QByteArray(kFlashSize, '\xff'));
}

TEST(Stm32DfuUtilReadProtection, RemovalFailsWithAReasonWhenTheDeviceIsNotBack) {
    const struct {
        const char* name;
        const char* device_config;
        const char* reason;
        bool flash_erased;
    } cases[] = {
        // Off the bus far longer than the back end waits: as if unplugged during its reset.
        {"unplugged during its reset", "read_protected 1\nreset_ms 600000",
         "Read Unprotect was sent (the chip erases its whole flash and resets), but the device "
         "was not back in DFU mode within 1.5 s; check the cable, put the device into DFU mode "
         "and connect again",
         true},
        {"no device", "present 0",
         "Read Unprotect was not sent: No DFU capable USB device available; check the "
         "connection and try again",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice device;
        Program(device, 1, QString::fromUtf8(c.device_config) + '\n');
        const QByteArray flash = device.ReadFile("flash.bin");
        device.Use();
        Stm32DfuUtilUpdater updater = MakeUpdater(1500ms);

        EXPECT_FALSE(updater.RemoveReadProtection());

        EXPECT_EQ(updater.LastFailure().text, c.reason);
        EXPECT_FALSE(updater.LastFailure().read_protected);
        EXPECT_EQ(device.ReadFile("flash.bin") == flash, !c.flash_erased);
    }
}

}  // namespace
}  // namespace usb_road_test
