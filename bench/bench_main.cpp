// vantrel_bench: the benchmarks of the updater, side by side with the tools a technician
// would otherwise use, in one run. Prints the results as Markdown and, with --out, writes
// them to that file.
//   vantrel_bench [--runs N] [--out FILE]
//                 [--only uart|loader|bootlines|usb|many|station|chip|startup|allocations]

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_setup.h"
#include "bench/boot_lines.h"
#include "bench/chip_emulator.h"
#include "bench/many_devices.h"
#include "bench/receive_allocations.h"
#include "bench/startup.h"
#include "bench/station.h"
#include "bench/timed_process.h"
#include "bench/uart_loader_road.h"
#include "bench/uart_road.h"
#include "bench/usb_road.h"

namespace {

using namespace bench;

constexpr int kDefaultRuns = 5;
constexpr std::size_t kOtpBytes = 1024;
constexpr std::size_t kIdentityRecordAt = 496;  // the last of 32 blocks of 16 bytes

// Random bytes from a fixed seed that begin like a vector table (initial stack pointer,
// reset handler), so that dfu-util takes no file prefix from them.
std::string MakeImage() {
    std::string image(kImageBytes, '\0');
    std::mt19937 random(3);
    for (char& c : image) c = static_cast<char>(random() & 0xFF);
    image.replace(0, 8, std::string("\x00\x80\x01\x20\x99\x01\x00\x08", 8));
    return image;
}

// Erased OTP with one identity record: key 0x01234711 (little-endian), the identity byte,
// the rest of the block zero.
std::string MakeOtp() {
    std::string otp(kOtpBytes, '\xff');
    std::string record("\x11\x47\x23\x01", 4);
    record += static_cast<char>(kIdentity);
    record.append(11, '\0');
    otp.replace(kIdentityRecordAt, record.size(), record);
    return otp;
}

std::string CpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
    }
    return "unknown CPU";
}

std::string OptionValue(const QStringList& args, const char* name, const char* fallback) {
    const qsizetype at = args.indexOf(name);
    if (at < 0) return fallback;
    if (at + 1 >= args.size()) Fail(fmt::format("{} needs a value", name));
    return args[at + 1].toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const std::string out_path = OptionValue(args, "--out", "");
    const std::string only = OptionValue(args, "--only", "");
    BenchSetup setup;
    try {
        setup.runs = std::stoi(OptionValue(args, "--runs", std::to_string(kDefaultRuns).c_str()));
    } catch (const std::exception&) {
        Fail("--runs needs a number");
    }
    if (setup.runs < 1) Fail("--runs needs a number of at least 1");

    QTemporaryDir dir;
    if (!dir.isValid()) Fail("no temporary directory");
    setup.work_dir = dir.path().toStdString();
    setup.image = MakeImage();
    setup.image_path = setup.work_dir + "/image.bin";
    WriteFileText(setup.image_path, setup.image);
    setup.otp_path = setup.work_dir + "/otp.bin";
    WriteFileText(setup.otp_path, MakeOtp());

    const auto start = Clock::now();
    const auto wanted = [&](const char* name) { return only.empty() || only == name; };
    std::string body;
    std::vector<MemoryFigure> headless_memory;
    for (const auto& [name, run] :
         std::initializer_list<std::pair<const char*, Section (*)(const BenchSetup&)>>{
             {"uart", RunUartRoad},
             {"loader", RunUartLoaderRoad},
             {"bootlines", RunBootLines},
             {"usb", RunUsbRoad},
             {"many", RunManyDevices},
             {"station", RunStation},
             {"chip", RunChipEmulator}}) {
        if (!wanted(name)) continue;
        Section section = run(setup);
        body += section.markdown;
        headless_memory.insert(headless_memory.end(), section.memory.begin(), section.memory.end());
    }
    if (wanted("startup")) body += RunStartup(setup, headless_memory).markdown;
    if (wanted("allocations")) body += RunReceiveAllocations(setup).markdown;
    const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;

    const std::string report = fmt::format(
        "# Benchmarks\n\n"
        "Written by `./run.sh bench` (`vantrel_bench`, {} build) on {:%Y-%m-%d}: {}, {} "
        "hardware threads, shared with other work, so absolute times are noisy; the ratios are "
        "what count. The whole run took {:.1f} min.\n\n{}",
        VANTREL_BUILD_TYPE, fmt::localtime(std::time(nullptr)), CpuModel(),
        std::thread::hardware_concurrency(), minutes, body);
    fmt::print("{}", report);
    if (!out_path.empty()) WriteFileText(out_path, report);
    return 0;
}
