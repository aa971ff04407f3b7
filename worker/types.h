#pragma once

#include <QList>
#include <QMetaType>
#include <cstdint>
#include <optional>

#include "product/interface_type.h"
#include "updaters/ifw_updater.h"

enum ConnectionStatus { Connected = 0, Disconnected = 1, VerificationFailed = 2 };

// What one device's connection and update learned, for the run's record.
struct DeviceFacts {
    IFwUpdater::Facts device;
    std::optional<uint8_t> identity;  // the identity byte read from the OTP area
};

Q_DECLARE_METATYPE(ConnectionStatus)
Q_DECLARE_METATYPE(targetInterfaceType)
Q_DECLARE_METATYPE(DeviceFacts)
Q_DECLARE_METATYPE(IFwUpdater::Step)

// They cross threads in queued signals; call once before the first connection.
void RegisterWorkerMetaTypes();
