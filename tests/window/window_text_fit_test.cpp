/*
 * Paints the window's texts in the demo's fonts and checks that the painted area stays inside the
 * room each widget offers. One suite varies the demo configuration and measures the texts the
 * built window shows; the other measures a list of status lines in the status label's area. Both
 * copy the fonts before Build() and confirm that the family was loaded, because widths measured in
 * a substitute font would prove nothing.
 */
#include <gtest/gtest.h>

#include <QSysInfo>
#include <functional>

#include "shared/device_access.h"
#include "tests/support/text_fit.h"
#include "window_fixture.h"

namespace {

// Returns an empty array when the file can't be opened, which the suite below catches with its
// check for the target type line.
QByteArray DemoConfig() {
    QFile file(QString(VANTREL_DEMO_RESOURCES) + "/config.ini");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct FitCase {
    const char* name;
    const char* target_type;  // the demo's is "customer", which leaves the type label empty
    const char* instructions = nullptr;  // instead of the demo's
};

class DemoTexts : public testing::TestWithParam<FitCase> {};

// The demo's faces and texts on the platform the test runs on: a text cut at a widget's edge
// ("Firmware upgr") fails here.
TEST_P(DemoTexts, EveryTextFitsItsWidget) {
    QByteArray ini = DemoConfig();
    // replace() does nothing when it finds no match, so without this check each case would quietly
    // run with the demo's own type.
    ASSERT_TRUE(ini.contains("fw_target_type=customer\n"));
    ini.replace("fw_target_type=customer\n",
                QByteArray("fw_target_type=") + GetParam().target_type + "\n");
    if (GetParam().instructions != nullptr) {
        const qsizetype start = ini.indexOf("instructions_text=");
        ASSERT_GE(start, 0);
        // Replaces from the key up to its line break, which stays. The quotes keep a comma from
        // splitting the value into a list, and the "\\n" of a case reaches the file as a backslash
        // and an n, which QSettings reads as a line break.
        ini.replace(start, ini.indexOf('\n', start) - start,
                    QByteArray("instructions_text=\"") + GetParam().instructions + "\"");
    }
    // The machine's real product type is used, so the font sizes are those the window takes on
    // this platform.
    WindowHarness h(ini, USB, QSysInfo::productType());
    for (const char* face : {"VantrelSans-Regular.otf", "VantrelSans-Bold.otf"})
        ASSERT_TRUE(
            QFile::copy(QString(VANTREL_DEMO_RESOURCES) + "/" + face, h.dir.filePath(face)));
    MainWindow& w = h.Build();
    ASSERT_EQ(h.Widget<QLabel>("titleLabel")->font().family(), "Vantrel Sans");
    for (const text_fit::ShownText& shown : text_fit::WindowTexts(*w.centralWidget())) {
        SCOPED_TRACE((shown.widget + ": " + shown.text).toStdString());
        // With nothing painted there is no extent to compare, so the fit check would say nothing
        // about the text.
        ASSERT_FALSE(shown.ink.isEmpty());
        EXPECT_TRUE(shown.room.contains(shown.ink)) << text_fit::Describe(shown);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DemoTexts,
                         testing::Values(FitCase{"customer", "customer"},
                                         FitCase{"service", "service"},
                                         // Longer than the label is wide: it wraps, never cut.
                                         FitCase{"long_instructions", "customer",
                                                 "1. Hold BOOT and connect the serial cable.\\n"
                                                 "2. Wait until UPDATE turns black.\\n"
                                                 "3. Press UPDATE and wait for DONE."}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every line the window may show under the bar, with its widest numbers.
TEST(StatusLine, EveryFailureLineFitsUnderTheBar) {
    WindowHarness h(DemoConfig(), USB, QSysInfo::productType());
    for (const char* face : {"VantrelSans-Regular.otf", "VantrelSans-Bold.otf"})
        ASSERT_TRUE(
            QFile::copy(QString(VANTREL_DEMO_RESOURCES) + "/" + face, h.dir.filePath(face)));
    h.Build();
    ASSERT_EQ(h.Status()->font().family(), "Vantrel Sans");
    using failure_line::Step;
    using Report = failure_line::WorkerReport;
    // Starts from a default report and lets `set` change it, so each row names just the fields
    // that lead to its line.
    const auto line = [](Step step, const std::function<void(Report&)>& set) {
        Report report;
        set(report);
        return failure_line::ForFailure(step, report);
    };
    // Static, so the lambdas below can use it without capturing anything.
    static constexpr uint32_t kAddress = 0x0bfa07a0;
    const QString lines[] = {
        line(Step::Connection, [](Report&) {}),
        line(Step::Connection, [](Report& r) { r.refused_before_erasing = true; }),
        line(Step::Identity,
             [](Report& r) {
                 r.reason = "x";
                 // The one row that sets two fields together: a refusal that also carries a
                 // reason.
                 r.refused_before_erasing = true;
             }),
        line(Step::Identity, [](Report& r) { r.identity = 255; }),
        line(Step::Identity, [](Report&) {}),
        line(Step::Update, [](Report& r) { r.start_refused = kAddress; }),
        line(Step::Update, [](Report& r) { r.start_unanswered = kAddress; }),
        line(Step::Update, [](Report& r) { r.refused_before_erasing = true; }),
        line(Step::Update, [](Report& r) { r.reason = "verification failed at 0x0bfa07a0: x"; }),
        line(Step::Update, [](Report&) {}),
        // The largest process id Linux gives, and the longest name /proc gives a program.
        failure_line::PortBusy("/dev/ttyUSB10",
                               device_access::HolderName({4194304, "abcdefghijklmno"})),
        failure_line::NoUsbPermission(false),
        failure_line::NoUsbPermission(true),
        failure_line::NoSerialPermission("/dev/ttyUSB10", "dialout"),
        failure_line::kReadProtected,
        failure_line::Looking(true),
        failure_line::Looking(false),
        failure_line::Several(12),
        failure_line::kCheckingDevice,
        failure_line::kFlashErased,
        failure_line::kReady,
        failure_line::kAnswerProtection,
    };
    // Supplies the font, the area and the alignment; its own text is left alone.
    const QLabel& label = *h.Status();
    for (const QString& text : lines) {
        SCOPED_TRACE(text.toStdString());
        // The full line is painted straight into the label's area instead of being set on the
        // label. The label can show a long line shortened, and that would hide a line that is too
        // wide. Room and ink come from the same rectangle, so they can be compared directly.
        const text_fit::ShownText shown{
            "statusLabel", text, label.contentsRect(),
            text_fit::PaintedInk(label, label.contentsRect(), int(label.alignment()), text)};
        ASSERT_FALSE(shown.ink.isEmpty());
        EXPECT_TRUE(shown.room.contains(shown.ink)) << text_fit::Describe(shown);
    }
}

}  // namespace
