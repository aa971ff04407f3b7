/*
 * Runs the worker against the serial bootloader simulator for seventeen image lengths per chip and
 * compares what reached the flash. Each round gets a fresh folder, simulator process and harness,
 * so nothing carries over from one length to the next. The simulator prints its port name, the
 * harness connects and updates through that port, and the flash dump and command log are read once
 * the process has exited.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/uart_sim/child_process.h"
#include "worker_harness.h"

namespace {

using namespace std::chrono_literals;

struct Chip {
    const char* product_id;
    int page_size;
    int program_unit;
};

// Every image length, through the worker's own padding and the real serial port, against
// a chip that programs whole ECC units once between erases (G4: 8 bytes, a partly written
// unit filled with 0xFF; U5: 16 bytes, anything less refused).
class UartProgrammingUnits : public testing::TestWithParam<Chip> {};

TEST_P(UartProgrammingUnits, EveryImageLengthIsWrittenMarkedAndStarted) {
    const Chip chip = GetParam();
    std::vector<int> lengths;
    // The page sizes and 1024 are multiples of 16, so the residue is the length modulo 16 and
    // covers each remainder modulo 8 twice.
    for (int residue = 0; residue < 16; ++residue) {
        lengths.push_back(chip.page_size + 1024 + residue);
    }
    lengths.push_back(2 * chip.page_size);  // ends exactly on a page

    for (const int length : lengths) {
        SCOPED_TRACE(length);
        QTemporaryDir files;
        const auto path = [&](const char* name) { return files.filePath(name).toStdString(); };
        const QByteArray image = TestImage(length, static_cast<uint32_t>(length));
        WriteFile(files.filePath("fw.bin"), image);
        WriteFile(files.filePath("otp.bin"), OtpWithIdentity(3));
        sim::ChildProcess simulator({sim::Stm32UartSimPath(), "--product", chip.product_id, "--otp",
                                     path("otp.bin"), "--flash-out", path("flash.bin"), "--log-out",
                                     path("log.txt"), "--linger-ms", "100"});
        const auto pty = simulator.ReadLine(10s);
        ASSERT_TRUE(pty.has_value());

        WorkerHarness::Options options;
        options.interface_type = UART;
        options.firmware_path = files.filePath("fw.bin");
        WorkerHarness h(options);
        h.Connect(QString::fromStdString(*pty), {3}, true);
        ASSERT_TRUE(h.WaitFor("status 0"));
        h.StartUpdate();
        ASSERT_TRUE(h.WaitFor("finished true")) << h.events.join(", ").toStdString();
        ASSERT_EQ(simulator.Wait(5s), 0) << "the simulator leaves a while after Go";

        // Zeros fill up to a whole word: 3077 bytes gain 3 and become 3080, while the outer % 4
        // adds nothing to an exact multiple.
        QByteArray expected = image + QByteArray((4 - length % 4) % 4, '\0');
        // The marker, a little-endian 1, takes the place of the last padded word.
        expected.replace(expected.size() - 4, 4, QByteArray("\x01\x00\x00\x00", 4));
        const QByteArray flash = ReadFile(files.filePath("flash.bin"));
        ASSERT_GE(flash.size(), expected.size() + chip.program_unit);
        EXPECT_TRUE(flash.left(expected.size()) == expected) << "flash differs";
        // These bytes must still read 0xFF, whether they are the filler of a shared last unit or
        // the space beyond it.
        EXPECT_EQ(flash.mid(expected.size(), chip.program_unit),
                  QByteArray(chip.program_unit, '\xff'));

        const QString log = QString::fromUtf8(ReadFile(files.filePath("log.txt")));
        EXPECT_FALSE(log.contains("NACK")) << log.toStdString();
        const QStringList lines = log.split('\n', Qt::SkipEmptyParts);
        ASSERT_GE(lines.size(), 2);
        // Rounds the marker's offset down to its unit: 3080 padded bytes give 3076, which 8-byte
        // units turn into 3072, logged as 0x08000c00.
        const int marker_unit = (expected.size() - 4) / chip.program_unit * chip.program_unit;
        EXPECT_EQ(lines[lines.size() - 2], QString("Write Memory 0x%1 %2 ACK")
                                               .arg(0x08000000 + marker_unit, 8, 16, QChar('0'))
                                               .arg(chip.program_unit));
        EXPECT_EQ(lines.back(), "Go 0x08000000 ACK");
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, UartProgrammingUnits,
                         testing::Values(Chip{"0x469", 2048, 8}, Chip{"0x479", 2048, 8},
                                         Chip{"0x482", 8192, 16}),
                         [](const testing::TestParamInfo<Chip>& info) {
                             // Skips the "0x", because test names may not hold arbitrary
                             // characters.
                             return std::string("product_") + (info.param.product_id + 2);
                         });

}  // namespace
