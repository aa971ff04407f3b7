#include "bench/station.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/timed_process.h"
#include "bench/uart_road.h"
#include "bench/uart_simulator.h"

namespace bench {
namespace {

constexpr int kBoards = 5;
constexpr std::size_t kStationImageBytes = 128 * 1024;
constexpr std::chrono::milliseconds kRunLimit{300000};
constexpr std::chrono::milliseconds kBoardLimit{120000};
const std::vector<std::string> kChipTiming{"--pace", "--erase-ms-per-page", "22",
                                           "--write-ms-per-256", "2.6"};

std::string Uid(int board) {
    return fmt::format("0102030405060708090a0b{:02x}", board);
}

// Board `n` on the fixture's port: the name is re-pointed in one step. A started board
// stays where it is and answers nothing, as a board running its firmware does.
std::unique_ptr<UartSimulator> Plug(const BenchSetup& setup, const std::string& link, int n) {
    std::vector<std::string> options = kChipTiming;
    options.insert(options.end(), {"--otp", setup.otp_path, "--uid", Uid(n), "--linger-ms",
                                   "600000"});
    auto board = std::make_unique<UartSimulator>(setup.work_dir, fmt::format("station-{}", n),
                                                 options);
    const std::string next = link + ".new";
    std::filesystem::remove(next);
    std::filesystem::create_symlink(board->Pty(), next);
    std::filesystem::rename(next, link);
    return board;
}

void CheckFlash(const std::string& flash, const std::string& expected, const std::string& host) {
    if (flash.compare(0, expected.size(), expected) != 0)
        Fail(fmt::format("{}: a board's simulated flash does not hold the image", host));
}

// Launch to exit of one station run; the next board is put on the port as soon as the
// station has printed the last one's result.
double RunUpdaterStation(const BenchSetup& setup, const std::string& resources,
                         const std::string& image) {
    const std::string link = setup.work_dir + "/ttyFIXTURE";
    std::vector<std::unique_ptr<UartSimulator>> boards;
    boards.push_back(Plug(setup, link, 1));
    const auto start = Clock::now();
    sim::ChildProcess station({VANTREL_UPDATER_CLI, "--resources", resources, "--port", link,
                               "--count", std::to_string(kBoards), "--wait", "60"});
    std::string printed;
    for (int n = 1; n <= kBoards; ++n) {
        const std::string result = fmt::format("Device {} ", n);
        while (true) {
            const auto line = station.ReadLine(kBoardLimit);
            if (!line) Fail(fmt::format("the station printed no result for board {}:\n{}", n,
                                        printed));
            printed += *line + "\n";
            if (!line->starts_with(result)) continue;
            if (line->find("): updated in ") == std::string::npos)
                Fail(fmt::format("the station failed board {}:\n{}", n, printed));
            break;
        }
        if (n < kBoards) boards.push_back(Plug(setup, link, n + 1));
    }
    const auto status = station.Wait(kBoardLimit);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 0) Fail(fmt::format("the station ended with status {}:\n{}",
                                      status.value_or(-1), printed));
    const std::string expected = WithMarker(image);
    for (auto& board : boards) {
        board->Stop();
        CheckFlash(board->Flash(), expected, "vantrel-updater-cli --count");
    }
    std::filesystem::remove(link);
    return seconds;
}

// The same boards by stm32flash, one run each, back to back: the sum of their times.
double RunStm32flashOneByOne(const BenchSetup& setup, const std::string& image_path,
                             const std::string& image) {
    double seconds = 0;
    for (int n = 1; n <= kBoards; ++n) {
        std::vector<std::string> options = kChipTiming;
        options.insert(options.end(), {"--uid", Uid(n)});
        UartSimulator board(setup.work_dir, fmt::format("station-stm32flash-{}", n), options);
        const ProcessRun run = RunTimed({"stm32flash", "-b", "460800", "-m", "8n1", "-w",
                                         image_path, "-g", "0x08000000", board.Pty()},
                                        {}, kRunLimit);
        board.Finish();
        if (run.exit_status != 0) {
            Fail(fmt::format("stm32flash failed with status {}:\n{}", run.exit_status,
                             run.errors));
        }
        CheckFlash(board.Flash(), image, "stm32flash");
        seconds += run.seconds;
    }
    return seconds;
}

}  // namespace

Section RunStation(const BenchSetup& setup) {
    const std::string image = setup.image.substr(0, kStationImageBytes);
    const std::string image_path = setup.work_dir + "/station-image.bin";
    WriteFileText(image_path, image);
    const std::string resources = UartResourcesFolder(setup, "station-resources", image);
    std::vector<double> updater;
    std::vector<double> tool;
    for (int i = 1; i <= setup.runs; ++i) {
        updater.push_back(RunUpdaterStation(setup, resources, image));
        tool.push_back(RunStm32flashOneByOne(setup, image_path, image));
        fmt::print(stderr, "Station: run {}/{}: vantrel-updater-cli {:.3f} s, stm32flash {:.3f} s\n",
                   i, setup.runs, updater.back(), tool.back());
    }
    const double updater_s = Median(updater);
    const double tool_s = Median(tool);
    return {fmt::format(
                "## Production station\n\n"
                "{} boards, one after another, through one bridge fixed in the fixture: "
                "`vantrel-updater-cli --port FIXTURE --count {} --wait 60`, a {} KiB image into "
                "simulated 0x469 chips with distinct unique IDs that take 22 ms to erase a page "
                "and 2.6 ms to program 256 bytes (`stm32-uart-sim --pace`). A started board "
                "stays on the port and answers nothing, as one running its firmware does; the "
                "next board is put on the port the moment the station has printed the last "
                "one's result, so no hand time is counted. The station probes the port until a "
                "board with another ID answers: each probe of the started board costs its "
                "synchronisation attempts and the 2 s between looks. Beside it, `stm32flash -b "
                "460800 -m 8n1 -w IMAGE -g 0x08000000` once per board, back to back (the sum of "
                "its runs; the time to start it again for each board is not counted). Medians of "
                "{} runs each, taking turns.\n\n"
                "| boards | vantrel-updater-cli station s | boards per hour | stm32flash one by "
                "one s | boards per hour | station / stm32flash |\n"
                "|---:|---:|---:|---:|---:|---:|\n"
                "| {} | {:.3f} | {:.0f} | {:.3f} | {:.0f} | {:.3f} |\n\n",
                kBoards, kBoards, image.size() / 1024, setup.runs, kBoards, updater_s,
                kBoards * 3600.0 / updater_s, tool_s, kBoards * 3600.0 / tool_s,
                updater_s / tool_s),
            {}};
}

}  // namespace bench
