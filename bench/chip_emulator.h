#pragma once

#include "bench/bench_setup.h"
#include "bench/section.h"

namespace bench {

// How fast the simulator's emulated core runs code that polls USART1 at 2 Mbaud: a second of
// the chip's time of echoing a host that sends without pause, against the wall clock.
Section RunChipEmulator(const BenchSetup& setup);

}  // namespace bench
