#pragma once

#include "bench/bench_setup.h"
#include "bench/section.h"

namespace bench {

// The image through vantrel-updater-cli and through stm32flash, each against the simulated
// bootloader on a paced pseudo-terminal, with instant and with realistic chip timing.
Section RunUartRoad(const BenchSetup& setup);

}  // namespace bench
