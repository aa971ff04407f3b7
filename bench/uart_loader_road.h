#pragma once

#include "bench/bench_setup.h"
#include "bench/section.h"

namespace bench {

// The image through vantrel-updater-cli's RAM loader and through stm32flash, each against the
// simulated 0x469 running the loader's code in its emulated core, beside the time the flash
// alone needs.
Section RunUartLoaderRoad(const BenchSetup& setup);

}  // namespace bench
