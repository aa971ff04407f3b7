/*
 * Runs firmware updates against simulated UART and DFU devices and reduces each run to an outcome,
 * a duration and the bytes left in flash. The simulators are separate programs, so state passes
 * through files in a temporary folder: a UartSim has to be stopped before its flash, log and
 * counts are read. An update is driven either in process, through the worker harness, or by
 * starting the command-line updater as a child. The byte marks and the expected flash are computed
 * here independently, so tests can cut a session at a chosen step and judge what remains.
 */
#include "tests/faults/fault_support.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTest>
#include <cstdio>

#include "tests/support/thread_count.h"

namespace faults {

// The switch has no default, so a compiler that checks enum switches can point out a new Outcome
// without a name.
const char* Name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Updated:
            return "updated";
        case Outcome::UpdateFailed:
            return "update failed";
        case Outcome::ConnectFailed:
            return "connection failed";
        case Outcome::Rejected:
            return "identity rejected";
        case Outcome::Refused:
            return "refused, nothing erased";
        case Outcome::NoDevice:
            return "no device";
    }
    return "?";
}

int ExitStatusOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::Updated:
            return 0;
        case Outcome::UpdateFailed:
            return 7;
        case Outcome::ConnectFailed:
            return 1;
        case Outcome::Rejected:
            return 6;
        case Outcome::Refused:
            return 3;
        case Outcome::NoDevice:
            return 4;
    }
    return -1;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome.
void PrintTo(Outcome outcome, std::ostream* out) {
    *out << Name(outcome);
}

void PrintMeasured(const std::string& row, Outcome outcome, double seconds) {
    std::printf("\n[ measured ] %s: %s after %.2f s\n", row.c_str(), Name(outcome), seconds);
    // Flushed at once so the line is not lost in the buffer if a later step crashes the process.
    std::fflush(stdout);
}

QByteArray ExpectedUartFlash(const QByteArray& image) {
    QByteArray padded = image;
    while (padded.size() % 4 != 0) padded.append('\0');
    // The marker replaces the image's own last word: a 5-byte image is padded to 8, and bytes 4 to
    // 7 become 01 00 00 00. The explicit length 4 is needed because the literal contains zero
    // bytes.
    padded.replace(padded.size() - 4, 4, QByteArray("\x01\x00\x00\x00", 4));
    return padded;
}

UartFlashCheck CheckUartFlash(const QByteArray& flash, const QByteArray& image) {
    const QByteArray expected = ExpectedUartFlash(image);
    const qsizetype body = expected.size() - 4;
    // Flash shorter than the padded image fails both checks; bytes beyond it are ignored. Body and
    // marker are compared separately, so an interrupted write can show a complete body without its
    // marker.
    return {flash.size() >= expected.size() && flash.left(body) == expected.left(body),
            flash.size() >= expected.size() && flash.mid(body, 4) == expected.mid(body, 4)};
}

// Adds up the bytes sent step by step. With 1000 image bytes, 1024 OTP bytes read and the default
// arguments, get_version is 608, erase 610 and first_write 617. The image must not be empty,
// because padded - 4 is unsigned and would wrap.
UartByteMarks MarksFor(std::size_t image_size, std::size_t otp_size, bool reads_otp,
                       std::size_t page_size, std::size_t program_unit,
                       std::size_t register_reads) {
    constexpr std::size_t kCommand = 2;
    constexpr std::size_t kAddress = 5;
    constexpr std::size_t kOtpRead = 32;
    const std::size_t padded = (image_size + 3) / 4 * 4;
    // Rounded down to the start of the programming unit that holds the last word: 1000 bytes with
    // a unit of 8 give 992, since the last word at 996 lies in that unit.
    const std::size_t body = (padded - 4) / program_unit * program_unit;
    UartByteMarks m;
    m.get = 1;
    const std::size_t get_id = m.get + kCommand;
    const std::size_t otp = get_id + kCommand + register_reads * (kCommand + kAddress + 2);
    // OTP pieces are rounded up, then doubled because each is read twice: 1024 bytes make 32
    // pieces and 64 reads.
    const std::size_t reads = reads_otp ? 2 * ((otp_size + kOtpRead - 1) / kOtpRead) : 0;
    m.get_version = otp + reads * (kCommand + kAddress + 2);
    m.erase = m.get_version + kCommand;
    const std::size_t pages = (padded + page_size - 1) / page_size;
    // After the command come a 2-byte page count, 2 bytes for each page number and 1 checksum
    // byte.
    m.first_write = m.erase + kCommand + 2 + 2 * pages + 1;
    const std::size_t full = body / UartByteMarks::kChunk;
    const std::size_t rest = body % UartByteMarks::kChunk;
    // A shorter final chunk still costs a whole write's overhead: a body of 992 is 3 full chunks
    // plus 224 bytes, sent as 233.
    m.last_word = m.Write(full) + (rest > 0 ? rest + UartByteMarks::kWriteOverhead : 0);
    m.go = m.last_word + program_unit + UartByteMarks::kWriteOverhead;
    m.end = m.go + kCommand + kAddress;
    return m;
}

UartSim::UartSim(const QTemporaryDir& folder, const QByteArray& otp, std::vector<std::string> extra)
    : folder_(folder) {
    using namespace std::chrono_literals;
    // Results of an earlier run in the same folder must go first, or they could be read as this
    // run's.
    for (const char* name : {"flash.bin", "log.txt", "stats.txt"})
        QFile::remove(folder.filePath(name));
    WriteFile(folder.filePath("otp.bin"), otp);
    const auto path = [&](const char* name) { return folder.filePath(name).toStdString(); };
    std::vector<std::string> argv{sim::Stm32UartSimPath(),
                                  "--otp",
                                  path("otp.bin"),
                                  "--flash-out",
                                  path("flash.bin"),
                                  "--log-out",
                                  path("log.txt"),
                                  "--stats-out",
                                  path("stats.txt"),
                                  "--linger-ms",
                                  "100"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<sim::ChildProcess>(argv);
    // The simulator's first output line is its port; the port stays empty if none arrives within
    // 10 s.
    port_ = QString::fromStdString(process_->ReadLine(10s).value_or(""));
}

UartSim::~UartSim() = default;

void UartSim::Stop(bool after_go) {
    using namespace std::chrono_literals;
    // Without Go the simulator is terminated immediately. After Go it gets 10 s to leave by
    // itself, and is terminated only if it does not.
    if (!after_go || !process_->Wait(10s)) process_->Terminate();
}

QByteArray UartSim::Flash() const {
    return ReadFile(folder_.filePath("flash.bin"));
}

QString UartSim::Log() const {
    return QString::fromUtf8(ReadFile(folder_.filePath("log.txt")));
}

std::size_t UartSim::BytesReceived() const {
    const QString stats = QString::fromUtf8(ReadFile(folder_.filePath("stats.txt")));
    for (const QString& line : stats.split('\n')) {
        // The number starts at index 9, just past "received ". Without such a line the count is 0.
        if (line.startsWith("received ")) return line.mid(9).toULongLong();
    }
    return 0;
}

DfuDevice::DfuDevice() = default;

void DfuDevice::Configure(const QByteArray& device_conf) const {
    WriteFile(File("device.conf"), device_conf);
}

void DfuDevice::SetOtp(const QByteArray& otp) const {
    WriteFile(File("otp.bin"), otp);
}

void DfuDevice::Reset() const {
    QFile::remove(File("flash.bin"));
    QFile::remove(File("left_dfu"));
}

bool DfuDevice::Holds(const QByteArray& image) const {
    // Only the image's length is compared, so later flash content does not matter, while a shorter
    // flash fails.
    return ReadFile(File("flash.bin")).left(image.size()) == image;
}

bool DfuDevice::LeftDfu() const {
    return QFile::exists(File("left_dfu"));
}

HeadlessRun::HeadlessRun(const QByteArray& config, const QByteArray& image) {
    WriteFile(resources_.filePath("config.ini"), config);
    WriteFile(resources_.filePath("firmware.bin"), image);
    QFile::link(VANTREL_DFU_SIM_TOOL, resources_.filePath("dfu-util"));
}

void HeadlessRun::Start(QProcess& process, const QStringList& arguments,
                        const QString& dfu_device) const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set in the child's environment only, so runs with different device folders do not affect
    // each other.
    environment.insert("VANTREL_DFU_SIM_DIR", dfu_device);
    process.setProcessEnvironment(environment);
    process.start(VANTREL_UPDATER_CLI,
                  QStringList{"--resources", resources_.path(), "--wait", "0"} + arguments);
}

// The clock must have been started before the process, as Run does. A crash gives -2, and a child
// still running at the time-out keeps the default -1.
HeadlessRun::Result HeadlessRun::Finish(QProcess& process, const Stopwatch& clock) {
    Result result;
    // Beyond every bound of the code; the process object kills a child that is still running.
    constexpr int kHangMs = 200'000;
    if (process.waitForFinished(kHangMs)) {
        result.exit_status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }
    result.seconds = clock.Seconds();
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

HeadlessRun::Result HeadlessRun::Run(const QStringList& arguments,
                                     const QString& dfu_device) const {
    QProcess process;
    const Stopwatch clock;
    Start(process, arguments, dfu_device);
    return Finish(process, clock);
}

void MarkConnectEnded(WorkerHarness& h) {
    QMetaObject::invokeMethod(h.worker.get(), [&h] {
        // The second hop returns to the thread of h.context, behind reports the worker has already
        // queued there. Both calls hold h by reference, so it must outlive them.
        QMetaObject::invokeMethod(&h.context, [&h] { h.events.append("connect ended"); });
    });
}

// The bound applies to connect and update separately, so a call can take about twice as long. On a
// time-out an outcome is still filled in, so check ended first.
WorkerRun ConnectAndUpdate(WorkerHarness& h, const QString& port, QList<uint8_t> ids,
                           std::chrono::seconds bound) {
    const int bound_ms = static_cast<int>(std::chrono::milliseconds(bound).count());
    WorkerRun run;
    // The harness keeps its records between runs; an old "finished true" would otherwise end the
    // wait below at once.
    h.events.clear();
    h.details.clear();
    const Stopwatch connect_clock;
    h.Connect(port, std::move(ids), true);
    MarkConnectEnded(h);
    const bool connect_ended = h.WaitFor("connect ended", bound_ms);
    run.seconds = connect_clock.Seconds();
    run.ended = connect_ended;
    if (!connect_ended || !h.events.contains("status 0")) {
        // A refusal takes precedence over status 2, and whatever remains, including a time-out,
        // counts as a failed connection.
        run.outcome = h.details.contains("refused")    ? Outcome::Refused
                      : h.events.contains("status 2")     ? Outcome::Rejected
                                                          : Outcome::ConnectFailed;
        run.events = h.events;
        return run;
    }
    const Stopwatch update_clock;
    h.StartUpdate();
    run.ended = QTest::qWaitFor(
        [&] { return h.events.contains("finished true") || h.events.contains("finished false"); },
        bound_ms);
    // Replaces the connect time, so seconds covers only the last step that ran.
    run.seconds = update_clock.Seconds();
    run.outcome = h.events.contains("finished true")    ? Outcome::Updated
                  : h.details.contains("refused")       ? Outcome::Refused
                                                        : Outcome::UpdateFailed;
    run.events = h.events;
    return run;
}

ProcessFigures MeasureProcess() {
    ProcessFigures figures;
    const auto entries = [](const char* path) {
        // QDir::System is needed to count sockets and pipes, whose links in /proc point to no
        // existing file.
        return static_cast<int>(
            QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    };
    // Taken first because it waits for threads to settle, so the descriptors and memory are read
    // afterwards.
    figures.threads = test::QuietThreadCount();
    figures.descriptors = entries("/proc/self/fd");
    for (const QByteArray& line : ReadFile("/proc/self/status").split('\n')) {
        if (line.startsWith("VmRSS:"))
            figures.rss_kib = line.mid(6).trimmed().split(' ')[0].toLong();
    }
    return figures;
}

}  // namespace faults
