#include "bench/uart_loader_road.h"

#include <fmt/format.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "bench/timed_process.h"
#include "bench/uart_road.h"
#include "bench/uart_simulator.h"

namespace bench {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kPageBytes = 2048;  // the simulated 0x469's pages (two banks)
constexpr std::size_t kProgramUnit = 8;   // and its programming unit
constexpr double kEraseSeconds = 0.022;   // a page, realistic timing
constexpr double kWriteSeconds = 0.0026;  // 256 bytes, realistic timing
constexpr double kLoaderBaud = 2000000;
constexpr double kBitsPerByte = 11;  // start, 8 data, even parity, stop
constexpr milliseconds kRunLimit{300000};

// One image, the flash it meets and the goal it is measured against.
struct Case {
    const char* name;
    std::string image;  // what both hosts write
    std::string image_path;
    std::string before;  // the flash at the start, from 0x08000000; empty: erased
    bool realistic;      // 22 ms a page erase, 2.6 ms a 256 bytes programmed; else instant
    double goal;         // updater / stm32flash at most this; 0: none
};

// What the flash must do to turn `before` into `after`, the loader's way: a page that already
// holds its bytes is left alone, one that differs is erased unless blank, and its units that
// are not all 0xFF are programmed.
struct FlashWork {
    std::size_t pages = 0;
    std::size_t held = 0;
    std::size_t erased = 0;
    std::size_t programmed_bytes = 0;

    double FlashSeconds(bool realistic) const {
        if (!realistic) return 0;
        return static_cast<double>(erased) * kEraseSeconds +
               static_cast<double>(programmed_bytes) / 256.0 * kWriteSeconds;
    }
    // The programmed bytes on a 2 Mbaud line, frames and answers left out.
    double LinkSeconds() const {
        return static_cast<double>(programmed_bytes) * kBitsPerByte / kLoaderBaud;
    }
};

bool AllErased(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\xff'; });
}

FlashWork WorkFor(std::string before, const std::string& after) {
    before.resize(after.size(), '\xff');
    FlashWork work;
    for (std::size_t at = 0; at < after.size(); at += kPageBytes) {
        const std::string_view old = std::string_view(before).substr(at, kPageBytes);
        const std::string_view page = std::string_view(after).substr(at, kPageBytes);
        ++work.pages;
        if (old == page) {
            ++work.held;
            continue;
        }
        if (!AllErased(old)) ++work.erased;
        for (std::size_t unit = 0; unit < page.size(); unit += kProgramUnit) {
            if (!AllErased(page.substr(unit, kProgramUnit))) work.programmed_bytes += kProgramUnit;
        }
    }
    return work;
}

// Another firmware of the same size, as a device in the field holds before its update.
std::string OlderFirmware(std::size_t size) {
    std::string image(size, '\0');
    std::mt19937 random(11);
    for (char& c : image) c = static_cast<char>(random() & 0xFF);
    return WithMarker(image);
}

std::vector<std::string> SimOptions(const BenchSetup& setup, const Case& c,
                                    const std::string& before_path) {
    // The bootloader's line paced like 460800 baud 8E1; after Go into SRAM the emulated core's
    // USART1 times the loader's line at the rate the host set.
    std::vector<std::string> options{"--pace", "--otp", setup.otp_path};
    if (c.realistic) {
        options.insert(options.end(), {"--erase-ms-per-page", "22", "--write-ms-per-256", "2.6"});
    }
    if (!before_path.empty()) options.insert(options.end(), {"--flash", before_path});
    return options;
}

// One run of the updater and where its time went, in seconds.
struct Sample {
    double seconds = 0;    // launch to exit
    double accepted = 0;   // launch to "Device accepted"
    double to_loader = 0;  // from then until the loader greeted (written, read back, started)
    double update = 0;     // through the loader, the last CRC included
    double go = 0;         // the loader's Go answered
    double exit = 0;       // the result line to the exit
    std::size_t pages_skipped = 0;
};

double StageAt(const ProcessRun& run, const char* prefix) {
    const auto at = run.LineAt(prefix);
    if (!at) Fail(fmt::format("vantrel-updater-cli printed no line \"{}...\"", prefix));
    return *at;
}

// Milliseconds of a stage in the report row, in seconds; 0 for a stage not reached.
double StageSeconds(const QJsonObject& row, const char* stage) {
    return row["stage_ms"].toObject()[stage].toDouble() / 1000.0;
}

QJsonObject LastReportRow(const std::string& path) {
    const QByteArray text = QByteArray::fromStdString(ReadFileText(path)).trimmed();
    const QJsonDocument row = QJsonDocument::fromJson(text.mid(text.lastIndexOf('\n') + 1));
    if (!row.isObject()) Fail("vantrel-updater-cli wrote no report row to " + path);
    return row.object();
}

// The result line's count of pages that already held the image; the benchmark ends when the
// image did not go through the RAM loader, as a silent fallback to the bootloader would.
std::size_t PagesSkipped(const ProcessRun& run, std::size_t pages) {
    static const std::regex result(
        R"(^Updated in \d+\.\d s through the RAM loader at 2000000 baud; (\d+) of (\d+) pages )"
        R"(already held the image$)");
    for (const TimedLine& line : run.lines) {
        std::smatch match;
        if (!std::regex_match(line.text, match, result)) continue;
        if (std::stoul(match[2]) != pages) {
            Fail(fmt::format("vantrel-updater-cli counted {} pages, not {}: {}", match[2].str(),
                             pages, line.text));
        }
        return std::stoul(match[1]);
    }
    std::string said;
    for (const TimedLine& line : run.lines) said += line.text + "\n";
    Fail("vantrel-updater-cli did not write through the RAM loader at 2000000 baud:\n" + said +
         run.errors);
}

Sample RunUpdater(const BenchSetup& setup, const Case& c, const std::string& resources,
                  const std::vector<std::string>& sim_options, const FlashWork& work) {
    const std::string report = setup.work_dir + "/loader-report.jsonl";
    std::filesystem::remove(report);
    UartSimulator device(setup.work_dir, "loader-updater", sim_options);
    const ProcessRun run = RunTimed({VANTREL_UPDATER_CLI, "--resources", resources, "--port",
                                     device.Pty(), "--wait", "0", "--report", report},
                                    {}, kRunLimit);
    device.Finish();
    if (run.exit_status != 0) {
        Fail(fmt::format("vantrel-updater-cli failed with status {}:\n{}", run.exit_status,
                         run.errors));
    }
    if (device.Flash().compare(0, c.image.size(), WithMarker(c.image)) != 0) {
        Fail("vantrel-updater-cli: the simulated flash does not hold the image");
    }
    Sample sample;
    sample.pages_skipped = PagesSkipped(run, work.pages);
    if (sample.pages_skipped != work.held) {
        Fail(
            fmt::format("the loader left {} pages alone, the floor counts {}: the floor would "
                        "not be this row's",
                        sample.pages_skipped, work.held));
    }
    const QJsonObject row = LastReportRow(report);
    const double found = StageAt(run, "Found");
    sample.seconds = run.seconds;
    sample.accepted = StageAt(run, "Device accepted");
    // The connection's stage runs from "Found" until the loader greeted and the first frame
    // went out.
    sample.to_loader = StageSeconds(row, "connect") - (sample.accepted - found);
    sample.update = StageSeconds(row, "write") + StageSeconds(row, "verify");
    sample.go = StageSeconds(row, "start");
    sample.exit = run.seconds - StageAt(run, "Updated:");
    return sample;
}

const char* YesNo(bool value) {
    return value ? "yes" : "**no**";
}

std::string Ratio(double seconds, double floor) {
    return floor > 0 ? fmt::format("{:.2f}", seconds / floor) : "-";
}

}  // namespace

Section RunUartLoaderRoad(const BenchSetup& setup) {
    const std::string gapped_path = setup.work_dir + "/loader-gapped.bin";
    const std::vector<Case> cases = {
        {"dense, realistic timing", setup.image, setup.image_path, "", true, 0.50},
        {"every other page blank, realistic timing", Gapped(setup.image), gapped_path, "", true,
         0.30},
        {"the same image again, realistic timing", setup.image, setup.image_path,
         WithMarker(setup.image), true, 0.10},
        {"dense, instant flash", setup.image, setup.image_path, "", false, 0.25},
        // The usual update: the dense row's goal, with every page to erase first.
        {"dense over an older firmware, realistic timing", setup.image, setup.image_path,
         OlderFirmware(setup.image.size()), true, 0.50},
    };
    WriteFileText(gapped_path, cases[1].image);

    std::string results;
    std::string stages;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string before_path;
        if (!c.before.empty()) {
            before_path = fmt::format("{}/loader-before-{}.bin", setup.work_dir, i);
            WriteFileText(before_path, c.before);
        }
        const std::vector<std::string> options = SimOptions(setup, c, before_path);
        const std::string resources = UartResourcesFolder(
            setup, "loader-resources-" + std::to_string(i), c.image, UartRoad::RamLoader);
        const FlashWork work = WorkFor(c.before, WithMarker(c.image));
        std::vector<Sample> updater;
        std::vector<double> tool;
        // The two hosts take turns, so that a slow spell of the machine hits both alike.
        for (int run = 1; run <= setup.runs; ++run) {
            updater.push_back(RunUpdater(setup, c, resources, options, work));
            tool.push_back(RunStm32flash(setup, options, c.image, c.image_path, false).seconds);
            fmt::print(stderr,
                       "UART through the RAM loader, {}: run {}/{}: vantrel-updater-cli {:.3f} "
                       "s, stm32flash {:.3f} s\n",
                       c.name, run, setup.runs, updater.back().seconds, tool.back());
        }
        const double updater_s = MedianOf(updater, [](const Sample& s) { return s.seconds; });
        const double tool_s = Median(tool);
        const double ratio = updater_s / tool_s;
        const std::string goal =
            c.goal > 0 ? fmt::format("{} (<= {:.2f})", YesNo(ratio <= c.goal), c.goal) : "";
        const double flash_s = work.FlashSeconds(c.realistic);
        const double link_s = work.LinkSeconds();
        results += fmt::format(
            "| {} | {:.3f} | {:.3f} | {:.3f} | {} | {} / {} | {:.3f} | {:.3f} | {} |\n", c.name,
            updater_s, tool_s, ratio, goal, work.erased, work.programmed_bytes / 1024, flash_s,
            link_s, Ratio(updater_s, std::max(flash_s, link_s)));
        stages += fmt::format("| {} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {} of {} |\n",
                              c.name, MedianOf(updater, [](const Sample& s) { return s.accepted; }),
                              MedianOf(updater, [](const Sample& s) { return s.to_loader; }),
                              MedianOf(updater, [](const Sample& s) { return s.update; }),
                              MedianOf(updater, [](const Sample& s) { return s.go; }),
                              MedianOf(updater, [](const Sample& s) { return s.exit; }), work.held,
                              work.pages);
    }

    Section section;
    section.markdown = fmt::format(
        "## UART road through the RAM loader\n\n"
        "A {} KiB image through `vantrel-updater-cli --port PTY` (the RAM loader, its default: "
        "the loader goes into SRAM through the bootloader at 460800 baud, then the image at "
        "2000000 baud) and through `stm32flash -b 460800 -m 8n1 -w IMAGE -g 0x08000000 PTY`, "
        "each against its own `stm32-uart-sim --pace` (the simulated 0x469, two banks of 2 KiB "
        "pages, whose emulated Cortex-M4 runs what Go starts in SRAM: the loader's code, its "
        "USART1 and flash controller modelled). Wall times from launch to exit, medians of {} "
        "runs each, the two hosts taking turns. Every run's flash is checked, and the "
        "updater's result line must say \"through the RAM loader at 2000000 baud\" with the "
        "pages the row leaves alone, or the benchmark stops. Realistic timing: 22 ms to erase "
        "a page, 2.6 ms to program 256 bytes, on both sides. Rows: the image over an erased "
        "chip; every other page of it erased (0xFF); the same image on a chip that already "
        "holds it and its start marker; the image with instant flash; the image over another "
        "firmware, so that every page is erased first.\n\n"
        "Flash alone: the pages the row must erase x 22 ms plus the bytes it must program / "
        "256 x 2.6 ms (0 with instant flash). Link: those bytes at 2000000 baud, 11 bits a "
        "byte, without frames or answers. The floor is the larger of the two: no host can "
        "finish sooner. stm32flash erases and writes every page of the image whatever it "
        "holds.\n\n"
        "| image, chip and timing | vantrel-updater-cli s | stm32flash s | ratio | goal | "
        "pages erased / KiB programmed | flash alone s | link s | updater / floor |\n"
        "|---|---:|---:|---:|---|---:|---:|---:|---:|\n{}\n"
        "Where the updater's time goes (s, medians; launch to accepted from the times its lines "
        "arrive, the rest from its report's `stage_ms`): the loader's start covers the image "
        "check, the loader's Write Memory, its read-back and Go at 460800 baud and the wait for "
        "its greeting at 2000000 baud; the update every page's CRC, the erases and writes, the "
        "CRC of the range and the start marker.\n\n"
        "| image, chip and timing | launch to accepted | loader start and greeting | update | "
        "Go | exit | pages left alone |\n"
        "|---|---:|---:|---:|---:|---:|---:|\n{}\n",
        setup.image.size() / 1024, setup.runs, results, stages);
    return section;
}

}  // namespace bench
