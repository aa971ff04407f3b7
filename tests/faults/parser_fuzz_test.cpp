// The parsers that read what comes from outside the program, under random input: config.ini
// values, dfu-util's device listing and its progress output. Fixed seeds and fixed round
// counts: every run tries the same inputs. (The bootloader's answers and OTP areas have
// theirs beside their own code: tests/updaters/stm32_uart_fuzz_test.cpp,
// tests/otp/otp_fuzz_test.cpp.)
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "product/config.h"
#include "product/device_detection.h"
#include "tests/worker/worker_harness.h"
#include "updaters/stm32_dfu_util_updater.h"

namespace {

using Random = std::mt19937;

// Draws from 0 to n - 1, so n must not be 0. The sequence of std::mt19937 is fixed by the C++
// standard and a plain remainder keeps it so; std::uniform_int_distribution may map the same seed
// to other numbers on another standard library.
unsigned Below(Random& random, unsigned n) {
    return static_cast<unsigned>(random() % n);
}

// The vector must not be empty, since its size becomes the divisor in Below. The result refers
// into the vector, so it must not outlive it.
template <typename T>
const T& Pick(Random& random, const std::vector<T>& from) {
    return from[Below(random, static_cast<unsigned>(from.size()))];
}

// The length is drawn from 0 to max_length inclusive, so an empty text is among the results.
// Characters are drawn byte by byte: a two-byte UTF-8 letter in the alphabet usually comes out
// torn apart, which gives the parsers invalid UTF-8 as well.
QByteArray Noise(Random& random, const QByteArray& alphabet, int max_length) {
    QByteArray text;
    const int length = static_cast<int>(Below(random, static_cast<unsigned>(max_length) + 1));
    for (int i = 0; i < length; ++i) text.append(alphabet[Below(random, alphabet.size())]);
    return text;
}

// ---- config.ini values ----------------------------------------------------------------

// Reads one config.ini text through QSettings, as start-up does.
class IniFile {
public:
    // dir_ is already constructed when the body runs, so Path() is usable here.
    explicit IniFile(const QByteArray& text) { WriteFile(Path(), text); }
    QString Path() const { return dir_.filePath("config.ini"); }
    // QSettings can be neither copied nor moved; returning the temporary directly builds it in the
    // caller's object.
    QSettings Settings() const { return QSettings(Path(), QSettings::IniFormat); }
    QDir Dir() const { return QDir(dir_.path()); }

private:
    // Deletes the directory with the object, so an IniFile has to stay alive while its settings
    // are being read.
    QTemporaryDir dir_;
};

// Real keys mixed with two that are none. A line starting with "[section]" opens a section for
// QSettings, so keys written after it are no longer found under their plain names.
const std::vector<QByteArray> kKeys = {"firmware_filename",   "interface",    "start_address",
                                       "programming_address", "otp_address",  "otp_size",
                                       "fw_target_type",      "product_list", "device_id_list",
                                       "window_title",        "[section]",    "unknown_key"};

// Holds the characters with a meaning of their own in an INI file: quotes, backslash, comma,
// semicolon, equals sign and brackets. There is no newline, so a value drawn from it stays on its
// line.
const QByteArray kValueAlphabet = "0123456789abcdefxXABCDEF :,\"'\\;#=[]-+ \t.usbUSB\xc3\xa9\xff";

// Values that are, or nearly are, ones the keys know.
const std::vector<QByteArray> kNearValues = {"usb",  "USB",        " usb ", "usb,", "\"usb\"",
                                             "uart", "0x08000000", "512",   "1, 3", "service"};

TEST(ConfigFuzz, RandomFilesAreReadWithoutCrashAndInterfaceIsOnlyUsbWhenSaidExactly) {
    Random random(20240611);
    for (int round = 0; round < 300; ++round) {
        QByteArray text;
        // 0 to 11 lines; with none, every key is missing unless the noise below happens to supply
        // one.
        const int lines = static_cast<int>(Below(random, 12));
        for (int l = 0; l < lines; ++l) {
            const QByteArray value = Below(random, 4) == 0 ? Pick(random, kNearValues)
                                                           : Noise(random, kValueAlphabet, 40);
            text += Pick(random, kKeys) + "=" + value + "\n";
        }
        // A quarter of the files end in a line that need not have a key and has no newline to
        // close it.
        if (Below(random, 4) == 0) text += Noise(random, kValueAlphabet, 200);
        SCOPED_TRACE(text.toStdString());
        const IniFile ini(text);
        const QSettings settings = ini.Settings();
        const config::StartupConfig startup = config::ReadStartupConfig(settings, ini.Dir());
        const QVariant interface = settings.value("interface");
        // The expectation comes from the same QSettings object, so it holds even when a key is
        // repeated. QSettings turns "usb," into a string list, which must not count as USB, while
        // " usb " and "\"usb\"" reach the program as plain usb and must. "USB" differs in case and
        // must not.
        EXPECT_EQ(startup.interface_type == USB,
                  interface.typeId() == QMetaType::QString && interface.toString() == "usb");
        (void)config::ToProducts(settings.value("product_list"));
        (void)config::ToDeviceIds(settings.value("device_id_list"));
        // Has to hold for a missing key too, where value() gives an invalid QVariant.
        EXPECT_FALSE(config::ToWindowTitle(settings.value("window_title")).isEmpty());
    }
}

// A number in one of the forms the address keys take, and what it must give.
struct AddressText {
    QByteArray text;
    uint32_t expected;
};

// Returns a number written in decimal, hexadecimal with either prefix case, or octal. The factor
// random() % 2 turns about half of the 32-bit values into 0, so zero is tried in each form as
// well.
AddressText RandomAddress(Random& random) {
    // Mostly 32-bit values, some just past 32 bits.
    const uint64_t value =
        Below(random, 5) == 0 ? 0x100000000ull + random() : uint64_t{random()} * (random() % 2);
    // A value that does not fit must give 0, not its low bits: 0x100000005 is expected as 0, not
    // as 5.
    const uint32_t expected = value > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(value);
    switch (Below(random, 4)) {
        case 0:
            return {QByteArray::number(qulonglong(value)), expected};
        case 1:
            return {"0x" + QByteArray::number(qulonglong(value), 16), expected};
        case 2:
            return {"0X" + QByteArray::number(qulonglong(value), 16).toUpper(), expected};
        default:
            // A leading 0 marks octal, as in C: 64 is written "0100" and must be read back as 64,
            // not as 100.
            return {"0" + QByteArray::number(qulonglong(value), 8), expected};
    }
}

TEST(ConfigFuzz, AddressesInEveryFormGiveTheirValueOrZeroPast32Bits) {
    Random random(77);
    for (int round = 0; round < 200; ++round) {
        const AddressText start = RandomAddress(random);
        const AddressText programming = RandomAddress(random);
        const AddressText otp = RandomAddress(random);
        // The programming address has a space before it and a tab after it, which must not change
        // its value.
        const QByteArray text = "start_address=" + start.text +
                                "\nprogramming_address= " + programming.text +
                                "\t\notp_address=" + otp.text + "\n";
        SCOPED_TRACE(text.toStdString());
        const IniFile ini(text);
        const config::StartupConfig startup = config::ReadStartupConfig(ini.Settings(), ini.Dir());
        EXPECT_EQ(startup.start_address, start.expected);
        EXPECT_EQ(startup.programming_address, programming.expected);
        EXPECT_EQ(startup.otp_address, otp.expected);
    }
}

TEST(ConfigFuzz, IdentityListsKeepEveryEntryAsItsLowByteInOrder) {
    Random random(5);
    for (int round = 0; round < 200; ++round) {
        // With one entry there is no comma and QSettings gives a single string; with more it gives
        // a string list. ToDeviceIds has to take both.
        const int count = 1 + static_cast<int>(Below(random, 8));
        QByteArray value;
        QList<uint8_t> expected;
        for (int i = 0; i < count; ++i) {
            // Ranges from -500 to 1499, so many entries lie outside a byte. They are wrapped, not
            // dropped or clamped: 300 becomes 44, and -1 becomes 255.
            const int id = static_cast<int>(random() % 2000) - 500;
            value += (i > 0 ? (Below(random, 2) ? ", " : ",") : "") + QByteArray::number(id);
            expected.append(static_cast<uint8_t>(id & 0xFF));
        }
        SCOPED_TRACE(value.toStdString());
        const IniFile ini("device_id_list=" + value + "\n");
        EXPECT_EQ(config::ToDeviceIds(ini.Settings().value("device_id_list")), expected);
    }
}

TEST(ConfigFuzz, ProductListsMapEveryNamedEntryToItsLow16BitIdentifiers) {
    Random random(11);
    // Has no colon and no comma, because those separate the fields and the entries.
    const QByteArray name_alphabet = "abcXYZ _-.09";
    for (int round = 0; round < 200; ++round) {
        const int count = 1 + static_cast<int>(Below(random, 5));
        QByteArray value;
        config::ProductTable expected;
        for (int i = 0; i < count; ++i) {
            // The leading P keeps the name from being empty. Only the noise is trimmed, so spaces
            // inside a name stay, but none is left at its end, where reading the value could strip
            // it.
            const QByteArray name = "P" + Noise(random, name_alphabet, 8).trimmed();
            // Up to 0x2FFFF, so about two thirds of the identifiers exceed 16 bits and must lose
            // their upper part: 10483 in the file stands for 0x0483.
            const uint32_t vendor = random() % 0x30000;
            const uint32_t product = random() % 0x30000;
            value += (i > 0 ? "," : "") + name + ":" + QByteArray::number(vendor, 16) + ":" +
                     QByteArray::number(product, 16);
            // A fourth field must make no difference to the entry.
            if (Below(random, 3) == 0) value += ":ignored";
            expected.insert(QString::fromLatin1(name),
                            {static_cast<uint16_t>(vendor), static_cast<uint16_t>(product)});
        }
        SCOPED_TRACE(value.toStdString());
        const IniFile ini("product_list=" + value + "\n");
        EXPECT_EQ(config::ToProducts(ini.Settings().value("product_list")), expected);
    }
}

// ---- dfu-util's listing -----------------------------------------------------------------

QByteArray Hex4(uint32_t value) {
    // Keeps the low 16 bits and pads to four lower-case digits: 0x1A gives "001a".
    return QByteArray::number(value & 0xFFFF, 16).rightJustified(4, '0');
}

// Builds one line in the form of dfu-util's listing, without a line end; the caller adds it. The
// identifier is the only part in brackets.
QByteArray DeviceLine(const QByteArray& id, int alt, const QByteArray& path = "1-1",
                      const QByteArray& serial = "206B36834E4B") {
    return "Found DFU: [" + id + "] ver=2200, devnum=7, cfg=1, intf=0, path=\"" + path +
           "\", alt=" + QByteArray::number(alt) +
           ", name=\"@Internal Flash  /0x08000000/256*02Kg\", serial=\"" + serial + "\"";
}

QStringList Ids(const QByteArray& output) {
    QStringList ids;
    for (const detection::DfuDevice& device : detection::ParseDfuDevices(output))
        ids.append(device.id);
    return ids;
}

// The last entry names a device by its identifier but without brackets, so it must not be listed.
const std::vector<QByteArray> kListingHeader = {
    "dfu-util 0.11", "", "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.",
    "This program is Free Software and has ABSOLUTELY NO WARRANTY",
    "Cannot open DFU device 0483:df11 found on devnum 5 (LIBUSB_ERROR_ACCESS)"};

TEST(DfuListingFuzz, DevicesAreExactlyTheDeviceLinesWhateverSurroundsThem) {
    Random random(31337);
    // No brackets in the noise: only device lines may name a device.
    const QByteArray noise_alphabet = "abcdef0123456789:=,\"@/* \t\r\xc3\xa9\xfe";
    for (int round = 0; round < 500; ++round) {
        QByteArray output;
        QList<detection::DfuDevice> expected;
        const int lines = static_cast<int>(Below(random, 10));
        for (int l = 0; l < lines; ++l) {
            const QByteArray end = Below(random, 4) == 0 ? "\r\n" : "\n";
            switch (Below(random, 5)) {
                case 0: {
                    QByteArray id = Hex4(random()) + ":" + Hex4(random());
                    // The expected entry keeps the letters as printed, so the parser must accept
                    // upper case and must not change it.
                    if (Below(random, 2)) id = id.toUpper();
                    // A hub's ports follow the bus: "3-1.4.2".
                    QByteArray path = QByteArray::number(Below(random, 20) + 1) + "-" +
                                      QByteArray::number(Below(random, 15) + 1);
                    for (uint32_t hub = Below(random, 3); hub > 0; --hub)
                        path += "." + QByteArray::number(Below(random, 7) + 1);
                    // May be empty; the device must then still be listed, with an empty serial.
                    const QByteArray serial = Noise(random, "0123456789ABCDEF", 24);
                    output +=
                        DeviceLine(id, static_cast<int>(Below(random, 3)), path, serial) + end;
                    // The alternate setting varies in the line but is not part of what is expected
                    // here.
                    expected.append({QString::fromLatin1(id), QString::fromLatin1(path),
                                     QString::fromLatin1(serial)});
                    break;
                }
                case 1: {
                    // A device line cut before its identifier is complete.
                    const QByteArray line = DeviceLine(Hex4(random()) + ":" + Hex4(random()), 0);
                    // "Found DFU: [" takes 12 characters and the identifier 9. At most 20 are
                    // kept, so at least its last digit is missing. The line end still follows,
                    // which keeps the piece from joining the next line.
                    output += line.left(static_cast<qsizetype>(Below(random, 21))) + end;
                    break;
                }
                case 2:
                    output += Pick(random, kListingHeader) + end;
                    break;
                case 3: {
                    // Brackets around something that is seldom an identifier.
                    const QByteArray inside = Noise(random, "0123456789abcdefg:", 10);
                    output += "Found DFU: [" + inside + "]" + end;
                    // Lower case is enough, since the alphabet above has no capitals. A match
                    // needs exactly nine characters, and such a line counts as a device with empty
                    // path and serial.
                    if (QRegularExpression("^[0-9a-f]{4}:[0-9a-f]{4}$")
                            .match(QString::fromLatin1(inside))
                            .hasMatch()) {
                        expected.append({QString::fromLatin1(inside), {}, {}});
                    }
                    break;
                }
                default:
                    output += Noise(random, noise_alphabet, 60) + end;
                    break;
            }
        }
        SCOPED_TRACE(output.toStdString());
        EXPECT_EQ(detection::ParseDfuDevices(output), expected);
    }
}

TEST(DfuListingFuzz, RandomBytesGiveOnlyWellFormedEntries) {
    Random random(99);
    const QRegularExpression entry(R"(^[0-9a-fA-F]{4}:[0-9a-fA-F]{4}$)");
    for (int round = 0; round < 500; ++round) {
        QByteArray output;
        const int length = static_cast<int>(Below(random, 400));
        // A third of the bytes come from the seven characters of the literal, newline included;
        // its closing zero byte is out of reach of Below(random, 7).
        for (int i = 0; i < length; ++i) {
            // Bias towards the characters an identifier is made of.
            output.append(Below(random, 3) == 0 ? "[]:0af\n"[Below(random, 7)]
                                                : static_cast<char>(random() & 0xFF));
        }
        // Which devices random bytes spell is not known beforehand, so only the form of each entry
        // is checked; an empty list passes.
        for (const QString& e : Ids(output)) {
            EXPECT_TRUE(entry.match(e).hasMatch()) << e.toStdString();
        }
    }
}

// ---- dfu-util's progress output ---------------------------------------------------------

// What the real dfu-util printed while programming the simulated device.
QByteArray RealProgrammingOutput() {
    const QTemporaryDir device;
    const QTemporaryDir files;
    WriteFile(files.filePath("image.bin"), TestImage(10000));
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set for the child process only; the test's own environment stays as it was.
    environment.insert("VANTREL_DFU_SIM_DIR", device.path());
    tool.setProcessEnvironment(environment);
    // The arguments come from the updater's own function, so the output belongs to the command the
    // program itself would run.
    tool.start(VANTREL_DFU_SIM_TOOL, stm32_updater::DfuUtilProgrammingArguments(
                                         "0483:df11", 0x08000000, files.filePath("image.bin")));
    // The result is not looked at here: a tool that cannot be started leaves the output empty, and
    // the caller's demand for three percents then fails.
    tool.waitForFinished(60000);
    return tool.readAllStandardOutput();
}

std::set<int> DownloadRecordPercents(const QString& output) {
    // Takes whole records that begin with a carriage return, as in "\rDownload\t[=====     ]
    // 20%", which gives 20. Records with another title are left out, and the set drops repeats.
    static const QRegularExpression record(R"(\rDownload\t\[[= ]*\]\s*(\d+)%)");
    std::set<int> percents;
    for (auto it = record.globalMatch(output); it.hasNext();)
        percents.insert(it.next().captured(1).toInt());
    return percents;
}

TEST(ProgressFuzz, PollsCutAnywhereReportOnlyTheToolsOwnPercentsNeverGoingBack) {
    const QByteArray output = RealProgrammingOutput();
    const std::set<int> real = DownloadRecordPercents(QString::fromUtf8(output));
    // With fewer distinct percents the check for never going back would prove little.
    ASSERT_GE(real.size(), 3u) << output.toStdString();
    Random random(4242);
    for (int round = 0; round < 500; ++round) {
        // One poll reads whatever arrived since the last one, cut anywhere.
        std::vector<int> reported;
        for (qsizetype at = 0; at < output.size();) {
            // At least one byte, so the loop always moves on. A cut can fall inside a number: when
            // "45%" arrives as "4" and "5%", neither piece may be reported as a percent the tool
            // did not print.
            const qsizetype length = 1 + Below(random, 400);
            const QString poll = QString::fromUtf8(output.mid(at, length));
            if (const std::optional<int> percent = stm32_updater::DownloadPercent(poll)) {
                EXPECT_TRUE(real.count(*percent)) << *percent << " in " << poll.toStdString();
                // Equal is allowed, because two polls in a row may show the same percent. The list
                // starts afresh each round, as each round replays the whole output.
                EXPECT_TRUE(reported.empty() || *percent >= reported.back());
                reported.push_back(*percent);
            }
            at += length;
        }
    }
}

TEST(ProgressFuzz, RandomTextGivesNoPercentOrANonNegativeOne) {
    Random random(8);
    const QByteArray alphabet = "Download\t[= ]%0123456789\r\n bytes Erase";
    for (int round = 0; round < 2000; ++round) {
        const QString poll = QString::fromLatin1(Noise(random, alphabet, 120));
        const std::optional<int> percent = stm32_updater::DownloadPercent(poll);
        // No percent is a valid answer for noise.
        if (!percent) continue;
        EXPECT_GE(*percent, 0) << poll.toStdString();
        // A percent may come only from the last line of the poll: if "Download" stands only before
        // the last newline, there must be none. split() returns the whole text when it has no
        // newline, so last() has an element to return.
        EXPECT_TRUE(poll.split('\n').last().contains("Download")) << poll.toStdString();
    }
}

}  // namespace
