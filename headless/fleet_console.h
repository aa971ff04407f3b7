#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>
#include <deque>
#include <mutex>

#include "headless/console_view.h"

namespace headless {

// The output of several devices updated at once: every line names its device. On a
// terminal each device has one line of a block that is redrawn in place; elsewhere each
// stage is a line of its own. Failures go to standard error.
class FleetConsole {
public:
    FleetConsole(ConsoleView::Mode mode, std::FILE* out, std::FILE* err);

    // A device's view; valid as long as the console.
    IRunView& AddDevice(const QString& label);
    // A line about all the devices (looking, the summary).
    void Stage(const QString& line);
    void Failure(const QString& line);
    // A log line of no device's; from any thread.
    void Log(const QString& line, bool important);
    // Ends the block; failures kept back while it was drawn follow it.
    void Close();

private:
    class DeviceView : public IRunView {
    public:
        DeviceView(FleetConsole& console, int index) : console(console), index(index) {}
        void Stage(const QString& line) override { console.Show(index, line, false); }
        void Phase(const QString& name) override { console.Show(index, name, false); }
        void Progress(const ProgressSample& sample) override;
        void Failure(const QString& line) override { console.Show(index, line, true); }
        void Log(const QString& line, bool important) override {
            console.LogOf(index, line, important);
        }

    private:
        FleetConsole& console;
        const int index;
    };

    void Show(int index, const QString& text, bool failure);
    void LogOf(int index, const QString& line, bool important);
    void LogLocked(const QString& line, bool important);
    void Redraw();
    void EndBlock();

    const ConsoleView::Mode mode;
    std::FILE* const out;
    std::FILE* const err;
    std::mutex mutex;  // log lines come from the workers' threads
    std::deque<DeviceView> views;
    QStringList labels;
    QStringList lines;     // each device's line of the block
    QStringList held;      // failures shown after the block
    int block_height = 0;  // lines of the block on the screen now
};

}  // namespace headless
