/*
 * Checks how the text of config.ini becomes typed values. A test writes its text to a temporary
 * file, reads it back through QSettings and hands the resulting QVariant to a converter in config,
 * or the whole QSettings to ReadStartupConfig, which gathers the values into one struct. QSettings
 * shapes the input first: it splits unquoted values at commas, cuts them at a semicolon and gives
 * an invalid QVariant for an absent key. Bad input is answered in two ways: some converters fall
 * back to a value such as 0 or UART, others return an error or an empty optional.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "product/config.h"
#include "tests/support/qt_messages.h"

namespace {

using testing::ElementsAre;

// Reads `ini` through QSettings as the application does.
class Ini {
public:
    // The file object is local, so its destructor flushes and closes config.ini before settings()
    // can open it.
    explicit Ini(const QByteArray& text) {
        QFile file(dir_.filePath("config.ini"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // QSettings cannot be copied; returning it by value works because the object is built directly
    // in the caller's storage.
    QSettings settings() const {
        return QSettings(dir_.filePath("config.ini"), QSettings::IniFormat);
    }
    // An absent key gives an invalid QVariant, while "key=" gives a valid, empty one. Several
    // converters treat the two differently, so tests for absence leave the key out of the text.
    QVariant value(const char* key) const { return settings().value(key); }
    QDir dir() const { return QDir(dir_.path()); }

private:
    // Deletes the folder and config.ini along with this object. In expressions such as
    // Ini("...").value("...") the temporary lives until the full expression ends, so the file is
    // still there while it is read.
    QTemporaryDir dir_;
};

struct AddressCase {
    const char* name;
    const char* line;  // empty: key absent
    // 0 doubles as the result for text that cannot be read, so an expected 0 means the value was
    // refused.
    uint32_t expected;
};

class AddressConversion : public testing::TestWithParam<AddressCase> {};

// The key is present in each case here; the "empty" case writes start_address= with nothing after
// it. The absent key is covered by AbsentKeysGiveDefaults.
TEST_P(AddressConversion, FollowsCPrefixRulesAndRejectsOverflow) {
    Ini ini(QByteArray("start_address=") + GetParam().line + "\n");
    EXPECT_EQ(config::ToAddress(ini.value("start_address")), GetParam().expected);
}

// 0x08004000 is 8 * 16^6 + 4 * 16^3 = 134217728 + 16384 = 134234112, so the hexadecimal and
// decimal rows name the same address. A leading 0 without x selects octal: "010" is 8, and
// "08004000" is refused as a whole because 8 is not an octal digit. 0xFFFFFFFF is the highest
// value that fits and must be kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressConversion,
    testing::Values(AddressCase{"hex", "0x08004000", 134234112},
                    AddressCase{"hex_upper_x", "0X08004000", 134234112},
                    AddressCase{"decimal", "134234112", 134234112},
                    AddressCase{"leading_zero_is_octal_and_8_is_no_octal_digit", "08004000", 0},
                    AddressCase{"octal", "010", 8},
                    AddressCase{"largest", "0xFFFFFFFF", 0xFFFFFFFF},
                    AddressCase{"one_above_32_bits", "4294967296", 0},
                    AddressCase{"garbage", "eight", 0}, AddressCase{"empty", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Config, AbsentKeysGiveDefaults) {
    Ini ini("");
    const auto startup = config::ReadStartupConfig(ini.settings(), ini.dir());
    EXPECT_EQ(startup.interface_type, UART);
    EXPECT_EQ(startup.start_address, 0u);
    EXPECT_EQ(startup.otp_size, 0u);
    EXPECT_TRUE(startup.fw_target_type.isEmpty());
    EXPECT_TRUE(config::ToProducts(ini.value("product_list")).isEmpty());
    // No key means no identities. A key with an empty value is something else: it yields the
    // single identity 0, as the "present_but_empty" case further down shows.
    EXPECT_TRUE(config::ToDeviceIds(ini.value("device_id_list")).isEmpty());
    EXPECT_EQ(config::ToWindowTitle(ini.value("window_title")), "Vantrel firmware updater");
}

TEST(Config, MissingFileReadsAsAllAbsent) {
    // QSettings does not fail on a path that does not exist; it simply holds no keys, so the
    // result must match that of an empty file.
    QSettings settings("/nonexistent/config.ini", QSettings::IniFormat);
    const auto startup = config::ReadStartupConfig(settings, QDir("/nonexistent"));
    EXPECT_EQ(startup.interface_type, UART);
    EXPECT_EQ(startup.programming_address, 0u);
}

TEST(Config, GarbageFileNeverCrashesAndGivesDefaults) {
    // The length is passed explicitly because the text begins with a zero byte, at which a plain C
    // string would end and leave the file empty.
    Ini ini(QByteArray("\x00\xff[[[=\n==\nstart_address\n\xfe=\x01\n", 26));
    const auto startup = config::ReadStartupConfig(ini.settings(), ini.dir());
    EXPECT_EQ(startup.start_address, 0u);
    EXPECT_EQ(startup.interface_type, UART);
}

// The comparison is case-sensitive, and a value other than "usb" falls back to UART without an
// error. The boot line, bank mode and loader values below behave differently: they ignore case and
// refuse unknown words.
TEST(Config, OnlyLowerCaseUsbSelectsUsb) {
    EXPECT_EQ(config::ToInterface(Ini("interface=usb\n").value("interface")), USB);
    EXPECT_EQ(config::ToInterface(Ini("interface=USB\n").value("interface")), UART);
    EXPECT_EQ(config::ToInterface(Ini("interface=uart\n").value("interface")), UART);
}

// Written as the addresses beside it are: 0x200 is the U5's whole area, not "no otp_size".
TEST(Config, OtpSizeIsDecimalOrHexadecimal) {
    // 0x200 is 2 * 256 = 512.
    EXPECT_EQ(config::ToOtpSize(Ini("otp_size=0x200\n").value("otp_size")), 512u);
    EXPECT_EQ(config::ToOtpSize(Ini("otp_size=64\n").value("otp_size")), 64u);
    // The whole value has to be a number. Reading the leading 64 and dropping the rest would hide
    // a malformed entry, so the result is 0.
    EXPECT_EQ(config::ToOtpSize(Ini("otp_size=64 bytes\n").value("otp_size")), 0u);
}

// A record store read from anywhere but a chip's OTP area finds no identity on a good board:
// the configuration is refused, naming the key, before any board is called a wrong one.
TEST(Config, OtpAreaMustBeAKnownChipsOtpArea) {
    // The size limit depends on the address: 1024 bytes are accepted at 0x1FFF7000 but refused at
    // 0x0BFA0000, and 1025 is the first size too large for the former. A smaller size is accepted,
    // but the start must match exactly, so 0x1FFF7001 is refused although it is one byte off.
    const struct {
        uint32_t address;
        uint64_t size;
        const char* problem;  // how the problem starts; empty: none
    } cases[] = {
        {0x1FFF7000, 1024, ""},
        {0x1FFF7000, 512, ""},
        {0x0BFA0000, 0x200, ""},
        {0x1FFF7001, 512, "config.ini's otp_address 0x1FFF7001 is not where a chip's OTP area "
                          "starts (0x1FFF7000 on an STM32G4, 0x0BFA0000 on an STM32U5)"},
        {0x08070000, 512, "config.ini's otp_address 0x08070000 is not where"},
        {0x1FFF7000, 1025, "config.ini's otp_size 1025 reaches past the STM32G4's OTP area at "
                           "0x1FFF7000, which holds 1024 bytes; set otp_size to at most 1024"},
        {0x0BFA0000, 1024, "config.ini's otp_size 1024 reaches past the STM32U5's"},
    };
    for (const auto& c : cases) {
        // An empty optional means the area is accepted; otherwise it holds the text for the user.
        const auto problem = config::OtpAreaProblem(c.address, c.size);
        SCOPED_TRACE(c.address);
        if (*c.problem == 0) {
            // The streamed message is evaluated only if the comparison fails, and then problem
            // holds a value, so the dereference is valid.
            EXPECT_EQ(problem, std::nullopt) << problem->toStdString();
        } else {
            // ASSERT rather than EXPECT: it leaves the test before the next line would dereference
            // an empty optional.
            ASSERT_TRUE(problem);
            EXPECT_TRUE(problem->startsWith(c.problem)) << problem->toStdString();
        }
    }
}

// What QSettings reads silently is said, naming the line.
TEST(Config, SemicolonInTheIdentityListAndARepeatedKeyAreWarnedAbout) {
    const QTemporaryDir dir;
    const QString path = dir.filePath("config.ini");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("; the product\nfirmware_filename=fw.bin\ndevice_id_list=7;3\n"
               "product_text=Board\nfirmware_filename=other.bin\n");
    // The file object stays in scope, so without this close the text could still sit in its buffer
    // when IniWarnings opens the path.
    file.close();
    EXPECT_EQ(config::IniWarnings(path),
              (QStringList{"warning: config.ini line 3: device_id_list \"7;3\" is read only up "
                           "to its ';', which starts a comment; separate identities with commas",
                           "warning: config.ini line 5 gives firmware_filename again (first on "
                           "line 2); only line 5's value counts; keep one"}));
    // Reads the same file through QSettings to show that the warnings describe its real behaviour:
    // "7;3" is cut to "7" and the later filename wins. If QSettings ever read these differently,
    // this part would fail and the warnings could go.
    const QSettings settings(path, QSettings::IniFormat);
    EXPECT_EQ(settings.value("device_id_list").toString(), "7") << "the warning is not needed";
    EXPECT_EQ(settings.value("firmware_filename").toString(), "other.bin");
    // A file that cannot be found gives no warnings, in line with the reading of a missing file as
    // one without keys.
    EXPECT_TRUE(config::IniWarnings(dir.filePath("missing.ini")).isEmpty());
}

TEST(Config, OtpSizeBeyondThirtyTwoBitsIsZero) {
    EXPECT_EQ(config::ToOtpSize(Ini("otp_size=4294967295\n").value("otp_size")), 4294967295u);
    EXPECT_EQ(config::ToOtpSize(Ini("otp_size=4294967296\n").value("otp_size")), 0u);
    // This value tells a refusal from a wrap-around. 4294967296 cut to 32 bits would be 0 as well,
    // but 99999999999 cut that way would be 1215752191.
    EXPECT_EQ(config::ToOtpSize(Ini("otp_size=99999999999\n").value("otp_size")), 0u);
}

// The folder passed as the second argument is the base for a relative name. An absolute path is
// taken as it stands, so it must not be joined to that folder.
TEST(Config, FirmwarePathResolvesAgainstResourcesUnlessAbsolute) {
    Ini relative("firmware_filename=fw.bin\n");
    EXPECT_EQ(config::ReadStartupConfig(relative.settings(), relative.dir()).firmware_path,
              relative.dir().filePath("fw.bin"));
    Ini absolute("firmware_filename=/opt/fw.bin\n");
    EXPECT_EQ(config::ReadStartupConfig(absolute.settings(), absolute.dir()).firmware_path,
              "/opt/fw.bin");
}

struct DeviceIdCase {
    const char* name;
    const char* ini;
    std::vector<uint8_t> expected;
    // The default lets rows that expect no warning leave this member out.
    std::vector<QString> warnings = {};  // an entry read other than as written
};

class DeviceIdConversion : public testing::TestWithParam<DeviceIdCase> {};

TEST_P(DeviceIdConversion, KeepsLowByteOfEachDecimalIdentity) {
    // Filled inside the lambda, because QtMessagesOf returns the messages logged during the call
    // and not the lambda's own result.
    QList<uint8_t> ids;
    const QStringList messages = test::QtMessagesOf(
        [&] { ids = config::ToDeviceIds(Ini(GetParam().ini).value("device_id_list")); });
    EXPECT_EQ(std::vector<uint8_t>(ids.begin(), ids.end()), GetParam().expected);
    // Keeps the messages that contain "warning:", so other Qt output during the call does not
    // affect the comparison.
    const QStringList warnings = messages.filter(QStringLiteral("warning:"));
    EXPECT_EQ(std::vector<QString>(warnings.begin(), warnings.end()), GetParam().warnings);
}

// An identity is one byte: 300 becomes 300 - 256 = 44 and -1 becomes 255, both with a warning
// since the result differs from the text. A trailing comma makes one more, empty entry, read as 0.
// An entry that is no decimal number discards the whole list: "3, x" gives no identities, not {3}.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceIdConversion,
    testing::Values(DeviceIdCase{"single", "device_id_list=3\n", {3}},
                    DeviceIdCase{"list_with_overflow",
                                 "device_id_list=1, 2, 300\n",
                                 {1, 2, 44},
                                 {"warning: device_id_list entry \"300\" is read as identity 44 "
                                  "(its lowest byte)"}},
                    DeviceIdCase{"present_but_empty",
                                 "device_id_list=\n",
                                 {0},
                                 {"warning: device_id_list entry \"\" is read as identity 0 (an "
                                  "empty entry is 0)"}},
                    DeviceIdCase{"stray_comma",
                                 "device_id_list=3, 4,\n",
                                 {3, 4, 0},
                                 {"warning: device_id_list entry \"\" is read as identity 0 (an "
                                  "empty entry is 0)"}},
                    DeviceIdCase{"highest", "device_id_list=255\n", {255}},
                    DeviceIdCase{"absent", "", {}},
                    DeviceIdCase{"negative",
                                 "device_id_list=-1\n",
                                 {255},
                                 {"warning: device_id_list entry \"-1\" is read as identity 255 "
                                  "(its lowest byte)"}},
                    // Read as 0 they would accept a device of identity 0: no device at all.
                    DeviceIdCase{"text_element", "device_id_list=3, x\n", {}},
                    DeviceIdCase{"hexadecimal", "device_id_list=0x03\n", {}},
                    DeviceIdCase{"decimal_fraction", "device_id_list=3.0\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Explains an empty result of ToDeviceIds by naming the entry at fault. 300 and the empty entry
// pass, as ToDeviceIds reads both. Of the two bad entries x and 0x4, the earlier one is reported.
TEST(Config, FirstIdentityEntryThatIsNoDecimalNumberIsNamed) {
    EXPECT_EQ(config::BadDeviceIdEntry(Ini("device_id_list=3, 300, \n").value("device_id_list")),
              std::nullopt);
    EXPECT_EQ(config::BadDeviceIdEntry(Ini("device_id_list=3, x, 0x4\n").value("device_id_list")),
              QString("x"));
}

// An entry is NAME:VENDOR:PRODUCT in hexadecimal. 10483 keeps its low 16 bits, 0x0483, and a
// fourth field is ignored. Entries with fewer than three fields are dropped, here "short:0483" and
// the empty one, so three of five remain. Digits that cannot be read do not drop an entry: zz
// becomes 0 and A2 stays.
TEST(Config, ProductListKeepsLow16BitsAndSkipsShortEntries) {
    Ini ini("product_list=A:10483:df11, B:0483:DF12:extra, short:0483, , A2:zz:1\n");
    const auto products = config::ToProducts(ini.value("product_list"));
    ASSERT_EQ(products.size(), 3);
    EXPECT_EQ(products.value("A"), qMakePair(uint16_t{0x0483}, uint16_t{0xdf11}));
    EXPECT_EQ(products.value("B"), qMakePair(uint16_t{0x0483}, uint16_t{0xdf12}));
    EXPECT_EQ(products.value("A2"), qMakePair(uint16_t{0}, uint16_t{1}));
}

// Products are keyed by name, so a repeated name leaves one entry with the later pair of numbers,
// and no error is raised.
TEST(Config, LaterProductWithSameNameReplacesEarlier) {
    Ini ini("product_list=A:0483:df11, A:1234:5678\n");
    const auto products = config::ToProducts(ini.value("product_list"));
    ASSERT_EQ(products.size(), 1);
    EXPECT_EQ(products.value("A"), qMakePair(uint16_t{0x1234}, uint16_t{0x5678}));
}

// QSettings gives a plain string for a value without a comma and a string list for one with
// commas. ToProducts has to accept both forms, or a configuration with a single product would come
// out empty.
TEST(Config, SingleProductIsAListOfOne) {
    const auto products =
        config::ToProducts(Ini("product_list=P:0483:df11\n").value("product_list"));
    EXPECT_EQ(products.keys(), QStringList{"P"});
}

TEST(Config, EmptyWindowTitleFallsBack) {
    // A title that is present but empty gets the same default as an absent one.
    EXPECT_EQ(config::ToWindowTitle(Ini("window_title=\n").value("window_title")),
              "Vantrel firmware updater");
    EXPECT_EQ(config::ToWindowTitle(Ini("window_title=Flash me\n").value("window_title")),
              "Flash me");
}

TEST(Config, ResourcesPathIsBesideTheExecutableFolder) {
    // Resources is a sibling of the executable's folder, so the last path component is replaced
    // and no ".." remains in the result.
    EXPECT_EQ(config::ResourcesPath("/x/App.app/Contents/MacOS"),
              "/x/App.app/Contents/Resources");
    EXPECT_EQ(config::DfuUtilPath("/r"), "/r/dfu-util");
}

// The worker is handed this check: the reason it gives is the update's failure detail.
TEST(Config, PinnedImageCheckRefusesAnotherImageNamingBothHashesAndTheWayOut) {
    config::StartupConfig startup;
    startup.firmware_path = "/resources/firmware.bin";
    // Without a pinned hash the returned function is empty. Callers must test it before calling
    // it.
    EXPECT_FALSE(config::PinnedImageCheck(startup)) << "nothing pinned: nothing to check";

    const QByteArray image(10, '\x5a');
    const QString actual = config::Sha256Hex(image);
    // The expected hash comes from Sha256Hex itself, so this part shows that the check agrees with
    // that function; it does not test the hash against a known value.
    startup.firmware_sha256 = actual;
    const auto check = config::PinnedImageCheck(startup);
    ASSERT_TRUE(check);
    // An empty optional means the image may be written; a string is the reason to refuse it.
    EXPECT_EQ(check(image), std::nullopt);
    startup.firmware_sha256 = QString(64, QLatin1Char('0'));
    // A new check is built from the changed configuration instead of reusing the one above. The
    // message gives the actual hash first, then the pinned one.
    EXPECT_EQ(config::PinnedImageCheck(startup)(image),
              QStringLiteral("the firmware image /resources/firmware.bin has SHA-256 %1, but "
                             "config.ini's firmware_sha256 is %2; nothing was erased; ship the "
                             "expected image or correct firmware_sha256")
                  .arg(actual, startup.firmware_sha256));
}

TEST(Config, VerifyAfterWriteIsTrueOrFalseAndAbsentIsFalse) {
    const struct {
        const char* ini;
        // Empty when the value is neither true nor false. An absent key is not an error and gives
        // false, but "verify_after_write=" with nothing after it is refused, as are 1 and yes.
        std::optional<bool> value;
    } cases[] = {
        {"", false},
        {"verify_after_write=true\n", true},
        {"verify_after_write=TRUE\n", true},
        {"verify_after_write=false\n", false},
        {"verify_after_write=1\n", std::nullopt},
        {"verify_after_write=yes\n", std::nullopt},
        {"verify_after_write=\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        const Ini ini(c.ini);
        EXPECT_EQ(config::ToVerifyAfterWrite(ini.value("verify_after_write")), c.value);
        // ReadStartupConfig turns an unreadable value into false, so its result cannot tell a
        // typing error from a deliberate false. ToVerifyAfterWrite is the call that can.
        EXPECT_EQ(config::ReadStartupConfig(ini.settings(), ini.dir()).verify_after_write,
                  c.value.value_or(false));
    }
}

namespace boot_lines {

using hal::uart::BootLine;
using hal::uart::BootLines;
using hal::uart::ModemLine;

struct BootLinesCase {
    const char* name;
    const char* line;  // empty: key absent
    std::optional<BootLines> expected;
    // A fragment looked for inside the message, so the wording around it may change without
    // breaking the case.
    const char* error;  // empty: accepted
};

class BootLinesValue : public testing::TestWithParam<BootLinesCase> {};

TEST_P(BootLinesValue, WiresBothSignalsOrNamesTheFault) {
    const BootLinesCase& c = GetParam();
    // An empty line stands for an absent key here: the file is left empty instead of holding
    // "uart_boot_lines=".
    Ini ini(*c.line ? QByteArray("uart_boot_lines=") + c.line + "\n" : QByteArray());
    const auto read = config::ToBootLines(ini.value(config::kBootLinesKey));
    // The outcome has two levels: an error for a bad value, and on success an optional that is
    // empty when no lines are wired. Error cases return early because there is no value to
    // compare.
    if (*c.error) {
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(read.error().contains(QString::fromUtf8(c.error)))
            << read.error().toStdString();
        return;
    }
    ASSERT_TRUE(read.has_value()) << read.error().toStdString();
    EXPECT_EQ(*read, c.expected);
}

// The second member is true for a line written with "!", which inverts its polarity.
constexpr BootLine kDtr{ModemLine::Dtr, false};
constexpr BootLine kRts{ModemLine::Rts, false};
constexpr BootLine kNotDtr{ModemLine::Dtr, true};
constexpr BootLine kNotRts{ModemLine::Rts, true};

// BootLines holds the line for reset first and the one for boot0 second, whatever their order in
// the text: " BOOT0 : DTR , reset:Rts" gives {kRts, kDtr}. Unquoted text reaches the converter
// split at its comma, quoted text as one string, and both must read alike. "dtr" and "!dtr" are
// the same physical line, so inverting one does not make the pair valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootLinesValue,
    testing::Values(
        BootLinesCase{"absent_wires_nothing", "", std::nullopt, ""},
        BootLinesCase{"reset_dtr_boot0_rts", "reset:dtr,boot0:rts", BootLines{kDtr, kRts}, ""},
        BootLinesCase{"either_order_any_case_spaces", " BOOT0 : DTR , reset:Rts",
                      BootLines{kRts, kDtr}, ""},
        BootLinesCase{"inverted_polarity", "reset:!dtr,boot0:! rts", BootLines{kNotDtr, kNotRts},
                      ""},
        BootLinesCase{"quoted_as_one_string", "\"reset:rts,boot0:!dtr\"", BootLines{kRts, kNotDtr},
                      ""},
        BootLinesCase{"unknown_line", "reset:cts,boot0:rts", std::nullopt, "\"cts\""},
        BootLinesCase{"unknown_signal", "nrst:dtr,boot0:rts", std::nullopt, "\"nrst\""},
        BootLinesCase{"one_signal_only", "reset:dtr", std::nullopt, "both reset and boot0"},
        BootLinesCase{"same_line_twice", "reset:dtr,boot0:!dtr", std::nullopt,
                      "two different lines"},
        BootLinesCase{"signal_twice", "reset:dtr,reset:rts", std::nullopt, "given twice"},
        BootLinesCase{"no_colon", "reset,boot0", std::nullopt, "SIGNAL:LINE"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace boot_lines

// dual or single in any case, or not stated; anything else is refused, never read as one.
TEST(BankModeValue, IsDualSingleOrNotStated) {
    const struct {
        const char* value;  // nullptr: key absent
        std::optional<bool> dual_bank;
        bool valid;
    } cases[] = {
        {nullptr, std::nullopt, true}, {"", std::nullopt, true},  {"dual", true, true},
        {" Single ", false, true},     {"DUAL", true, true},      {"2", std::nullopt, false},
        {"dual-bank", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        // nullptr leaves the key out and "" writes it without a value. Both count as not stated,
        // which is a valid answer and differs from a refusal.
        Ini ini(c.value ? QByteArray("flash_bank_mode=") + c.value + "\n" : QByteArray());
        const auto read = config::ToDualBank(ini.value(config::kBankModeKey));
        // Stops the test on a mismatch, so the value below is dereferenced only when the text was
        // accepted. That value is itself an optional: true for dual, false for single, empty when
        // not stated.
        ASSERT_EQ(read.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*read, c.dual_bank);
        }
    }
}

// auto or off in any case, auto when absent or empty; anything else is refused, never read as
// either.
TEST(RamLoaderValue, IsAutoByDefaultOrOffAndNothingElse) {
    const struct {
        const char* value;  // nullptr: key absent
        // Unlike the bank mode there is no third answer for "not stated", since absent and empty
        // both mean true. The words no and false are refused instead of being taken as off.
        std::optional<bool> use;  // none: refused
    } cases[] = {
        {nullptr, true}, {"", true},     {"auto", true},        {" AUTO ", true},
        {"off", false},  {"Off", false}, {"no", std::nullopt}, {"false", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        Ini ini(c.value ? QByteArray("uart_loader=") + c.value + "\n" : QByteArray());
        const auto read = config::ToRamLoader(ini.value(config::kRamLoaderKey));
        ASSERT_EQ(read.has_value(), c.use.has_value());
        if (c.use) {
            EXPECT_EQ(*read, *c.use);
        }
    }
}

}  // namespace
