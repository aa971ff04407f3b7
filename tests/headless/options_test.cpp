/*
 * Checks the headless program's text interface from both ends: argument lists go through
 * headless::ParseOptions into an options object or an error text, and progress samples and device
 * events come out as exact bytes. The parsing and formatting parts are table-driven. The console
 * part writes into temporary files through FleetConsole and the per-device views it hands out,
 * lets the console go, then reads the files back. Standard output and standard error are compared
 * apart, because which stream a line goes to is part of the behaviour.
 */
#include <gtest/gtest.h>

#include "headless/console_view.h"
#include "headless/exit_status.h"
#include "headless/fleet_console.h"
#include "headless/options.h"

namespace {

using std::chrono::milliseconds;

// The name becomes the test's suffix through the generator at the end of the instantiation, so it
// must be unique there and hold just letters, digits and underscores, as GoogleTest requires.
struct OptionsCase {
    const char* name;
    QStringList arguments;
    std::optional<milliseconds> wait;  // nullopt: a usage error
};

class Options : public testing::TestWithParam<OptionsCase> {};

TEST_P(Options, WaitIsParsedOrTheCommandLineRefused) {
    const auto options = headless::ParseOptions(QStringList{"cli"} + GetParam().arguments);
    // Stops here on a mismatch: below it the two optionals are both filled or both empty, so
    // neither dereference can hit an empty one.
    ASSERT_EQ(options.has_value(), GetParam().wait.has_value())
        << (options ? "" : options.error().toStdString());
    if (options) {
        EXPECT_EQ(options->wait, *GetParam().wait);
    }
}

// Rows sit next to the limits: --wait is in seconds and may be a fraction, 0.25 becoming 250 ms,
// and 86401 is one second more than a day. Without --wait the result is 10000 ms, hence that value
// in the accepted --expect row. Some options are refused in combination: --expect needs --all, and
// --loop does not go with --all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Options,
    testing::Values(OptionsCase{"default", {}, milliseconds(10000)},
                    OptionsCase{"zero", {"--wait", "0"}, milliseconds(0)},
                    OptionsCase{"fraction", {"--wait=0.25"}, milliseconds(250)},
                    OptionsCase{"negative", {"--wait", "-1"}, std::nullopt},
                    OptionsCase{"not_a_number", {"--wait", "ten"}, std::nullopt},
                    OptionsCase{"beyond_a_day", {"--wait", "86401"}, std::nullopt},
                    OptionsCase{"missing_value", {"--wait"}, std::nullopt},
                    OptionsCase{"unknown_option", {"--force"}, std::nullopt},
                    OptionsCase{"stray_argument", {"firmware.bin"}, std::nullopt},
                    OptionsCase{"empty_port", {"--port="}, std::nullopt},
                    OptionsCase{"count_zero", {"--count", "0"}, std::nullopt},
                    OptionsCase{"count_not_a_number", {"--count", "3x"}, std::nullopt},
                    OptionsCase{"expect", {"--all", "--expect", "4"}, milliseconds(10000)},
                    OptionsCase{"expect_zero", {"--all", "--expect", "0"}, std::nullopt},
                    OptionsCase{"expect_without_all", {"--expect", "4"}, std::nullopt},
                    OptionsCase{
                        "expect_twice", {"--all", "--expect", "4", "--expect", "5"}, std::nullopt},
                    OptionsCase{"same_port_twice", {"--port", "a", "--port", "a"}, std::nullopt},
                    OptionsCase{"station_of_several", {"--loop", "--all"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct BaudCase {
    const char* name;
    QStringList arguments;
    std::optional<unsigned> baud;  // nullopt: a usage error; 0: not given
};

class BaudOption : public testing::TestWithParam<BaudCase> {};

TEST_P(BaudOption, IsARateTheBootloaderCanDetectOrTheCommandLineRefused) {
    const auto options = headless::ParseOptions(QStringList{"cli"} + GetParam().arguments);
    ASSERT_EQ(options.has_value(), GetParam().baud.has_value())
        << (options ? "" : options.error().toStdString());
    if (options) {
        EXPECT_EQ(options->baud, *GetParam().baud);
    } else {
        // The text is checked too, so that a refusal for some other reason, such as an option the
        // parser does not know, cannot pass for a rate out of range.
        EXPECT_TRUE(options.error().startsWith("--baud takes a rate from 9600"));
    }
}

// The 0.6 s below follows from 11 bits a byte (start, eight data, parity, stop): 258 * 11 = 2838
// bits, which is 0.59 s at 4800 baud, 2.4 s at 1200 and 0.30 s at the accepted 9600.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaudOption,
    testing::Values(BaudCase{"not_given", {}, 0u}, BaudCase{"given", {"--baud", "115200"}, 115200u},
                    BaudCase{"lowest", {"--baud=9600"}, 9600u},
                    // A 258-byte Write frame at 4800 baud takes 0.6 s of its 1 s wait, at 1200
                    // longer than it.
                    BaudCase{"too_slow_for_a_write", {"--baud", "4800"}, std::nullopt},
                    BaudCase{"below_autobaud", {"--baud", "600"}, std::nullopt},
                    BaudCase{"beyond_bridges", {"--baud", "4000001"}, std::nullopt},
                    BaudCase{"not_a_number", {"--baud", "fast"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Options, EveryOptionReachesItsField) {
    const auto options = headless::ParseOptions(
        {"cli", "--resources", "/r", "--port", "/dev/pts/3", "-q", "--wait", "2", "--count", "3"});
    ASSERT_TRUE(options.has_value());
    EXPECT_TRUE(options->wait_given);
    EXPECT_TRUE(options->loop);  // a count makes a station
    EXPECT_EQ(options->count, 3);
    EXPECT_EQ(options->resources_path, "/r");
    EXPECT_EQ(options->port_names, QStringList{"/dev/pts/3"});
    EXPECT_TRUE(options->quiet);
    EXPECT_FALSE(options->help);
}

// The expected rows are built from the table of meanings, so an entry added there has to show up
// in the help with this spacing. The later phrases are compared literally, line break included, so
// rewrapping the help text means changing them here.
TEST(Options, HelpListsEveryExitStatus) {
    const QString help = headless::HelpText("cli");
    for (const auto& entry : headless::kExitStatusMeanings) {
        EXPECT_TRUE(help.contains(
            QStringLiteral("  %1  %2\n").arg(headless::ToInt(entry.status)).arg(entry.meaning)));
    }
    // The station's rules as the README gives them: the signal's status first, then an
    // unreached --count; and no waiting for a board to be disconnected.
    EXPECT_TRUE(help.contains("After a signal 130 (SIGINT) or 143 (SIGTERM, SIGHUP), whatever\n"
                              "came before it."));
    EXPECT_TRUE(help.contains("4 when --wait ran out before --count N devices"));
    EXPECT_FALSE(help.contains("disconnected"));
}

struct LineCase {
    const char* name;
    headless::ProgressSample sample;
    const char* line;
};

class ProgressLine : public testing::TestWithParam<LineCase> {};

TEST_P(ProgressLine, ShowsPercentBytesTimeAndRate) {
    EXPECT_EQ(headless::FormatProgressLine(GetParam().sample).toStdString(), GetParam().line);
}

// The first duration is the time shown and the second the base of the rate: in "half" 65000 ms
// reads 1:05, while 262144 bytes over 64000 ms give 4.0 KiB/s. The bar has 30 cells, so 50 percent
// fills 15. No rate is printed for a base of 0 ms or 50 ms. Units follow the size: 1000 stays in
// bytes, 49162 / 1024 gives 48.0 KiB, and 2097152 is 2.00 MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLine,
    testing::Values(
        LineCase{"erasing",
                 {"Erasing", 0, 0, 49162, milliseconds(700), milliseconds(0)},
                 "Erasing [..............................]   0%  0 B / 48.0 KiB  0:00"},
        LineCase{"half",
                 {"Writing", 50, 262144, 524288, milliseconds(65000), milliseconds(64000)},
                 "Writing [###############...............]  50%  256.0 KiB / 512.0 KiB  1:05  "
                 "4.0 KiB/s"},
        LineCase{"done_in_mebibytes",
                 {"Writing", 100, 2097152, 2097152, milliseconds(2000), milliseconds(1000)},
                 "Writing [##############################] 100%  2.00 MiB / 2.00 MiB  0:02  "
                 "2.00 MiB/s"},
        LineCase{"percent_beyond_100_is_capped",
                 {"Writing", 140, 1000, 1000, milliseconds(50), milliseconds(50)},
                 "Writing [##############################] 100%  1000 B / 1000 B  0:00"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

QByteArray Contents(std::FILE* file) {
    // Rewinding also writes out what is still buffered, and a stream opened for update needs such
    // a call between writing and reading.
    std::rewind(file);
    QByteArray bytes;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file))
        bytes.append(buffer, static_cast<qsizetype>(n));
    return bytes;
}

// Two devices: a stage of the first, the second's failure, the first's progress, the end.
std::pair<QByteArray, QByteArray> TwoDevices(headless::ConsoleView::Mode mode) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    {
        // The inner scope destroys the console before the files are read and closed, so output
        // written up to the end of its destructor is seen.
        headless::FleetConsole console(mode, out, err);
        // The console keeps the views and gives out references. This one is used after the second
        // device was added, so adding must not move the views already there.
        headless::IRunView& first = console.AddDevice("1-1");
        headless::IRunView& second = console.AddDevice("1-2");
        first.Stage("Found 0483:df11");
        second.Failure("identity rejected: x");
        first.Progress({"Writing", 100, 1000, 1000, milliseconds(50), milliseconds(50)});
        // Ends the block, so that the console's own line after it is plain text below the two rows
        // and not part of a redraw.
        console.Close();
        console.Stage("2 devices");
    }
    auto result = std::make_pair(Contents(out), Contents(err));
    std::fclose(out);
    std::fclose(err);
    return result;
}

TEST(FleetConsole, OnATerminalEachDeviceKeepsOneLineOfABlockRedrawnInPlace) {
    const auto [out, err] = TwoDevices(headless::ConsoleView::Mode::Bar);
    const QByteArray bar = "Writing [##############################] 100%  1000 B / 1000 B  0:00";
    // Three draws of two rows, one for each device event; adding devices and closing draw nothing.
    // A row is a carriage return, the tag, its text, ESC[K to clear what a longer text left
    // behind, and a newline. ESC[2A before the second and third draw moves back up over both rows;
    // the first has nothing to go over.
    EXPECT_EQ(out.toStdString(),
              "\r[1-1] Found 0483:df11\x1b[K\n\r[1-2]\x1b[K\n"
              "\x1b[2A\r[1-1] Found 0483:df11\x1b[K\n\r[1-2] identity rejected: x\x1b[K\n"
              "\x1b[2A\r[1-1] " +
                  bar.toStdString() +
                  "\x1b[K\n\r[1-2] identity rejected: x\x1b[K\n"
                  "2 devices\n");
    // Kept back while the block was drawn.
    EXPECT_EQ(err.toStdString(), "[1-2] identity rejected: x\n");
}

TEST(FleetConsole, ElsewhereEachStageIsALineThatNamesItsDevice) {
    const auto [out, err] = TwoDevices(headless::ConsoleView::Mode::Lines);
    EXPECT_EQ(out.toStdString(), "[1-1] Found 0483:df11\n2 devices\n");
    EXPECT_EQ(err.toStdString(), "[1-2] identity rejected: x\n");
}

// A back end's line names its device; -q keeps back all but the important ones.
TEST(FleetConsole, LogLinesNameTheirDeviceAndQuietKeepsOnlyTheImportantOnes) {
    for (const auto mode : {headless::ConsoleView::Mode::Lines, headless::ConsoleView::Mode::Quiet}) {
        SCOPED_TRACE(static_cast<int>(mode));
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        {
            headless::FleetConsole console(mode, out, err);
            console.AddDevice("/dev/pts/3");
            headless::IRunView& second = console.AddDevice("/dev/pts/4");
            second.Log("Written 48.0 KiB", false);
            second.Log("cannot open the port", true);
        }
        const bool quiet = mode == headless::ConsoleView::Mode::Quiet;
        EXPECT_EQ(Contents(out).toStdString(), "");
        // Log lines go to the error stream whether important or not, which leaves standard output
        // empty in both modes.
        EXPECT_EQ(Contents(err).toStdString(),
                  std::string(quiet ? "" : "[/dev/pts/4] Written 48.0 KiB\n") +
                      "[/dev/pts/4] cannot open the port\n");
        std::fclose(out);
        std::fclose(err);
    }
}

}  // namespace
