#include "bench/many_devices.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/timed_process.h"
#include "bench/uart_road.h"
#include "bench/uart_simulator.h"
#include "bench/usb_road.h"

namespace bench {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kRunLimit{600000};
constexpr int kCounts[] = {1, 2, 4, 8};
constexpr double kGoal = 1.25;  // 8 devices' wall time against one's, at most

struct Sample {
    double seconds = 0;
    double cpu_seconds = 0;
    long max_rss_kib = 0;
};

void CheckRun(const ProcessRun& run, const char* road, int count) {
    if (run.exit_status != 0) {
        Fail(fmt::format("{}, {} devices: vantrel-updater-cli failed with status {}:\n{}", road,
                         count, run.exit_status, run.errors));
    }
}

Sample RunUsb(const BenchSetup& setup, const std::string& resources, int count) {
    std::string folders;
    std::vector<std::string> devices;
    for (int n = 1; n <= count; ++n) {
        devices.push_back(fmt::format("{}/many-dfu-{}", setup.work_dir, n));
        FreshDfuDevice(setup, devices.back());
        folders += (n > 1 ? ":" : "") + devices.back();
    }
    const ProcessRun run =
        RunTimed({VANTREL_UPDATER_CLI, "--resources", resources, "--wait", "0", "--all"},
                 {{"VANTREL_DFU_SIM_DIR", folders}}, kRunLimit);
    CheckRun(run, "USB", count);
    for (const std::string& device : devices) {
        if (ReadFileText(device + "/flash.bin").compare(0, setup.image.size(), setup.image) != 0)
            Fail(fmt::format("USB, {} devices: {} does not hold the image", count, device));
    }
    return {run.seconds, run.cpu_seconds, run.max_rss_kib};
}

Sample RunUart(const BenchSetup& setup, const std::string& resources, int count) {
    std::vector<std::unique_ptr<UartSimulator>> devices;
    std::vector<std::string> command{VANTREL_UPDATER_CLI, "--resources", resources, "--wait", "0"};
    for (int n = 1; n <= count; ++n) {
        devices.push_back(std::make_unique<UartSimulator>(
            setup.work_dir, fmt::format("many-{}", n),
            std::vector<std::string>{"--pace", "--erase-ms-per-page", "22", "--write-ms-per-256",
                                     "2.6", "--otp", setup.otp_path}));
        command.insert(command.end(), {"--port", devices.back()->Pty()});
    }
    const ProcessRun run = RunTimed(command, {}, kRunLimit);
    CheckRun(run, "UART", count);
    const std::string expected = WithMarker(setup.image);
    for (const auto& device : devices) {
        device->Finish();
        if (device->Flash().compare(0, expected.size(), expected) != 0)
            Fail(fmt::format("UART, {} devices: a simulated flash does not hold the image", count));
    }
    return {run.seconds, run.cpu_seconds, run.max_rss_kib};
}

}  // namespace

Section RunManyDevices(const BenchSetup& setup) {
    const std::string usb_resources = UsbResourcesFolder(setup, "many-usb-resources");
    const std::string uart_resources =
        UartResourcesFolder(setup, "many-uart-resources", setup.image);
    std::string rows;
    for (const char* road : {"USB", "UART"}) {
        double one = 0;
        for (const int count : kCounts) {
            std::vector<Sample> samples;
            for (int i = 1; i <= setup.runs; ++i) {
                samples.push_back(road == std::string("USB")
                                      ? RunUsb(setup, usb_resources, count)
                                      : RunUart(setup, uart_resources, count));
                fmt::print(stderr, "{}, {} devices: run {}/{}: {:.3f} s\n", road, count, i,
                           setup.runs, samples.back().seconds);
            }
            const double wall = MedianOf(samples, [](const Sample& s) { return s.seconds; });
            if (count == 1) one = wall;
            const std::string goal =
                count == 8
                    ? fmt::format("{} (<= {:.2f})", wall / one <= kGoal ? "yes" : "**no**", kGoal)
                    : "";
            rows += fmt::format(
                "| {} | {} | {:.3f} | {:.3f} | {} | {:.3f} | {:.1f} |\n", road, count, wall,
                wall / one, goal, MedianOf(samples, [](const Sample& s) { return s.cpu_seconds; }),
                Mib(static_cast<long>(MedianOf(
                    samples, [](const Sample& s) { return static_cast<double>(s.max_rss_kib); }))));
        }
    }
    Section section;
    section.markdown = fmt::format(
        "## Many devices at once\n\n"
        "One `vantrel-updater-cli` updating N simulated devices at once with the {} KiB image: "
        "USB with `--all` (the real dfu-util, each device named by `-p`, the simulator's "
        "default timing), UART with one `--port` per device (`stm32-uart-sim --pace` at "
        "460800 baud with 22 ms per page erased and 2.6 ms per 256 bytes written). Every "
        "device's flash is checked after each run. Medians of {} runs; CPU time is the "
        "updater's user and system time with the dfu-util runs it waited for; peak memory is "
        "the largest resident set among them (the updater's own, in practice).\n\n"
        "| road | devices | wall s | against one | goal | CPU s | peak MiB |\n"
        "|---|---:|---:|---:|---|---:|---:|\n{}\n",
        setup.image.size() / 1024, setup.runs, rows);
    return section;
}

}  // namespace bench
