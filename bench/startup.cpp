#include "bench/startup.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/timed_process.h"
#include "bench/usb_road.h"

namespace bench {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kRunLimit{300000};

// The window's look: the demo's fonts and background picture.
std::vector<std::string> Branding() {
    const std::string demo = VANTREL_DEMO_RESOURCES_DIR;
    return {demo + "/VantrelSans-Regular.otf", demo + "/VantrelSans-Bold.otf",
            demo + "/background.png"};
}

ProcessRun RunProbe(const std::string& resources, const std::string& device, bool update) {
    std::vector<std::string> argv = {VANTREL_STARTUP_PROBE, "--resources", resources};
    if (update) argv.push_back("--update");
    ProcessRun run = RunTimed(
        argv, {{"QT_QPA_PLATFORM", "offscreen"}, {"VANTREL_DFU_SIM_DIR", device}}, kRunLimit);
    if (run.exit_status != 0 || !run.LineAt("shown")) {
        Fail(fmt::format("the window probe failed with status {}:\n{}", run.exit_status,
                         run.errors));
    }
    return run;
}

}  // namespace

Section RunStartup(const BenchSetup& setup, const std::vector<MemoryFigure>& headless) {
    const std::string resources = UsbResourcesFolder(setup, "window-resources", Branding());
    const std::string device = setup.work_dir + "/window-device";
    std::vector<double> shown;
    std::vector<double> rss;
    for (int i = 1; i <= setup.runs; ++i) {
        FreshDfuDevice(setup, device);
        const ProcessRun run = RunProbe(resources, device, false);
        shown.push_back(*run.LineAt("shown"));
        rss.push_back(static_cast<double>(run.max_rss_kib));
        fmt::print(stderr, "Start-up: run {}/{}: window shown after {:.3f} s\n", i, setup.runs,
                   shown.back());
    }
    FreshDfuDevice(setup, device);
    const ProcessRun update = RunProbe(resources, device, true);
    if (!update.LineAt("done")) Fail("the window probe's update did not end in DONE");
    if (ReadFileText(device + "/flash.bin").compare(0, setup.image.size(), setup.image) != 0) {
        Fail("the window probe's update: the simulated flash does not hold the image");
    }
    fmt::print(stderr, "Start-up: the window's update took {:.3f} s\n", update.seconds);

    std::vector<MemoryFigure> memory = {
        {"vantrel-updater (window)", "start-up, until shown", Mib(static_cast<long>(Median(rss)))},
        {"vantrel-updater (window)", "USB update (512 KiB, dfu-util included)",
         Mib(update.max_rss_kib)}};
    memory.insert(memory.end(), headless.begin(), headless.end());
    std::string rows;
    for (const MemoryFigure& figure : memory) {
        rows += fmt::format("| {} | {} | {:.1f} |\n", figure.program, figure.during,
                            figure.max_rss_mib);
    }

    Section section;
    section.markdown = fmt::format(
        "## Start-up and memory\n\n"
        "The window: `vantrel_startup_probe`, which starts the window as `vantrel-updater`'s "
        "main does (same window library, worker and resources handling) and prints a line "
        "once the window has been painted, on the offscreen platform (`QT_QPA_PLATFORM="
        "offscreen`) with the demo's fonts and picture and the simulated DFU device present. "
        "Median of {} runs.\n\n"
        "| | launch to window shown s |\n"
        "|---|---:|\n"
        "| vantrel-updater (window) | {:.3f} |\n\n"
        "Peak memory: the maximum resident set size the kernel reports when the program ends "
        "(it covers the child processes it waited for, such as dfu-util, when one of them was "
        "larger). Medians where several runs were made; the window's update is one run, the "
        "probe pressing UPDATE once the device is accepted.\n\n"
        "| program | during | peak memory MiB |\n"
        "|---|---|---:|\n{}\n",
        setup.runs, Median(shown), rows);
    return section;
}

}  // namespace bench
