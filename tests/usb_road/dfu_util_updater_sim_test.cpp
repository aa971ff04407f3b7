// The USB back end driving the real dfu-util against the simulated STM32 bootloader.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <memory>

#include "test_support.h"

namespace usb_road_test {
namespace {

using namespace std::chrono_literals;
using stm32_updater::Stm32DfuUtilUpdater;
using Kind = SignalLog::Kind;

constexpr const char* kVidPid = "0483:df11";

TEST(Stm32DfuUtilUpdaterSim, ProgrammingRunSignalsInOrderAndTheFlashHoldsTheImage) {
    SimDevice device;
    // Slow blocks make the download span several polls.
    device.Configure("write_ms 150\n");
    device.Use();
    const QByteArray image = MakeImage(48 * 1024, 3);
    const ImageFile file(image);
    Stm32DfuUtilUpdater updater(nullptr, kVidPid, VANTREL_DFU_SIM_TOOL);
    SignalLog log(updater);

    ASSERT_TRUE(updater.Update(file.Path(), kFlashAddress));
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events.front().kind, Kind::EraseStarted);
    ASSERT_TRUE(WaitUntil([&] { return log.Closed(); }));

    // EraseStarted, EraseFinished once, rising progress, UpdateFinished(true), then 100.
    const std::vector<SignalLog::Event>& events = log.events;
    EXPECT_EQ(log.Count(Kind::EraseStarted), 1);
    EXPECT_EQ(log.Count(Kind::EraseFinished), 1);
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[1].kind, Kind::EraseFinished);
    const auto finished = std::find_if(events.begin(), events.end(),
                                       [](const auto& e) { return e.kind == Kind::Finished; });
    std::vector<int> progress;
    for (auto e = events.begin() + 2; e != finished; ++e) {
        EXPECT_EQ(e->kind, Kind::Progress);
        progress.push_back(e->value);
    }
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    ASSERT_GE(progress.size(), 2u);
    EXPECT_LT(progress.front(), progress.back()) << "progress rose while the tool worked";
    // dfu-util exits 74 after ':leave' although the image is written.
    EXPECT_TRUE(log.Succeeded());
    EXPECT_EQ(std::distance(finished, events.end()), 2);
    EXPECT_EQ(events.back().kind, Kind::Progress);
    EXPECT_EQ(events.back().value, 100);

    const QByteArray flash = device.ReadFile("flash.bin");
    EXPECT_EQ(flash.left(image.size()), image);
    EXPECT_EQ(flash.mid(image.size()), QByteArray(kFlashSize - image.size(), '\xff'));
    EXPECT_EQ(device.ReadFile("left_dfu"), "0x08000000\n");
}

// A stop asked for ends the hung dfu-util: the log says the update was stopped, never that the
// tool crashed.
TEST(Stm32DfuUtilUpdaterSim, StopAskedForIsLoggedAsAStopNotAsACrash) {
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            warnings.append(text);
        });
    SimDevice device;
    device.Configure("trace 1\nhang_at 0x08002000\n");
    device.Use();
    const ImageFile file(MakeImage(48 * 1024, 3));
    Stm32DfuUtilUpdater updater(nullptr, kVidPid, VANTREL_DFU_SIM_TOOL);
    SignalLog log(updater);
    ASSERT_TRUE(updater.Update(file.Path(), kFlashAddress));
    ASSERT_TRUE(WaitUntil([&] { return device.ReadFile("trace.log").contains("HANG"); }));
    updater.RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return log.Closed(); }));
    qInstallMessageHandler(previous);
    EXPECT_FALSE(log.Succeeded());
    EXPECT_EQ(warnings.filter("dfu-util ended: the update was stopped on request").size(), 1)
        << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings.filter("crashed").isEmpty()) << warnings.join('\n').toStdString();
}

// The exit code alone cannot tell a good run from a bad one: dfu-util exits 74 after a good
// download with ':leave' as well as after most failures. The runs go side by side.
TEST(Stm32DfuUtilUpdaterSim, ProgrammingOutcomeFollowsWhatTheToolSawOnTheDevice) {
    const struct {
        const char* name;
        const char* device_config;
        bool succeeds;
    } cases[] = {
        {"no device", "present 0", false},
        {"device unplugged mid-download", "vanish_at 0x08001000", false},
        {"device refuses a block", "fail_write_at 0x08001000", false},
        {"tool crashes mid-download", "kill_at 0x08001000", false},
        {"device answers the status after leave, exit 0", "answer_leave 1", true},
    };
    const ImageFile file(MakeImage(10000, 4));
    std::vector<std::unique_ptr<SimDevice>> devices;
    std::vector<std::unique_ptr<Stm32DfuUtilUpdater>> updaters;
    std::vector<std::unique_ptr<SignalLog>> logs;
    for (const auto& c : cases) {
        devices.push_back(std::make_unique<SimDevice>());
        devices.back()->Configure(QString::fromUtf8(c.device_config) + '\n');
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
        EXPECT_EQ(logs[i]->Count(Kind::Finished), 1);
        EXPECT_EQ(logs[i]->Succeeded(), cases[i].succeeds);
    }
}

class TempDirOverride {
public:
    TempDirOverride() : saved_(qgetenv("TMPDIR")) { qputenv("TMPDIR", dir_.path().toUtf8()); }
    ~TempDirOverride() { qputenv("TMPDIR", saved_); }
    QStringList Entries() const {
        return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

private:
    QTemporaryDir dir_;
    QByteArray saved_;
};

TEST(Stm32DfuUtilUpdaterSim, GetOtpReturnsTheDevicesOtpAndLeavesNoFileBehind) {
    SimDevice device;
    QByteArray otp(1024, '\xff');
    for (int i = 0; i < 48; ++i) otp[i] = static_cast<char>(0x30 + i);
    device.WriteFile("otp.bin", otp);
    device.Use();
    const TempDirOverride temp;
    Stm32DfuUtilUpdater updater(nullptr, kVidPid, VANTREL_DFU_SIM_TOOL);

    const std::vector<std::byte> read = updater.GetOtp(kOtpAddress, 512);

    ASSERT_EQ(read.size(), 512u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(read.data()), 512), otp.left(512));
    EXPECT_TRUE(temp.Entries().isEmpty()) << temp.Entries().join(' ').toStdString();
    EXPECT_FALSE(QFile::exists(QCoreApplication::applicationDirPath() + "/otp.bin"));
}

TEST(Stm32DfuUtilUpdaterSim, GetOtpGivesWhatTheDeviceAnsweredOrNothing) {
    const struct {
        const char* name;
        const char* device_config;
        uint32_t address;
        QByteArray expected;
    } cases[] = {
        {"unprogrammed OTP", "", kOtpAddress, QByteArray(16, '\xff')},
        {"device answers fewer bytes than asked", "short_upload 8", kOtpAddress,
         QByteArray(8, '\xff')},
        {"no device", "present 0", kOtpAddress, {}},
        {"address outside the OTP area", "", 0x7a00, {}},
        {"device unplugged during the upload", "vanish_at 0x1FFF7000", kOtpAddress, {}},
        {"device stops answering, past the time limit", "hang_at 0x1FFF7000", kOtpAddress, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice device;
        device.Configure(QString::fromUtf8(c.device_config) + '\n');
        device.Use();
        Stm32DfuUtilUpdater updater(nullptr, kVidPid, VANTREL_DFU_SIM_TOOL, 2000ms);

        const std::vector<std::byte> read = updater.GetOtp(c.address, 16);

        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(read.data()),
                             static_cast<qsizetype>(read.size())),
                  c.expected);
    }
}

// The progress parse, fed with what the real tool printed on a pipe.
class DownloadPercentOfRealOutput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SimDevice device;
        device.Use();
        QTemporaryDir dir;
        QFile image(dir.filePath("image.bin"));
        ASSERT_TRUE(image.open(QIODevice::WriteOnly));
        image.write(MakeImage(kImageSize, 5));
        image.close();
        output_ =
            new QString(QString::fromUtf8(RunDfuUtil(stm32_updater::DfuUtilProgrammingArguments(
                                                         kVidPid, kFlashAddress, image.fileName()))
                                              .output));
    }
    static void TearDownTestSuite() { delete output_; }

    // The output up to the end of the download bar's `count`-th record.
    static QString UpToDownloadRecord(int count) {
        qsizetype at = output_->indexOf("\rDownload\t[");
        for (int i = 0; i < count && at >= 0; ++i) at = output_->indexOf("bytes", at) + 5;
        return output_->left(at);
    }

    // 10000 bytes go in blocks of 2048: the bar shows 0, 20, 40, 61, 81 and 100 percent.
    static constexpr size_t kImageSize = 10000;
    static QString* output_;
};

QString* DownloadPercentOfRealOutput::output_ = nullptr;

TEST_F(DownloadPercentOfRealOutput, NewestRecordOfTheBarGivesThePercent) {
    const struct {
        int records;
        int percent;
    } cases[] = {{1, 0}, {3, 40}, {4, 61}, {6, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        EXPECT_EQ(stm32_updater::DownloadPercent(UpToDownloadRecord(c.records)), c.percent);
        // A poll that begins inside the bar.
        EXPECT_EQ(stm32_updater::DownloadPercent(
                      UpToDownloadRecord(c.records).mid(UpToDownloadRecord(0).size())),
                  c.percent);
    }
}

TEST_F(DownloadPercentOfRealOutput, EraseBarAndFinishedLinesGiveNoPercent) {
    const QString erase_only = output_->left(output_->indexOf("\nErase    done."));
    ASSERT_TRUE(erase_only.contains("Erase   \t["));
    EXPECT_EQ(stm32_updater::DownloadPercent(erase_only), std::nullopt);
    // The whole output ends with a line break: its last line is empty.
    ASSERT_TRUE(output_->endsWith('\n'));
    EXPECT_EQ(stm32_updater::DownloadPercent(*output_), std::nullopt);
    EXPECT_EQ(stm32_updater::DownloadPercent(QString()), std::nullopt);
}

}  // namespace
}  // namespace usb_road_test
