#pragma once

#include "bench/bench_setup.h"
#include "bench/section.h"

namespace bench {

// A chip running its application, brought into its bootloader and back into the new firmware
// through the bridge's DTR and RTS: vantrel-updater-cli with uart_boot_lines beside stm32flash
// with its -i reset sequence, on the same simulated board.
Section RunBootLines(const BenchSetup& setup);

}  // namespace bench
