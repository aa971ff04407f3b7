#pragma once

#include <vector>

#include "bench/bench_setup.h"
#include "bench/section.h"

namespace bench {

// The window's start-up time on the offscreen platform, and the peak memory of the window
// and of the headless updater (`headless`: the figures the road sections measured).
Section RunStartup(const BenchSetup& setup, const std::vector<MemoryFigure>& headless);

}  // namespace bench
