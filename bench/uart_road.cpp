#include "bench/uart_road.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/timed_process.h"
#include "bench/uart_simulator.h"
#include "updaters/stm32_protocol.h"

namespace bench {
namespace {

using std::chrono::milliseconds;

constexpr double kBaud = 460800;
constexpr double kBitsPerByte = 11;  // start, 8 data, parity, stop
constexpr double kPageBytes = 2048;  // the simulated 0x469 chip's pages
constexpr milliseconds kRunLimit{300000};
// The connection holds the outputs this long before synchronising, whatever the line.
constexpr double kHoldSeconds =
    std::chrono::duration<double>(stm32_updater::limits::kOutputsOnHold +
                                  stm32_updater::limits::kOutputAOffHold)
        .count();

struct ChipTiming {
    const char* name;
    std::vector<std::string> sim_options;
    double chip_seconds;  // erase and write time the chip spends on the image
};

// One run of either host and what the simulated device saw of it.
struct Sample {
    double seconds = 0;
    std::size_t wire_bytes = 0;
    long max_rss_kib = 0;
    // The updater's stages, in seconds after launch.
    double found = 0;
    double accepted = 0;
    double updated = 0;
};

std::string ResourcesFolder(const BenchSetup& setup) {
    const std::string dir = setup.work_dir + "/uart-resources";
    std::filesystem::create_directories(dir);
    WriteFileText(dir + "/config.ini",
                  "firmware_filename=firmware.bin\n"
                  "start_address=0x08000000\n"
                  "programming_address=0x08000000\n"
                  "otp_address=0x1FFF7000\n"
                  "otp_size=512\n"
                  "fw_target_type=customer\n" +
                      fmt::format("device_id_list={}\n", kIdentity));
    WriteFileText(dir + "/firmware.bin", setup.image);
    return dir;
}

double StageAt(const ProcessRun& run, const char* prefix) {
    const auto at = run.LineAt(prefix);
    if (!at) Fail(fmt::format("vantrel-updater-cli printed no line \"{}...\"", prefix));
    return *at;
}

Sample RunUpdater(const BenchSetup& setup, const ChipTiming& timing, const std::string& resources) {
    std::vector<std::string> options = timing.sim_options;
    options.insert(options.end(), {"--otp", setup.otp_path});
    UartSimulator device(setup.work_dir, "updater", options);
    const ProcessRun run = RunTimed(
        {VANTREL_UPDATER_CLI, "--resources", resources, "--port", device.Pty(), "--wait", "0"}, {},
        kRunLimit);
    const std::size_t wire = device.Finish();
    if (run.exit_status != 0) {
        Fail(fmt::format("vantrel-updater-cli failed with status {}:\n{}", run.exit_status,
                         run.errors));
    }
    // The last word is written last, as the value 1.
    std::string expected = setup.image;
    expected.replace(expected.size() - 4, 4, std::string("\x01\0\0\0", 4));
    if (device.Flash().compare(0, expected.size(), expected) != 0) {
        Fail("vantrel-updater-cli: the simulated flash does not hold the image");
    }
    return {run.seconds,
            wire,
            run.max_rss_kib,
            StageAt(run, "Found"),
            StageAt(run, "Device accepted"),
            StageAt(run, "Updated:")};
}

Sample RunStm32flash(const BenchSetup& setup, const ChipTiming& timing) {
    UartSimulator device(setup.work_dir, "stm32flash", timing.sim_options);
    // 8n1: stm32flash reads the settings back and a pty keeps no parity; the bytes on the
    // wire are the same.
    const ProcessRun run = RunTimed({"stm32flash", "-b", "460800", "-m", "8n1", "-w",
                                     setup.image_path, "-g", "0x08000000", device.Pty()},
                                    {}, kRunLimit);
    const std::size_t wire = device.Finish();
    if (run.exit_status != 0) {
        Fail(fmt::format("stm32flash failed with status {}:\n{}", run.exit_status, run.errors));
    }
    if (device.Flash().compare(0, setup.image.size(), setup.image) != 0) {
        Fail("stm32flash: the simulated flash does not hold the image");
    }
    Sample sample;
    sample.seconds = run.seconds;
    sample.wire_bytes = wire;
    return sample;
}

template <typename Field>
double MedianOf(const std::vector<Sample>& samples, Field field) {
    std::vector<double> values;
    for (const Sample& s : samples) values.push_back(field(s));
    return Median(values);
}

double LinkSeconds(double wire_bytes) {
    return wire_bytes * kBitsPerByte / kBaud;
}

const char* YesNo(bool value) {
    return value ? "yes" : "**no**";
}

struct Row {
    std::vector<Sample> updater;
    std::vector<Sample> tool;
};

// The two hosts take turns, so that a slow spell of the machine hits both alike.
Row Measure(const BenchSetup& setup, const ChipTiming& timing, const std::string& resources) {
    Row row;
    for (int i = 1; i <= setup.runs; ++i) {
        row.updater.push_back(RunUpdater(setup, timing, resources));
        row.tool.push_back(RunStm32flash(setup, timing));
        fmt::print(stderr,
                   "UART, {}: run {}/{}: vantrel-updater-cli {:.3f} s, stm32flash {:.3f} s\n",
                   timing.name, i, setup.runs, row.updater.back().seconds, row.tool.back().seconds);
    }
    return row;
}

double Seconds(const Sample& s) {
    return s.seconds;
}

double WireBytes(const Sample& s) {
    return static_cast<double>(s.wire_bytes);
}

}  // namespace

Section RunUartRoad(const BenchSetup& setup) {
    const std::string resources = ResourcesFolder(setup);
    const double pages = static_cast<double>(setup.image.size()) / kPageBytes;
    const double writes = static_cast<double>(setup.image.size()) / 256.0;
    const ChipTiming timings[] = {
        {"instant flash", {"--pace"}, 0},
        {"22 ms/page erase, 2.6 ms/256 B write",
         {"--pace", "--erase-ms-per-page", "22", "--write-ms-per-256", "2.6"},
         pages * 0.022 + writes * 0.0026},
    };

    std::string results;
    std::string stages;
    std::string wire;
    std::string excess;
    // Command, address and data of each 256-byte chunk, each awaiting its ACK.
    const double round_trips = 3 * writes;
    Section section;
    for (const ChipTiming& timing : timings) {
        const Row row = Measure(setup, timing, resources);
        const double updater_s = MedianOf(row.updater, Seconds);
        const double tool_s = MedianOf(row.tool, Seconds);
        const double updater_wire = MedianOf(row.updater, WireBytes);
        const double tool_wire = MedianOf(row.tool, WireBytes);
        const double limit = LinkSeconds(updater_wire) + timing.chip_seconds;
        const double tool_limit = LinkSeconds(tool_wire) + timing.chip_seconds;
        const double ratio = updater_s / tool_s;
        results +=
            fmt::format("| {} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {} | {} |\n",
                        timing.name, updater_s, tool_s, ratio, limit, updater_s / limit,
                        tool_s / tool_limit, YesNo(ratio <= 1.0), YesNo(updater_s <= limit * 1.1));
        stages += fmt::format(
            "| {} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.3f} |\n", timing.name,
            MedianOf(row.updater, [](const Sample& s) { return s.found; }),
            MedianOf(row.updater, [](const Sample& s) { return s.accepted - s.found; }),
            MedianOf(row.updater, [](const Sample& s) { return s.updated - s.accepted; }),
            MedianOf(row.updater, [](const Sample& s) { return s.seconds - s.updated; }), tool_s);
        wire +=
            fmt::format("| {} | {:.0f} | {:.0f} | {:.3f} | {:.3f} |\n", timing.name, updater_wire,
                        tool_wire, LinkSeconds(updater_wire), timing.chip_seconds);
        const double updater_excess = updater_s - limit;
        const double tool_excess = tool_s - tool_limit;
        excess += fmt::format("| {} | {:.3f} | {:.3f} | {:.0f} | {:.3f} | {:.0f} |\n", timing.name,
                              updater_excess, kHoldSeconds,
                              (updater_excess - kHoldSeconds) / round_trips * 1e6, tool_excess,
                              tool_excess / round_trips * 1e6);
        if (timing.chip_seconds == 0) {
            section.memory.push_back(
                {"vantrel-updater-cli", "UART update (512 KiB)",
                 Mib(static_cast<long>(MedianOf(row.updater, [](const Sample& s) {
                     return static_cast<double>(s.max_rss_kib);
                 })))});
        }
    }

    section.markdown = fmt::format(
        "## UART road\n\n"
        "A {} KiB image through `vantrel-updater-cli --port PTY` and through `stm32flash -b "
        "460800 -m 8n1 -w IMAGE -g 0x08000000 PTY`, each against `stm32-uart-sim --pace` "
        "(the simulated 0x469 bootloader pacing its line like a 460800-baud 8E1 link, 11 bits "
        "a byte). Wall times from launch to exit, medians of {} runs each, the two hosts "
        "taking turns. Link limit: the updater's bytes on the wire, both ways, x 11 / 460800 "
        "s, plus the chip's erase and write time of the row. Goal: ratio at most 1.0 and the "
        "updater within 10 % of the limit.\n\n"
        "| chip timing | vantrel-updater-cli s | stm32flash s | ratio | link limit s | "
        "updater / limit | stm32flash / its limit | ratio <= 1.0 | within 10 % |\n"
        "|---|---:|---:|---:|---:|---:|---:|---|---|\n{}\n"
        "Where the updater's time goes (s, medians; stages from the times its lines arrive; "
        "the connection includes the fixed 300 ms output hold before synchronising):\n\n"
        "| chip timing | launch to port found | connect and identity | erase, write and Go | "
        "exit | stm32flash, whole run |\n"
        "|---|---:|---:|---:|---:|---:|\n{}\n"
        "Bytes on the wire, both ways, and the modelled times (s):\n\n"
        "| chip timing | updater bytes | stm32flash bytes | updater link time | chip time |\n"
        "|---|---:|---:|---:|---:|\n{}\n"
        "Time beyond the link limit, and what is left of it per command round trip once the "
        "updater's fixed output hold is taken off ({:.0f} round trips: command, address and "
        "data of each 256-byte chunk, each awaiting its ACK; the few of the connection are "
        "not counted):\n\n"
        "| chip timing | updater s | of it, output hold s | updater per round trip us | "
        "stm32flash s | stm32flash per round trip us |\n"
        "|---|---:|---:|---:|---:|---:|\n{}\n",
        setup.image.size() / 1024, setup.runs, results, stages, wire, round_trips, excess);
    return section;
}

}  // namespace bench
