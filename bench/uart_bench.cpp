// Writes a 512 KiB image through the product's serial path (Uart, UartInterface,
// Stm32UartUpdater) and through stm32flash, each against the simulated
// bootloader pacing its line like a real 460800-baud 8E1 link, and prints the
// times beside the link's modelled limit. Then shows that receiving allocates
// nothing per byte.

#include <fmt/format.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shared/dispatcher.h"
#include "tools/uart_sim/child_process.h"
#include "uart/uart.h"
#include "uart/uart_interface.h"
#include "updaters/stm32_uart_updater.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kImageBytes = 512 * 1024;
constexpr uint32_t kFlashStart = 0x08000000;
constexpr double kBaud = 460800;
constexpr double kBitsPerByte = 11;  // start, 8 data, parity, stop

// The simulator program; --sim PATH runs another build of it.
std::string simulator_path = sim::Stm32UartSimPath();

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

[[noreturn]] void Fail(const std::string& text) {
    fmt::print(stderr, "uart_bench: {}\n", text);
    std::exit(1);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "received N\nsent M\n": the bytes the device took and sent.
std::size_t WireBytes(const std::string& stats_path) {
    std::ifstream in(stats_path);
    std::string word;
    std::size_t count = 0;
    std::size_t total = 0;
    while (in >> word >> count) total += count;
    return total;
}

struct Timing {
    const char* name;
    std::vector<std::string> sim_options;  // besides pacing
    double chip_seconds;                   // erase and write time the model adds
};

// One simulator session on a fresh pseudo-terminal in `dir`.
class Simulator {
public:
    Simulator(const QTemporaryDir& dir, const std::string& tag,
              const std::vector<std::string>& options)
        : stats_(dir.filePath(QString::fromStdString(tag + "-stats.txt")).toStdString()),
          flash_(dir.filePath(QString::fromStdString(tag + "-flash.bin")).toStdString()) {
        std::vector<std::string> argv = {simulator_path, "--pace",      "--stats-out",
                                         stats_,         "--flash-out", flash_};
        argv.insert(argv.end(), options.begin(), options.end());
        process_.emplace(argv);
        const auto pty = process_->ReadLine(milliseconds(10000));
        if (!pty) Fail("the simulator printed no terminal path");
        pty_ = *pty;
    }
    const std::string& Pty() const { return pty_; }
    // Stops the device and returns the bytes that crossed the line each way, in all.
    std::size_t Stop() {
        process_->Terminate();
        return WireBytes(stats_);
    }
    std::string Flash() const { return ReadText(flash_); }

private:
    std::string stats_;
    std::string flash_;
    std::optional<sim::ChildProcess> process_;
    std::string pty_;
};

// The product's objects for one serial port, wired as the worker wires them.
class ProductLink {
public:
    explicit ProductLink(const std::string& pty)
        : uart_(new Uart(QString::fromStdString(pty), 460800, &tx_semaphore_)),
          updater_([](bool) {}, [](bool) {}, driver_, dispatcher_, mutex_, 1, false) {
        uart_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::finished, uart_, &QObject::deleteLater);
        thread_.start();
        QObject::connect(&driver_, &UartInterface::TransmitData, uart_, &Uart::onTransmit);
        QObject::connect(&driver_, &UartInterface::SetRxCallback, uart_, &Uart::onSetRxCallback);
    }
    ~ProductLink() {
        thread_.quit();
        thread_.wait();
    }
    stm32_updater::Stm32UartUpdater& Updater() { return updater_; }

private:
    QSemaphore tx_semaphore_{1};
    UartInterface driver_{&tx_semaphore_};
    QThread thread_;
    Uart* uart_;
    dispatcher::Dispatcher dispatcher_{{}, 1};
    std::mutex mutex_;
    stm32_updater::Stm32UartUpdater updater_;
};

struct Run {
    double seconds = 0;
    std::size_t wire_bytes = 0;  // of the part timed
    bool flash_right = false;
};

std::string Expected(const std::vector<std::byte>& image, bool last_word_marked) {
    std::string flash(reinterpret_cast<const char*>(image.data()), image.size());
    if (last_word_marked) flash.replace(flash.size() - 4, 4, std::string("\x01\0\0\0", 4));
    return flash;
}

Run RunProduct(const QTemporaryDir& dir, const Timing& timing,
               const std::vector<std::byte>& image) {
    // The connection's own bytes, measured apart, are not part of the update.
    std::size_t connect_bytes = 0;
    {
        Simulator device(dir, "connect", timing.sim_options);
        ProductLink link(device.Pty());
        if (!link.Updater().ConnectDevice()) Fail("product: connection failed");
        connect_bytes = device.Stop();
    }
    Simulator device(dir, "product", timing.sim_options);
    ProductLink link(device.Pty());
    if (!link.Updater().ConnectDevice()) Fail("product: connection failed");
    const auto start = Clock::now();
    const bool written = link.Updater().Update(image, [](IFwUpdater::State, uint32_t) {});
    Run run{Seconds(Clock::now() - start), 0, false};
    if (!written) Fail("product: update failed");
    run.wire_bytes = device.Stop() - connect_bytes;
    run.flash_right = device.Flash() == Expected(image, true);
    return run;
}

Run RunStm32flash(const QTemporaryDir& dir, const Timing& timing, const std::string& image_path,
                  const std::vector<std::byte>& image) {
    Simulator device(dir, "stm32flash", timing.sim_options);
    const std::string output = dir.filePath("stm32flash.txt").toStdString();
    const auto start = Clock::now();
    int status = -1;
    {
        // 8n1: stm32flash reads the settings back and a pty keeps no parity.
        sim::ChildProcess tool(
            {"stm32flash", "-b", "460800", "-m", "8n1", "-w", image_path, device.Pty()}, output);
        status = tool.Wait(milliseconds(120000)).value_or(-1);
    }
    Run run{Seconds(Clock::now() - start), 0, false};
    if (status != 0) Fail("stm32flash failed:\n" + ReadText(output));
    run.wire_bytes = device.Stop();
    run.flash_right = device.Flash() == Expected(image, false);
    return run;
}

// Allocations while the product reads `reads` answers of `size` bytes each.
long AllocationsForReads(stm32_updater::Stm32UartUpdater& updater, int reads, std::size_t size) {
    const long before = allocations.load();
    for (int i = 0; i < reads; ++i) {
        if (updater.GetOtp(0x1FFF7000, size).size() != size) Fail("OTP read failed");
    }
    return allocations.load() - before;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (const auto at = args.indexOf("--sim"); at > 0 && at + 1 < args.size()) {
        simulator_path = args[at + 1].toStdString();
    }
    QTemporaryDir dir;
    if (!dir.isValid()) Fail("no temporary directory");

    std::vector<std::byte> image(kImageBytes);
    std::mt19937 random(3);
    for (auto& b : image) b = static_cast<std::byte>(random() & 0xFF);
    const uint8_t stack[] = {0x00, 0x80, 0x01, 0x20};  // begins like a vector table
    for (std::size_t i = 0; i < 4; ++i) image[i] = std::byte{stack[i]};
    const std::string image_path = dir.filePath("image.bin").toStdString();
    std::ofstream(image_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));

    constexpr double kPages = kImageBytes / 2048.0;
    constexpr double kWrites = kImageBytes / 256.0;
    const Timing timings[] = {
        {"instant flash", {}, 0},
        {"22 ms/page erase, 2.6 ms/256 B write",
         {"--erase-ms-per-page", "22", "--write-ms-per-256", "2.6"},
         kPages * 0.022 + kWrites * 0.0026},
    };

    fmt::print("{} KiB image, simulated 0x469 chip ({}), line paced at {} baud, {} bits a byte\n\n",
               kImageBytes / 1024, simulator_path, kBaud, kBitsPerByte);
    fmt::print("{:<38} {:>9} {:>10} {:>7} {:>11} {:>9} {:>10} {:>6}\n", "chip timing", "product",
               "stm32flash", "ratio", "model limit", "product/", "stm32flash/", "flash");
    fmt::print("{:<38} {:>9} {:>10} {:>7} {:>11} {:>9} {:>10} {:>6}\n", "", "s", "s", "", "s",
               "limit", "its limit", "right");
    for (const Timing& timing : timings) {
        const Run product = RunProduct(dir, timing, image);
        const Run tool = RunStm32flash(dir, timing, image_path, image);
        const auto limit = [&](const Run& run) {
            return run.wire_bytes * kBitsPerByte / kBaud + timing.chip_seconds;
        };
        fmt::print("{:<38} {:>9.3f} {:>10.3f} {:>7.3f} {:>11.3f} {:>9.3f} {:>10.3f} {:>6}\n",
                   timing.name, product.seconds, tool.seconds, product.seconds / tool.seconds,
                   limit(product), product.seconds / limit(product), tool.seconds / limit(tool),
                   product.flash_right && tool.flash_right ? "yes" : "NO");
        fmt::print("{:<38} wire bytes: product {}, stm32flash {}\n", "", product.wire_bytes,
                   tool.wire_bytes);
    }
    fmt::print(
        "\nproduct s: Update() alone (erase and write; the connection's 300 ms output hold is\n"
        "not included); stm32flash s: the whole tool run, its own connection included.\n"
        "model limit: the update's bytes on the wire (both ways) x {} / {} s, plus the chip's\n"
        "erase and write time of the row.\n",
        kBitsPerByte, kBaud);

    // The receive path: as many reads, with eight times the bytes.
    Simulator device(dir, "allocations", {"--linger-ms", "0"});
    ProductLink link(device.Pty());
    if (!link.Updater().ConnectDevice()) Fail("connection failed");
    constexpr int kReads = 64;
    (void)AllocationsForReads(link.Updater(), 4, 32);  // warm up
    const long small = AllocationsForReads(link.Updater(), kReads, 4);
    const long large = AllocationsForReads(link.Updater(), kReads, 32);
    const long extra_bytes = kReads * (32 - 4);
    fmt::print(
        "\nreceive path through Uart (paced line): {} reads of 4 bytes: {} allocations; "
        "{} reads of 32 bytes: {} allocations;\n"
        "{} more bytes received, {:+} allocations: {:.4f} allocations per extra byte\n",
        kReads, small, kReads, large, extra_bytes, large - small,
        static_cast<double>(large - small) / static_cast<double>(extra_bytes));
    device.Stop();
    return 0;
}
