#pragma once

// The road to the device, as config.ini's `interface` names it.
enum targetInterfaceType { UART = 1, USB = 2 };
