#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>

namespace test {

// The lines Qt's message handler (qDebug, qWarning, ...) is handed while `action` runs in
// this thread.
inline QStringList QtMessagesOf(const std::function<void()>& action) {
    static QStringList* lines = nullptr;
    QStringList captured;
    lines = &captured;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { lines->append(text); });
    action();
    qInstallMessageHandler(previous);
    lines = nullptr;
    return captured;
}

}  // namespace test
