#include "tests/support/text_fit.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>

#include "window/main_window.h"

namespace text_fit {

// Ink, not the line box: the form's labels are lower than their faces' line height (16 px
// for a 20 px face) and were measured against the glyphs.
QRect PaintedInk(const QWidget& widget, const QRect& box, int flags, const QString& text) {
    constexpr int kRoom = 64;
    QImage canvas(box.size() + QSize(2 * kRoom, 2 * kRoom), QImage::Format_ARGB32_Premultiplied);
    // Point sizes resolve at the widget's resolution, not at an image's default 96 dpi.
    canvas.setDotsPerMeterX(qRound(widget.logicalDpiX() / 0.0254));
    canvas.setDotsPerMeterY(qRound(widget.logicalDpiY() / 0.0254));
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setFont(widget.font());
    painter.setPen(Qt::black);
    // Without TextDontClip the painter itself would cut the text at the box.
    painter.drawText(QRect(QPoint(kRoom, kRoom), box.size()), flags | Qt::TextDontClip, text);
    painter.end();
    QRect ink;
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            if (qAlpha(canvas.pixel(x, y)) != 0) ink |= QRect(x, y, 1, 1);
    return ink.translated(box.topLeft() - QPoint(kRoom, kRoom));
}

std::vector<ShownText> WindowTexts(const QWidget& central_widget) {
    std::vector<ShownText> shown;
    const auto add = [&](const QWidget& widget, const QString& text, int flags) {
        const QRect room = widget.contentsRect();
        shown.push_back({widget.objectName(), text, room, PaintedInk(widget, room, flags, text)});
    };
    for (const QLabel* label : central_widget.findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        add(*label, label->text(),
            int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0));
    }
    // The button and the bar centre their texts in their whole rectangles. A missing widget
    // shows no ink at all, which no caller takes for a fit.
    const auto add_all = [&](const QWidget* widget, const char* name, const QStringList& texts) {
        for (const QString& text : texts) {
            if (widget)
                add(*widget, text, Qt::AlignCenter);
            else
                shown.push_back({name, text, {}, {}});
        }
    };
    add_all(central_widget.findChild<QPushButton*>("updateButton"), "updateButton",
            {"UPDATE", "UPDATING", "DONE"});
    add_all(central_widget.findChild<QProgressBar*>("progressBar"), "progressBar",
            {"Erasing", "100%", QString::fromUtf8(kConnectionErrorText)});
    return shown;
}

std::string Describe(const ShownText& shown) {
    const auto rect = [](const QRect& r) {
        return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    return ("ink " + rect(shown.ink) + " in " + rect(shown.room)).toStdString();
}

}  // namespace text_fit
