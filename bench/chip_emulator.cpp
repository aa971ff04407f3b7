#include "bench/chip_emulator.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "tools/uart_sim/chip/chip.h"
#include "tools/uart_sim/chip_layout.h"
#include "tools/uart_sim/flash_cells.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using sim::chip::Nanos;

constexpr unsigned kBaud = 2'000'000;
constexpr std::uint32_t kEchoOver8 = 2;  // the echo proof's mode: OVER8, so BRR 0x10 is 2 Mbaud
constexpr std::uint32_t kBrr = 0x10;
constexpr Nanos kSetUp = std::chrono::microseconds(100);
constexpr Nanos kSpan = std::chrono::seconds(1);

struct Sample {
    double wall_s;
    double instructions;
    double echoed;
};

Sample RunOnce(const std::vector<std::byte>& proof) {
    const sim::FlashLayout chip = *sim::FindChip(0x469);
    sim::FlashCells cells(chip, {});
    std::vector<std::byte> sram(chip.sram_bytes);
    std::vector<std::byte> image = proof;
    for (unsigned i = 0; i < 4; ++i) {
        image.at(8 + i) = static_cast<std::byte>(kEchoOver8 >> (8 * i));
        image.at(12 + i) = static_cast<std::byte>(kBrr >> (8 * i));
    }
    std::copy(image.begin(), image.end(),
              sram.begin() + (sim::kSramFirstWritable - sim::kSramStart));
    sim::chip::Chip emulated(cells, sram);
    emulated.HostRate(kBaud);
    emulated.Start(sim::kSramFirstWritable);
    emulated.RunUntil(kSetUp);
    // The host keeps the line busy: 10 bits a byte, 200000 bytes a second.
    const auto bytes = static_cast<std::size_t>(kSpan / Nanos(10'000'000'000 / kBaud));
    for (std::size_t i = 0; i < bytes; ++i) {
        emulated.FromHost(static_cast<std::byte>(i), kSetUp);
    }
    const auto start = Clock::now();
    emulated.RunUntil(kSetUp + kSpan);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (emulated.Stopped()) Fail("the echo proof stopped: " + emulated.Stopped()->text);
    return {wall, static_cast<double>(emulated.Instructions()),
            static_cast<double>(emulated.TakeToHost().size())};
}

}  // namespace

Section RunChipEmulator(const BenchSetup& setup) {
    const std::string proof_text = ReadFileText(VANTREL_ECHO_PROOF);
    std::vector<std::byte> proof(proof_text.size());
    std::transform(proof_text.begin(), proof_text.end(), proof.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    std::vector<Sample> samples;
    for (int run = 0; run < setup.runs; ++run) samples.push_back(RunOnce(proof));
    const double wall = MedianOf(samples, [](const Sample& s) { return s.wall_s; });
    const double instructions = MedianOf(samples, [](const Sample& s) { return s.instructions; });
    const double echoed = MedianOf(samples, [](const Sample& s) { return s.echoed; });
    const double mips = instructions / wall / 1e6;
    const double needed = static_cast<double>(sim::chip::kHsi16Hz) / 1e6;
    return {
        fmt::format(
            "## Emulated chip\n\n"
            "`stm32-uart-sim` runs code that Go starts in SRAM on an emulated Cortex-M4 (Unicorn), "
            "one instruction a cycle at 16 MHz (HSI16). The proof program `echo_proof` polls "
            "USART1 at 2 Mbaud (BRR 0x10, OVER8) and echoes a host that sends without pause, in "
            "process, for {:.0f} s of the chip's time; medians of {} runs. The simulator never "
            "lets "
            "the chip run ahead of the wall clock; where the emulator is slower than {:.0f} "
            "million "
            "instructions a second the chip falls behind it and looks slower to the host, never "
            "faster.\n\n"
            "| loop | chip s | wall s | instructions | million instructions / s | needed | chip "
            "time / "
            "wall time | bytes echoed |\n"
            "|---|---:|---:|---:|---:|---:|---:|---:|\n"
            "| polled echo, 2 Mbaud | {:.3f} | {:.3f} | {:.0f} | {:.1f} | {:.1f} | {:.2f} | {:.0f} "
            "|\n\n",
            std::chrono::duration<double>(kSpan).count(), setup.runs, needed,
            std::chrono::duration<double>(kSpan).count(), wall, instructions, mips, needed,
            std::chrono::duration<double>(kSpan).count() / wall, echoed),
        {}};
}

}  // namespace bench
