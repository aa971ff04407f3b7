#pragma once

#include <QString>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace headless {

struct ProgressSample {
    QString phase;  // "Erasing", "Writing"
    int percent = 0;
    qint64 bytes = 0;                      // of the image written so far
    qint64 total = 0;                      // the image's size
    std::chrono::milliseconds elapsed{0};  // since the update started
    std::chrono::milliseconds writing{0};  // since writing started; the rate's time base
};

// What a run shows its user.
class IRunView {
public:
    virtual ~IRunView() = default;
    virtual void Stage(const QString& line) = 0;
    // A new phase of the update ("Erasing", "Writing"); the progress display follows it.
    virtual void Phase(const QString& name) = 0;
    virtual void Progress(const ProgressSample& sample) = 0;
    virtual void Failure(const QString& line) = 0;
    // A log line of the run's back ends; from any thread.
    virtual void Log(const QString& line, bool important) = 0;
};

inline constexpr int kBarWidth = 30;  // marks between the brackets

QString FormatBytes(qint64 bytes);
QString FormatDuration(std::chrono::milliseconds duration);
// Empty while too little time has passed to tell a rate.
QString FormatRate(qint64 bytes, std::chrono::milliseconds duration);
// One line of the terminal's progress display, without line ends.
QString FormatProgressLine(const ProgressSample& sample);
// Writes `text` and flushes, so that lines of both streams keep their order.
void Print(std::FILE* stream, const QString& text);

// Standard output for stages and progress, standard error for failures and log lines.
// On a terminal the progress line is redrawn in place; elsewhere each stage is one line.
class ConsoleView : public IRunView {
public:
    enum class Mode { Bar, Lines, Quiet };

    ConsoleView(Mode mode, std::FILE* out, std::FILE* err);
    // Bar when `out` is a terminal, Lines otherwise; Quiet when asked.
    static Mode ModeFor(std::FILE* out, bool quiet);

    void Stage(const QString& line) override;
    void Phase(const QString& name) override;
    void Progress(const ProgressSample& sample) override;
    // The run's verdict: later log lines are dropped, so that it stays the last line, until
    // a stage line follows (a station's next device).
    void Failure(const QString& line) override;
    void Log(const QString& line, bool important) override;

private:
    void EndBar();

    const Mode mode_;
    std::FILE* const out_;
    std::FILE* const err_;
    std::mutex mutex_;  // log lines come from the worker's thread
    bool bar_shown_ = false;
    bool ended_ = false;
};

}  // namespace headless
