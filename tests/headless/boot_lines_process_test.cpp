// vantrel-updater-cli with uart_boot_lines against stm32-uart-sim, whose chip's NRST and BOOT0
// follow the updater's DTR and RTS through the preloaded line shim.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "headless/exit_status.h"
#include "tests/worker/worker_harness.h"
#include "tools/uart_sim/child_process.h"

namespace {

using headless::ExitStatus;
using namespace std::chrono_literals;

const QByteArray kUartConfig =
    "firmware_filename=firmware.bin\n"
    "start_address=0x08000000\n"
    "programming_address=0x08000000\n"
    "otp_address=0x1FFF7000\n"
    "otp_size=512\n"
    "fw_target_type=customer\n"
    "device_id_list=3\n"
    "uart_loader=off\n";

// The board as most bridges are wired: DTR asserted pulls NRST low, RTS asserted pulls BOOT0
// low.
constexpr const char* kBoardWiring = "reset:dtr,boot0:!rts";

QStringList Lines(const QByteArray& text) {
    return QString::fromLocal8Bit(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

struct Outcome {
    int exit_code = -1;
    QStringList out;
    QStringList err;
    bool sim_left = false;  // the simulator ended by itself rather than being stopped
    QByteArray flash;
    QString log;         // the chip's commands and what its lines did to it
    QJsonObject report;  // the run's row
};

class BootLines : public testing::Test {
protected:
    void SetUp() override {
        WriteFile(folder.filePath("firmware.bin"), image);
        WriteFile(folder.filePath("otp.bin"), OtpWithIdentity(3));
    }

    // `config_lines`: the key's value; null leaves the key out. `shim`: the updater's lines
    // reach the simulator; without it the updater meets a plain pseudo-terminal.
    Outcome Update(const char* config_lines, const std::vector<std::string>& sim_args,
                   const QStringList& arguments = {}, bool shim = true) const {
        QByteArray config = kUartConfig;
        if (config_lines != nullptr) config += QByteArray("uart_boot_lines=") + config_lines + '\n';
        WriteFile(folder.filePath("config.ini"), config);
        const QString socket = folder.filePath("lines.sock");
        std::vector<std::string> argv{sim::Stm32UartSimPath(), "--otp",           Path("otp.bin"),
                                      "--flash-out",           Path("flash.bin"), "--log-out",
                                      Path("log.txt")};
        argv.insert(argv.end(), sim_args.begin(), sim_args.end());
        if (std::find(sim_args.begin(), sim_args.end(), "--wiring") != sim_args.end()) {
            argv.insert(argv.end(), {"--lines-socket", socket.toStdString()});
        }
        sim::ChildProcess simulator(argv);
        Outcome run;
        const auto pty = simulator.ReadLine(10s);
        if (!pty) return run;

        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (shim) {
            environment.insert("LD_PRELOAD", sim::Stm32UartSimLinesShimPath());
            // In a sanitized build the shim comes before the sanitizer's runtime, which
            // refuses to start then unless told that this is meant.
            const QString sanitizer = environment.value("ASAN_OPTIONS");
            environment.insert("ASAN_OPTIONS", sanitizer + (sanitizer.isEmpty() ? "" : ":") +
                                                   "verify_asan_link_order=0");
            environment.insert("STM32_UART_SIM_LINES",
                               QString::fromStdString(*pty) + QLatin1Char('=') + socket);
        }
        process.setProcessEnvironment(environment);
        process.start(
            VANTREL_UPDATER_CLI,
            QStringList{"--resources", folder.path(), "--wait", "0", "--port",
                        QString::fromStdString(*pty), "--report", folder.filePath("report.jsonl")} +
                arguments);
        // Generous: only a hang reaches it.
        if (!process.waitForFinished(120000)) return run;
        run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        run.out = Lines(process.readAllStandardOutput());
        run.err = Lines(process.readAllStandardError());
        // A started chip with BOOT0 released lets the simulator leave by itself.
        run.sim_left = simulator.Wait(run.exit_code == 0 ? 10s : 0s).has_value();
        if (!run.sim_left) simulator.Terminate();
        run.flash = ReadFile(folder.filePath("flash.bin"));
        run.log = QString::fromUtf8(ReadFile(folder.filePath("log.txt")));
        const QList<QByteArray> rows = ReadFile(folder.filePath("report.jsonl")).split('\n');
        if (!rows.isEmpty()) run.report = QJsonDocument::fromJson(rows.first()).object();
        return run;
    }

    std::string Path(const char* name) const { return folder.filePath(name).toStdString(); }
    bool FlashHoldsImage(const Outcome& run) const {
        const qsizetype body = image.size() - 4;
        return run.flash.left(body) == image.left(body);
    }

    QTemporaryDir folder;
    const QByteArray image = TestImage(20000);
};

struct HandsOffCase {
    const char* name;
    const char* config_lines;  // uart_boot_lines
    const char* board;         // how the simulated board wires the lines
    std::vector<std::string> sim_args;
    QStringList arguments;
    int baud;  // the rate that worked
    bool missed_a_sync;
};

class BootLinesHandsOff : public BootLines, public testing::WithParamInterface<HandsOffCase> {};

// The chip runs its application: only a reset with BOOT0 high through the lines brings it to
// its bootloader, only BOOT0 released after Go lets the next reset start the new firmware.
TEST_P(BootLinesHandsOff, ChipRunningItsApplicationIsUpdatedStartedAndBoot0Released) {
    const HandsOffCase& c = GetParam();
    std::vector<std::string> sim_args{"--application", "--wiring", c.board};
    sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
    const Outcome run = Update(c.config_lines, sim_args, c.arguments);

    ASSERT_EQ(run.exit_code, 0) << run.err.join('\n').toStdString() << run.log.toStdString();
    EXPECT_TRUE(run.sim_left) << "the simulator was still waiting for BOOT0 to go low";
    EXPECT_TRUE(FlashHoldsImage(run));
    const qsizetype into_bootloader = run.log.lastIndexOf("Reset released, BOOT0 high: bootloader");
    ASSERT_GE(into_bootloader, 0) << run.log.toStdString();
    EXPECT_EQ(run.log.indexOf("Sync ACK"), run.log.indexOf('\n', into_bootloader) + 1)
        << run.log.toStdString();
    EXPECT_TRUE(run.log.endsWith("Go 0x08000000 ACK\nBOOT0 low\n")) << run.log.toStdString();
    EXPECT_EQ(run.log.contains("Sync missed"), c.missed_a_sync) << run.log.toStdString();
    EXPECT_EQ(run.report["baud"].toInt(), c.baud);
    EXPECT_TRUE(run.out.contains(QStringLiteral("Device accepted at %1 baud").arg(c.baud)))
        << run.out.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootLinesHandsOff,
    testing::Values(
        HandsOffCase{
            "bridge_wired_directly", "reset:dtr,boot0:!rts", kBoardWiring, {}, {}, 460800, false},
        // The firmware's chatter must not overtake Go's acknowledge on a line that takes
        // its time.
        HandsOffCase{
            "paced_line", "reset:dtr,boot0:!rts", kBoardWiring, {"--pace"}, {}, 460800, false},
        HandsOffCase{"lines_swapped_and_inverted",
                     "reset:!rts,boot0:dtr",
                     "reset:!rts,boot0:dtr",
                     {},
                     {},
                     460800,
                     false},
        HandsOffCase{"sync_missed_at_460800_taken_at_230400",
                     "reset:dtr,boot0:!rts",
                     kBoardWiring,
                     {"--max-baud", "230400"},
                     {},
                     230400,
                     true},
        HandsOffCase{"baud_option_sets_the_first_rate",
                     "reset:dtr,boot0:!rts",
                     kBoardWiring,
                     {"--max-baud", "230400"},
                     {"--baud", "230400"},
                     230400,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailedCase {
    const char* name;
    const char* config_lines;
    std::vector<std::string> sim_args;
    ExitStatus status;
    const char* line;  // in the failure line
};

class BootLinesFailure : public BootLines, public testing::WithParamInterface<FailedCase> {};

// Whatever failed, the chip is left in its bootloader for the next attempt: BOOT0 never goes
// low after the reset that brought it there.
TEST_P(BootLinesFailure, LeavesTheChipInItsBootloaderAndNamesTheFault) {
    const FailedCase& c = GetParam();
    std::vector<std::string> sim_args{"--application", "--wiring", kBoardWiring};
    sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
    const Outcome run = Update(c.config_lines, sim_args);

    EXPECT_EQ(run.exit_code, headless::ToInt(c.status)) << run.err.join('\n').toStdString();
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(run.err.last().contains(c.line)) << run.err.last().toStdString();
    const qsizetype reset = run.log.lastIndexOf("Reset released");
    EXPECT_EQ(reset, run.log.lastIndexOf("Reset released, BOOT0 high: bootloader"));
    ASSERT_GE(reset, 0) << run.log.toStdString();
    EXPECT_FALSE(run.log.indexOf("\nBOOT0 low\n", reset) > reset) << run.log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootLinesFailure,
    testing::Values(FailedCase{"write_refused_for_good",
                               "reset:dtr,boot0:!rts",
                               {"--nack", "data:3:11:0x31"},
                               ExitStatus::UpdateFailed,
                               "update failed"},
                    FailedCase{"no_rate_answered",
                               "reset:dtr,boot0:!rts",
                               {"--max-baud", "57600"},
                               ExitStatus::ConnectionFailed,
                               "no answer to the synchronisation at 460800, 230400, 115200 baud"},
                    // Written, but Go's address refused: nothing started.
                    FailedCase{"start_refused",
                               "reset:dtr,boot0:!rts",
                               {"--nack", "address:1:1:0x21"},
                               ExitStatus::UpdateFailed,
                               "start failed:"},
                    // Go's acknowledge lost and the firmware talking in its place: whatever
                    // runs now, the next reset must bring the bootloader back.
                    FailedCase{"start_unanswered",
                               "reset:dtr,boot0:!rts",
                               {"--drop-answer", "0x21:1:1"},
                               ExitStatus::UpdateFailed,
                               "start unconfirmed:"}),
    [](const auto& info) { return std::string(info.param.name); });

// Configured the other way round from the board: every reset starts the application, whose
// chatter is no answer; the line points at the key.
// A station probes its fixed port for the next board: each probe that finds the board just
// written, in its bootloader through the lines, releases BOOT0 and resets it into its new
// firmware, as it was before; the probe the wait's end meets too. The update reads 35 times
// (identity and OTP); every later read is slow, so the first probe outlasts the wait.
TEST_F(BootLines, StationNeverLeavesTheBoardItWroteInItsBootloader) {
    const Outcome run = Update(kBoardWiring,
                               {"--application", "--wiring", kBoardWiring, "--uid",
                                "0102030405060708090a0b01", "--linger-ms", "9000", "--slow-reads",
                                "36:150"},
                               {"--loop", "--wait", "5"});
    ASSERT_EQ(run.exit_code, 0) << run.err.join('\n').toStdString() << run.log.toStdString();
    EXPECT_TRUE(FlashHoldsImage(run));
    EXPECT_TRUE(run.out.contains("Board 0102030405060708090a0b01 is still on " +
                                 run.report["device"].toString() +
                                 "; it is not taken again, and each probe that resets it into "
                                 "its bootloader starts its firmware again"))
        << run.out.join('\n').toStdString();
    const qsizetype started = run.log.indexOf("Go 0x08000000 ACK");
    ASSERT_GE(started, 0) << run.log.toStdString();
    EXPECT_GE(run.log.mid(started).count("Reset released, BOOT0 high: bootloader"), 1)
        << "no probe reached the board: " << run.log.toStdString();
    EXPECT_TRUE(run.log.endsWith("BOOT0 low\nReset held\nReset released, BOOT0 low: application\n"))
        << run.log.toStdString();
}

TEST_F(BootLines, PolarityOppositeToTheBoardFailsNamingTheKey) {
    const Outcome run = Update("reset:dtr,boot0:rts", {"--application", "--wiring", kBoardWiring});

    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::ConnectionFailed));
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(
        run.err.last().contains("the lines of uart_boot_lines reset it into its "
                                "bootloader: check their wiring and polarity"))
        << run.err.last().toStdString();
    EXPECT_TRUE(run.log.contains("Reset released, BOOT0 low: application"));
    EXPECT_FALSE(run.log.contains("Sync")) << run.log.toStdString();
}

// Without the key nothing drives the lines: the chip in its application is not reset, and the
// technician is told to do it.
TEST_F(BootLines, WithoutTheKeyNoLineMovesAndTheLineSaysToResetByHand) {
    const Outcome run = Update(nullptr, {"--application", "--wiring", kBoardWiring});

    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::ConnectionFailed));
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(run.err.last().contains("reset the device into its bootloader"))
        << run.err.last().toStdString();
    EXPECT_FALSE(run.log.contains("Reset") || run.log.contains("BOOT0")) << run.log.toStdString();
}

// A pseudo-terminal cannot switch DTR or RTS: said once on standard error, and the update of a
// chip already in its bootloader goes on.
TEST_F(BootLines, PortWithoutModemLinesIsOneWarningNotAFailure) {
    const Outcome run = Update("reset:dtr,boot0:!rts", {}, {}, false);

    EXPECT_EQ(run.exit_code, 0) << run.err.join('\n').toStdString();
    EXPECT_EQ(run.err.filter("cannot switch its DTR and RTS lines").size(), 1)
        << run.err.join('\n').toStdString();
    EXPECT_TRUE(FlashHoldsImage(run));
}

// Lines the port cannot switch reset nothing: the run is one synchronisation at the port's
// rate, as without the lines, and its line says to reset the device by hand.
TEST_F(BootLines, PortWithoutModemLinesTriesOneRateAndBlamesNoWiring) {
    const Outcome run = Update(kBoardWiring, {"--silent-after", "0"}, {}, false);

    EXPECT_EQ(run.exit_code, headless::ToInt(ExitStatus::ConnectionFailed));
    EXPECT_EQ(run.err.filter("cannot switch its DTR and RTS lines").size(), 1)
        << run.err.join('\n').toStdString();
    EXPECT_TRUE(run.err.filter("baud; resetting the device").isEmpty())
        << run.err.join('\n').toStdString();
    ASSERT_FALSE(run.err.isEmpty());
    EXPECT_TRUE(run.err.last().contains("reset the device into its bootloader") &&
                !run.err.last().contains("uart_boot_lines"))
        << run.err.last().toStdString();
}

}  // namespace
