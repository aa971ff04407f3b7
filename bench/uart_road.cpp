/*
 * Times a firmware image being written over a simulated serial line by two host programs,
 * vantrel-updater-cli and stm32flash, and turns the timings into Markdown tables. RunUartRoad
 * builds the cases and Measure alternates the hosts; each run gets its own simulator, launches its
 * host on the simulator's pty and compares the flash before its sample counts. The medians then
 * stand beside a modelled limit made of wire bytes and chip time. A failed host, a missing output
 * line or wrong flash content goes to Fail, so such a run adds no row. Gapped, RunStm32flash and
 * UartResourcesFolder lie outside the unnamed namespace because the RAM loader benchmark calls
 * them too.
 */
#include "bench/uart_road.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bench/timed_process.h"
#include "bench/uart_simulator.h"
#include "updaters/stm32_protocol.h"

namespace bench {
namespace {

using std::chrono::milliseconds;

// LinkSeconds divides by this rate, while the stm32flash command and the report text spell out
// 460800 themselves, so all of them have to change together.
constexpr double kBaud = 460800;
constexpr double kBitsPerByte = 11;       // start, 8 data, parity, stop
constexpr std::size_t kPageBytes = 2048;  // the simulated 0x469 chip's pages
constexpr std::size_t kProgramUnit = 8;   // and its programming unit
// Given to RunTimed for one run of one host. For scale, 512 KiB with realistic timing needs about
// 12.5 s of line time and 11 s of chip time.
constexpr milliseconds kRunLimit{300000};

// One image on one line, and the goals it is measured against.
struct Case {
    const char* name;
    std::string image;
    std::string image_path;
    std::vector<std::string> sim_options;
    // Enters the limits of both hosts. It has to agree with the timing options in sim_options,
    // since nothing derives one from the other.
    double chip_seconds;  // erase and write time the chip spends on the image
    double ratio_goal;    // updater / stm32flash at most this; 0: none
    double limit_goal;    // updater / link limit at most this; 0: none
    bool verify = false;  // both hosts read the image back: --verify and -v
};

// One run of either host and what the simulated device saw of it.
struct Sample {
    double seconds = 0;
    std::size_t wire_bytes = 0;
    // Filled for the updater only; a stm32flash sample keeps 0 here and in the three stage fields
    // below.
    long max_rss_kib = 0;
    long switches = 0;  // voluntary context switches of the host
    // The updater's stages, in seconds after launch.
    double found = 0;
    double accepted = 0;
    double updated = 0;
};

// Turns a missing progress line into a failure, so a reworded message in the updater stops the
// benchmark instead of entering the table as a stage of 0 s.
double StageAt(const ProcessRun& run, const char* prefix) {
    const auto at = run.LineAt(prefix);
    if (!at) Fail(fmt::format("vantrel-updater-cli printed no line \"{}...\"", prefix));
    return *at;
}

// One checked run: the simulator has to exist before the command is built, because its pty is the
// port argument, and it has to outlive the flash comparison.
Sample RunUpdater(const BenchSetup& setup, const Case& c, const std::string& resources) {
    // A copy, as the case is const and shared by all runs; only the updater's simulator gets the
    // OTP file here.
    std::vector<std::string> options = c.sim_options;
    options.insert(options.end(), {"--otp", setup.otp_path});
    UartSimulator device(setup.work_dir, "updater", options);
    // The system bootloader's road, whatever config.ini says, beside stm32flash's.
    std::vector<std::string> command{VANTREL_UPDATER_CLI, "--resources", resources, "--port",
                                     device.Pty(),        "--wait",      "0",       "--no-loader"};
    if (c.verify) command.emplace_back("--verify");
    const ProcessRun run = RunTimed(command, {}, kRunLimit);
    const std::size_t wire = device.Finish();
    if (run.exit_status != 0) {
        Fail(fmt::format("vantrel-updater-cli failed with status {}:\n{}", run.exit_status,
                         run.errors));
    }
    // The updater leaves the image with its marker in flash, so the plain image would not match.
    // Only the image's length is compared; bytes after it do not count.
    const std::string expected = WithMarker(c.image);
    if (device.Flash().compare(0, expected.size(), expected) != 0) {
        Fail("vantrel-updater-cli: the simulated flash does not hold the image");
    }
    // Filled by position in the order of Sample's fields. The memory and switch counts are both
    // long, so swapping them would still compile.
    return {run.seconds,
            wire,
            run.max_rss_kib,
            run.voluntary_switches,
            StageAt(run, "Found"),
            StageAt(run, "Device accepted"),
            StageAt(run, "Updated:")};
}

// Adapts the shared five-argument overload to a Sample. This overload hides that one from ordinary
// lookup inside the unnamed namespace; the call finds it through the namespace of its BenchSetup
// argument.
Sample RunStm32flash(const BenchSetup& setup, const Case& c) {
    const Stm32flashRun run = RunStm32flash(setup, c.sim_options, c.image, c.image_path, c.verify);
    Sample sample;
    sample.seconds = run.seconds;
    sample.wire_bytes = run.wire_bytes;
    sample.switches = run.voluntary_switches;
    return sample;
}

// Time for the bytes of both directions laid end to end, with no gaps or waiting: 524288 bytes x
// 11 / 460800 is about 12.52 s.
double LinkSeconds(double wire_bytes) {
    return wire_bytes * kBitsPerByte / kBaud;
}

const char* YesNo(bool value) {
    return value ? "yes" : "**no**";
}

// Both vectors grow together, so equal indexes belong to the same round.
struct Row {
    std::vector<Sample> updater;
    std::vector<Sample> tool;
};

// The two hosts take turns, so that a slow spell of the machine hits both alike.
Row Measure(const BenchSetup& setup, const Case& c, const std::string& resources) {
    Row row;
    for (int i = 1; i <= setup.runs; ++i) {
        row.updater.push_back(RunUpdater(setup, c, resources));
        row.tool.push_back(RunStm32flash(setup, c));
        fmt::print(stderr,
                   "UART, {}: run {}/{}: vantrel-updater-cli {:.3f} s, stm32flash {:.3f} s\n",
                   c.name, i, setup.runs, row.updater.back().seconds, row.tool.back().seconds);
    }
    return row;
}

double Seconds(const Sample& s) {
    return s.seconds;
}

double WireBytes(const Sample& s) {
    return static_cast<double>(s.wire_bytes);
}

double Switches(const Sample& s) {
    return static_cast<double>(s.switches);
}

// The Writes the updater sends for `image`: the blank-free runs of its body, then the unit
// that holds the last word.
std::size_t UpdaterWrites(const std::string& image) {
    const auto bytes = std::as_bytes(std::span(image));
    const std::size_t body = stm32_updater::MarkerUnitOffset(image.size(), kProgramUnit);
    return stm32_updater::PlanWrites(bytes.first(body), kProgramUnit, true).size() + 1;
}

// Blocks of 256 bytes, rounded up: 524288 bytes give 2048 and 257 bytes give 2. Blank blocks count
// as well, so the gapped image gives the same number as the dense one.
std::size_t ToolWrites(const std::string& image) {
    return (image.size() + 255) / 256;
}

}  // namespace

// Blanks the second, fourth and later even pages and keeps the first. A page is blanked only if it
// lies wholly inside the image, so the size never changes: 10240 bytes lose the pages at 2048 and
// 6144, and 5000 bytes only the one at 2048.
std::string Gapped(std::string image) {
    for (std::size_t at = kPageBytes; at + kPageBytes <= image.size(); at += 2 * kPageBytes) {
        image.replace(at, kPageBytes, std::string(kPageBytes, '\xff'));
    }
    return image;
}

// The caller passes the same image twice, as bytes and as a file: stm32flash writes the file, and
// the flash is checked against the bytes. No marker is expected, because this host writes the
// image unchanged.
Stm32flashRun RunStm32flash(const BenchSetup& setup, const std::vector<std::string>& sim_options,
                            const std::string& image, const std::string& image_path, bool verify) {
    UartSimulator device(setup.work_dir, "stm32flash", sim_options);
    // 8n1: stm32flash reads the settings back and a pty keeps no parity; the bytes on the
    // wire are the same.
    std::vector<std::string> command{"stm32flash", "-b", "460800", "-m", "8n1", "-w", image_path};
    if (verify) command.emplace_back("-v");
    // Appended last so that the optional -v stays among the options and the pty ends the command.
    command.insert(command.end(), {"-g", "0x08000000", device.Pty()});
    const ProcessRun run = RunTimed(command, {}, kRunLimit);
    const std::size_t wire = device.Finish();
    if (run.exit_status != 0) {
        Fail(fmt::format("stm32flash failed with status {}:\n{}", run.exit_status, run.errors));
    }
    if (device.Flash().compare(0, image.size(), image) != 0) {
        Fail("stm32flash: the simulated flash does not hold the image");
    }
    return {run.seconds, wire, run.voluntary_switches};
}

// Writes the plain image, without the marker that the later flash check expects. The folder serves
// every run of a case, so callers put the case index into the name to keep cases apart.
std::string UartResourcesFolder(const BenchSetup& setup, const std::string& name,
                                const std::string& image, UartRoad road) {
    const std::string dir = setup.work_dir + "/" + name;
    std::filesystem::create_directories(dir);
    WriteFileText(dir + "/config.ini",
                  "firmware_filename=firmware.bin\n"
                  "start_address=0x08000000\n"
                  "programming_address=0x08000000\n"
                  "otp_address=0x1FFF7000\n"
                  "otp_size=512\n"
                  "fw_target_type=customer\n" +
                      fmt::format("uart_loader={}\ndevice_id_list={}\n",
                                  road == UartRoad::RamLoader ? "auto" : "off", kIdentity));
    WriteFileText(dir + "/firmware.bin", image);
    return dir;
}

Section RunUartRoad(const BenchSetup& setup) {
    // Fractions, not rounded up. For 512 KiB they are 256 pages and 2048 blocks, so the realistic
    // row gets 256 x 0.022 + 2048 x 0.0026 = 10.96 s of chip time.
    const double pages = static_cast<double>(setup.image.size()) / kPageBytes;
    const double writes = static_cast<double>(setup.image.size()) / 256.0;
    const std::string gapped_path = setup.work_dir + "/gapped.bin";
    // Order matters: index 1 has to stay the gapped image, which is written to its file below, and
    // index 0 supplies the memory figure.
    std::vector<Case> cases = {
        {"dense, instant flash", setup.image, setup.image_path, {"--pace"}, 0, 1.0, 1.03},
        {"every other page blank, instant flash",
         Gapped(setup.image),
         gapped_path,
         {"--pace"},
         0,
         0.6,
         0},
        {"dense, 22 ms/page erase, 2.6 ms/256 B write",
         setup.image,
         setup.image_path,
         {"--pace", "--erase-ms-per-page", "22", "--write-ms-per-256", "2.6"},
         pages * 0.022 + writes * 0.0026,
         1.0,
         0},
        {"dense, instant flash, read back (--verify, -v)",
         setup.image,
         setup.image_path,
         {"--pace"},
         0,
         0,
         0,
         true},
    };
    // Has to come before the first measurement, since stm32flash opens the file by path; the
    // updater reads its own copy from the resources folder.
    WriteFileText(gapped_path, cases[1].image);

    // Bodies of the four tables; each case appends one line to each of them.
    std::string results;
    std::string stages;
    std::string wire;
    std::string overhead;
    Section section;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Row row = Measure(
            setup, c, UartResourcesFolder(setup, "uart-resources-" + std::to_string(i), c.image));
        const double updater_s = MedianOf(row.updater, Seconds);
        const double tool_s = MedianOf(row.tool, Seconds);
        const double updater_wire = MedianOf(row.updater, WireBytes);
        const double tool_wire = MedianOf(row.tool, WireBytes);
        // Realistic chip timing: the chip's time counts for the bytes each host writes.
        const double limit = LinkSeconds(updater_wire) + c.chip_seconds;
        const double tool_limit = LinkSeconds(tool_wire) + c.chip_seconds;
        // A ratio of two medians, not the median of the ratios of each round.
        const double ratio = updater_s / tool_s;
        const std::string ratio_goal =
            c.ratio_goal > 0
                ? fmt::format("{} (<= {:.2f})", YesNo(ratio <= c.ratio_goal), c.ratio_goal)
                : "";
        // Compared as a product: a goal of 1.03 lets the updater take at most 3 % longer than its
        // limit.
        const std::string limit_goal =
            c.limit_goal > 0 ? fmt::format("{} (<= {:.2f})",
                                           YesNo(updater_s <= limit * c.limit_goal), c.limit_goal)
                             : "";
        results +=
            fmt::format("| {} | {:.3f} | {:.3f} | {:.3f} | {} | {:.3f} | {:.3f} | {} | {:.3f} |\n",
                        c.name, updater_s, tool_s, ratio, ratio_goal, limit, updater_s / limit,
                        limit_goal, tool_s / tool_limit);
        // Differences are taken inside each run before the median. They add up to the whole time
        // within one run, but the medians in a row need not.
        stages += fmt::format(
            "| {} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.3f} |\n", c.name,
            MedianOf(row.updater, [](const Sample& s) { return s.found; }),
            MedianOf(row.updater, [](const Sample& s) { return s.accepted - s.found; }),
            MedianOf(row.updater, [](const Sample& s) { return s.updated - s.accepted; }),
            MedianOf(row.updater, [](const Sample& s) { return s.seconds - s.updated; }), tool_s);
        wire += fmt::format("| {} | {:.0f} | {:.0f} | {:.3f} | {:.3f} | {:.3f} |\n", c.name,
                            updater_wire, tool_wire, LinkSeconds(updater_wire),
                            LinkSeconds(tool_wire), c.chip_seconds);
        const auto updater_writes = static_cast<double>(UpdaterWrites(c.image));
        const auto tool_writes = static_cast<double>(ToolWrites(c.image));
        // Time beyond the limit spread over the Writes: 0.2048 s over 2048 Writes is 100 us each.
        // In the read-back row the waits of the reads fall into this figure too, because the
        // divisor counts Writes alone.
        overhead += fmt::format(
            "| {} | {:.0f} | {:.0f} | {:.0f} | {:.1f} | {:.0f} | {:.0f} | {:.1f} |\n", c.name,
            updater_writes, (updater_s - limit) / updater_writes * 1e6,
            MedianOf(row.updater, Switches), MedianOf(row.updater, Switches) / updater_writes,
            tool_writes, (tool_s - tool_limit) / tool_writes * 1e6,
            MedianOf(row.tool, Switches) / tool_writes);
        // One memory entry for the whole section, taken from the dense case.
        if (i == 0) {
            section.memory.push_back(
                {"vantrel-updater-cli", "UART update (512 KiB)",
                 Mib(static_cast<long>(MedianOf(row.updater, [](const Sample& s) {
                     return static_cast<double>(s.max_rss_kib);
                 })))});
        }
    }

    // The placeholders are filled by position, so the tables have to keep the order of the
    // arguments at the end.
    section.markdown = fmt::format(
        "## UART road\n\n"
        "A {} KiB image through `vantrel-updater-cli --no-loader --port PTY` (the system "
        "bootloader's road; the RAM loader's is the next section) and through `stm32flash -b "
        "460800 -m 8n1 -w IMAGE -g 0x08000000 PTY`, each against `stm32-uart-sim --pace` "
        "(the simulated 0x469 bootloader pacing its line like a 460800-baud 8E1 link, 11 bits "
        "a byte). Wall times from launch to exit, medians of {} runs each, the two hosts "
        "taking turns. Rows: the image as it is (dense); the same image with every other "
        "2 KiB page erased (0xFF), which the updater does not send; the dense image on a chip "
        "that takes 22 ms to erase a page and 2.6 ms to program 256 bytes; the dense image "
        "written and read back (`--verify`: Read Memory after the body, before the last unit; "
        "`stm32flash -v`: each block read back after its Write). Link limit: the "
        "updater's bytes on the wire, both ways, x 11 / 460800 s, plus the chip's erase and "
        "write time of the row.\n\n"
        "| image and chip timing | vantrel-updater-cli s | stm32flash s | ratio | ratio goal | "
        "link limit s | updater / limit | limit goal | stm32flash / its limit |\n"
        "|---|---:|---:|---:|---|---:|---:|---|---:|\n{}\n"
        "Where the updater's time goes (s, medians; stages from the times its lines arrive):"
        "\n\n"
        "| image and chip timing | launch to port found | connect and identity | erase, write "
        "and Go | exit | stm32flash, whole run |\n"
        "|---|---:|---:|---:|---:|---:|\n{}\n"
        "Bytes on the wire, both ways, and the modelled times (s):\n\n"
        "| image and chip timing | updater bytes | stm32flash bytes | updater link time | "
        "stm32flash link time | chip time |\n"
        "|---|---:|---:|---:|---:|---:|\n{}\n"
        "Per Write (command, address and data, each awaiting its ACK): the time beyond the "
        "link limit, and the host's voluntary context switches (medians; the updater's count "
        "covers its worker and serial threads):\n\n"
        "| image and chip timing | updater Writes | updater beyond the limit us/Write | updater "
        "context switches | per Write | stm32flash Writes | stm32flash beyond its limit "
        "us/Write | stm32flash switches per Write |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|\n{}\n",
        setup.image.size() / 1024, setup.runs, results, stages, wire, overhead);
    return section;
}

}  // namespace bench
