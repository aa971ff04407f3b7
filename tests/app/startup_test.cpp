#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <functional>

#include "app/startup.h"

namespace {

void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

struct PinCase {
    const char* name;
    QByteArray pin;       // firmware_sha256's value; empty: no key
    bool image_there;
    const char* problem;  // what the problem names; empty: none
};

class ImagePin : public testing::TestWithParam<PinCase> {};

// The window starts only with the image config.ini pins, before any device is looked for.
TEST_P(ImagePin, WindowStartsOnlyWithThePinnedImage) {
    const PinCase& c = GetParam();
    const QTemporaryDir resources;
    const QByteArray image(1000, '\x5a');
    const QByteArray sha256 = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
    QByteArray ini = "firmware_filename=fw.bin\n";
    if (!c.pin.isEmpty()) {
        ini += "firmware_sha256=" + (c.pin == "right" ? " " + sha256.toUpper() + " " : c.pin) + "\n";
    }
    WriteFile(resources.filePath("config.ini"), ini);
    if (c.image_there) WriteFile(resources.filePath("fw.bin"), image);

    const auto problem = startup::ConfigurationProblem(resources.path());
    if (*c.problem == 0) {
        EXPECT_FALSE(problem.has_value()) << problem->toStdString();
        return;
    }
    ASSERT_TRUE(problem.has_value());
    EXPECT_TRUE(problem->startsWith("Bad configuration: ")) << problem->toStdString();
    EXPECT_TRUE(problem->contains(QString::fromLatin1(c.problem).replace("ACTUAL", sha256)))
        << problem->toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagePin,
    testing::Values(PinCase{"no_pin", {}, true, ""},
                    PinCase{"no_pin_no_image", {}, false, "fw.bin cannot be used (it is missing)"},
                    PinCase{"right_pin_in_any_case", "right", true, ""},
                    PinCase{"wrong_pin",
                            QByteArray(64, '0'),
                            true,
                            "has SHA-256 ACTUAL, but config.ini's firmware_sha256 is 000000"},
                    PinCase{"pinned_image_missing", QByteArray(64, '0'), false,
                            "fw.bin cannot be used (it is missing)"},
                    // Neither turns the pin off unseen nor passes for a mismatch.
                    PinCase{"empty_pin", " ", true,
                            "config.ini's firmware_sha256 \"\" is not a SHA-256"},
                    PinCase{"pin_not_hex", QByteArray(64, 'g'), true,
                            "is not a SHA-256; write the image's SHA-256 as 64 hexadecimal "
                            "digits"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ImageCase {
    const char* name;
    std::function<void(const QString& path)> make;  // puts the image's path into its state
    const char* cause;
};

class ImageState : public testing::TestWithParam<ImageCase> {};

// Found before the window opens, instead of a window that offers UPDATE and then ends.
TEST_P(ImageState, ImageThatCannotBeWrittenStopsTheWindowBeforeItOpens) {
    const QTemporaryDir resources;
    WriteFile(resources.filePath("config.ini"), "firmware_filename=fw.bin\n");
    const QString image = resources.filePath("fw.bin");
    GetParam().make(image);
    const auto problem = startup::ConfigurationProblem(resources.path());
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(*problem, QString("Bad configuration: the firmware image %1 cannot be used (%2); put "
                                "the image named by config.ini's firmware_filename in the "
                                "resources folder")
                            .arg(image, GetParam().cause));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageState,
    testing::Values(ImageCase{"missing", [](const QString&) {}, "it is missing"},
                    ImageCase{"empty", [](const QString& path) { WriteFile(path, {}); },
                              "it is empty"},
                    ImageCase{"a_folder", [](const QString& path) { QDir().mkpath(path); },
                              "it is a folder"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without config.ini the window opens and names the missing file under its bar; the image a
// default would name (the resources folder itself) is not blamed for it.
TEST(MissingConfiguration, IsLeftToTheWindowAndNeverBlamedOnTheImage) {
    const QTemporaryDir resources;
    EXPECT_EQ(startup::ConfigurationProblem(resources.path()), std::nullopt);
    QDir().mkpath(resources.filePath("config.ini"));  // unreadable as a file
    EXPECT_EQ(startup::ConfigurationProblem(resources.path()), std::nullopt);
    const auto window = startup::CreateMainWindow(resources.path());
    const auto* line = window->findChild<QLabel*>("statusLabel");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), QString("Nothing configured: %1/config.ini is missing or unreadable")
                                .arg(resources.path()));
}

// An OTP area no chip has would call every good board a wrong one: the window does not open.
TEST(OtpArea, WindowStartsOnlyWithAKnownChipsOtpArea) {
    for (const auto& [lines, problem] :
         {std::pair<QByteArray, const char*>{"otp_address=0x1FFF7000\notp_size=1024\n", ""},
          {"otp_address=0x1FFF7001\notp_size=512\n",
           "Bad configuration: config.ini's otp_address 0x1FFF7001 is not where"},
          {"otp_address=0x0BFA0000\notp_size=0x400\n",
           "Bad configuration: config.ini's otp_size 1024 reaches past"},
          // Service firmware reads no identity.
          {"otp_address=0x08070000\nfw_target_type=service\n", ""}}) {
        SCOPED_TRACE(lines.toStdString());
        const QTemporaryDir resources;
        WriteFile(resources.filePath("config.ini"), "firmware_filename=fw.bin\n" + lines);
        WriteFile(resources.filePath("fw.bin"), QByteArray(1000, '\x5a'));
        const auto found = startup::ConfigurationProblem(resources.path());
        if (*problem == 0) {
            EXPECT_EQ(found, std::nullopt) << found->toStdString();
        } else {
            ASSERT_TRUE(found);
            EXPECT_TRUE(found->startsWith(problem)) << found->toStdString();
        }
    }
}

// A bank mode the window cannot read as dual or single stops it before any device is touched;
// dual or single, in any case, or none, does not.
TEST(BankMode, WindowStartsOnlyWithABankModeItCanRead) {
    for (const char* value : {"", "dual", "Single"}) {
        SCOPED_TRACE(value);
        const QTemporaryDir resources;
        WriteFile(resources.filePath("config.ini"),
                  QByteArray("firmware_filename=fw.bin\nflash_bank_mode=") + value + "\n");
        WriteFile(resources.filePath("fw.bin"), QByteArray(1000, '\x5a'));
        const auto problem = startup::ConfigurationProblem(resources.path());
        EXPECT_FALSE(problem.has_value()) << problem->toStdString();
    }
    const QTemporaryDir resources;
    WriteFile(resources.filePath("config.ini"), "firmware_filename=fw.bin\nflash_bank_mode=4k\n");
    const auto problem = startup::ConfigurationProblem(resources.path());
    ASSERT_TRUE(problem.has_value());
    EXPECT_TRUE(problem->startsWith("Bad configuration: config.ini's flash_bank_mode \"4k\""))
        << problem->toStdString();
}

// uart_loader other than auto or off stops the window before any device is touched.
TEST(RamLoader, WindowStartsOnlyWithAutoOrOff) {
    for (const char* value : {"", "auto", "OFF"}) {
        SCOPED_TRACE(value);
        const QTemporaryDir resources;
        WriteFile(resources.filePath("config.ini"),
                  QByteArray("firmware_filename=fw.bin\nuart_loader=") + value + "\n");
        WriteFile(resources.filePath("fw.bin"), QByteArray(1000, '\x5a'));
        const auto problem = startup::ConfigurationProblem(resources.path());
        EXPECT_FALSE(problem.has_value()) << problem->toStdString();
    }
    const QTemporaryDir resources;
    WriteFile(resources.filePath("config.ini"), "firmware_filename=fw.bin\nuart_loader=on\n");
    const auto problem = startup::ConfigurationProblem(resources.path());
    ASSERT_TRUE(problem.has_value());
    EXPECT_TRUE(problem->startsWith("Bad configuration: config.ini's uart_loader \"on\" is "
                                    "neither auto nor off"))
        << problem->toStdString();
}

}  // namespace
