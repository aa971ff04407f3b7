#pragma once

#include <QMetaType>

#include "uart/iuart_driver.h"

// The receive callback crosses from the worker's thread into the serial thread
// as the argument of a queued signal.
Q_DECLARE_METATYPE(hal::uart::RxByte_ISR)

namespace hal::uart {

// Idempotent; both ends of the queued connection call it before connecting.
inline void RegisterRxCallbackMetaType() {
    qRegisterMetaType<RxByte_ISR>("std::function<void(std::byte)>");
}

}  // namespace hal::uart
