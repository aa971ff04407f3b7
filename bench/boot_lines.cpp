#include "bench/boot_lines.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "bench/timed_process.h"
#include "bench/uart_road.h"
#include "bench/uart_simulator.h"

namespace bench {
namespace {

constexpr std::chrono::milliseconds kRunLimit{300000};
// The board: DTR asserted pulls NRST low, RTS asserted pulls BOOT0 low.
constexpr const char* kWiring = "reset:dtr,boot0:!rts";
// stm32flash's "dtr" asserts DTR: BOOT0 high and a reset pulse; then BOOT0 low and a reset
// pulse, which starts the new firmware.
constexpr const char* kStm32flashSequence = "-rts&dtr,-dtr:rts&dtr,-dtr";

struct Case {
    const char* name;
    std::vector<std::string> sim_options;  // besides the wiring
    const char* stm32flash_baud;           // a rate the chip answers at
};

struct Sample {
    double seconds = 0;   // launch to exit, the firmware started
    double accepted = 0;  // the updater: launch to "Device accepted"
};

std::string SocketPath(const BenchSetup& setup, const std::string& tag) {
    return setup.work_dir + "/" + tag + "-lines.sock";
}

std::vector<std::string> BoardOptions(const BenchSetup& setup, const std::string& tag,
                                      const Case& c) {
    std::vector<std::string> options{
        "--pace",   "--application", "--otp",          setup.otp_path,
        "--wiring", kWiring,         "--lines-socket", SocketPath(setup, tag)};
    options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
    return options;
}

// The simulator with its lines wired, and the environment that preloads the shim into a host.
struct WiredBoard {
    WiredBoard(const BenchSetup& setup, const std::string& tag, const Case& c)
        : device(setup.work_dir, tag, BoardOptions(setup, tag, c)),
          environment{{"LD_PRELOAD", sim::Stm32UartSimLinesShimPath()},
                      {"STM32_UART_SIM_LINES", device.Pty() + "=" + SocketPath(setup, tag)}} {}

    UartSimulator device;
    std::vector<std::pair<std::string, std::string>> environment;
};

void CheckFlash(const WiredBoard& board, const std::string& expected, const char* host) {
    if (board.device.Flash().compare(0, expected.size(), expected) != 0) {
        Fail(fmt::format("{}: the simulated flash does not hold the image", host));
    }
}

Sample RunUpdater(const BenchSetup& setup, const Case& c, const std::string& resources) {
    WiredBoard board(setup, "lines-updater", c);
    const ProcessRun run = RunTimed({VANTREL_UPDATER_CLI, "--resources", resources, "--port",
                                     board.device.Pty(), "--wait", "0"},
                                    board.environment, kRunLimit);
    board.device.Finish();
    if (run.exit_status != 0) {
        Fail(fmt::format("vantrel-updater-cli with the lines failed with status {}:\n{}",
                         run.exit_status, run.errors));
    }
    CheckFlash(board, WithMarker(setup.image), "vantrel-updater-cli");
    const auto accepted = run.LineAt("Device accepted");
    if (!accepted) Fail("vantrel-updater-cli printed no \"Device accepted\" line");
    return {run.seconds, *accepted};
}

Sample RunStm32flash(const BenchSetup& setup, const Case& c) {
    WiredBoard board(setup, "lines-stm32flash", c);
    const ProcessRun run =
        RunTimed({"stm32flash", "-b", c.stm32flash_baud, "-m", "8n1", "-i", kStm32flashSequence,
                  "-w", setup.image_path, board.device.Pty()},
                 board.environment, kRunLimit);
    board.device.Finish();
    if (run.exit_status != 0) {
        Fail(fmt::format("stm32flash -i failed with status {}:\n{}", run.exit_status, run.errors));
    }
    CheckFlash(board, setup.image, "stm32flash");
    return {run.seconds, 0};
}

}  // namespace

Section RunBootLines(const BenchSetup& setup) {
    const std::vector<Case> cases = {
        {"chip in its application", {}, "460800"},
        {"chip in its application, missing the sync above 230400 baud",
         {"--max-baud", "230400"},
         "230400"},
    };
    const std::string resources = UartResourcesFolder(setup, "lines-resources", setup.image);
    WriteFileText(resources + "/config.ini", ReadFileText(resources + "/config.ini") +
                                                 fmt::format("uart_boot_lines={}\n", kWiring));
    std::string rows;
    for (const Case& c : cases) {
        std::vector<Sample> updater;
        std::vector<Sample> tool;
        // The two hosts take turns, so that a slow spell of the machine hits both alike.
        for (int i = 1; i <= setup.runs; ++i) {
            updater.push_back(RunUpdater(setup, c, resources));
            tool.push_back(RunStm32flash(setup, c));
            fmt::print(stderr,
                       "Boot lines, {}: run {}/{}: vantrel-updater-cli {:.3f} s, "
                       "stm32flash -i {:.3f} s\n",
                       c.name, i, setup.runs, updater.back().seconds, tool.back().seconds);
        }
        const double updater_s = MedianOf(updater, [](const Sample& s) { return s.seconds; });
        const double tool_s = MedianOf(tool, [](const Sample& s) { return s.seconds; });
        rows += fmt::format("| {} | {} | {:.3f} | {:.3f} | {:.3f} | {:.3f} |\n", c.name,
                            c.stm32flash_baud, updater_s,
                            MedianOf(updater, [](const Sample& s) { return s.accepted; }), tool_s,
                            updater_s / tool_s);
    }
    return {fmt::format(
                "## UART road with the boot lines wired\n\n"
                "Click to started firmware with no hand on the device: a {} KiB image into a "
                "simulated 0x469 that runs its application (`stm32-uart-sim --pace --application "
                "--wiring {}`), its NRST and BOOT0 driven by the host's DTR and RTS through the "
                "preloaded line shim. `vantrel-updater-cli` with `uart_boot_lines={}` (BOOT0 and "
                "reset held 100 ms, 200 ms for the bootloader to start, the synchronisation, the "
                "update, Go, BOOT0 released) beside `stm32flash -b RATE -m 8n1 -i {} -w IMAGE` "
                "(its entry sequence, the write, its exit sequence's reset into the new "
                "firmware). Wall times from launch to exit, medians of {} runs each, taking "
                "turns. On the second chip the updater's 0x7F bytes at 460800 go unanswered and "
                "it resets the chip and falls back to 230400; stm32flash is given 230400. The "
                "simulator "
                "paces its line as at 460800 baud whatever the host's rate, so that row shows the "
                "cost of the missed synchronisation and the second reset, not of a slower line."
                "\n\n"
                "| chip | stm32flash rate | vantrel-updater-cli s | of which launch to device "
                "accepted s | stm32flash -i s | ratio |\n"
                "|---|---:|---:|---:|---:|---:|\n{}\n",
                setup.image.size() / 1024, kWiring, kWiring, kStm32flashSequence, setup.runs, rows),
            {}};
}

}  // namespace bench
