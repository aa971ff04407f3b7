#include "headless/fleet.h"

#include <algorithm>

namespace headless {
namespace {

using std::chrono::milliseconds;

QString Label(const FoundDevice& device) {
    return device.usb_path.isEmpty() ? device.name : device.usb_path;
}

QString Labels(const QList<FoundDevice>& devices) {
    QStringList labels;
    for (const FoundDevice& device : devices) labels.append(Label(device));
    labels.sort();  // a listing's order is the tool's
    return labels.join(QStringLiteral(", "));
}

}  // namespace

Fleet::Fleet(SessionSetup setup, LookForDevice look, FleetConsole& console, MakeWorker make_worker,
             FleetSetup fleet, SessionTiming timing, QObject* parent)
    : Run(fleet.stop_limits, parent),
      setup(std::move(setup)),
      look(std::move(look)),
      console(console),
      make_worker(std::move(make_worker)),
      fleet(std::move(fleet)),
      timing(timing) {
    search_timer.setSingleShot(true);
    connect(&search_timer, &QTimer::timeout, this, &Fleet::Look);
}

void Fleet::Start() {
    console.Stage(QStringLiteral("Looking for %1").arg(setup.looking_for));
    search_clock.start();
    search_timer.start(0);
}

void Fleet::Look() {
    if (ended || launched) return;
    const milliseconds waited(search_clock.elapsed());
    const DeviceLook found = look(std::max(setup.wait - waited, kMinimumLook));
    if (ended) return;
    const qsizetype present = found.accepted.size();
    if (fleet.expect > 0 && present > fleet.expect) {
        EndLooking(ExitStatus::SeveralDevices,
                   QStringLiteral("%1 devices found where %2 are expected (%3); nothing was "
                                  "written; remove the others or correct --expect")
                       .arg(present)
                       .arg(fleet.expect)
                       .arg(Labels(found.accepted)));
        return;
    }
    const bool complete = fleet.expect > 0        ? present == fleet.expect
                          : fleet.ports.isEmpty() ? present > 0
                                                  : present == fleet.ports.size();
    const milliseconds left = setup.wait - milliseconds(search_clock.elapsed());
    if (!complete && left > milliseconds(0)) {
        search_timer.start(std::min(timing.search_interval, left));
        return;
    }
    if (found.accepted.isEmpty()) {
        EndLooking(ExitStatus::NoDevice, NoDeviceLine(setup, found));
        return;
    }
    if (!complete && fleet.expect > 0) {
        EndLooking(ExitStatus::NoDevice,
                   QStringLiteral("only %1 of %2 expected devices found within %3 s (%4); "
                                  "nothing was written; connect the others and run again")
                       .arg(present)
                       .arg(fleet.expect)
                       .arg(static_cast<double>(setup.wait.count()) / 1000.0)
                       .arg(Labels(found.accepted)));
        return;
    }
    Launch(found.accepted);
}

void Fleet::EndLooking(ExitStatus status, const QString& line) {
    if (record_sink) {
        RunRecord record;
        record.started = QDateTime::currentDateTimeUtc().addMSecs(-search_clock.elapsed());
        record.status = status;
        record.failure = line;
        record.stage_times.at(static_cast<std::size_t>(Stage::Find)) =
            milliseconds(search_clock.elapsed());
        record_sink(record);
    }
    console.Failure(line);
    ended = true;
    emit Finished(ToInt(status));
}

void Fleet::Launch(const QList<FoundDevice>& found) {
    launched = true;
    const QDateTime started = QDateTime::currentDateTimeUtc().addMSecs(-search_clock.elapsed());
    const milliseconds find_time(search_clock.elapsed());
    // Named ports in the order given, one that is not there a device that failed in its
    // place: the status and the summary follow that order.
    QList<FoundDevice> all = fleet.ports.isEmpty() ? found : QList<FoundDevice>{};
    for (const QString& port : fleet.ports) {
        const auto present = std::find_if(found.begin(), found.end(),
                                          [&](const FoundDevice& d) { return d.name == port; });
        if (present != found.end()) {
            all.append(*present);
            continue;
        }
        all.append({port,
                    {},
                    {},
                    Failure{ExitStatus::NoDevice, QStringLiteral("no device found: the serial port "
                                                                 "%1 does not exist; connect the "
                                                                 "device's USB-to-UART bridge or "
                                                                 "correct --port")
                                                      .arg(port)}});
    }
    for (const FoundDevice& found_device : all) {
        auto device = std::make_unique<Device>();
        device->found = found_device;
        device->session = std::make_unique<UpdateSession>(
            setup, look, console.AddDevice(Label(found_device)), timing);
        device->worker = make_worker(*device->session, found_device.usb_path);
        Device* raw = device.get();
        device->session->SetRecordSink([this](const RunRecord& record) {
            if (record_sink) record_sink(record);
        });
        connect(
            device->session.get(), &UpdateSession::Finished, this,
            [this, raw] { OnDeviceFinished(*raw); }, Qt::QueuedConnection);
        devices.push_back(std::move(device));
    }
    for (const auto& device : devices)
        device->session->StartWith(device->found, started, find_time);
}

void Fleet::OnDeviceFinished(Device& device) {
    device.record = device.session->Record();
    StopWorker(device.worker);
    if (std::all_of(devices.begin(), devices.end(),
                    [](const auto& d) { return d->record.has_value(); })) {
        End();
    }
}

void Fleet::OnInterrupt(ExitStatus status) {
    if (ended) return;
    if (!launched) {
        EndLooking(status, QStringLiteral("interrupted while looking for the devices: nothing "
                                          "was written; run again to update them"));
        return;
    }
    for (const auto& device : devices) {
        if (!device->record) device->session->Interrupt(status);
    }
}

void Fleet::End() {
    ended = true;
    console.Close();
    std::optional<ExitStatus> first_failure;
    QStringList failed;
    int updated = 0;
    for (const auto& device : devices) {
        const RunRecord& record = *device->record;
        if (record.status == ExitStatus::Updated) {
            ++updated;
            continue;
        }
        if (!first_failure) first_failure = record.status;
        failed.append(QStringLiteral("%1 (%2)").arg(Label(device->found), NameOf(record.status)));
    }
    const QString summary = QStringLiteral("%1 device%2: %3 updated, %4 failed")
                                .arg(devices.size())
                                .arg(devices.size() == 1 ? "" : "s")
                                .arg(updated)
                                .arg(failed.size());
    if (failed.isEmpty()) {
        console.Stage(summary);
    } else {
        console.Failure(summary + QStringLiteral(": ") + failed.join(QStringLiteral(", ")));
    }
    // A signal decides the status whatever came before it; the rows keep every outcome.
    emit Finished(ToInt(Interruption().value_or(first_failure.value_or(ExitStatus::Updated))));
}

}  // namespace headless
