/*
 * Takes one device through a firmware update as a state machine: Searching, Connecting, Updating,
 * then Finished, with Stopping after an interruption of the update and Releasing for a probed
 * board whose firmware is restarted. Work is asked for by signals, and the worker answers through
 * the on... slots, which drop answers that do not fit the state. Several slots merely store a
 * reason (read protection, a refused start, a detail); the slot that ends the attempt turns it
 * into a status, so reasons must come first. Finish records and shows the outcome, while PassOver
 * silently ends a probe that was not admitted.
 */
#include "headless/update_session.h"

#include <algorithm>

namespace headless {
namespace {

// UART: how the image went, "Updated in 9.8 s through the RAM loader at 2000000 baud; 143 of
// 256 pages already held the image"; none where the back end does not tell.
std::optional<QString> RoadLine(const IFwUpdater::Facts& facts, std::chrono::milliseconds took) {
    if (!facts.road) return std::nullopt;
    // One decimal is enough here: 9800 ms gives "9.8".
    const QString seconds = QString::number(static_cast<double>(took.count()) / 1000.0, 'f', 1);
    if (*facts.road == IFwUpdater::Facts::Road::Bootloader) {
        return facts.baud ? QStringLiteral("Updated in %1 s through the bootloader at %2 baud")
                                .arg(seconds)
                                .arg(*facts.baud)
                          : QStringLiteral("Updated in %1 s through the bootloader").arg(seconds);
    }
    // Counts the back end did not report are printed as 0.
    return QStringLiteral("Updated in %1 s through the RAM loader at %2 baud; %3 of %4 pages "
                          "already held the image")
        .arg(seconds)
        .arg(facts.loader_baud.value_or(0))
        .arg(facts.pages_skipped.value_or(0))
        .arg(facts.pages.value_or(0));
}

using std::chrono::milliseconds;

// A clock that was never started counts as zero, since elapsed() on an invalid QElapsedTimer has
// no defined value. Callers can therefore ask before the erase or the write has begun.
milliseconds Elapsed(const QElapsedTimer& clock) {
    return clock.isValid() ? milliseconds(clock.elapsed()) : milliseconds(0);
}

QStringList Names(const QList<FoundDevice>& devices) {
    QStringList names;
    for (const FoundDevice& device : devices) names.append(device.name);
    return names;
}

}  // namespace

// In the body the bare names setup, look, view and timing mean the parameters, and the first two
// are already moved from; code added here must reach the members through this->.
UpdateSession::UpdateSession(SessionSetup setup, LookForDevice look, IRunView& view,
                             SessionTiming timing, QObject* parent)
    : QObject(parent), setup(std::move(setup)), look(std::move(look)), view(view), timing(timing) {
    search_timer.setSingleShot(true);
    connect(&search_timer, &QTimer::timeout, this, &UpdateSession::Look);
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, this, &UpdateSession::OnWorkerSilent);
    // The one repeating timer: it redraws between the worker's reports, so the elapsed time keeps
    // moving while the percentage stands still.
    connect(&redraw_timer, &QTimer::timeout, this, &UpdateSession::ShowProgress);
    stop_timer.setSingleShot(true);
    connect(&stop_timer, &QTimer::timeout, this, &UpdateSession::OnStopUnconfirmed);
}

void UpdateSession::Start() {
    if (state != State::Idle) return;
    state = State::Searching;
    record.started = QDateTime::currentDateTimeUtc();
    EnterStage(Stage::Find);
    // With an admission check pending the session is a probe and says nothing until Admitted takes
    // the board.
    if (!admission) view.Stage(LookingForLine(setup));
    search_clock.start();
    // skip
    search_timer.start(0);
}

// Enters with a device that is already found, so no search runs and the time spent finding it is
// booked directly. No stage is open yet, which makes the EndStage inside the later
// EnterStage(Connect) a no-op.
void UpdateSession::StartWith(const FoundDevice& device, const QDateTime& started,
                              milliseconds find_time) {
    if (state != State::Idle) return;
    state = State::Searching;
    record.started = started;
    record.stage_times.at(static_cast<std::size_t>(Stage::Find)) = find_time;
    // Deferred to the event loop so that Finished cannot be emitted before the caller has returned
    // from StartWith. An Interrupt may end the session in between, hence the second look at the
    // state.
    QTimer::singleShot(0, this, [this, device] {
        if (state == State::Searching) Take(device);
    });
}

// A device that carries a refusal is never connected to: its own status and line end the session,
// unless a pending admission check prefers to pass over it.
void UpdateSession::Take(const FoundDevice& device) {
    if (device.refusal) {
        record.device = device;
        if (admission &&
            admission(Probe{record.facts, false, false, device.refusal->line}) != Admission::Take) {
            PassOver();
            return;
        }
        Finish(device.refusal->status, device.refusal->line);
        return;
    }
    Connect(device);
}

QString LookingForLine(const SessionSetup& setup) {
    return setup.wait > milliseconds(0) && !setup.until_found
               ? QStringLiteral("Looking for %1 for up to %2 s")
                     .arg(setup.looking_for)
                     .arg(static_cast<double>(setup.wait.count()) / 1000.0)
               : QStringLiteral("Looking for %1").arg(setup.looking_for);
}

// The "within" part appears only when there was a wait: 5000 ms reads " within 5 s", and 0 leaves
// it out.
QString NoDeviceLine(const SessionSetup& setup, const DeviceLook& found) {
    const QString within =
        setup.wait > milliseconds(0)
            ? QStringLiteral(" within %1 s").arg(static_cast<double>(setup.wait.count()) / 1000.0)
            : QString();
    const QString road =
        setup.road.isEmpty() ? QString() : QStringLiteral(" [looked for on %1]").arg(setup.road);
    if (!found.unanswered.isEmpty()) {
        // The three-string arg() fills all places in one pass, so a percent sign inside the
        // unanswered text is not taken for another place.
        return QStringLiteral(
                   "no device found%1: %2 and was stopped; check the device's USB "
                   "connection, unplug other DFU devices and run again%3")
            .arg(within, found.unanswered, road);
    }
    return QStringLiteral("no device found%1: %2%3").arg(within, setup.when_not_found, road);
}

// One round of the search. Exactly one accepted device with no others ends it; anything else
// either schedules another round or, once the wait is used up, finishes with the reason. With a
// wait of 0 and no until_found there is a single round.
void UpdateSession::Look() {
    if (state != State::Searching) return;
    // The wait bounds the looks too: a listing tool that hangs is ended when it runs out.
    const DeviceLook found =
        look(setup.until_found
                 ? kUnboundedLook
                 : std::max(setup.wait - setup.waited - Elapsed(search_clock), kMinimumLook));
    // The session may have been ended while look ran; its result is then dropped, or a finished
    // session would start connecting.
    if (state != State::Searching) return;
    if (found.accepted.size() == 1 && found.others == 0) {
        Take(found.accepted.first());
        return;
    }
    // Without a bound there is no failure to report here: finding none or several just leads to
    // the next round.
    if (setup.until_found) {
        // Said once: the search goes on until only one is there.
        if (found.accepted.size() + found.others > 1 && !told_several) {
            told_several = true;
            view.Stage(QStringLiteral("Several devices found (%1); leave only one connected, "
                                      "the station takes one at a time")
                           .arg(Names(found.accepted).join(QStringLiteral(", "))));
        }
        search_timer.start(timing.search_interval);
        return;
    }
    // setup.waited is time used up before this session, so it comes off the same budget. With a
    // wait of 10 s, 4 s waited and 5.5 s searched, 0.5 s is left, and a search interval of 1 s is
    // cut to that.
    const milliseconds left = setup.wait - setup.waited - Elapsed(search_clock);
    if (left > milliseconds(0)) {
        // The last look falls on the end of the wait, not after it.
        search_timer.start(std::min(timing.search_interval, left));
        return;
    }
    // Having no accepted device counts as NoDevice even when others were seen; the two
    // SeveralDevices lines need at least one accepted.
    if (found.accepted.isEmpty()) {
        Finish(ExitStatus::NoDevice, NoDeviceLine(setup, found));
    } else if (found.others == 0) {
        Finish(ExitStatus::SeveralDevices,
               QStringLiteral("several devices found (%1); leave only the one to update "
                              "connected and run again")
                   .arg(Names(found.accepted).join(QStringLiteral(", "))));
    } else {
        Finish(ExitStatus::SeveralDevices,
               QStringLiteral("several devices found: %1 of product_list and %2 other in DFU "
                              "mode, and dfu-util cannot choose among them; leave only the "
                              "device to update connected and run again")
                   .arg(found.accepted.size())
                   .arg(found.others));
    }
}

// Starts the connection attempt. The state, the stage and the watchdog are all set before the
// signal goes out, because a directly connected worker may answer inside the emit, and that answer
// must find the state Connecting and a watchdog it can stop.
void UpdateSession::Connect(const FoundDevice& device) {
    state = State::Connecting;
    record.device = device;
    EnterStage(Stage::Connect);
    if (!admission) {
        view.Stage(QStringLiteral("Found %1").arg(device.name));
        view.Stage(
            setup.verify_identity
                ? QStringLiteral("Connecting and checking the device's identity")
                : QStringLiteral("Connecting (service firmware: the identity is not checked)"));
    }
    if (on_found) on_found(device);
    watchdog.start(timing.connect_limit);
    // The window's connect request: the port name travels only on the UART road.
    emit ConnectToDevice(setup.interface_type == UART ? device.name : QString(), setup.device_ids,
                         true);
}

// Takes the worker's verdict on the connection. Outside Connecting it is ignored, so a
// Disconnected during the update changes nothing here: the outcome then comes from
// onUpdateFinished or the watchdog.
void UpdateSession::onConnectionStatus(ConnectionStatus status) {
    if (state != State::Connecting) return;
    // Must come before Admitted, which starts the watchdog again when it has the board's firmware
    // restarted.
    watchdog.stop();
    if (!Admitted(status == Connected)) return;
    switch (status) {
        case Connected:
            // With the lines wired the rate may have fallen back: it is worth a word.
            if (setup.boot_lines && !record.facts.device.boot_lines_refused &&
                record.facts.device.baud) {
                view.Stage(
                    QStringLiteral("Device accepted at %1 baud").arg(*record.facts.device.baud));
            } else {
                view.Stage(QStringLiteral("Device accepted"));
            }
            // Set before UpdateDevice is emitted, since the update slots drop whatever arrives in
            // another state.
            state = State::Updating;
            view.Stage(QStringLiteral("Updating with %1 (%2 bytes)")
                           .arg(setup.image_name)
                           .arg(setup.image_size));
            // From here the limit is on silence, not on the whole update: each report handled by
            // WorkerHeard starts it afresh.
            watchdog.start(timing.update_silence_limit);
            emit UpdateDevice();
            return;
        case VerificationFailed:
            // The detail was stored earlier by onFailureDetail. A read refused by the device
            // points at the configured address, not at a wrong device, so it gets another status
            // than a rejected identity.
            if (detail_refused) {
                Finish(ExitStatus::BadConfiguration,
                       QStringLiteral("bad configuration: the device refused to read its identity "
                                      "at otp_address (%1), nothing was erased or written; "
                                      "correct otp_address and otp_size in config.ini")
                           .arg(detail));
                return;
            }
            Finish(ExitStatus::IdentityRejected,
                   QStringLiteral("identity rejected: the device's identity record is missing, "
                                  "unreadable or not in device_id_list%1; use a device this "
                                  "firmware is meant for")
                       .arg(DetailText()));
            return;
        case Disconnected:
            Finish(ExitStatus::ConnectionFailed,
                   QStringLiteral("connection failed: the device was disconnected; put it back "
                                  "in its bootloader and run again"));
            return;
    }
}

// Ends an attempt that gave no usable connection status; after a status was acted on, the state
// has moved on and this does nothing. The stored reasons are tried from the most specific to the
// general line. The watchdog needs no stop here: Finish and PassOver stop it, and RemoveProtection
// starts it anew.
void UpdateSession::onConnectAttemptEnded() {
    if (state != State::Connecting) return;
    if (!Admitted(false)) return;
    if (local_failure) {
        Finish(ExitStatus::ConnectionFailed, *local_failure);
        return;
    }
    if (read_protected) {
        // RemoveProtection returns false without consent or after one try, which keeps a chip that
        // stays protected from looping here.
        if (!RemoveProtection()) Finish(ExitStatus::ReadProtected, ReadProtectedLine());
        return;
    }
    if (detail_refused) {
        Finish(ExitStatus::BadConfiguration,
               QStringLiteral("bad configuration: the device was refused before anything was "
                              "erased (%1)")
                   .arg(detail));
        return;
    }
    Finish(ExitStatus::ConnectionFailed,
           QStringLiteral("connection failed: the device's bootloader did not answer as "
                          "expected%1; %2, check the cable and the port, and run again")
               .arg(DetailText(),
                    setup.boot_lines && !record.facts.device.boot_lines_refused
                        ? QStringLiteral("the lines of uart_boot_lines reset it into its "
                                         "bootloader: check their wiring and polarity")
                        : QStringLiteral("reset the device into its bootloader")));
}

// The update clock starts with the worker's report, not with the request, so the time before it is
// left out of the "Written" line.
void UpdateSession::onUpdateStarted() {
    if (state != State::Updating) return;
    WorkerHeard();
    update_clock.start();
    // On UART the writing clock starts here, so the rate shown later includes the erase; on the
    // other road it starts when the erase ends.
    if (setup.interface_type == UART) {
        // The bootloader back end erases and writes without telling the two apart.
        phase = QStringLiteral("Writing");
        writing_clock.start();
        view.Phase(QStringLiteral("Erasing and writing"));
    }
    redraw_timer.start(timing.redraw_interval);
    ShowProgress();
}

void UpdateSession::onEraseStarted() {
    if (state != State::Updating) return;
    WorkerHeard();
    phase = QStringLiteral("Erasing");
    view.Phase(phase);
    ShowProgress();
}

void UpdateSession::onEraseFinished() {
    if (state != State::Updating) return;
    WorkerHeard();
    phase = QStringLiteral("Writing");
    // The percentage restarts with each phase. An erase that reached 100 would otherwise show the
    // whole image as written, because Sample derives the bytes from it.
    percent = 0;
    writing_clock.start();
    view.Phase(phase);
    ShowProgress();
}

// Counts as a sign of life even when the value repeats, and values outside 0 to 100 are clamped
// before Sample computes bytes from them.
void UpdateSession::onProgress(int value) {
    if (state != State::Updating) return;
    WorkerHeard();
    percent = std::clamp(value, 0, 100);
    ShowProgress();
}

// Still accepted while Stopping: the image may be complete by then, and onUpdateFinished picks its
// line by this address.
void UpdateSession::onStartRefused(uint32_t address) {
    if (state != State::Updating && state != State::Stopping) return;
    WorkerHeard();
    refused_start = address;
}

void UpdateSession::onStartUnanswered(uint32_t address) {
    if (state != State::Updating && state != State::Stopping) return;
    WorkerHeard();
    unanswered_start = address;
}

// Stores the finding without ending anything. Admitted passes it to the admission check, and the
// end of the attempt decides between removing the protection and failing.
void UpdateSession::onReadProtected() {
    if (state != State::Connecting && state != State::Updating && state != State::Stopping) return;
    read_protected = true;
}

// Starts a second connection attempt that lifts the protection first; true means the session goes
// on and the caller must not finish it. It needs the consent in setup and runs at most once per
// session.
bool UpdateSession::RemoveProtection() {
    if (!setup.remove_protection || removal_tried) return false;
    removal_tried = true;
    // Reasons left from the first attempt must go, or the end of the second one would be explained
    // by them.
    read_protected = false;
    detail.clear();
    detail_refused = false;
    state = State::Connecting;
    EnterStage(Stage::Connect);
    view.Stage(
        QStringLiteral("The device is read-protected; removing the protection, which "
                       "erases its whole flash"));
    watchdog.start(timing.connect_limit);
    emit RemoveReadProtection(setup.interface_type == UART ? record.device.name : QString(),
                              setup.device_ids, true);
    return true;
}

QString UpdateSession::ReadProtectedLine() const {
    return QStringLiteral(
               "read-protected: the device's flash is read-protected, so its bootloader refuses "
               "to read, erase or write it; nothing was erased%1. Removing the protection "
               "erases the whole flash: run again with --remove-protection to remove it and "
               "update")
        .arg(removal_tried ? QStringLiteral(" and the protection could not be removed")
                           : QString());
}

// Handles a signal according to what the device has been through so far. Before the update the
// session ends at once; during it the session waits for the worker's last word, bounded by the
// stop timer. Once Stopping or Finished, a further signal has no effect.
void UpdateSession::Interrupt(ExitStatus status) {
    if (state == State::Finished || state == State::Stopping) return;
    interruption = status;
    // Asked for before the state is looked at, so the worker hears of the stop in every branch.
    if (stop_request) stop_request();
    switch (state) {
        case State::Idle:
        case State::Searching:
            Finish(status, QStringLiteral("interrupted while looking for the device: nothing was "
                                          "written; run again to update it"));
            return;
        case State::Releasing:
        case State::Connecting:
            if (admission) {
                // A probe is no attempt: the station was still looking.
                record.device = {};
                Finish(status, QStringLiteral("interrupted while looking for the device: "
                                              "nothing was written; run again to update it"));
                return;
            }
            // Here Connecting no longer means that nothing was written, so this case must come
            // before the harmless line below.
            if (removal_tried) {
                // The chip erases its whole flash as soon as it takes the command.
                Finish(status,
                       QStringLiteral("interrupted while the read protection was removed: the "
                                      "whole flash is erased or being erased, and the device "
                                      "stays in its bootloader; run again with "
                                      "--remove-protection to update it"));
                return;
            }
            // Reading the identity writes nothing; a running OTP upload ends with its tool.
            Finish(status,
                   QStringLiteral("interrupted while connecting: nothing was erased or written, "
                                  "the device holds its old firmware and stays in its "
                                  "bootloader; run again to update it"));
            return;
        case State::Updating:
            // No Finish yet: what state the flash is in depends on the report that
            // onUpdateFinished receives. The watchdog gives way to the stop timer, and WorkerHeard
            // does not revive it.
            state = State::Stopping;
            watchdog.stop();
            redraw_timer.stop();
            stop_timer.start(timing.stop_grace);
            return;
        case State::Stopping:
        case State::Finished:
            return;
    }
}

// The grace time ran out with no report, so the line assumes the worst case. Finish then sets the
// state that makes a late onUpdateFinished fall through.
void UpdateSession::OnStopUnconfirmed() {
    if (state != State::Stopping) return;
    Finish(interruption,
           QStringLiteral("interrupted during the update: the device did not confirm the stop "
                          "within %1 s (a long erase), so the old firmware is erased or being "
                          "erased and the new one incomplete; the device stays in its "
                          "bootloader; run again to update it")
               .arg(static_cast<double>(timing.stop_grace.count()) / 1000.0));
}

// Turns the worker's result and the stored reasons into the final status. The order matters: a
// start without an answer or refused means the image is written, so both are checked before the
// lines that speak of an incomplete image.
void UpdateSession::onUpdateFinished(bool status) {
    if (state == State::Stopping) {
        if (status) {
            Finish(interruption, QStringLiteral("interrupted after the update completed: the new "
                                                "firmware is written and started"));
        } else if (unanswered_start) {
            Finish(interruption,
                   QStringLiteral("interrupted after the image was written: no answer came to "
                                  "the start command; the firmware may have started: reset the "
                                  "device and check it"));
        } else if (refused_start) {
            Finish(interruption,
                   QStringLiteral("interrupted after the image was written: the bootloader "
                                  "refused to start it at 0x%1; check start_address in "
                                  "config.ini and run again")
                       .arg(*refused_start, 8, 16, QLatin1Char('0')));
        } else {
            Finish(interruption,
                   QStringLiteral("interrupted during the update: the old firmware is erased "
                                  "and the new one incomplete, so the device stays in its "
                                  "bootloader; run again to update it"));
        }
        return;
    }
    if (state != State::Updating) return;
    if (!status && local_failure) {
        Finish(ExitStatus::BadConfiguration, *local_failure);
        return;
    }
    if (!status && read_protected) {
        // The download found the protection (no identity check came first): with consent the
        // protection goes and the update starts again from the connection.
        if (!RemoveProtection()) Finish(ExitStatus::ReadProtected, ReadProtectedLine());
        return;
    }
    if (!status && unanswered_start) {
        Finish(ExitStatus::UpdateFailed,
               QStringLiteral("start unconfirmed: the image is written and the start command "
                              "went out, but no answer came to it; the firmware may have "
                              "started: reset the device and check it"));
        return;
    }
    if (!status && refused_start) {
        // The address is padded to eight hex digits: 0x8000000 is shown as 0x08000000.
        Finish(ExitStatus::UpdateFailed,
               QStringLiteral("start failed: the image is written, but the bootloader refused "
                              "to start it at 0x%1; check start_address in config.ini and run "
                              "again")
                   .arg(*refused_start, 8, 16, QLatin1Char('0')));
        return;
    }
    if (!status && detail_refused) {
        Finish(ExitStatus::BadConfiguration,
               QStringLiteral("bad configuration: the device refused the image before anything "
                              "was erased (%1); correct programming_address, start_address "
                              "or flash_bank_mode in config.ini, or ship an image that fits the "
                              "chip's flash")
                   .arg(detail));
        return;
    }
    // No stored reason fits, so the flash has to be taken as partly written.
    if (!status) {
        Finish(ExitStatus::UpdateFailed,
               QStringLiteral("update failed: the image was not completely written%1 and the "
                              "device may not start; leave it in (or put it back into) its "
                              "bootloader and run again")
                   .arg(DetailText()));
        return;
    }
    // Shown while the state is still Updating, as ShowProgress draws in no other. It also makes
    // Sample give the full image size, which Finish records when the facts hold no byte count.
    percent = 100;
    ShowProgress();
    const milliseconds writing = Elapsed(writing_clock);
    QString written =
        QStringLiteral("Written %1 in %2")
            .arg(FormatBytes(setup.image_size), FormatDuration(Elapsed(update_clock)));
    // The rate uses the writing clock alone while the line's duration runs from the update's
    // start: with 2 s of erasing and 8 s of writing on the USB road, the line says 10 s and the
    // rate is taken over 8 s.
    const QString rate = FormatRate(setup.image_size, writing);
    if (!rate.isEmpty()) written += QStringLiteral(" (%1)").arg(rate);
    view.Stage(written);
    if (const auto road = RoadLine(record.facts.device, Elapsed(update_clock))) view.Stage(*road);
    Finish(ExitStatus::Updated,
           QStringLiteral("Updated: the image is written and the new firmware started"));
}

// Books time per step, also while Stopping, so the record of an interrupted update shows how far
// it came. The phases on the view are driven by other slots.
void UpdateSession::onStepStarted(IFwUpdater::Step step) {
    if (state != State::Updating && state != State::Stopping) return;
    switch (step) {
        case IFwUpdater::Step::Erase:
            EnterStage(Stage::Erase);
            return;
        case IFwUpdater::Step::Write:
            EnterStage(Stage::Write);
            return;
        case IFwUpdater::Step::Verify:
            EnterStage(Stage::Verify);
            return;
        case IFwUpdater::Step::Start:
            EnterStage(Stage::Start);
            return;
    }
}

// Replaces the earlier facts as a whole rather than merging them, so a field that a later report
// leaves empty is lost.
void UpdateSession::onFactsReported(const DeviceFacts& facts) {
    if (state != State::Connecting && state != State::Updating && state != State::Stopping) return;
    record.facts = facts;
}

// The restarted firmware was the last thing a passed-over board was waited for; the watchdog
// covers the case that this never comes.
void UpdateSession::onFirmwareStarted() {
    if (state == State::Releasing) PassOver();
}

// Closes the open stage before opening the next, so no two stages overlap.
void UpdateSession::EnterStage(Stage next) {
    EndStage();
    stage = next;
    stage_clock.start();
}

void UpdateSession::EndStage() {
    if (!stage) return;
    auto& time = record.stage_times.at(static_cast<std::size_t>(*stage));
    // Adds to the earlier time because a stage can come twice: connecting for 2 s, then again for
    // 3 s to remove the protection, records 5 s. A stage never entered keeps no value, which
    // differs from 0.
    time = time.value_or(milliseconds(0)) + Elapsed(stage_clock);
    // With the stage cleared, a second call adds nothing, so both EnterStage and the closing paths
    // may call this freely.
    stage.reset();
}

// Kept until the attempt ends, where it outranks the other stored reasons: as ConnectionFailed
// while connecting, as BadConfiguration while updating.
void UpdateSession::onLocalFailure(const QString& line) {
    if (state != State::Connecting && state != State::Updating) return;
    local_failure = line;
}

// Unlike the other reasons this one is applied in Finish, where it replaces the status and line of
// whatever failure was chosen.
void UpdateSession::onAccessRefused(const QString& line) {
    if (state != State::Connecting && state != State::Updating) return;
    access_refusal = line;
}

// The last report wins, and the flag goes with its text: true lets the closing line say that
// nothing was erased.
void UpdateSession::onFailureDetail(const QString& reason, bool refused_before_erasing) {
    if (state != State::Connecting && state != State::Updating) return;
    detail = reason;
    detail_refused = refused_before_erasing;
}

QString UpdateSession::DetailText() const {
    return detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(detail);
}

// Extends the silence limit but does not arm a stopped watchdog, so reports that arrive while
// Stopping leave the stop timer in charge.
void UpdateSession::WorkerHeard() {
    if (watchdog.isActive()) watchdog.start(timing.update_silence_limit);
}

// The watchdog fired: what the silence means depends on the state. A board being released is
// passed over, a probe that got no answer goes to the admission check, and a silent update fails
// as possibly half written.
void UpdateSession::OnWorkerSilent() {
    const milliseconds limit_ms =
        state == State::Connecting ? timing.connect_limit : timing.update_silence_limit;
    const QString limit =
        QStringLiteral("%1 s").arg(static_cast<double>(limit_ms.count()) / 1000.0);
    if (state == State::Releasing) {
        PassOver();
    } else if (state == State::Connecting) {
        if (!Admitted(false)) return;
        Finish(ExitStatus::ConnectionFailed,
               QStringLiteral("connection failed: no answer from the device within %1; "
                              "disconnect it, put it back in its bootloader and run again")
                   .arg(limit));
    } else if (state == State::Updating) {
        Finish(ExitStatus::UpdateFailed,
               QStringLiteral("update failed: no progress for %1, so the image may be partly "
                              "written; keep the device in its bootloader and run again")
                   .arg(limit));
    }
}

ProgressSample UpdateSession::Sample() const {
    ProgressSample sample;
    sample.phase = phase;
    sample.percent = percent;
    sample.total = setup.image_size;
    // Multiplied before dividing, since percent / 100 in whole numbers is 0 for anything below
    // 100. An image of 65536 bytes at 50 percent gives 32768.
    sample.bytes = setup.image_size * percent / 100;
    sample.elapsed = Elapsed(update_clock);
    sample.writing = Elapsed(writing_clock);
    return sample;
}

void UpdateSession::ShowProgress() {
    // The phase is empty until the first erase or write report, so a redraw before that shows
    // nothing.
    if (state != State::Updating || phase.isEmpty()) return;
    view.Progress(Sample());
}

// Asks the admission check, if one is pending, whether this session may keep the board. On false
// the session is already finished or is releasing the board, so the caller must return without
// touching the state.
bool UpdateSession::Admitted(bool connected) {
    if (!admission) return true;
    const Admission verdict =
        admission(Probe{record.facts, record.facts.device.baud.has_value(), read_protected, {}});
    // The restart needs a live connection and wired boot lines; lacking either, the board is
    // passed over as it is.
    if (verdict == Admission::StartFirmwareAndPassOver && connected && setup.boot_lines) {
        state = State::Releasing;
        watchdog.start(timing.connect_limit);
        emit StartFirmwareByReset();
        return false;
    }
    if (verdict != Admission::Take) {
        PassOver();
        return false;
    }
    // From here on it is an ordinary session: later calls return true at once, EndProbe can no
    // longer cut it, and an interruption counts as one of a real attempt.
    admission = nullptr;
    const QString id = QString::fromStdString(record.facts.device.chip_uid);
    view.Stage(id.isEmpty() ? QStringLiteral("Found %1").arg(record.device.name)
                            : QStringLiteral("Found %1: board %2").arg(record.device.name, id));
    return true;
}

// Cuts a probe that is still connecting and returns whether it did. A board already taken, or one
// being released, is left to run on.
bool UpdateSession::EndProbe() {
    if (!admission || state != State::Connecting) return false;
    if (stop_request) stop_request();
    PassOver();
    return true;
}

// Ends the session without a record or a line on the view, since no attempt was made; passed_over
// tells this end from a real NoDevice. It does not check for Finished itself, so callers must do
// so by their state. The redraw and stop timers belong to the update and cannot be running yet.
void UpdateSession::PassOver() {
    state = State::Finished;
    passed_over = true;
    search_timer.stop();
    watchdog.stop();
    EndStage();
    result = ExitStatus::NoDevice;
    emit Finished(ToInt(ExitStatus::NoDevice));
}

// The single way out for a real attempt. The first call wins, so a late timer or worker report
// cannot change the status or emit Finished twice.
void UpdateSession::Finish(ExitStatus status, QString line) {
    if (state == State::Finished) return;
    // A refused device explains any failure but an interruption, which the user asked for.
    if (access_refusal && status != ExitStatus::Updated && status != ExitStatus::Interrupted &&
        status != ExitStatus::Terminated) {
        status = ExitStatus::ConnectionFailed;
        line = *access_refusal;
    }
    state = State::Finished;
    search_timer.stop();
    watchdog.stop();
    redraw_timer.stop();
    stop_timer.stop();
    result = status;
    // Before the record is handed over, or the time of the last stage would be missing from it.
    EndStage();
    record.status = status;
    record.failure = status == ExitStatus::Updated ? QString() : line;
    // dfu-util counts what it downloaded only as its progress.
    record.bytes_written = record.facts.device.bytes_written
                               ? static_cast<qint64>(*record.facts.device.bytes_written)
                               : (update_clock.isValid() ? Sample().bytes : 0);
    if (record_sink) record_sink(record);
    if (status == ExitStatus::Updated) {
        view.Stage(line);
    } else {
        view.Failure(line);
    }
    // Emitted last, when the result, the record and the view are settled, because a directly
    // connected slot runs inside this call.
    emit Finished(ToInt(status));
}

}  // namespace headless
