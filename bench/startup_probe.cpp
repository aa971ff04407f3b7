// Starts the window application as its own main() does and prints "shown" once the window
// has been painted for the first time. With --update it then presses UPDATE as soon as the
// device is accepted and prints "done" (exit status 0) or "failed" (1) at the end of the
// run. The benchmark times it from launch and reads its peak memory.
//   vantrel_startup_probe --resources DIR [--update]

#include <QApplication>
#include <QEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <utility>

#include "app/startup.h"

namespace {

constexpr int kWatchIntervalMs = 10;

// Sees the first paint of any widget of the window; the line goes out once that paint
// pass is over.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(QWidget* window, std::function<void()> then)
        : window_(window), then_(std::move(then)) {}

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (!seen_ && event->type() == QEvent::Paint && object->isWidgetType() &&
            static_cast<QWidget*>(object)->window() == window_) {
            seen_ = true;
            QTimer::singleShot(0, this, then_);
        }
        return false;
    }

private:
    QWidget* window_;
    std::function<void()> then_;
    bool seen_ = false;
};

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const qsizetype at = args.indexOf("--resources");
    if (at < 0 || at + 1 >= args.size()) {
        std::fprintf(stderr, "usage: vantrel_startup_probe --resources DIR [--update]\n");
        return 2;
    }
    const bool update = args.contains("--update");
    QApplication::setStyle("fusion");
    const auto window_owner = startup::CreateMainWindow(args[at + 1]);
    MainWindow& window = *window_owner;

    auto* button = window.findChild<QPushButton*>("updateButton");
    auto* bar = window.findChild<QProgressBar*>("progressBar");
    QTimer watch;
    bool pressed = false;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!pressed && button->isEnabled() && button->text() == QLatin1String("UPDATE")) {
            pressed = true;
            button->click();
        } else if (button->text() == QLatin1String("DONE")) {
            Say("done");
            QCoreApplication::exit(0);
        } else if (bar->format() == QString::fromUtf8(kConnectionErrorText)) {
            Say("failed");
            QCoreApplication::exit(1);
        }
    });
    FirstPaint first_paint(&window, [&] {
        Say("shown");
        if (update) {
            watch.start(kWatchIntervalMs);
        } else {
            QCoreApplication::exit(0);
        }
    });
    app.installEventFilter(&first_paint);

    window.show();
    return QApplication::exec();
}
