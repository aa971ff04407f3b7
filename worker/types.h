#pragma once

#include <QList>
#include <QMetaType>
#include <cstdint>

enum targetInterfaceType { UART = 1, USB = 2 };

enum ConnectionStatus { Connected = 0, Disconnected = 1, VerificationFailed = 2 };

Q_DECLARE_METATYPE(ConnectionStatus)
Q_DECLARE_METATYPE(targetInterfaceType)

// Both cross threads in queued signals; call once before the first connection.
void RegisterWorkerMetaTypes();
