#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

// A simulated DFU device whose OTP area carries identity 3, as the demo board's does.
inline void MakeDemoDevice(const QTemporaryDir& device) {
    QByteArray otp(1024, '\xff');
    const QByteArray record("\x11\x47\x23\x01\x03", 5);
    otp.replace(496, 16, record + QByteArray(11, '\0'));
    QFile file(device.filePath("otp.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(otp);
}
