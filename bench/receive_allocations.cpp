#include "bench/receive_allocations.h"

#include <fmt/format.h>

#include <QSemaphore>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "bench/uart_simulator.h"
#include "shared/dispatcher.h"
#include "tests/support/allocation_counter.h"
#include "uart/uart.h"
#include "uart/uart_interface.h"
#include "updaters/stm32_uart_updater.h"

namespace bench {
namespace {

constexpr uint32_t kOtpAddress = 0x1FFF7000;
constexpr int kReads = 64;
constexpr std::size_t kSmallRead = 4;
constexpr std::size_t kLargeRead = 32;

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
    ProductLink(const ProductLink&) = delete;
    ProductLink& operator=(const ProductLink&) = delete;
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

// Allocations while the product reads `reads` answers of `size` bytes each.
long AllocationsForReads(stm32_updater::Stm32UartUpdater& updater, int reads, std::size_t size) {
    const long before = allocation_counter::Count();
    for (int i = 0; i < reads; ++i) {
        if (updater.GetOtp(kOtpAddress, size).size() != size) Fail("OTP read failed");
    }
    return allocation_counter::Count() - before;
}

}  // namespace

Section RunReceiveAllocations(const BenchSetup& setup) {
    UartSimulator device(setup.work_dir, "allocations", {"--pace"});
    long small = 0;
    long large = 0;
    {
        ProductLink link(device.Pty());
        if (!link.Updater().ConnectDevice()) Fail("allocations: connection failed");
        (void)AllocationsForReads(link.Updater(), 4, kLargeRead);  // warm up
        small = AllocationsForReads(link.Updater(), kReads, kSmallRead);
        large = AllocationsForReads(link.Updater(), kReads, kLargeRead);
    }
    device.Stop();
    const long extra_bytes = kReads * static_cast<long>(kLargeRead - kSmallRead);
    fmt::print(stderr, "Receive path: {:+} allocations for {} more bytes\n", large - small,
               extra_bytes);
    Section section;
    section.markdown = fmt::format(
        "## Receive path\n\n"
        "Allocations counted (global `operator new`) while the product's serial path (`Uart` "
        "over the simulator's paced pseudo-terminal, `UartInterface`, `Stm32UartUpdater`) "
        "reads the OTP area with Read Memory: {} reads of {} bytes, then {} reads of {} "
        "bytes. The allocations that remain are per command (the queued transmit signal and "
        "the result vector), not per byte; `tests/updaters/rx_allocation_test.cpp` shows the "
        "same for the back end alone.\n\n"
        "| reads | bytes received | allocations |\n"
        "|---|---:|---:|\n"
        "| {} x {} B | {} | {} |\n"
        "| {} x {} B | {} | {} |\n"
        "| difference | {} | {:+} ({:.4f} per byte) |\n\n",
        kReads, kSmallRead, kReads, kLargeRead, kReads, kSmallRead, kReads * kSmallRead, small,
        kReads, kLargeRead, kReads * kLargeRead, large, extra_bytes, large - small,
        static_cast<double>(large - small) / static_cast<double>(extra_bytes));
    return section;
}

}  // namespace bench
