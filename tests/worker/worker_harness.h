#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <functional>
#include <memory>

#include "worker/dfu_updater.h"

// A worker in its own thread, driven only through its slots and observed only
// through its signals, in the order it emitted them.
class WorkerHarness {
public:
    struct Options {
        targetInterfaceType interface_type = USB;
        QString firmware_path;
        uint32_t start_address = 0x08000000;
        uint32_t programming_address = 0x08000000;
        uint32_t otp_address = 0x1FFF7000;
        size_t otp_size = 512;
        QString fw_target_type = "customer";
        QString dfu_util_path;
        bool keep_process = false;           // a local failure is reported, not the process ended
        DfuUpdater::ImageCheck image_check;  // what each image must pass; empty: any
        // Runs on the new worker before it moves to its thread, the only time a test may
        // change its insides: once its thread runs, its objects belong to that thread.
        std::function<void(DfuUpdater&)> prepare;
    };

    explicit WorkerHarness(const Options& o)
        : worker(std::make_unique<DfuUpdater>(o.interface_type, o.firmware_path, o.start_address,
                                              o.programming_address, o.otp_address, o.otp_size,
                                              o.fw_target_type, o.dfu_util_path)) {
        QObject* w = worker.get();
        if (o.keep_process) worker->KeepProcessOnLocalFailure();
        worker->CheckImagesWith(o.image_check);
        if (o.prepare) o.prepare(*worker);
        auto record = [this](QString event) { events.append(std::move(event)); };
        QObject::connect(worker.get(), &DfuUpdater::UpdateStarted, &context,
                         [record] { record("started"); });
        QObject::connect(worker.get(), &DfuUpdater::EraseStarted, &context,
                         [record] { record("erase"); });
        QObject::connect(worker.get(), &DfuUpdater::EraseFinished, &context,
                         [record] { record("erased"); });
        QObject::connect(worker.get(), &DfuUpdater::ProgressUpdate, &context,
                         [record](int p) { record(QString("progress %1").arg(p)); });
        QObject::connect(worker.get(), &DfuUpdater::UpdateFinished, &context,
                         [record](bool ok) { record(ok ? "finished true" : "finished false"); });
        QObject::connect(worker.get(), &DfuUpdater::UpdateConnectionStatus, &context,
                         [record](ConnectionStatus s) { record(QString("status %1").arg(s)); });
        QObject::connect(worker.get(), &DfuUpdater::FailureDetail, &context,
                         [this](const QString&, bool refused) {
                             details.append(refused ? "refused" : "reason");
                         });
        QObject::connect(worker.get(), &DfuUpdater::LocalFailure, &context,
                         [record](const QString& line) { record("local " + line); });
        w->moveToThread(&thread);
        thread.start();
    }

    ~WorkerHarness() {
        thread.quit();
        thread.wait();
    }

    void Connect(const QString& port, QList<uint8_t> ids, bool verify) {
        QMetaObject::invokeMethod(worker.get(), [this, port, ids, verify] {
            worker->onConnectToDevice(port, ids, verify);
        });
    }
    void StartUpdate() { QMetaObject::invokeMethod(worker.get(), &DfuUpdater::onStartUpdate); }
    void Disconnect() { QMetaObject::invokeMethod(worker.get(), &DfuUpdater::onDisconnectDevice); }

    // Waits (event loop running) until `event` was recorded; generous bounds only catch hangs.
    bool WaitFor(const QString& event, int timeout_ms = 60000) {
        return QTest::qWaitFor([&] { return events.contains(event); }, timeout_ms);
    }
    bool WaitForAnyStatus(int timeout_ms = 60000) {
        return QTest::qWaitFor([&] { return !events.filter("status").isEmpty(); }, timeout_ms);
    }

    QStringList Progress() const { return events.filter("progress"); }

    QObject context;
    QThread thread;
    std::unique_ptr<DfuUpdater> worker;
    QStringList events;
    // Each FailureDetail: "refused" when nothing was erased because the request was refused.
    QStringList details;
};

inline QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
}

// An OTP area of `size` erased bytes with an identity record in its top block.
inline QByteArray OtpWithIdentity(std::optional<uint8_t> identity, int size = 1024) {
    QByteArray otp(size, '\xff');
    if (identity) {
        const QByteArray record = QByteArray("\x11\x47\x23\x01", 4) + char(*identity);
        otp.replace(496, 16, record + QByteArray(11, '\0'));
    }
    return otp;
}

// A firmware image that starts like a vector table.
inline QByteArray TestImage(int size, uint32_t seed = 7) {
    QByteArray image("\x00\x00\x01\x20\x99\x01\x00\x08", 8);
    uint32_t x = seed;
    while (image.size() < size) {
        x = x * 1664525u + 1013904223u;
        image.append(static_cast<char>(x >> 24));
    }
    return image.left(size);
}
