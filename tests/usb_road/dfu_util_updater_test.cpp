// The USB back end with broken stand-ins for dfu-util; no device involved.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "test_support.h"
#include "tests/support/qt_messages.h"

namespace usb_road_test {
namespace {

using namespace std::chrono_literals;
using stm32_updater::Stm32DfuUtilUpdater;
using Kind = SignalLog::Kind;

TEST(DfuUtilArguments, ProgrammingListIsExactWithUpperCaseAddressAndLeave) {
    EXPECT_EQ(
        stm32_updater::DfuUtilProgrammingArguments("0483:df11", 0x08000000, "/opt/fw image.bin"),
        QStringList(
            {"-d", "0483:df11", "-a", "0", "-s", "0X08000000:leave", "-D", "/opt/fw image.bin"}));

    const struct {
        uint32_t address;
        const char* text;
    } cases[] = {
        {0x0800abcd, "0X0800ABCD:leave"},  // hex digits upper case too
        {0x00004000, "0X00004000:leave"},  // eight digits, leading zeros
        {0xffffffff, "0XFFFFFFFF:leave"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stm32_updater::DfuUtilProgrammingArguments("0483:df11", c.address, "f").at(5),
                  c.text);
    }
}

TEST(DfuUtilArguments, UploadListIsExactWithLowerCaseAddressAndDecimalSize) {
    EXPECT_EQ(
        stm32_updater::DfuUtilUploadArguments("0483:df11", 0x7a00, 16, "/tmp/x/otp.bin"),
        QStringList({"-d", "0483:df11", "-a", "2", "-s", "0x00007a00:16", "-U", "/tmp/x/otp.bin"}));

    const struct {
        uint32_t address;
        size_t size;
        const char* text;
    } cases[] = {
        {0x1fff7000, 512, "0x1fff7000:512"},
        {0xabcdef01, 1, "0xabcdef01:1"},
        {0x00000000, 1024, "0x00000000:1024"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stm32_updater::DfuUtilUploadArguments("0483:df11", c.address, c.size, "f").at(5),
                  c.text);
    }
}

TEST(Stm32DfuUtilUpdater, SpanBasedUpdateReturnsFalseAndStartsNothing) {
    QTemporaryDir dir;
    const QString marker = dir.filePath("ran");
    Stm32DfuUtilUpdater updater(nullptr, "0483:df11",
                                WriteScript(dir, "dfu-util", "touch '" + marker.toUtf8() + "'"));
    SignalLog log(updater);
    const std::byte image[4] = {};

    EXPECT_FALSE(updater.Update(image, [](IFwUpdater::State, uint32_t) {}));
    EXPECT_FALSE(static_cast<IFwUpdater&>(updater).Update(
        image, [](IFwUpdater::State, uint32_t) {}, 0x08000000));

    for (const QProcess* process : updater.findChildren<QProcess*>()) {
        EXPECT_EQ(process->state(), QProcess::NotRunning);
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.events.empty());
    EXPECT_FALSE(QFile::exists(marker));
}

// Whatever the tool does, the run ends with one result, in the order the window relies on,
// and no run goes on for ever. The runs go side by side, so the suite pays the poll seconds
// once.
TEST(Stm32DfuUtilUpdater, EveryToolEndsTheRunWithOneClearResult) {
    QTemporaryDir dir;
    const struct {
        const char* name;
        QString tool;
        bool succeeds;
    } cases[] = {
        {"tool missing", dir.filePath("no-such-dfu-util"), false},
        {"tool not executable",
         [&] {
             const QString path = WriteScript(dir, "not-executable", "exit 0");
             QFile::setPermissions(path, QFileDevice::ReadOwner);
             return path;
         }(),
         false},
        {"tool exits 74 without a word", WriteScript(dir, "silent", "exit 74"), false},
        {"garbage, a false progress line, a cut-off success message, exit 74",
         WriteScript(dir, "garbage",
                     R"(printf '\001\377\376\r\nFile downloaded succ'
                        printf '\rDownload\t] 99999999999%%'
                        sleep 2
                        exit 74)"),
         false},
        {"tool hangs without output", WriteScript(dir, "hang", "exec sleep 600"), false},
        // A block-buffered tool can have any line cut by a poll.
        {"success message cut by a poll, exit 74",
         WriteScript(dir, "cut",
                     R"(printf 'File downloaded succ'
                        sleep 1.5
                        printf 'essfully\nSubmitting leave request...\n'
                        exit 74)"),
         true},
    };

    std::vector<std::unique_ptr<Stm32DfuUtilUpdater>> updaters;
    std::vector<std::unique_ptr<SignalLog>> logs;
    for (const auto& c : cases) {
        updaters.push_back(std::make_unique<Stm32DfuUtilUpdater>(
            nullptr, "0483:df11", c.tool, Stm32DfuUtilUpdater::kUploadTimeout, 1500ms));
        logs.push_back(std::make_unique<SignalLog>(*updaters.back()));
        EXPECT_TRUE(updaters.back()->Update("/nonexistent/image.bin", 0x08000000)) << c.name;
    }
    const bool all_closed = WaitUntil([&] {
        return std::all_of(logs.begin(), logs.end(), [](const auto& log) { return log->Closed(); });
    });
    EXPECT_TRUE(all_closed);

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const SignalLog& log = *logs[i];
        ASSERT_FALSE(log.events.empty());
        EXPECT_EQ(log.events.front().kind, Kind::EraseStarted);
        EXPECT_EQ(log.Count(Kind::Finished), 1);
        EXPECT_TRUE(log.Finished());
        EXPECT_EQ(log.Succeeded(), cases[i].succeeds);
        EXPECT_EQ(log.events.back().kind, Kind::Progress);
        EXPECT_EQ(log.events.back().value, 100);
    }
}

TEST(Stm32DfuUtilUpdater, SecondUpdateDuringARunIsRefusedAndTheFirstGoesOn) {
    QTemporaryDir dir;
    Stm32DfuUtilUpdater updater(nullptr, "0483:df11",
                                WriteScript(dir, "dfu-util", "sleep 0.3\nexit 0"));
    SignalLog log(updater);

    EXPECT_TRUE(updater.Update("image.bin", 0x08000000));
    EXPECT_FALSE(updater.Update("image.bin", 0x08000000));

    EXPECT_TRUE(WaitUntil([&] { return log.Closed(); }));
    EXPECT_EQ(log.Count(Kind::EraseStarted), 1);
    EXPECT_EQ(log.Count(Kind::Finished), 1);
    EXPECT_TRUE(log.Succeeded());
}

// The signals as one line, for comparing whole runs.
std::string Trace(const SignalLog& log) {
    std::string trace;
    for (const SignalLog::Event& e : log.events) {
        if (!trace.empty()) trace += ' ';
        switch (e.kind) {
            case Kind::EraseStarted:
                trace += "EraseStarted";
                break;
            case Kind::EraseFinished:
                trace += "EraseFinished";
                break;
            case Kind::Progress:
                trace += std::to_string(e.value);
                break;
            case Kind::Finished:
                trace += e.value != 0 ? "Finished(ok)" : "Finished(failed)";
                break;
        }
    }
    return trace;
}

// A run may start as soon as the last one finished, before that run's closing poll. Each run
// still closes once with 100, in order, and is polled by no chain but its own.
TEST(Stm32DfuUtilUpdater, RunStartedBeforeTheLastRunsClosingPollClosesOnce) {
    QTemporaryDir dir;
    Stm32DfuUtilUpdater updater(nullptr, "0483:df11", WriteScript(dir, "dfu-util", "exit 0"));
    SignalLog log(updater);
    int finished_runs = 0;
    // Inside the first run's UpdateFinished no later poll can have come yet.
    QObject::connect(&updater, &Stm32DfuUtilUpdater::UpdateFinished, [&] {
        if (++finished_runs == 1) {
            EXPECT_TRUE(updater.Update("image.bin", 0x08000000));
        }
    });

    ASSERT_TRUE(updater.Update("image.bin", 0x08000000));
    ASSERT_TRUE(
        WaitUntil([&] { return finished_runs == 2 && log.events.back().kind == Kind::Progress; }));
    // A second chain of polls would close within one poll interval of the run's end; timers
    // fire in the order they are due, so this one comes after it.
    bool settled = false;
    QTimer::singleShot(2 * Stm32DfuUtilUpdater::kPollInterval, Qt::PreciseTimer,
                       [&] { settled = true; });
    ASSERT_TRUE(WaitUntil([&] { return settled; }));

    EXPECT_EQ(Trace(log), "EraseStarted Finished(ok) 100 EraseStarted Finished(ok) 100");
}

// The window and the headless updater end the worker's thread as soon as the run finished and
// destroy the back end from the main thread, while the run's closing poll is still due.
TEST(Stm32DfuUtilUpdater, BackEndDestroyedAfterItsThreadEndedSaysNothing) {
    QTemporaryDir dir;
    auto updater = std::make_unique<Stm32DfuUtilUpdater>(nullptr, "0483:df11",
                                                         WriteScript(dir, "dfu-util", "exit 0"));
    SignalLog log(*updater);
    QThread thread;
    updater->moveToThread(&thread);
    // Direct: the thread ends from inside UpdateFinished, before any later poll.
    QObject::connect(updater.get(), &Stm32DfuUtilUpdater::UpdateFinished, [&] { thread.quit(); });
    thread.start();
    QMetaObject::invokeMethod(updater.get(), [&] { updater->Update("image.bin", 0x08000000); });
    ASSERT_TRUE(thread.wait(QDeadlineTimer(60s)));
    ASSERT_EQ(Trace(log), "EraseStarted Finished(ok)") << "the closing poll came before the end";

    const QStringList warnings = test::QtMessagesOf([&] { updater.reset(); });
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// What a stand-in tool leaves behind must not be taken for the device's OTP bytes unless the
// tool finished cleanly.
TEST(Stm32DfuUtilUpdater, OtpUploadByAFailedToolGivesNothing) {
    QTemporaryDir dir;
    // The upload file is the last argument.
    const QByteArray write_partial_file = R"(for last; do :; done; printf '\021\107' > "$last")";
    const struct {
        const char* name;
        QString tool;
    } cases[] = {
        {"tool missing", dir.filePath("no-such-dfu-util")},
        {"partial file, exit 74", WriteScript(dir, "partial", write_partial_file + "\nexit 74")},
        {"partial file, then killed",
         WriteScript(dir, "killed", write_partial_file + "\nkill -9 $$")},
        {"exit 0 without a file", WriteScript(dir, "nofile", "exit 0")},
        {"hangs past the time limit",
         WriteScript(dir, "hang", write_partial_file + "\nexec sleep 600")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stm32DfuUtilUpdater updater(nullptr, "0483:df11", c.tool, 1000ms);
        EXPECT_TRUE(updater.GetOtp(0x1fff7000, 16).empty());
    }
}

TEST(Stm32DfuUtilUpdater, OtpUploadFileLivesInAPrivateFolderThatIsGoneAfterwards) {
    QTemporaryDir dir;
    const QString arguments_file = dir.filePath("arguments");
    // Records its arguments and the upload folder's permissions, then uploads five bytes.
    QByteArray script = R"sh(printf '%s\n' "$@" > ARGUMENTS
                             for last; do :; done
                             stat -c %a "$(dirname "$last")" >> ARGUMENTS
                             printf '\021\107\043\001\003' > "$last")sh";
    script.replace("ARGUMENTS", "'" + arguments_file.toUtf8() + "'");
    Stm32DfuUtilUpdater updater(nullptr, "0483:df11", WriteScript(dir, "dfu-util", script));

    const std::vector<std::byte> otp = updater.GetOtp(0x1fff7000, 5);

    EXPECT_EQ(otp, (std::vector<std::byte>{std::byte{0x11}, std::byte{0x47}, std::byte{0x23},
                                           std::byte{0x01}, std::byte{0x03}}));
    QFile recorded(arguments_file);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    const QStringList arguments = QString::fromUtf8(recorded.readAll()).split('\n');
    ASSERT_GE(arguments.size(), 9);
    const QString upload_file = arguments[7];
    EXPECT_EQ(arguments.mid(0, 7),
              QStringList({"-d", "0483:df11", "-a", "2", "-s", "0x1fff7000:5", "-U"}));
    EXPECT_EQ(arguments[8], "700") << "the upload folder is readable by its owner only";
    EXPECT_NE(QFileInfo(upload_file).absolutePath(), QCoreApplication::applicationDirPath());
    EXPECT_FALSE(QFileInfo::exists(upload_file));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(upload_file).absolutePath()));
}

TEST(Stm32DfuUtilUpdater, OtpUploadByAToolThatCannotStartSaysSo) {
    QTemporaryDir dir;
    Stm32DfuUtilUpdater updater(nullptr, "0483:df11", dir.filePath("no-such-dfu-util"), 1000ms);
    const QStringList warnings =
        test::QtMessagesOf([&] { EXPECT_TRUE(updater.GetOtp(0x1fff7000, 16).empty()); });
    ASSERT_EQ(warnings.size(), 1) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings[0].startsWith("OTP upload: dfu-util could not be started: "))
        << warnings[0].toStdString();
}

// Whether the process is there and not merely waiting to be reaped.
bool Alive(pid_t pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray fields = stat.readAll();
    const qsizetype name_end = fields.lastIndexOf(')');
    return name_end >= 0 && fields.mid(name_end + 2, 1) != "Z";
}

// A dfu-util that is a wrapper: the program it starts hangs, without a word, until killed.
QString WrapperTool(const QTemporaryDir& dir, const QString& name) {
    return WriteScript(
        dir, name, "sleep 600 &\necho $! > '" + dir.filePath(name + ".child").toUtf8() + "'\nwait");
}

pid_t ChildOf(const QTemporaryDir& dir, const QString& name) {
    QFile file(dir.filePath(name + ".child"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
}

TEST(Stm32DfuUtilUpdater, StoppingTheToolStopsWhatItStarted) {
    QTemporaryDir dir;
    const auto child_started = [&](const QString& name) {
        return WaitUntil([&] { return ChildOf(dir, name) > 0; }, 5s);
    };
    std::vector<std::pair<QString, pid_t>> children;

    {  // programming, stopped by the silence limit
        Stm32DfuUtilUpdater updater(nullptr, "0483:df11", WrapperTool(dir, "silent"),
                                    Stm32DfuUtilUpdater::kUploadTimeout, 1500ms);
        SignalLog log(updater);
        ASSERT_TRUE(updater.Update("/nonexistent/image.bin", 0x08000000));
        ASSERT_TRUE(WaitUntil([&] { return log.Finished(); }, 30s));
        EXPECT_FALSE(log.Succeeded());
        children.emplace_back("programming past the silence limit", ChildOf(dir, "silent"));
    }
    {  // OTP upload past its time limit
        Stm32DfuUtilUpdater updater(nullptr, "0483:df11", WrapperTool(dir, "upload"), 1000ms);
        EXPECT_TRUE(updater.GetOtp(0x1fff7000, 16).empty());
        children.emplace_back("upload past its time limit", ChildOf(dir, "upload"));
    }
    {  // programming while the back end goes away
        Stm32DfuUtilUpdater updater(nullptr, "0483:df11", WrapperTool(dir, "destroyed"));
        ASSERT_TRUE(updater.Update("/nonexistent/image.bin", 0x08000000));
        ASSERT_TRUE(child_started("destroyed"));
        children.emplace_back("back end destroyed during a run", ChildOf(dir, "destroyed"));
    }
    for (const auto& [name, pid] : children) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_GT(pid, 0) << "the wrapper never started its program";
        EXPECT_TRUE(WaitUntil([pid = pid] { return !Alive(pid); }, 5s)) << "left running";
        if (Alive(pid)) ::kill(pid, SIGKILL);
    }
}

}  // namespace
}  // namespace usb_road_test
