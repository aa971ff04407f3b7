#pragma once

#include <QRect>
#include <QString>
#include <string>
#include <vector>

class QWidget;

namespace text_fit {

// Where the ink of `text` lands when `widget` draws it into `box` with `flags`, in the
// widget's coordinates. Ink past the box's edges is found, not clipped.
QRect PaintedInk(const QWidget& widget, const QRect& box, int flags, const QString& text);

struct ShownText {
    QString widget;
    QString text;
    QRect room;  // where the widget draws its text
    QRect ink;
};

// Every text the updater window shows in the state it is in, and those its button and bar
// show later in an update: the labels' texts, "UPDATE", "UPDATING", "DONE", "Erasing", "100%"
// and the connection error.
std::vector<ShownText> WindowTexts(const QWidget& central_widget);

// "ink 2,0 249x26 in 0,0 201x21", for a failure message.
std::string Describe(const ShownText& shown);

}  // namespace text_fit
