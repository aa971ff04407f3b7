#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "app/startup.h"
#include "demo_device.h"
#include "product/config.h"
#include "window/main_window.h"

namespace {

TEST(DemoApplication, FindsTheDeviceUpdatesItOnClickAndShowsDone) {
    QTemporaryDir device;
    MakeDemoDevice(device);
    qputenv("VANTREL_DFU_SIM_DIR", device.path().toUtf8());

    const QDir resources(VANTREL_DEMO_RESOURCES);
    const QSettings settings(resources.filePath("config.ini"), QSettings::IniFormat);
    const config::StartupConfig demo = config::ReadStartupConfig(settings, resources);
    ASSERT_EQ(demo.interface_type, USB);
    const auto window_owner = startup::CreateMainWindow(resources.path());
    MainWindow& window = *window_owner;
    window.show();

    auto* button = window.findChild<QPushButton*>("updateButton");
    auto* bar = window.findChild<QProgressBar*>("progressBar");
    // Detection lists the device, the worker uploads its OTP and accepts identity 3.
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 60000));
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->text() == "DONE"; }, 120000))
        << button->text().toStdString();
    EXPECT_EQ(bar->value(), 100);

    ExpectImageWrittenAndStarted(device, demo.firmware_path);
}

}  // namespace
