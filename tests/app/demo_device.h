#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

inline QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A simulated DFU device in the state folder `folder` whose OTP area carries `identity`.
inline void MakeDevice(const QString& folder, char identity) {
    QByteArray otp(1024, '\xff');
    const QByteArray record = QByteArray("\x11\x47\x23\x01", 4) + identity;
    otp.replace(496, 16, record + QByteArray(11, '\0'));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(QDir(folder).filePath("otp.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(otp);
}

// Identity 3, as the demo board's.
inline void MakeDemoDevice(const QTemporaryDir& device) {
    MakeDevice(device.path(), 3);
}

// The simulated device in `folder` holds the image in its flash and was told to start it.
inline void ExpectImageWrittenAndStarted(const QString& folder, const QString& image_path) {
    const QDir device(folder);
    const QByteArray image = ReadAll(image_path);
    ASSERT_FALSE(image.isEmpty());
    EXPECT_EQ(ReadAll(device.filePath("flash.bin")).left(image.size()), image);
    EXPECT_TRUE(QFile::exists(device.filePath("left_dfu"))) << "the firmware was not started";
}

inline void ExpectImageWrittenAndStarted(const QTemporaryDir& device, const QString& image_path) {
    ExpectImageWrittenAndStarted(device.path(), image_path);
}
