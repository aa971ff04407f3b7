#include "headless/fleet_console.h"

namespace headless {

FleetConsole::FleetConsole(ConsoleView::Mode mode, std::FILE* out, std::FILE* err)
    : mode(mode), out(out), err(err) {}

IRunView& FleetConsole::AddDevice(const QString& label) {
    const std::lock_guard lock(mutex);
    labels.append(label);
    lines.append(QStringLiteral("[%1]").arg(label));
    return views.emplace_back(*this, static_cast<int>(views.size()));
}

void FleetConsole::DeviceView::Progress(const ProgressSample& sample) {
    if (console.mode != ConsoleView::Mode::Bar) return;
    console.Show(index, FormatProgressLine(sample), false);
}

void FleetConsole::Show(int index, const QString& text, bool failure) {
    const std::lock_guard lock(mutex);
    const QString line = QStringLiteral("[%1] %2").arg(labels.at(index), text);
    if (mode == ConsoleView::Mode::Bar) {
        lines[index] = line;
        if (failure) held.append(line);
        Redraw();
        return;
    }
    if (failure) {
        Print(err, line + QLatin1Char('\n'));
    } else if (mode == ConsoleView::Mode::Lines) {
        Print(out, line + QLatin1Char('\n'));
    }
}

void FleetConsole::Redraw() {
    // Up to the block's first line, then each line rewritten and cleared to its end.
    QString text = block_height > 0 ? QStringLiteral("\x1b[%1A").arg(block_height) : QString();
    for (const QString& line : lines)
        text += QStringLiteral("\r") + line + QStringLiteral("\x1b[K\n");
    Print(out, text);
    block_height = static_cast<int>(lines.size());
}

void FleetConsole::EndBlock() {
    block_height = 0;
}

void FleetConsole::Stage(const QString& line) {
    const std::lock_guard lock(mutex);
    if (mode == ConsoleView::Mode::Quiet) return;
    EndBlock();
    Print(out, line + QLatin1Char('\n'));
}

void FleetConsole::Failure(const QString& line) {
    const std::lock_guard lock(mutex);
    EndBlock();
    Print(err, line + QLatin1Char('\n'));
}

void FleetConsole::Log(const QString& line, bool important) {
    const std::lock_guard lock(mutex);
    LogLocked(line, important);
}

void FleetConsole::LogOf(int index, const QString& line, bool important) {
    const std::lock_guard lock(mutex);
    LogLocked(QStringLiteral("[%1] %2").arg(labels.at(index), line), important);
}

void FleetConsole::LogLocked(const QString& line, bool important) {
    if (mode == ConsoleView::Mode::Quiet && !important) return;
    if (block_height == 0) {
        Print(err, line + QLatin1Char('\n'));
        return;
    }
    // In the block's place, and the block drawn again below it.
    Print(out, QStringLiteral("\x1b[%1A\r\x1b[J").arg(block_height));
    block_height = 0;
    Print(err, line + QLatin1Char('\n'));
    Redraw();
}

void FleetConsole::Close() {
    const std::lock_guard lock(mutex);
    EndBlock();
    for (const QString& line : held) Print(err, line + QLatin1Char('\n'));
    held.clear();
}

}  // namespace headless
