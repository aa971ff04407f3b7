#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench/bench_setup.h"
#include "bench/section.h"

namespace bench {

// The image through vantrel-updater-cli and through stm32flash, each against the simulated
// bootloader on a paced pseudo-terminal, with instant and with realistic chip timing.
Section RunUartRoad(const BenchSetup& setup);

// Every other 2 KiB page of the image erased (0xFF), as firmware with reserved areas has.
std::string Gapped(std::string image);

// How config.ini has the updater write over UART.
enum class UartRoad { Bootloader, RamLoader };

// A resources folder for the UART road, `work_dir/name`: config.ini and `image` as
// firmware.bin.
std::string UartResourcesFolder(const BenchSetup& setup, const std::string& name,
                                const std::string& image, UartRoad road = UartRoad::Bootloader);

struct Stm32flashRun {
    double seconds = 0;
    std::size_t wire_bytes = 0;  // both ways
    long voluntary_switches = 0;
};

// `stm32flash -b 460800 -m 8n1 -w image_path [-v] -g 0x08000000` against a fresh simulator
// with `sim_options`; ends the benchmark unless it succeeds and the flash then holds `image`.
Stm32flashRun RunStm32flash(const BenchSetup& setup, const std::vector<std::string>& sim_options,
                            const std::string& image, const std::string& image_path, bool verify);

}  // namespace bench
