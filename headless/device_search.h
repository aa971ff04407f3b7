#pragma once

#include <QString>

#include "headless/update_session.h"
#include "product/config.h"

namespace headless {

// How one run finds its device, and the words for telling the user about it.
struct DeviceSearch {
    LookForDevice look;
    QString looking_for;
    QString when_not_found;
};

// USB: the window's dfu-util listing; UART: the window's bridge ports, or the given ports.
// A listing also ends early once `cancelled` turns true (a signal came).
DeviceSearch SearchFor(targetInterfaceType interface_type, const QString& dfu_util_path,
                       const config::ProductTable& products, const QStringList& port_names,
                       std::function<bool()> cancelled = {});

}  // namespace headless
