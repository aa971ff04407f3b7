#pragma once

#include <QString>

#include "product/config.h"

namespace packaging {

// udev rules that tag the STM32 DFU bootloader and every device of `products` (the USB
// device and, for a USB-to-UART bridge, its serial port) for uaccess.
QString UdevRules(const config::ProductTable& products);

}  // namespace packaging
