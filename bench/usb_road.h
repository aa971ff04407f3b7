#pragma once

#include "bench/bench_setup.h"
#include "bench/section.h"

namespace bench {

// The image through vantrel-updater-cli and through the bare dfu-util command line, each
// with the real dfu-util and the simulated DFU device.
Section RunUsbRoad(const BenchSetup& setup);

// A resources folder for the USB road: config.ini, the image as firmware.bin and the
// simulated device's dfu-util. `extra_files` are copied in beside them.
std::string UsbResourcesFolder(const BenchSetup& setup, const std::string& name,
                               const std::vector<std::string>& extra_files = {});

// A fresh simulated DFU device in `dir`: erased flash, the identity record in its OTP area.
void FreshDfuDevice(const BenchSetup& setup, const std::string& dir);

}  // namespace bench
