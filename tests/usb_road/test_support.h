#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updaters/stm32_dfu_util_updater.h"

namespace usb_road_test {

inline constexpr uint32_t kFlashAddress = 0x08000000;
inline constexpr uint32_t kOtpAddress = 0x1FFF7000;
inline constexpr size_t kFlashSize = 512 * 1024;
inline constexpr size_t kPageSize = 2048;

// Processes Qt events until `done` holds or `limit` passes; true when it holds. The limits
// in the tests only catch hangs; they are far above any normal run.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

// An image that starts like a real vector table (initial stack pointer, reset handler), so
// dfu-util does not take its first bytes for another file format's prefix.
QByteArray MakeImage(size_t size, uint32_t seed);

// What a back end signalled, in order.
struct SignalLog {
    enum class Kind { EraseStarted, EraseFinished, Progress, Finished };
    struct Event {
        Kind kind;
        int value;  // percent for Progress, 1/0 for Finished
    };
    std::vector<Event> events;

    explicit SignalLog(stm32_updater::Stm32DfuUtilUpdater& updater);
    int Count(Kind kind) const;
    bool Finished() const { return Count(Kind::Finished) > 0; }
    // The run's result; only meaningful once Finished().
    bool Succeeded() const;
    // The run is over: finished, and the closing ProgressUpdate(100) has come.
    bool Closed() const;
    std::vector<int> Progress() const;
};

// Attaches one simulated device per state folder, the Nth to USB port N (path "1-N"); an
// empty text leaves its port empty. A dfu-util started afterwards (the environment is copied
// at start) sees these devices.
void UseSimDevices(const QStringList& state_dirs);

// A simulated DFU device in a state folder of its own. Use() attaches it alone.
class SimDevice {
public:
    SimDevice();
    void Use() const;
    void Configure(const QString& lines) const;
    void WriteFile(const QString& name, const QByteArray& bytes) const;
    QByteArray ReadFile(const QString& name) const;
    bool Exists(const QString& name) const;
    QString Path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

// An image in a file of its own folder, for the back end's file-based Update.
class ImageFile {
public:
    explicit ImageFile(const QByteArray& image);
    std::string Path() const { return dir_.filePath("firmware.bin").toStdString(); }

private:
    QTemporaryDir dir_;
};

struct ToolRun {
    int exit_code = -1;
    QProcess::ExitStatus exit_status = QProcess::CrashExit;
    QByteArray output;  // standard output
    QByteArray errors;  // standard error
};

// Runs the stand-in dfu-util (the real tool with the simulated device) to its end.
ToolRun RunDfuUtil(const QStringList& arguments);

// Writes an executable shell script that stands in for dfu-util in tests of broken tools.
QString WriteScript(const QTemporaryDir& dir, const QString& name, const QByteArray& body);

}  // namespace usb_road_test
