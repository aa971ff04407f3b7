#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

inline QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A simulated DFU device whose OTP area carries identity 3, as the demo board's does.
inline void MakeDemoDevice(const QTemporaryDir& device) {
    QByteArray otp(1024, '\xff');
    const QByteArray record("\x11\x47\x23\x01\x03", 5);
    otp.replace(496, 16, record + QByteArray(11, '\0'));
    QFile file(device.filePath("otp.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(otp);
}

// The simulated device holds the image in its flash and was told to start it.
inline void ExpectImageWrittenAndStarted(const QTemporaryDir& device, const QString& image_path) {
    const QByteArray image = ReadAll(image_path);
    ASSERT_FALSE(image.isEmpty());
    EXPECT_EQ(ReadAll(device.filePath("flash.bin")).left(image.size()), image);
    EXPECT_TRUE(QFile::exists(device.filePath("left_dfu"))) << "the firmware was not started";
}
