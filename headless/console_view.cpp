#include "headless/console_view.h"

#include <unistd.h>

namespace headless {

void Print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

QString FormatBytes(qint64 bytes) {
    constexpr qint64 kKiB = 1024;
    constexpr qint64 kMiB = 1024 * kKiB;
    if (bytes < kKiB) return QStringLiteral("%1 B").arg(bytes);
    if (bytes < kMiB)
        return QStringLiteral("%1 KiB").arg(static_cast<double>(bytes) / kKiB, 0, 'f', 1);
    return QStringLiteral("%1 MiB").arg(static_cast<double>(bytes) / kMiB, 0, 'f', 2);
}

QString FormatDuration(std::chrono::milliseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString FormatRate(qint64 bytes, std::chrono::milliseconds duration) {
    // Below a tenth of a second the quotient says more about the clock than the link.
    if (duration < std::chrono::milliseconds(100) || bytes <= 0) return {};
    const auto per_second = static_cast<qint64>(static_cast<double>(bytes) * 1000.0 /
                                                static_cast<double>(duration.count()));
    return FormatBytes(per_second) + QStringLiteral("/s");
}

QString FormatProgressLine(const ProgressSample& sample) {
    const int percent = std::clamp(sample.percent, 0, 100);
    const int marks = percent * kBarWidth / 100;
    QString line = QStringLiteral("%1 [%2%3] %4%  %5 / %6  %7")
                       .arg(sample.phase, -7)
                       .arg(QString(marks, QLatin1Char('#')))
                       .arg(QString(kBarWidth - marks, QLatin1Char('.')))
                       .arg(percent, 3)
                       .arg(FormatBytes(sample.bytes), FormatBytes(sample.total),
                            FormatDuration(sample.elapsed));
    const QString rate = FormatRate(sample.bytes, sample.writing);
    if (!rate.isEmpty()) line += QStringLiteral("  ") + rate;
    return line;
}

ConsoleView::ConsoleView(Mode mode, std::FILE* out, std::FILE* err)
    : mode_(mode), out_(out), err_(err) {}

ConsoleView::Mode ConsoleView::ModeFor(std::FILE* out, bool quiet) {
    if (quiet) return Mode::Quiet;
    return isatty(fileno(out)) != 0 ? Mode::Bar : Mode::Lines;
}

void ConsoleView::Stage(const QString& line) {
    const std::lock_guard lock(mutex_);
    // A station goes on after a device's verdict: the next device's log lines count again.
    ended_ = false;
    if (mode_ == Mode::Quiet) return;
    EndBar();
    Print(out_, line + QLatin1Char('\n'));
}

void ConsoleView::Phase(const QString& name) {
    const std::lock_guard lock(mutex_);
    if (mode_ == Mode::Quiet) return;
    // On a terminal the bar names the phase; the last bar of the one before stays visible.
    if (mode_ == Mode::Bar) {
        EndBar();
        return;
    }
    Print(out_, name + QLatin1Char('\n'));
}

void ConsoleView::Progress(const ProgressSample& sample) {
    const std::lock_guard lock(mutex_);
    if (mode_ != Mode::Bar) return;
    // Carriage return and erase-to-end: the bar is redrawn where it stands.
    Print(out_, QStringLiteral("\r") + FormatProgressLine(sample) + QStringLiteral("\x1b[K"));
    bar_shown_ = true;
}

void ConsoleView::Failure(const QString& line) {
    const std::lock_guard lock(mutex_);
    EndBar();
    Print(err_, line + QLatin1Char('\n'));
    ended_ = true;
}

void ConsoleView::Log(const QString& line, bool important) {
    const std::lock_guard lock(mutex_);
    // A stopped worker's complaints about its ended tool come after the verdict.
    if (ended_ || (mode_ == Mode::Quiet && !important)) return;
    EndBar();
    Print(err_, line + QLatin1Char('\n'));
}

void ConsoleView::EndBar() {
    if (!bar_shown_) return;
    Print(out_, QStringLiteral("\n"));
    bar_shown_ = false;
}

}  // namespace headless
