#pragma once

#include "bench/bench_setup.h"
#include "bench/section.h"

namespace bench {

// N = 1, 2, 4, 8 simulated devices updated at once by one vantrel-updater-cli, on each road:
// wall time, CPU time and peak memory against one device.
Section RunManyDevices(const BenchSetup& setup);

}  // namespace bench
