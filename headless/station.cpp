#include "headless/station.h"

#include <unistd.h>
#include <QTimer>
#include <algorithm>
#include <array>

namespace headless {
namespace {

using std::chrono::milliseconds;

// The time a device kept the station busy: from being found to its outcome.
milliseconds BusyTime(const RunRecord& record) {
    milliseconds total{0};
    for (std::size_t i = static_cast<std::size_t>(Stage::Connect); i < kStageCount; ++i)
        total += record.stage_times.at(i).value_or(milliseconds(0));
    return total;
}

QString Seconds(milliseconds duration) {
    return QString::number(static_cast<double>(duration.count()) / 1000.0, 'f', 1);
}

QString Describe(const FoundDevice& device) {
    return device.usb_path.isEmpty()
               ? device.name
               : QStringLiteral("%1 at USB path %2").arg(device.name, device.usb_path);
}

// The board's own ID: the chip's unique ID (UART) or the USB serial number; empty when the
// device did not give it.
QString BoardId(const RunRecord& record) {
    return record.device.usb_serial.isEmpty() ? QString::fromStdString(record.facts.device.chip_uid)
                                              : record.device.usb_serial;
}

// The same USB board: by its serial number, or without one by its place and identifiers.
bool SameUsbBoard(const FoundDevice& a, const FoundDevice& b) {
    if (!a.usb_serial.isEmpty() || !b.usb_serial.isEmpty()) return a.usb_serial == b.usb_serial;
    return a.name == b.name && a.usb_path == b.usb_path;
}

}  // namespace

Station::Station(SessionSetup setup, LookForDevice look, IRunView& view, MakeWorker make_worker,
                 StationSetup station, SessionTiming timing, QObject* parent)
    : Run(station.stop_limits, parent),
      setup(std::move(setup)),
      look(std::move(look)),
      view(view),
      make_worker(std::move(make_worker)),
      station(station),
      timing(timing) {
    wait_timer.setSingleShot(true);
    // Never before the wait's end, or one more probe would overrun it.
    wait_timer.setTimerType(Qt::PreciseTimer);
    connect(&wait_timer, &QTimer::timeout, this, &Station::OnWaitOver);
}

void Station::Start() {
    started = QDateTime::currentDateTimeUtc();
    wait_clock.start();
    if (setup.interface_type == UART) {
        // Probes say nothing of themselves: the search is announced once.
        view.Stage(LookingForLine(setup));
        if (station.terminal) {
            terminal_notifier =
                std::make_unique<QSocketNotifier>(*station.terminal, QSocketNotifier::Read);
            connect(terminal_notifier.get(), &QSocketNotifier::activated, this,
                    &Station::OnTerminalInput);
        }
    }
    NextDevice();
}

milliseconds Station::WaitLeft() const {
    return std::max(setup.wait - milliseconds(wait_clock.elapsed()), milliseconds(0));
}

void Station::NextDevice() {
    if (ended) return;
    SessionSetup next = setup;
    next.waited = std::min(milliseconds(wait_clock.elapsed()), setup.wait);
    session = std::make_unique<UpdateSession>(
        next, [this](milliseconds budget) { return LookPastTaken(budget); }, view, timing);
    // Every dfu-util call then names the device's USB path: a second board plugged in
    // meanwhile cannot be taken for it.
    session->SetOnFound(
        [this](const FoundDevice& device) { worker = make_worker(*session, device.usb_path); });
    // A serial port may hold no board, or the board just done: it is probed, and the chip
    // on it taken only when it is another board.
    probe_cut = false;
    if (setup.interface_type == UART) {
        session->SetAdmission([this](const Probe& probe) { return Admit(probe); });
        if (!setup.until_found) wait_timer.start(WaitLeft());
    }
    // A look that ends without a device is a row only while no board was attempted: a line
    // ends its shift by stopping the station while it waits for the next board, which is no
    // attempt, but a station stopped before its first board leaves its trace.
    session->SetRecordSink([this](const RunRecord& record) {
        if (record_sink && (!record.device.name.isEmpty() || attempted == 0)) record_sink(record);
    });
    // Queued: the session is replaced only once its own emission has returned.
    connect(session.get(), &UpdateSession::Finished, this, &Station::OnDeviceFinished,
            Qt::QueuedConnection);
    session->Start();
}

void Station::OnDeviceFinished() {
    const RunRecord record = session->Record();
    // A probe cut short may still wait for its chip's answer: the station ends without it,
    // and the process leaves its thread behind.
    constexpr milliseconds kCutProbeStop{100};
    if (!StopWorker(worker,
                    probe_cut ? std::optional(QDeadlineTimer(kCutProbeStop)) : std::nullopt) &&
        !probe_cut) {
        view.Stage(
            QStringLiteral("The worker did not stop after the last device; the station "
                           "ends"));
        End();
        return;
    }
    // The device's port is closed before the next probe opens it.
    worker.reset();
    if (session->PassedOver()) {
        OnPassedOver();
        return;
    }
    // Ended while looking: no device was attempted.
    if (record.device.name.isEmpty()) {
        look_status = record.status;
        wait_ran_out = !Interruption();
        End();
        return;
    }
    ++attempted;
    busy += BusyTime(record);
    const bool success = record.status == ExitStatus::Updated;
    if (success) {
        ++updated;
    } else if (!first_failure) {
        first_failure = record.status;
    }
    const QString id = BoardId(record);
    view.Stage(QStringLiteral("Device %1 (%2): %3 in %4 s; board %5")
                   .arg(attempted)
                   .arg(Describe(record.device),
                        success ? QStringLiteral("updated")
                                : QStringLiteral("FAILED, %1").arg(NameOf(record.status)),
                        Seconds(BusyTime(record)),
                        id.isEmpty() ? QStringLiteral("ID unknown") : id));
    if (Interruption() || (station.count > 0 && attempted >= station.count)) {
        End();
        return;
    }
    wait_clock.restart();
    if (setup.interface_type == UART) {
        AfterPortBoard(record);
    } else {
        AfterUsbBoard(record);
    }
    NextDevice();
}

void Station::AfterUsbBoard(const RunRecord& record) {
    const FoundDevice& device = record.device;
    usb_known.append(device);
    // One that resets back into DFU mode in the fixture is the same board, though it left
    // the listing meanwhile.
    if (!device.usb_serial.isEmpty()) last_usb_serial = device.usb_serial;
    view.Stage(device.usb_serial.isEmpty()
                   ? QStringLiteral("Connect the next board; the one at %1 is not taken again "
                                    "while it stays there")
                         .arg(device.usb_path.isEmpty()
                                  ? device.name
                                  : QStringLiteral("USB path %1").arg(device.usb_path))
                   : QStringLiteral("Connect the next board; board %1 is not taken again")
                         .arg(device.usb_serial));
}

void Station::AfterPortBoard(const RunRecord& record) {
    // A port another program holds, or one the user may not open, held no board that could
    // be told: it is not taken again while it is refused so.
    if (record.device.refusal) {
        refused_port = record.device.refusal->line;
        view.Stage(
            QStringLiteral("%1 is not tried again while it is refused so").arg(record.device.name));
        return;
    }
    refused_port.reset();
    PortBoard board;
    board.device = record.device;
    board.chip_uid = record.facts.device.chip_uid;
    board.written = record.stage_times.at(static_cast<std::size_t>(Stage::Erase)).has_value() ||
                    record.stage_times.at(static_cast<std::size_t>(Stage::Write)).has_value();
    board.updated = record.status == ExitStatus::Updated;
    board.left_protected = record.status == ExitStatus::ReadProtected;
    last_board = board;
    port_gone = false;
    told_apart = false;
    told_in_place = false;
    told_cannot_tell = false;
    view.Stage(board.chip_uid.empty()
                   ? QStringLiteral("Replace the board; the next one is taken once a board "
                                    "answers on %1")
                         .arg(board.device.name)
                   : QStringLiteral("Replace the board; the next one is taken once a board "
                                    "with another ID answers on %1")
                         .arg(board.device.name));
}

// Any chip that answers and is not provably the last board is the next one: the same chip
// gives the same ID, and a read-protected chip cannot be a board just written.
Admission Station::Admit(const Probe& probe) {
    if (!probe.refusal.isEmpty()) {
        if (probe.refusal != refused_port) return Admission::Take;
        passed_over = PassedOver::StillRefused;
        return Admission::PassOver;
    }
    if (!probe.answered) {
        passed_over = PassedOver::NoAnswer;  // no board, or one running its firmware
        return Admission::PassOver;
    }
    if (!last_board || port_gone || told_apart) return Admission::Take;
    const std::string& uid = probe.facts.device.chip_uid;
    if (!last_board->chip_uid.empty()) {
        if (uid != last_board->chip_uid) return Admission::Take;
        passed_over = PassedOver::SameBoard;
        return last_board->updated ? Admission::StartFirmwareAndPassOver : Admission::PassOver;
    }
    // Read protection is kept until it is removed, which erases the flash.
    if (!uid.empty() || (probe.read_protected && last_board->written) ||
        (!probe.read_protected && last_board->left_protected))
        return Admission::Take;
    passed_over = PassedOver::CannotTell;
    return Admission::PassOver;
}

void Station::OnWaitOver() {
    if (ended || !session) return;
    // Through the boot lines a probe may have reset the board just updated into its
    // bootloader, and only its verdict starts that firmware again: it is waited for.
    if (setup.boot_lines && last_board && last_board->updated) return;
    probe_cut = session->EndProbe();
}

void Station::TellPassedOver(const QString& port) {
    switch (passed_over) {
        case PassedOver::NoAnswer:
            if (attempted == 0 && !told_no_answer) {
                told_no_answer = true;
                view.Stage(QStringLiteral("Nothing answers on %1 yet; the first board that "
                                          "answers there in its bootloader is taken")
                               .arg(port));
            }
            break;
        case PassedOver::SameBoard:
            if (!told_in_place) {
                told_in_place = true;
                view.Stage(QStringLiteral("Board %1 is still on %2; it is not taken again%3")
                               .arg(QString::fromStdString(last_board->chip_uid), port,
                                    setup.boot_lines && last_board->updated
                                        ? QStringLiteral(", and each probe that resets it into its "
                                                         "bootloader starts its firmware again")
                                        : QString()));
            }
            break;
        case PassedOver::StillRefused:
            break;
        case PassedOver::CannotTell:
            if (!told_cannot_tell) {
                told_cannot_tell = true;
                view.Stage(
                    QStringLiteral("A board without a readable ID answers on %1, as the last "
                                   "one did, so nothing tells them apart: take it off, so "
                                   "that the port goes%2")
                        .arg(port, terminal_notifier
                                       ? QStringLiteral(", or press Enter once the next "
                                                        "board is in place")
                                       : QString()));
            }
            break;
    }
}

void Station::OnPassedOver() {
    const QString port = session->Record().device.name;
    // A probe cut short told nothing of the chip.
    if (!probe_cut) TellPassedOver(port);
    if (Interruption()) {
        End();
        return;
    }
    const milliseconds left = WaitLeft();
    if (!setup.until_found && (left <= milliseconds(0) || probe_cut)) {
        EndWaiting(port);
        return;
    }
    if (!setup.until_found && left <= timing.search_interval) {
        // A probe at the wait's end would only overrun it.
        QTimer::singleShot(left, this, [this, port] { EndWaiting(port); });
        return;
    }
    QTimer::singleShot(timing.search_interval, this, &Station::NextDevice);
}

void Station::EndWaiting(const QString& port) {
    if (ended) return;
    wait_ran_out = true;
    if (attempted == 0) {
        look_status = ExitStatus::NoDevice;
        EndWithoutBoard(QStringLiteral("no device found within %1 s: nothing answered on %2; "
                                       "put a board there in its bootloader and run again")
                            .arg(Seconds(setup.wait), port));
    } else {
        view.Stage(QStringLiteral("No other board answered on %1 within %2 s; the station ends")
                       .arg(port, Seconds(setup.wait)));
    }
    End();
}

void Station::OnTerminalInput() {
    std::array<char, 256> bytes{};
    if (::read(*station.terminal, bytes.data(), bytes.size()) <= 0) {
        terminal_notifier.reset();  // closed: no key press can come
        return;
    }
    if (!last_board || !last_board->chip_uid.empty() || told_apart) return;
    told_apart = true;
    view.Stage(
        QStringLiteral("The next board answering on %1 is taken").arg(last_board->device.name));
}

DeviceLook Station::LookPastTaken(milliseconds budget) {
    DeviceLook found = look(budget);
    // A listing that did not answer says nothing about what has gone.
    const bool answered = found.unanswered.isEmpty();
    if (setup.interface_type == UART) {
        const bool present =
            std::any_of(found.accepted.begin(), found.accepted.end(), [this](const FoundDevice& d) {
                return last_board && d.name == last_board->device.name;
            });
        if (answered && last_board && !present && !port_gone) {
            port_gone = true;
            view.Stage(QStringLiteral("%1 has gone; the next board that answers there is taken")
                           .arg(last_board->device.name));
        }
        return found;
    }
    // A board that left the bus is forgotten: what comes in its place is another.
    if (answered) {
        usb_known.removeIf([&found](const FoundDevice& known) {
            return std::none_of(found.accepted.begin(), found.accepted.end(),
                                [&](const FoundDevice& d) { return SameUsbBoard(known, d); });
        });
    }
    found.accepted.removeIf([this](const FoundDevice& device) {
        return (!last_usb_serial.isEmpty() && device.usb_serial == last_usb_serial) ||
               std::any_of(usb_known.begin(), usb_known.end(),
                           [&](const FoundDevice& known) { return SameUsbBoard(known, device); });
    });
    return found;
}

void Station::OnInterrupt(ExitStatus status) {
    if (ended) return;
    if (session && !session->Result()) {
        session->Interrupt(status);  // its end ends the station
        return;
    }
    // Between two probes of a port that no board has answered on yet.
    if (attempted == 0 && setup.interface_type == UART)
        EndWithoutBoard(
            QStringLiteral("interrupted while looking for the device: nothing was "
                           "written; run again to update it"));
    End();
}

void Station::EndWithoutBoard(const QString& line) {
    if (record_sink) {
        RunRecord record;
        record.started = started;
        record.status = Interruption().value_or(look_status);
        record.failure = line;
        record.stage_times.at(static_cast<std::size_t>(Stage::Find)) =
            milliseconds(wait_clock.elapsed());
        record_sink(record);
    }
    view.Failure(line);
}

void Station::End() {
    if (ended) return;
    ended = true;
    wait_timer.stop();
    terminal_notifier.reset();
    const StationEnd end{Interruption(), wait_ran_out, station.count, attempted, first_failure,
                         look_status};
    const ExitStatus status = end.Status();
    if (!end.interruption && end.CountUnreached()) {
        view.Failure(QStringLiteral("no device found within %1 s: the station ended after %2 of "
                                    "%3 devices (%4 updated); connect the next board and run "
                                    "again for the rest")
                         .arg(Seconds(setup.wait))
                         .arg(attempted)
                         .arg(station.count)
                         .arg(updated));
    }
    Summarise();
    emit Finished(ToInt(status));
}

ExitStatus StationEnd::Status() const {
    if (interruption) return *interruption;
    if (CountUnreached()) return ExitStatus::NoDevice;
    if (first_failure) return *first_failure;
    if (attempted == 0) return look_status;
    return ExitStatus::Updated;
}

void Station::Summarise() {
    const int failed = attempted - updated;
    QString line = QStringLiteral("Station: %1 device%2, %3 updated, %4 failed")
                       .arg(attempted)
                       .arg(attempted == 1 ? "" : "s")
                       .arg(updated)
                       .arg(failed);
    if (attempted > 0)
        line += QStringLiteral("; %1 s per device on average").arg(Seconds(busy / attempted));
    view.Stage(line);
}

}  // namespace headless
