#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

#include <tl/expected.hpp>

#include "headless/exit_status.h"
#include "product/config.h"

namespace headless {

// Everything one run needs from the resources folder, checked before any device is touched.
struct Job {
    QString resources_path;
    QString dfu_util_path;
    config::StartupConfig startup;
    config::ProductTable products;
    QList<uint8_t> device_ids;
    qint64 image_size = 0;
    // The image as read once at start: every device is written from these bytes.
    QByteArray image;
    QString image_sha256;    // lower-case hexadecimal
    QStringList port_names;  // UART: the ports given on the command line; none: find the bridge
    // Which road config.ini's interface value chose, for a line that says no device was found:
    // "the UART road (interface=\"USB\"; only \"usb\" selects USB)".
    QString road;

    bool VerifiesIdentity() const;
};

// Reads config.ini the way the window does, but refuses what the window would only show as
// a device that never appears or is always rejected.
// `expected_sha256` (lower-case hexadecimal; empty: none) pins the image, as config.ini's
// firmware_sha256 does.
tl::expected<Job, Failure> LoadJob(const QString& resources_path, const QStringList& port_names,
                                   const QString& expected_sha256 = {});

}  // namespace headless
