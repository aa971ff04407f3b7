#include <gtest/gtest.h>
#include <unistd.h>

#include "worker_harness.h"

// Puts a back end that only records what it is asked in the worker's hands. The UART road's
// only: over USB the worker keeps its dfu-util back end by a second pointer, which would be
// left to a freed object.
struct DfuUpdaterBackEndSwap {
    static void Put(DfuUpdater& worker, std::unique_ptr<IStm32Updater> back_end) {
        ASSERT_EQ(worker.usb_updater, nullptr) << "the USB road's back end cannot be replaced";
        worker.updater = std::move(back_end);
    }
};

namespace {

class RecordingBackEnd final : public IStm32Updater {
public:
    explicit RecordingBackEnd(QStringList& calls) : calls_(calls) {}
    bool Update(std::span<const std::byte> data, const ProgressCallback&) override {
        calls_.append(QString("update %1").arg(data.size()));
        return true;
    }
    bool ExitDfu(uint32_t) override {
        calls_.append("exit");
        return true;
    }
    std::vector<std::byte> GetOtp(uint32_t, std::size_t) override {
        calls_.append("otp");
        return {};
    }
    bool ConnectDevice() override {
        calls_.append("connect");
        return true;
    }
    void DisconnectDevice() override { calls_.append("disconnect"); }

private:
    QStringList& calls_;  // written in the worker's thread, read once it has reported
};

// The worker's UART back end replaced by one that records its calls into `calls`, which
// must outlive the harness.
void RecordBackEndCalls(WorkerHarness::Options& options, QStringList& calls) {
    options.prepare = [&calls](DfuUpdater& worker) {
        DfuUpdaterBackEndSwap::Put(worker, std::make_unique<RecordingBackEnd>(calls));
    };
}

// The bootloader conversation is closed whatever the outcome, an empty image included.
TEST(WorkerImage, EmptyImageFailsTheUpdateAndClosesTheConversation) {
    QTemporaryDir files;
    WorkerHarness::Options options;
    options.interface_type = UART;
    options.firmware_path = files.filePath("empty.bin");
    WriteFile(options.firmware_path, {});
    QStringList calls;
    RecordBackEndCalls(options, calls);
    WorkerHarness h(options);
    h.StartUpdate();
    ASSERT_TRUE(h.WaitFor("finished false"));
    EXPECT_EQ(h.events, (QStringList{"started", "finished false"}));
    EXPECT_EQ(calls.join(", ").toStdString(), "disconnect");
}

// The back end pads the tail itself, so its refusals name the file's own size.
TEST(WorkerImage, WrittenImageIsTheFilesBytesThenTheConversationClosedAndTheFirmwareStarted) {
    QTemporaryDir files;
    WorkerHarness::Options options;
    options.interface_type = UART;
    options.firmware_path = files.filePath("fw.bin");
    WriteFile(options.firmware_path, QByteArray(10, '\x5a'));
    QStringList calls;
    RecordBackEndCalls(options, calls);
    WorkerHarness h(options);
    h.StartUpdate();
    ASSERT_TRUE(h.WaitFor("finished true"));
    EXPECT_EQ(calls.join(", ").toStdString(), "update 10, disconnect, exit");
}

// An image the worker's check refuses never reaches the device, on either road, and the
// check's reason is the failure's detail. The UART road's back end records what it is asked;
// the USB road keeps its own, whose stand-in dfu-util leaves a mark when it is run.
TEST(WorkerImage, ImageTheCheckRefusesIsRefusedBeforeTheDevice) {
    for (const targetInterfaceType road : {UART, USB}) {
        SCOPED_TRACE(road);
        QTemporaryDir files;
        WorkerHarness::Options options;
        options.interface_type = road;
        options.firmware_path = files.filePath("fw.bin");
        options.dfu_util_path = files.filePath("dfu-util");
        WriteFile(options.dfu_util_path, "#!/bin/sh\ntouch \"$0.ran\"\n");
        ASSERT_TRUE(QFile::setPermissions(options.dfu_util_path,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        WriteFile(options.firmware_path, QByteArray(10, '\x5a'));
        QByteArray checked;  // written in the worker's thread, read once it has reported
        options.image_check = [&checked](const QByteArray& image) -> std::optional<QString> {
            checked = image;
            return QStringLiteral("not the pinned image");
        };
        QStringList calls;
        if (road == UART) RecordBackEndCalls(options, calls);
        QStringList details;
        WorkerHarness h(options);
        QObject::connect(h.worker.get(), &DfuUpdater::FailureDetail, &h.context,
                         [&](const QString& reason, bool refused_before_erasing) {
                             details.append(reason + (refused_before_erasing ? " [refused]" : ""));
                         });
        h.StartUpdate();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !h.events.filter("finished").isEmpty(); }, 10000));
        EXPECT_EQ(h.events.filter("finished").join(", ").toStdString(), "finished false");
        EXPECT_TRUE(h.events.filter("erase").isEmpty()) << h.events.join(", ").toStdString();
        EXPECT_TRUE(calls.filter("update").isEmpty());
        EXPECT_FALSE(QFile::exists(options.dfu_util_path + ".ran"));
        EXPECT_EQ(checked, QByteArray(10, '\x5a'));
        EXPECT_EQ(details.join('\n').toStdString(), "not the pinned image [refused]");
    }
}

// A path that opens but cannot be read (a directory: what an empty firmware_filename gives)
// must not abort the process or reach the device with a short image.
TEST(WorkerImageDeathTest, UnreadableImageEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs again in a child process: both paths must be the same there.
    for (const QString& path : {QString("/nonexistent/firmware.bin"), QDir::tempPath()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);  // the message goes to standard output
                WorkerHarness::Options options;
                options.interface_type = UART;
                options.firmware_path = path;
                WorkerHarness h(options);
                h.StartUpdate();
                h.WaitFor("finished false", 10000);
            },
            testing::ExitedWithCode(1),
            "File " + path.toStdString() + " not found/could not be opened");
    }
}

// A program running several devices keeps the others going: the device's own run fails with
// a line that names what failed, and the process lives on to report it.
struct LocalFailureCase {
    const char* name;
    QString port;            // connect here (UART); empty: start an update instead
    QString firmware_path;   // the image the update reads
    const char* expected;    // the start of the failure line
    const char* last_event;  // what ends the device's run
};

class WorkerLocalFailure : public testing::TestWithParam<LocalFailureCase> {};

TEST_P(WorkerLocalFailure, EndsOnlyThatRunWithALineNamingIt) {
    const LocalFailureCase& c = GetParam();
    WorkerHarness::Options options;
    options.interface_type = UART;
    options.firmware_path = c.firmware_path;
    options.keep_process = true;
    QStringList calls;
    RecordBackEndCalls(options, calls);
    WorkerHarness h(options);
    if (c.port.isEmpty()) {
        h.StartUpdate();
    } else {
        h.Connect(c.port, {3}, true);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !h.events.filter("local ").isEmpty(); }, 10000))
        << h.events.join(", ").toStdString();
    const QString line = h.events.filter("local ").first().mid(6);
    EXPECT_TRUE(line.startsWith(QLatin1String(c.expected))) << line.toStdString();
    EXPECT_TRUE(line.contains(c.port.isEmpty() ? c.firmware_path : c.port)) << line.toStdString();
    if (*c.last_event != 0) {
        EXPECT_TRUE(h.WaitFor(c.last_event, 10000));
    }
    // Nothing was asked of the device: no connection on a closed port, no image to write.
    EXPECT_TRUE(calls.filter("update").isEmpty());
    EXPECT_FALSE(calls.contains("connect"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerLocalFailure,
    testing::Values(
        LocalFailureCase{"MissingImage",
                         {},
                         "/nonexistent/firmware.bin",
                         "bad configuration: the firmware image",
                         "finished false"},
        LocalFailureCase{"ImageThatIsAFolder",
                         {},
                         "/tmp",
                         "bad configuration: the firmware image",
                         "finished false"},
        LocalFailureCase{"PortThatIsNoTerminal", "/dev/null", "/nonexistent/firmware.bin",
                         "connection failed: the serial port /dev/null could not be opened", ""},
        LocalFailureCase{"PortThatDoesNotExist", "/dev/does-not-exist-vantrel",
                         "/nonexistent/firmware.bin",
                         "connection failed: the serial port /dev/does-not-exist-vantrel", ""}),
    [](const testing::TestParamInfo<LocalFailureCase>& info) { return info.param.name; });

}  // namespace
