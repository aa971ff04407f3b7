// Every fault a bootloader, a bridge or a cable can produce on the UART road, one row each,
// through the worker and (some rows) through the headless updater, against stm32-uart-sim
// on a pseudo-terminal. After each run: the outcome, the time to it, and what the flash
// holds; after a failure, the same worker updates a healthy device.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <functional>
#include <string>
#include <vector>

#include "tests/faults/fault_support.h"
#include "tests/support/thread_count.h"

namespace faults {
namespace {

using Args = std::vector<std::string>;
using MakeFaults = std::function<Args(const UartByteMarks&)>;

// 11 pages of 2 KiB; 80 writes, then the 8-byte unit that holds the last word
constexpr int kImageSize = 20 * 1024 + 6;
constexpr std::size_t kOtpSize = 512;
constexpr std::size_t kLastWrite = 80;  // 0-based: the write of the last word's unit
const QList<uint8_t> kAcceptedIds{1, 3};

std::string N(std::size_t value) {
    return std::to_string(value);
}

MakeFaults Fixed(Args args) {
    return [args](const UartByteMarks&) { return args; };
}

MakeFaults SilentAfter(std::function<std::size_t(const UartByteMarks&)> bytes) {
    return [bytes](const UartByteMarks& m) { return Args{"--silent-after", N(bytes(m))}; };
}

struct UartRow {
    const char* name;
    MakeFaults faults;
    Outcome outcome;
    bool headless = false;  // also through vantrel-updater-cli
    std::optional<uint8_t> identity = 3;
    bool service = false;
    bool flash_untouched = false;  // refused before anything is erased or written
    int image_size = kImageSize;
};

// The sim numbers Write frames among Write frames only: frame 41 is the 41st chunk.
const std::vector<UartRow> kRows = {
    // The connection.
    {.name = "silent_at_sync",
     .faults = Fixed({"--silent-after", "0"}),
     .outcome = Outcome::ConnectFailed,
     .headless = true},
    {.name = "silent_at_get",
     .faults = SilentAfter([](auto& m) { return m.get; }),
     .outcome = Outcome::ConnectFailed},
    {.name = "garbage_instead_of_ack",
     .faults = Fixed({"--sync-garbage", "a55a"}),
     .outcome = Outcome::ConnectFailed},
    // A noise byte equal to the other pair's acknowledge.
    {.name = "garbage_taken_for_the_other_ack",
     .faults = Fixed({"--sync-garbage", "75"}),
     .outcome = Outcome::ConnectFailed},
    // A refused Get is asked again after a fresh synchronisation, once.
    {.name = "get_nacked",
     .faults = Fixed({"--nack", "command:1:1:0x00"}),
     .outcome = Outcome::Updated},
    {.name = "get_nacked_twice",
     .faults = Fixed({"--nack", "command:1:2:0x00"}),
     .outcome = Outcome::ConnectFailed},
    {.name = "get_answer_byte_dropped",
     .faults = Fixed({"--drop-answer", "0x00:1:3"}),
     .outcome = Outcome::ConnectFailed},
    {.name = "get_answer_count_corrupted",
     .faults = Fixed({"--corrupt-answer", "0x00:1:1"}),
     .outcome = Outcome::ConnectFailed},
    // Get ID answers 0x468: a chip the updater has no flash layout for.
    {.name = "unsupported_product_id",
     .faults = Fixed({"--corrupt-answer", "0x02:1:3:0x01"}),
     .outcome = Outcome::Refused,
     .headless = true,
     .flash_untouched = true},
    // One refused Read at the connection is asked again: read protection refuses every time.
    {.name = "first_read_command_nacked_once",
     .faults = Fixed({"--nack", "command:1:1:0x11"}),
     .outcome = Outcome::Updated,
     .headless = true},
    // The identity.
    {.name = "identity_accepted",
     .faults = Fixed({}),
     .outcome = Outcome::Updated,
     .headless = true},
    {.name = "identity_not_listed",
     .faults = Fixed({}),
     .outcome = Outcome::Rejected,
     .headless = true,
     .identity = 4},
    {.name = "identity_absent",
     .faults = Fixed({}),
     .outcome = Outcome::Rejected,
     .identity = std::nullopt},
    {.name = "service_target_takes_any_identity",
     .faults = Fixed({}),
     .outcome = Outcome::Updated,
     .headless = true,
     .identity = std::nullopt,
     .service = true},
    // Reads 1 to 3 are the chip's registers; then each 32-byte piece of the OTP area twice.
    // A refused address is asked again once; a second refusal is the configuration's.
    {.name = "otp_read_nacked",
     .faults = Fixed({"--nack", "address:4:1:0x11"}),
     .outcome = Outcome::Updated},
    {.name = "otp_area_refused",
     .faults = Fixed({"--refuse-read", "0x1fff7000:0x400"}),
     .outcome = Outcome::Refused,
     .headless = true,
     .flash_untouched = true},
    // A line that loses the identity read is a lost connection, not a board of another product.
    {.name = "otp_read_command_nacked",
     .faults = Fixed({"--nack", "command:4:1:0x11"}),
     .outcome = Outcome::ConnectFailed,
     .headless = true,
     .flash_untouched = true},
    {.name = "otp_answer_byte_dropped",
     .faults = Fixed({"--drop-answer", "0x11:34:10"}),
     .outcome = Outcome::ConnectFailed,
     .headless = true,
     .flash_untouched = true},
    {.name = "silent_during_the_identity_read",
     .faults = SilentAfter([](auto& m) { return m.get_version - 100; }),
     .outcome = Outcome::ConnectFailed,
     .headless = true,
     .flash_untouched = true},
    // The identity byte, at 500, reads as 0xFC once: the two reads disagree.
    {.name = "identity_byte_corrupted",
     .faults = Fixed({"--corrupt-answer", "0x11:34:23"}),
     .outcome = Outcome::ConnectFailed,
     .flash_untouched = true},
    // A device of another product (identity 2) whose identity byte reads once as 3, an
    // accepted one: the second read tells.
    {.name = "identity_byte_flipped_to_an_accepted_one",
     .faults = Fixed({"--corrupt-answer", "0x11:34:23:0x01"}),
     .outcome = Outcome::ConnectFailed,
     .identity = 2,
     .flash_untouched = true},
    // Erasing.
    {.name = "no_get_version",
     .faults = Fixed({"--no-get-version"}),
     .outcome = Outcome::UpdateFailed,
     .flash_untouched = true},
    {.name = "no_erase_command_on_an_erased_chip",
     .faults = Fixed({"--erase-cmds", "none"}),
     .outcome = Outcome::Updated,
     .headless = true},
    {.name = "erase_pages_nacked",
     .faults = Fixed({"--nack", "data:1:1:0x44"}),
     .outcome = Outcome::UpdateFailed},
    {.name = "silent_at_erase",
     .faults = SilentAfter([](auto& m) { return m.erase + 2; }),
     .outcome = Outcome::UpdateFailed},
    // 11 pages at 130 ms: 1.4 s, inside the 1 s + 100 ms a page the acknowledge is given.
    {.name = "erase_slower_than_a_second",
     .faults = Fixed({"--erase-ms-per-page", "130"}),
     .outcome = Outcome::Updated},
    {.name = "erase_beyond_its_time_limit",
     .faults = Fixed({"--erase-ms-per-page", "400"}),
     .outcome = Outcome::UpdateFailed},
    // Writing: a chunk survives ten refusals of its frames, not eleven.
    {.name = "write_command_nacked_once",
     .faults = Fixed({"--nack", "command:41:1:0x31"}),
     .outcome = Outcome::Updated},
    {.name = "write_command_nacked_ten_times",
     .faults = Fixed({"--nack", "command:41:10:0x31"}),
     .outcome = Outcome::Updated},
    {.name = "write_command_nacked_eleven_times",
     .faults = Fixed({"--nack", "command:41:11:0x31"}),
     .outcome = Outcome::UpdateFailed},
    {.name = "write_address_nacked_once",
     .faults = Fixed({"--nack", "address:41:1:0x31"}),
     .outcome = Outcome::Updated},
    {.name = "write_address_nacked_ten_times",
     .faults = Fixed({"--nack", "address:41:10:0x31"}),
     .outcome = Outcome::Updated},
    {.name = "write_address_nacked_eleven_times",
     .faults = Fixed({"--nack", "address:41:11:0x31"}),
     .outcome = Outcome::UpdateFailed},
    {.name = "write_data_nacked_once",
     .faults = Fixed({"--nack", "data:41:1:0x31"}),
     .outcome = Outcome::Updated},
    {.name = "write_data_nacked_ten_times",
     .faults = Fixed({"--nack", "data:41:10:0x31"}),
     .outcome = Outcome::Updated,
     .headless = true},
    {.name = "write_data_nacked_eleven_times",
     .faults = Fixed({"--nack", "data:41:11:0x31"}),
     .outcome = Outcome::UpdateFailed},
    {.name = "last_word_nacked_once",
     .faults = Fixed({"--nack", "data:81:1:0x31"}),
     .outcome = Outcome::Updated},
    {.name = "last_word_nacked_eleven_times",
     .faults = Fixed({"--nack", "data:81:11:0x31"}),
     .outcome = Outcome::UpdateFailed},
    {.name = "silent_mid_write",
     .faults = SilentAfter([](auto& m) { return m.Write(40) + 7; }),
     .outcome = Outcome::UpdateFailed,
     .headless = true},
    {.name = "silent_just_before_the_last_word",
     .faults = SilentAfter([](auto& m) { return m.last_word; }),
     .outcome = Outcome::UpdateFailed},
    {.name = "port_closed_mid_write",
     .faults =
         [](const UartByteMarks& m) {
             return Args{"--close-after", N(m.Write(30) + 100)};
         },
     .outcome = Outcome::UpdateFailed,
     .headless = true},
    {.name = "write_ack_corrupted",
     .faults = Fixed({"--corrupt-answer", "0x31:20:2"}),
     .outcome = Outcome::UpdateFailed},
    {.name = "write_ack_dropped",
     .faults = Fixed({"--drop-answer", "0x31:20:2"}),
     .outcome = Outcome::UpdateFailed},
    // The chip holds the whole image, marker included, but the updater cannot know it.
    {.name = "last_word_ack_dropped",
     .faults = Fixed({"--drop-answer", "0x31:81:2"}),
     .outcome = Outcome::UpdateFailed,
     .headless = true},
    // Starting the firmware.
    {.name = "silent_at_go",
     .faults = SilentAfter([](auto& m) { return m.go; }),
     .outcome = Outcome::UpdateFailed,
     .headless = true},
    {.name = "go_nacked",
     .faults = Fixed({"--nack", "command:1:1:0x21"}),
     .outcome = Outcome::UpdateFailed},
    {.name = "go_ack_dropped",
     .faults = Fixed({"--drop-answer", "0x21:1:0"}),
     .outcome = Outcome::UpdateFailed},
    // The bootloader answers Go's address before it jumps: without that ACK nothing started.
    {.name = "go_address_nacked",
     .faults = Fixed({"--nack", "address:1:1:0x21"}),
     .outcome = Outcome::UpdateFailed,
     .headless = true},
    // A started firmware's first byte (0x79 ^ 0x1F = 0x66, 'f') in place of the answer: not a
    // refusal, the start is unconfirmed.
    {.name = "go_answered_by_the_firmware",
     .faults = Fixed({"--corrupt-answer", "0x21:1:1:0x1f"}),
     .outcome = Outcome::UpdateFailed,
     .headless = true},
    {.name = "silent_after_go_address",
     .faults = SilentAfter([](auto& m) { return m.go + 2; }),
     .outcome = Outcome::UpdateFailed},
    // The chip.
    {.name = "other_ack_pair",
     .faults = Fixed({"--alt-ack"}),
     .outcome = Outcome::Updated,
     .headless = true},
    {.name = "image_does_not_fit",
     .faults = Fixed({}),
     .outcome = Outcome::Refused,
     .flash_untouched = true,
     .image_size = 512 * 1024 + 4},
};

QByteArray OtpOf(const UartRow& row) {
    return OtpWithIdentity(row.identity);
}

QByteArray ImageOf(const UartRow& row) {
    return TestImage(row.image_size);
}

UartByteMarks MarksOf(const UartRow& row) {
    return MarksFor(static_cast<std::size_t>(row.image_size), kOtpSize, !row.service);
}

bool StartedFirmware(const QString& log) {
    static const QRegularExpression go(R"(^Go 0x08000000 ACK$)",
                                       QRegularExpression::MultilineOption);
    return log.contains(go);
}

// The invariant, checked from what the simulated chip holds after the run.
void ExpectInvariant(const UartRow& row, bool reported_success, const QByteArray& flash,
                     const QString& log) {
    const UartFlashCheck check = CheckUartFlash(flash, ImageOf(row));
    // Written last, and only after every other chunk was acknowledged.
    EXPECT_TRUE(!check.marker || check.body_written) << "the marker word sits on a wrong image";
    if (reported_success) {
        EXPECT_TRUE(check.body_written) << "success reported, image not in flash";
        EXPECT_TRUE(check.marker) << "success reported, marker word missing";
        EXPECT_TRUE(StartedFirmware(log)) << "success reported, firmware not started\n"
                                          << log.toStdString();
    }
    if (row.flash_untouched) {
        EXPECT_FALSE(log.contains("Erase") || log.contains("Write")) << log.toStdString();
        EXPECT_EQ(flash.count('\xff'), flash.size()) << "refused, yet the flash changed";
    }
}

std::string Describe(const testing::TestParamInfo<UartRow>& info) {
    return info.param.name;
}

class UartFault : public testing::TestWithParam<UartRow> {
protected:
    UartFault() { WriteFile(FirmwarePath(), ImageOf(GetParam())); }
    QString FirmwarePath() const { return files.filePath("fw.bin"); }

    WorkerHarness::Options WorkerOptions() const {
        WorkerHarness::Options options;
        options.interface_type = UART;
        options.firmware_path = FirmwarePath();
        options.otp_size = kOtpSize;
        options.fw_target_type = GetParam().service ? "service" : "customer";
        return options;
    }

    QTemporaryDir files;
};

using UartFaultThroughTheWorker = UartFault;

TEST_P(UartFaultThroughTheWorker, IsReportedInTimeAndTheNextAttemptSucceeds) {
    const UartRow& row = GetParam();
    WorkerHarness h(WorkerOptions());
    const ProcessFigures before = MeasureProcess();
    {
        UartSim sim(files, OtpOf(row), row.faults(MarksOf(row)));
        ASSERT_FALSE(sim.Port().isEmpty());
        const WorkerRun run = ConnectAndUpdate(h, sim.Port(), kAcceptedIds, kUartFailureBound);
        PrintMeasured(std::string("uart worker ") + row.name, run.outcome, run.seconds);
        ASSERT_TRUE(run.ended) << "no report within " << kUartFailureBound.count() << " s";
        EXPECT_LT(run.seconds, kUartFailureBound.count());
        EXPECT_EQ(run.outcome, row.outcome)
            << Name(run.outcome) << ", events " << run.events.join(", ").toStdString();
        h.Disconnect();
        ASSERT_TRUE(h.WaitFor("status 1"));
        EXPECT_EQ(test::SettledThreadCount(before.threads), before.threads)
            << "a serial thread was left";
        sim.Stop(run.outcome == Outcome::Updated);
        ExpectInvariant(row, run.outcome == Outcome::Updated, sim.Flash(), sim.Log());
    }

    // The fault is gone: the same worker updates a healthy device.
    const QByteArray image = TestImage(kImageSize);
    WriteFile(FirmwarePath(), image);
    UartSim healthy(files, OtpWithIdentity(3), {});
    const WorkerRun next = ConnectAndUpdate(h, healthy.Port(), kAcceptedIds, kUartFailureBound);
    EXPECT_EQ(next.outcome, Outcome::Updated) << next.events.join(", ").toStdString();
    h.Disconnect();
    ASSERT_TRUE(h.WaitFor("status 1"));
    healthy.Stop(next.outcome == Outcome::Updated);
    EXPECT_TRUE(CheckUartFlash(healthy.Flash(), image).marker);
    EXPECT_TRUE(CheckUartFlash(healthy.Flash(), image).body_written);
    EXPECT_TRUE(StartedFirmware(healthy.Log()));
}

INSTANTIATE_TEST_SUITE_P(Rows, UartFaultThroughTheWorker, testing::ValuesIn(kRows), Describe);

std::vector<UartRow> HeadlessRows() {
    std::vector<UartRow> rows;
    for (const UartRow& row : kRows) {
        if (row.headless) rows.push_back(row);
    }
    return rows;
}

QByteArray UartConfig(const UartRow& row) {
    return QByteArray(
               "firmware_filename=firmware.bin\n"
               "start_address=0x08000000\n"
               "programming_address=0x08000000\n"
               "otp_address=0x1FFF7000\n"
               "otp_size=512\n"
               "device_id_list=1, 3\n"
               // The matrix's faults are the system bootloader's.
               "uart_loader=off\n"
               "fw_target_type=") +
           (row.service ? "service" : "customer") + "\n";
}

using UartFaultThroughTheHeadlessUpdater = UartFault;

TEST_P(UartFaultThroughTheHeadlessUpdater, ExitStatusZeroOnlyWithTheImageWrittenAndStarted) {
    const UartRow& row = GetParam();
    const HeadlessRun cli(UartConfig(row), ImageOf(row));
    UartSim sim(files, OtpOf(row), row.faults(MarksOf(row)));
    ASSERT_FALSE(sim.Port().isEmpty());
    const HeadlessRun::Result run = cli.Run({"--port", sim.Port()});
    PrintMeasured(std::string("uart headless ") + row.name, row.outcome, run.seconds);
    ASSERT_GE(run.exit_status, 0) << "crashed or hung";
    EXPECT_LT(run.seconds, kUartFailureBound.count());
    EXPECT_EQ(run.exit_status, ExitStatusOf(row.outcome)) << run.err.toStdString();
    sim.Stop(run.exit_status == 0);
    ExpectInvariant(row, run.exit_status == 0, sim.Flash(), sim.Log());
}

INSTANTIATE_TEST_SUITE_P(Rows, UartFaultThroughTheHeadlessUpdater,
                         testing::ValuesIn(HeadlessRows()), Describe);

// The byte counts the silence and close rows aim with, checked on a whole session.
TEST(UartByteMarks, CountEveryByteOfAHealthySession) {
    QTemporaryDir files;
    const QByteArray image = TestImage(kImageSize);
    WriteFile(files.filePath("fw.bin"), image);
    WorkerHarness::Options options;
    options.interface_type = UART;
    options.firmware_path = files.filePath("fw.bin");
    options.otp_size = kOtpSize;
    WorkerHarness h(options);
    UartSim sim(files, OtpWithIdentity(3), {});
    const WorkerRun run = ConnectAndUpdate(h, sim.Port(), kAcceptedIds, kUartFailureBound);
    ASSERT_EQ(run.outcome, Outcome::Updated);
    sim.Stop(true);
    const UartByteMarks marks = MarksFor(kImageSize, kOtpSize, true);
    EXPECT_EQ(sim.BytesReceived(), marks.end);
    const QStringList log = sim.Log().split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(log.filter("Write Memory").size(), static_cast<qsizetype>(kLastWrite + 1));
}

}  // namespace
}  // namespace faults
