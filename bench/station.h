#pragma once

#include "bench/bench_setup.h"
#include "bench/section.h"

namespace bench {

// A production station: boards one after another through one bridge fixed in the fixture,
// by `vantrel-updater-cli --count N`, beside stm32flash run once per board.
Section RunStation(const BenchSetup& setup);

}  // namespace bench
