// Connect, verify, update and disconnect, over and over, with one worker per road, as a
// window left open on a production line does. Every run must be correct, and the process
// must not grow: threads, open descriptors, resident memory. VANTREL_SOAK_CYCLES sets the
// number of cycles per road (the suite's short soak runs the default; the `soak` label
// runs 200).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/faults/fault_support.h"

namespace faults {
namespace {

constexpr int kDefaultCycles = 20;
// The first cycles fill Qt's and the allocator's caches; growth is counted after them.
constexpr int kWarmUpCycles = 5;
// A leak of one image (4 KiB) or one worker-side buffer per cycle shows over 200 cycles well
// above this; the allocator's own drift stays below it.
constexpr long kRssGrowthLimitKib = 2048;
constexpr int kImageSize = 4 * 1024 + 2;
const QList<uint8_t> kAcceptedIds{3};

int Cycles() {
    bool ok = false;
    const int cycles = qEnvironmentVariableIntValue("VANTREL_SOAK_CYCLES", &ok);
    return ok && cycles > kWarmUpCycles ? cycles : kDefaultCycles;
}

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;  // its quarantine holds freed memory back: the resident size only grows
#else
    return false;
#endif
}

// The figures after the warm-up, the most seen in any later cycle, and at the end.
class Figures {
public:
    explicit Figures(const char* road) : road_(road) {}
    void AfterCycle(int cycle) {
        const ProcessFigures now = MeasureProcess();
        if (cycle + 1 == kWarmUpCycles) warm_ = now;
        if (cycle + 1 < kWarmUpCycles) return;
        most_.threads = std::max(most_.threads, now.threads);
        most_.descriptors = std::max(most_.descriptors, now.descriptors);
        most_.rss_kib = std::max(most_.rss_kib, now.rss_kib);
        end_ = now;
    }
    void Report(int cycles) const {
        std::printf(
            "\n[ soak ] %s road, %d cycles: threads %d -> %d (most %d), descriptors %d -> %d "
            "(most %d), VmRSS %ld -> %ld KiB (most %ld), after %d warm-up cycles\n",
            road_, cycles, warm_.threads, end_.threads, most_.threads, warm_.descriptors,
            end_.descriptors, most_.descriptors, warm_.rss_kib, end_.rss_kib, most_.rss_kib,
            kWarmUpCycles);
        std::fflush(stdout);
    }
    void ExpectNoGrowth() const {
        EXPECT_EQ(most_.threads, warm_.threads) << "a thread was left behind";
        EXPECT_EQ(most_.descriptors, warm_.descriptors) << "a descriptor was left open";
        if (!UnderAddressSanitizer()) {
            EXPECT_LT(end_.rss_kib - warm_.rss_kib, kRssGrowthLimitKib) << "memory grew";
        }
    }

private:
    const char* road_;
    ProcessFigures warm_;
    ProcessFigures most_;
    ProcessFigures end_;
};

TEST(Soak, UartCyclesAreAllCorrectAndLeaveNoThreadDescriptorOrMemoryBehind) {
    const int cycles = Cycles();
    QTemporaryDir files;
    const QByteArray image = TestImage(kImageSize);
    WriteFile(files.filePath("fw.bin"), image);
    WorkerHarness::Options options;
    options.interface_type = UART;
    options.firmware_path = files.filePath("fw.bin");
    WorkerHarness h(options);
    Figures figures("UART");
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        // A short linger after Go: the simulator's files are read once it has gone.
        UartSim sim(files, OtpWithIdentity(3), {"--linger-ms", "20"});
        const WorkerRun run = ConnectAndUpdate(h, sim.Port(), kAcceptedIds, kUartFailureBound);
        ASSERT_EQ(run.outcome, Outcome::Updated) << run.events.join(", ").toStdString();
        h.Disconnect();
        ASSERT_TRUE(h.WaitFor("status 1"));
        sim.Stop(true);
        const UartFlashCheck flash = CheckUartFlash(sim.Flash(), image);
        ASSERT_TRUE(flash.body_written && flash.marker);
        ASSERT_TRUE(sim.Log().contains("Go 0x08000000 ACK"));
        figures.AfterCycle(cycle);
    }
    figures.Report(cycles);
    figures.ExpectNoGrowth();
}

TEST(Soak, UsbCyclesAreAllCorrectAndLeaveNoThreadDescriptorOrMemoryBehind) {
    const int cycles = Cycles();
    QTemporaryDir files;
    const QByteArray image = TestImage(kImageSize);
    WriteFile(files.filePath("fw.bin"), image);
    DfuDevice device;
    device.Configure("erase_ms 0\nwrite_ms 0\n");
    device.SetOtp(OtpWithIdentity(3));
    qputenv("VANTREL_DFU_SIM_DIR", device.Path().toUtf8());
    WorkerHarness::Options options;
    options.interface_type = USB;
    options.firmware_path = files.filePath("fw.bin");
    options.dfu_util_path = VANTREL_DFU_SIM_TOOL;
    WorkerHarness h(options);
    Figures figures("USB");
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        device.Reset();
        const WorkerRun run = ConnectAndUpdate(h, {}, kAcceptedIds, kUsbFailureBound);
        ASSERT_EQ(run.outcome, Outcome::Updated) << run.events.join(", ").toStdString();
        // The back end's last poll closes the run with 100 %.
        ASSERT_TRUE(h.WaitFor("progress 100"));
        h.Disconnect();
        ASSERT_TRUE(h.WaitFor("status 1"));
        ASSERT_TRUE(device.Holds(image));
        ASSERT_TRUE(device.LeftDfu());
        figures.AfterCycle(cycle);
    }
    figures.Report(cycles);
    figures.ExpectNoGrowth();
}

}  // namespace
}  // namespace faults
