#include "bench/usb_road.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/timed_process.h"

namespace bench {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kRunLimit{300000};
constexpr const char* kDownloadSuccess = "File downloaded successfully";

struct Sample {
    double seconds = 0;
    long max_rss_kib = 0;
    // The updater's stages, in seconds after launch.
    double found = 0;
    double accepted = 0;
    double updated = 0;
};

double StageAt(const ProcessRun& run, const char* prefix) {
    const auto at = run.LineAt(prefix);
    if (!at) Fail(fmt::format("vantrel-updater-cli printed no line \"{}...\"", prefix));
    return *at;
}

void CheckFlash(const BenchSetup& setup, const std::string& device, const char* host) {
    if (ReadFileText(device + "/flash.bin").compare(0, setup.image.size(), setup.image) != 0) {
        Fail(fmt::format("{}: the simulated flash does not hold the image", host));
    }
}

Sample RunUpdater(const BenchSetup& setup, const std::string& resources,
                  const std::string& device) {
    FreshDfuDevice(setup, device);
    const ProcessRun run = RunTimed({VANTREL_UPDATER_CLI, "--resources", resources, "--wait", "0"},
                                    {{"VANTREL_DFU_SIM_DIR", device}}, kRunLimit);
    if (run.exit_status != 0) {
        Fail(fmt::format("vantrel-updater-cli failed with status {}:\n{}", run.exit_status,
                         run.errors));
    }
    CheckFlash(setup, device, "vantrel-updater-cli");
    return {run.seconds, run.max_rss_kib, StageAt(run, "Found"), StageAt(run, "Device accepted"),
            StageAt(run, "Updated:")};
}

double RunBareDfuUtil(const BenchSetup& setup, const std::string& device) {
    FreshDfuDevice(setup, device);
    const ProcessRun run = RunTimed({VANTREL_DFU_SIM_TOOL, "-d", "0483:df11", "-a", "0", "-s",
                                     "0X08000000:leave", "-D", setup.image_path},
                                    {{"VANTREL_DFU_SIM_DIR", device}}, kRunLimit);
    // With :leave the chip resets before it answers the last status request, so dfu-util
    // ends with 74 even after a good download; its success line tells.
    if (!run.LineAt(kDownloadSuccess)) {
        Fail(fmt::format("dfu-util failed with status {}:\n{}", run.exit_status, run.errors));
    }
    CheckFlash(setup, device, "dfu-util");
    return run.seconds;
}

}  // namespace

std::string UsbResourcesFolder(const BenchSetup& setup, const std::string& name,
                               const std::vector<std::string>& extra_files) {
    namespace fs = std::filesystem;
    const std::string dir = setup.work_dir + "/" + name;
    fs::create_directories(dir);
    WriteFileText(dir + "/config.ini",
                  "firmware_filename=firmware.bin\n"
                  "interface=usb\n"
                  "start_address=0x08000000\n"
                  "programming_address=0x08000000\n"
                  "otp_address=0x1FFF7000\n"
                  "otp_size=512\n"
                  "fw_target_type=customer\n"
                  "product_list=Bench board:0483:df11\n" +
                      fmt::format("device_id_list={}\n", kIdentity));
    WriteFileText(dir + "/firmware.bin", setup.image);
    fs::create_symlink(VANTREL_DFU_SIM_TOOL, dir + "/dfu-util");
    for (const std::string& file : extra_files) {
        fs::copy_file(file, dir + "/" + fs::path(file).filename().string());
    }
    return dir;
}

void FreshDfuDevice(const BenchSetup& setup, const std::string& dir) {
    namespace fs = std::filesystem;
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(setup.otp_path, dir + "/otp.bin");
}

Section RunUsbRoad(const BenchSetup& setup) {
    const std::string resources = UsbResourcesFolder(setup, "usb-resources");
    const std::string device = setup.work_dir + "/dfu-device";
    std::vector<Sample> updater;
    std::vector<double> bare;
    for (int i = 1; i <= setup.runs; ++i) {
        updater.push_back(RunUpdater(setup, resources, device));
        bare.push_back(RunBareDfuUtil(setup, device));
        fmt::print(stderr, "USB: run {}/{}: vantrel-updater-cli {:.3f} s, dfu-util {:.3f} s\n", i,
                   setup.runs, updater.back().seconds, bare.back());
    }
    const double updater_s = MedianOf(updater, [](const Sample& s) { return s.seconds; });
    const double bare_s = Median(bare);
    const double found = MedianOf(updater, [](const Sample& s) { return s.found; });
    const double identity = MedianOf(updater, [](const Sample& s) { return s.accepted - s.found; });
    const double programming =
        MedianOf(updater, [](const Sample& s) { return s.updated - s.accepted; });
    const double exit = MedianOf(updater, [](const Sample& s) { return s.seconds - s.updated; });

    Section section;
    section.memory.push_back({"vantrel-updater-cli", "USB update (512 KiB, dfu-util included)",
                              Mib(static_cast<long>(MedianOf(updater, [](const Sample& s) {
                                  return static_cast<double>(s.max_rss_kib);
                              })))});
    section.markdown = fmt::format(
        "## USB road\n\n"
        "The same image through `vantrel-updater-cli` (which lists the device with dfu-util, "
        "uploads its OTP area to check the identity, then downloads) and through the bare "
        "`dfu-util -d 0483:df11 -a 0 -s 0X08000000:leave -D IMAGE`, both with the real dfu-util "
        "and the simulated DFU device (its default 25 ms poll timeout after each page erased and "
        "each 2 KiB block written). Medians of {} runs each, taking turns.\n\n"
        "| | vantrel-updater-cli s | bare dfu-util s | added s | ratio |\n"
        "|---|---:|---:|---:|---:|\n"
        "| 512 KiB download | {:.3f} | {:.3f} | {:.3f} | {:.3f} |\n\n"
        "Where the added time goes (s, medians):\n\n"
        "| launch to device listed | identity (OTP upload) | download, to the updater's last "
        "line | download's latency beyond bare dfu-util | exit |\n"
        "|---:|---:|---:|---:|---:|\n"
        "| {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.3f} |\n\n",
        setup.runs, updater_s, bare_s, updater_s - bare_s, updater_s / bare_s, found, identity,
        programming, programming - bare_s, exit);
    return section;
}

}  // namespace bench
