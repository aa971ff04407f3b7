#include "test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <random>

namespace usb_road_test {
namespace {

// QProcess, timers and the back end's polls need a Qt application and its event loop.
class QtApplication : public ::testing::Environment {
public:
    void SetUp() override { app_ = new QCoreApplication(argc_, argv_); }
    void TearDown() override { delete app_; }

private:
    int argc_ = 1;
    char name_[16] = "usb_road_tests";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication* app_ = nullptr;
};

[[maybe_unused]] const auto* const qt_application =
    ::testing::AddGlobalTestEnvironment(new QtApplication);

void AppendLe32(QByteArray& bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.append(static_cast<char>(value >> shift));
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

QByteArray MakeImage(size_t size, uint32_t seed) {
    QByteArray image;
    AppendLe32(image, 0x20018000);  // initial stack pointer in SRAM
    AppendLe32(image, 0x080001c5);  // reset handler in flash, Thumb bit set
    std::mt19937 random(seed);
    while (static_cast<size_t>(image.size()) < size) image.append(static_cast<char>(random()));
    image.truncate(static_cast<qsizetype>(size));
    return image;
}

SignalLog::SignalLog(stm32_updater::Stm32DfuUtilUpdater& updater) {
    using Updater = stm32_updater::Stm32DfuUtilUpdater;
    QObject::connect(&updater, &Updater::EraseStarted, [this] {
        events.push_back({Kind::EraseStarted, 0});
    });
    QObject::connect(&updater, &Updater::EraseFinished, [this] {
        events.push_back({Kind::EraseFinished, 0});
    });
    QObject::connect(&updater, &Updater::ProgressUpdate, [this](int percent) {
        events.push_back({Kind::Progress, percent});
    });
    QObject::connect(&updater, &Updater::UpdateFinished, [this](bool status) {
        events.push_back({Kind::Finished, status ? 1 : 0});
    });
}

int SignalLog::Count(Kind kind) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [kind](const Event& e) { return e.kind == kind; }));
}

bool SignalLog::Succeeded() const {
    const auto finished = std::find_if(events.begin(), events.end(),
                                       [](const Event& e) { return e.kind == Kind::Finished; });
    return finished != events.end() && finished->value == 1;
}

bool SignalLog::Closed() const {
    const auto finished = std::find_if(events.begin(), events.end(),
                                       [](const Event& e) { return e.kind == Kind::Finished; });
    return finished != events.end() &&
           std::any_of(std::next(finished), events.end(),
                       [](const Event& e) { return e.kind == Kind::Progress && e.value == 100; });
}

std::vector<int> SignalLog::Progress() const {
    std::vector<int> values;
    for (const Event& e : events) {
        if (e.kind == Kind::Progress) values.push_back(e.value);
    }
    return values;
}

SimDevice::SimDevice() {
    EXPECT_TRUE(dir_.isValid());
}

void UseSimDevices(const QStringList& state_dirs) {
    qputenv("VANTREL_DFU_SIM_DIR", state_dirs.join(QLatin1Char(':')).toLocal8Bit());
}

void SimDevice::Use() const {
    UseSimDevices({Path()});
}

void SimDevice::Configure(const QString& lines) const {
    WriteFile("device.conf", lines.toUtf8());
}

void SimDevice::WriteFile(const QString& name, const QByteArray& bytes) const {
    QFile file(dir_.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << name.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray SimDevice::ReadFile(const QString& name) const {
    QFile file(dir_.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool SimDevice::Exists(const QString& name) const {
    return QFile::exists(dir_.filePath(name));
}

ImageFile::ImageFile(const QByteArray& image) {
    QFile file(dir_.filePath("firmware.bin"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(image);
}

ToolRun RunDfuUtil(const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral(VANTREL_DFU_SIM_TOOL), arguments);
    ToolRun run;
    if (!tool.waitForFinished(60000)) {
        ADD_FAILURE() << "dfu-util did not finish: " << tool.errorString().toStdString();
        return run;
    }
    run.exit_code = tool.exitCode();
    run.exit_status = tool.exitStatus();
    run.output = tool.readAllStandardOutput();
    run.errors = tool.readAllStandardError();
    return run;
}

QString WriteScript(const QTemporaryDir& dir, const QString& name, const QByteArray& body) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ADD_FAILURE() << "cannot write " << path.toStdString();
        return path;
    }
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

}  // namespace usb_road_test
