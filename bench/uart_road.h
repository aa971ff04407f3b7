#pragma once

#include "bench/bench_setup.h"
#include "bench/section.h"

namespace bench {

// The image through vantrel-updater-cli and through stm32flash, each against the simulated
// bootloader on a paced pseudo-terminal, with instant and with realistic chip timing.
Section RunUartRoad(const BenchSetup& setup);

// A resources folder for the UART road, `work_dir/name`: config.ini and `image` as
// firmware.bin.
std::string UartResourcesFolder(const BenchSetup& setup, const std::string& name,
                                const std::string& image);

}  // namespace bench
