#pragma once

#include "bench/bench_setup.h"
#include "bench/section.h"

namespace bench {

// Counts the allocations while the product's serial path (Uart over the simulator's
// pseudo-terminal, UartInterface, Stm32UartUpdater) receives answers of two sizes: the
// difference per extra byte received is the receive path's allocations per byte.
Section RunReceiveAllocations(const BenchSetup& setup);

}  // namespace bench
