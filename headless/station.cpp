#include "headless/station.h"

#include <algorithm>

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
    gone_timer.setSingleShot(true);
    connect(&gone_timer, &QTimer::timeout, this, &Station::CheckGone);
}

void Station::Start() {
    NextDevice();
}

void Station::NextDevice() {
    if (ended) return;
    SessionSetup next = setup;
    // --wait bounds the whole wait for the next board, over every probe.
    if (!taken_uid.empty() && !setup.until_found)
        next.wait = std::max(setup.wait - milliseconds(probe_clock.elapsed()), milliseconds(0));
    session = std::make_unique<UpdateSession>(
        next, [this](milliseconds budget) { return LookPastTaken(budget); }, view, timing);
    // Every dfu-util call then names the device's USB path: a second board plugged in
    // meanwhile cannot be taken for it.
    session->SetOnFound(
        [this](const FoundDevice& device) { worker = make_worker(*session, device.usb_path); });
    if (!taken_uid.empty()) {
        session->SetAdmission([this](const DeviceFacts& facts) {
            return taken_gone ||
                   (!facts.device.chip_uid.empty() && facts.device.chip_uid != taken_uid);
        });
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
    if (!StopWorker(worker)) {
        view.Stage(
            QStringLiteral("The worker did not stop after the last device; the station "
                           "ends"));
        End();
        return;
    }
    // The device's port is closed before the station waits for it to go.
    worker.reset();
    if (session->PassedOver()) {
        OnPassedOver(record);
        return;
    }
    // Ended while looking: no device was attempted.
    if (record.device.name.isEmpty()) {
        look_status = record.status;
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
    taken = record.device;
    taken_uid.clear();
    // A board known by its USB serial is never taken twice in a row, present or not: one
    // that resets back into DFU mode in the fixture is the same board.
    if (!taken.usb_serial.isEmpty()) {
        view.Stage(QStringLiteral("Connect the next board; board %1 is not taken again")
                       .arg(taken.usb_serial));
        NextDevice();
        return;
    }
    // A bridge fixed in the fixture never goes: the port is probed instead, and a board
    // whose firmware was started does not answer its bootloader.
    if (!record.facts.device.chip_uid.empty()) {
        taken_uid = record.facts.device.chip_uid;
        taken_gone = false;
        told_in_place = false;
        view.Stage(QStringLiteral("Replace the board; the next one is taken once a board with "
                                  "another ID answers on %1")
                       .arg(taken.name));
        probe_clock.start();
        NextDevice();
        return;
    }
    WaitUntilGone();
}

void Station::OnPassedOver(const RunRecord& probe) {
    if (!told_in_place && probe.facts.device.chip_uid == taken_uid) {
        told_in_place = true;
        view.Stage(QStringLiteral("Board %1 is still on %2; it is not taken again")
                       .arg(QString::fromStdString(taken_uid), taken.name));
    }
    if (Interruption()) {
        End();
        return;
    }
    if (!setup.until_found && milliseconds(probe_clock.elapsed()) >= setup.wait) {
        view.Stage(QStringLiteral("No board with another ID answered on %1 within %2 s; the "
                                  "station ends")
                       .arg(taken.name, Seconds(setup.wait)));
        End();
        return;
    }
    QTimer::singleShot(timing.search_interval, this, &Station::NextDevice);
}

void Station::WaitUntilGone() {
    view.Stage(
        QStringLiteral("Disconnect the device; the next one is looked for once it has "
                       "gone"));
    gone_clock.start();
    gone_timer.start(0);
}

DeviceLook Station::LookPastTaken(milliseconds budget) {
    DeviceLook found = look(budget);
    if (!taken_uid.empty() && found.unanswered.isEmpty() &&
        std::none_of(found.accepted.begin(), found.accepted.end(),
                     [this](const FoundDevice& d) { return d.name == taken.name; })) {
        taken_gone = true;
    }
    if (taken.usb_serial.isEmpty()) return found;
    found.accepted.removeIf(
        [this](const FoundDevice& device) { return device.usb_serial == taken.usb_serial; });
    return found;
}

void Station::CheckGone() {
    if (ended) return;
    const DeviceLook found = look(std::max(timing.search_interval, kMinimumLook));
    if (ended) return;
    const bool still_there =
        !found.unanswered.isEmpty() ||
        std::any_of(found.accepted.begin(), found.accepted.end(), [this](const FoundDevice& d) {
            return d.name == taken.name && d.usb_path == taken.usb_path;
        });
    if (still_there) {
        // --wait bounds this wait too.
        if (!setup.until_found && milliseconds(gone_clock.elapsed()) >= setup.wait) {
            view.Stage(QStringLiteral("The last device was not disconnected within %1 s; the "
                                      "station ends")
                           .arg(Seconds(setup.wait)));
            End();
            return;
        }
        gone_timer.start(timing.search_interval);
        return;
    }
    NextDevice();
}

void Station::OnInterrupt(ExitStatus status) {
    if (ended) return;
    if (session && !session->Result()) {
        session->Interrupt(status);  // its end ends the station
        return;
    }
    End();
}

void Station::End() {
    if (ended) return;
    ended = true;
    gone_timer.stop();
    Summarise();
    ExitStatus status = ExitStatus::Updated;
    if (first_failure) {
        status = *first_failure;
    } else if (attempted == 0) {
        status = Interruption().value_or(look_status);
    }
    emit Finished(ToInt(status));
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
