#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSysInfo>

#include "window_fixture.h"

namespace {

QByteArray DemoConfig() {
    QFile file(QString(VANTREL_DEMO_RESOURCES) + "/config.ini");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Where the ink of `text` lands when drawn into `box` as the widget draws it. The canvas leaves
// room around the box, so ink past its edges shows instead of being clipped. Ink, not the line
// box: the form's labels are lower than their faces' line height (16 px for a 20 px face) and
// were measured against the glyphs.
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

struct Shown {
    QString widget;
    QString text;
    int flags;
};

void ExpectWhole(const QWidget& widget, const Shown& shown) {
    SCOPED_TRACE((shown.widget + ": " + shown.text).toStdString());
    ASSERT_FALSE(shown.text.isEmpty());
    const QRect room = widget.contentsRect();
    const QRect ink = PaintedInk(widget, room, shown.flags, shown.text);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_TRUE(room.contains(ink))
        << "ink " << ink.x() << "," << ink.y() << " " << ink.width() << "x" << ink.height()
        << " in " << room.width() << "x" << room.height();
}

struct FitCase {
    const char* name;
    const char* target_type;  // the demo's is "customer", which leaves the type label empty
};

class DemoTexts : public testing::TestWithParam<FitCase> {};

// The demo's faces and texts on the platform the test runs on: a text cut at a widget's edge
// ("Firmware upgr") fails here.
TEST_P(DemoTexts, EveryTextFitsItsWidget) {
    QByteArray ini = DemoConfig();
    ASSERT_TRUE(ini.contains("fw_target_type=customer\n"));
    ini.replace("fw_target_type=customer\n",
                QByteArray("fw_target_type=") + GetParam().target_type + "\n");
    WindowHarness h(ini, USB, QSysInfo::productType());
    for (const char* face : {"VantrelSans-Regular.otf", "VantrelSans-Bold.otf"})
        ASSERT_TRUE(
            QFile::copy(QString(VANTREL_DEMO_RESOURCES) + "/" + face, h.dir.filePath(face)));
    MainWindow& w = h.Build();
    ASSERT_EQ(h.Widget<QLabel>("titleLabel")->font().family(), "Vantrel Sans");

    for (QLabel* label : w.centralWidget()->findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        const int wrap = label->wordWrap() ? int(Qt::TextWordWrap) : 0;
        ExpectWhole(*label, {label->objectName(), label->text(), int(label->alignment()) | wrap});
    }
    for (const char* text : {"UPDATE", "UPDATING", "DONE"})
        ExpectWhole(*h.Button(), {"updateButton", text, Qt::AlignCenter});
    for (const QString& text :
         {QString("Erasing"), QString("100%"), QString::fromUtf8(kConnectionErrorText)})
        ExpectWhole(*h.Bar(), {"progressBar", text, Qt::AlignCenter});
}

INSTANTIATE_TEST_SUITE_P(Cases, DemoTexts,
                         testing::Values(FitCase{"customer", "customer"},
                                         FitCase{"service", "service"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
