// What the window says when a device fails, and how it looks for devices again: offscreen,
// with the worker's answers given to the window's slots directly.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTimer>
#include <functional>

#include "shared/device_access.h"
#include "tests/support/port_holder.h"
#include "tests/uart/pty.h"
#include "window_fixture.h"

namespace {

const QString kError = QString::fromUtf8(kConnectionErrorText);
const QString kNotAnswering = QString::fromUtf8(failure_line::kNotAnswering);
constexpr const char* kProducts =
    "product_list=Bridge:10c4:ea60, Dfu:0483:df11\ndevice_id_list=1, 3\n";

std::string RoadName(targetInterfaceType road) {
    return road == USB ? "usb" : "uart";
}

// A window on one road with a stand-in for its device search: the listing (USB) or the
// system's serial ports (UART). Device 1 and 2 are two boards, at two USB paths or behind
// two bridges.
class Bench {
public:
    explicit Bench(targetInterfaceType road)
        : road(road), h(kProducts, road, "debian", tool.Path()) {
        window = &h.Build();
    }

    void Plug(int board = 1) {
        if (road == USB) {
            tool.Show(DfuLine(board == 1 ? "1-1" : "1-2"));
        } else {
            h.log.ports = {{Port(board), 0x10c4, 0xea60}};
        }
    }
    void PlugBoth() {
        if (road == USB) {
            tool.Show(DfuLine("1-1") + DfuLine("1-2"));
        } else {
            h.log.ports = {{Port(1), 0x10c4, 0xea60}, {Port(2), 0x10c4, 0xea60}};
        }
    }
    void Unplug() {
        tool.Show("dfu-util 0.11\n");
        h.log.ports.clear();
    }
    // The board unplugged and seen gone (the worker lets its port go when asked), then
    // `board` plugged in and seen.
    void SwapFor(int board) {
        QSignalSpy disconnects(window, &MainWindow::DisconnectFromDevice);
        Unplug();
        window->onCheckForUnit();
        if (!disconnects.isEmpty()) window->onConnectionStatus(Disconnected);
        Plug(board);
        window->onCheckForUnit();
    }
    // What the connect request names: the port on UART, nothing on USB.
    QString Named(int board = 1) const { return road == UART ? Port(board) : QString(); }

    // Found, connected and its identity accepted: the button is offered.
    void Offer() {
        window->onCheckForUnit();
        window->onConnectionStatus(Connected);
        window->onConnectAttemptEnded();
    }
    void Press() {
        window->onUpdateButtonClicked();
        window->onWorkerThreadStarted();
    }

    static QString Port(int board) { return board == 1 ? "ttyUSB0" : "ttyUSB1"; }

    const targetInterfaceType road;
    const ListingTool tool;
    WindowHarness h;
    MainWindow* window = nullptr;
};

// --- the line under the bar ---

struct FailureCase {
    const char* name;
    targetInterfaceType road;
    bool during_update;  // otherwise while connecting
    std::function<void(MainWindow&)> worker_says;
    QString line;
};

class FailureLines : public testing::TestWithParam<FailureCase> {};

// A failure leaves the cause in one line, the bar's error, a dimmed button, and a check armed
// no sooner than the retry interval.
TEST_P(FailureLines, FailureShowsItsCauseAndAsksAgainOnlyLater) {
    const FailureCase& c = GetParam();
    Bench bench(c.road);
    MainWindow& w = *bench.window;
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    bench.Plug();
    if (c.during_update) {
        bench.Offer();
        bench.Press();
    } else {
        w.onCheckForUnit();
    }
    c.worker_says(w);
    EXPECT_EQ(bench.h.Status()->text(), c.line);
    EXPECT_FALSE(bench.h.Button()->isEnabled());
    EXPECT_EQ(bench.h.Button()->text(), c.during_update ? "UPDATING" : "UPDATE");
    EXPECT_EQ(bench.h.Button()->styleSheet(), dimmed_button_style);
    EXPECT_EQ(bench.h.Bar()->format(), kError);
    EXPECT_EQ(bench.h.log.checks.back(), 4000);
    EXPECT_EQ(connects.count(), 1) << "asked again at once";
}

void Ended(MainWindow& w) {
    w.onConnectAttemptEnded();
}

DeviceFacts Identity(uint8_t identity) {
    DeviceFacts facts;
    facts.identity = identity;
    return facts;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureLines,
    testing::Values(
        FailureCase{"uart_bootloader_silent", UART, false,
                    [](MainWindow& w) {
                        w.onFailureDetail("receive timeout for 1 bytes, command Init con", false);
                        Ended(w);
                    },
                    kNotAnswering},
        FailureCase{"uart_connect_without_reason", UART, false, Ended, kNotAnswering},
        // A chip whose identity read lost the line: no status, as a connection that failed.
        FailureCase{"uart_identity_read_lost",
                    UART,
                    false,
                    [](MainWindow& w) {
                        w.onFailureDetail("receive timeout for 32 bytes, command Read", false);
                        Ended(w);
                    },
                    kNotAnswering},
        FailureCase{"uart_product_not_supported",
                    UART,
                    false,
                    [](MainWindow& w) {
                        w.onFailureDetail("product ID 0x468 is not supported", true);
                        Ended(w);
                    },
                    "Device not supported: use one this firmware is for"},
        FailureCase{"usb_identity_upload_fails", USB, false,
                    [](MainWindow& w) {
                        w.onFailureDetail("No DFU capable USB device available", false);
                        w.onConnectionStatus(VerificationFailed);
                        Ended(w);
                    },
                    kNotAnswering},
        FailureCase{"identity_not_in_the_list", USB, false,
                    [](MainWindow& w) {
                        w.onFactsReported(Identity(255));
                        w.onConnectionStatus(VerificationFailed);
                        Ended(w);
                    },
                    "Device not accepted: this board's type (255) is not one this firmware is for"},
        FailureCase{"no_identity_record", UART, false,
                    [](MainWindow& w) {
                        w.onFactsReported({});
                        w.onConnectionStatus(VerificationFailed);
                        Ended(w);
                    },
                    "No identity record on the device: use one this firmware is for"},
        FailureCase{"otp_address_outside_the_chip", USB, false,
                    [](MainWindow& w) {
                        w.onFailureDetail("Invalid DFU suffix signature", true);
                        w.onConnectionStatus(VerificationFailed);
                        Ended(w);
                    },
                    "Identity not readable at otp_address: correct config.ini"},
        FailureCase{"usb_unplugged_mid_download", USB, true,
                    [](MainWindow& w) {
                        w.onFailureDetail("Error during download get_status", false);
                        w.onWorkerThreadFinished(false);
                    },
                    "Update failed: check the cable and keep the device in its bootloader"},
        FailureCase{"uart_eleven_nacks", UART, true,
                    [](MainWindow& w) {
                        w.onFailureDetail("11 NACKs received, command Write", false);
                        w.onWorkerThreadFinished(false);
                    },
                    "Update failed: check the cable and keep the device in its bootloader"},
        FailureCase{"read_back_differs", UART, true,
                    [](MainWindow& w) {
                        w.onFailureDetail(
                            "verification failed at 0x08001234: written 0x12, read "
                            "back 0x13; the last unit was not written",
                            false);
                        w.onWorkerThreadFinished(false);
                    },
                    "Verification failed at 0x08001234: check the cable and update again"},
        FailureCase{"read_back_short", USB, true,
                    [](MainWindow& w) {
                        w.onFailureDetail("verification failed: 100 of 200 bytes read back", false);
                        w.onWorkerThreadFinished(false);
                    },
                    "Verification failed: check the cable and update again"},
        FailureCase{"image_outside_the_flash", USB, true,
                    [](MainWindow& w) {
                        w.onFailureDetail("Last page at 0x0807ffff is not writeable", true);
                        w.onWorkerThreadFinished(false);
                    },
                    "Image refused, nothing erased: check the image and its address"},
        FailureCase{"start_refused", UART, true,
                    [](MainWindow& w) {
                        w.onFailureDetail("Go refused the start address 0x08000000", false);
                        w.onStartRefused(0x08000000);
                        w.onWorkerThreadFinished(false);
                    },
                    "Written, but not started at 0x08000000: check start_address"},
        FailureCase{"start_unanswered", UART, true,
                    [](MainWindow& w) {
                        w.onStartUnanswered(0x08000000);
                        w.onWorkerThreadFinished(false);
                    },
                    "Written; its start at 0x08000000 was not confirmed: check the device"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reason from one attempt must not explain the next one's failure.
TEST(FailureLines, ReasonOfAnEarlierAttemptIsNotReused) {
    Bench bench(USB);
    MainWindow& w = *bench.window;
    bench.Plug();
    w.onCheckForUnit();
    w.onFailureDetail("Last page at 0x0807ffff is not writeable", true);
    w.onConnectionStatus(VerificationFailed);
    w.onConnectAttemptEnded();
    w.onCheckForUnit();
    w.onConnectionStatus(VerificationFailed);
    w.onConnectAttemptEnded();
    EXPECT_EQ(bench.h.Status()->text(),
              "No identity record on the device: use one this firmware is for");
}

// --- looking again ---

class EachRoad : public testing::TestWithParam<targetInterfaceType> {};

INSTANTIATE_TEST_SUITE_P(Roads, EachRoad, testing::Values(USB, UART),
                         [](const auto& info) { return RoadName(info.param); });

QStringList* info_lines = nullptr;

void CaptureInfo(QtMsgType type, const QMessageLogContext& /*context*/, const QString& text) {
    if (type == QtInfoMsg) info_lines->append(text);
}

// A line knows each board by its own ID: the log names it once the board has answered.
TEST_P(EachRoad, BoardThatAnswersIsLoggedByItsOwnId) {
    Bench bench(GetParam());
    MainWindow& w = *bench.window;
    bench.Plug();
    w.onCheckForUnit();
    DeviceFacts facts;
    if (GetParam() == UART) facts.device.chip_uid = "0102030405060708090a0b0c";
    DeviceFacts earlier_board;
    earlier_board.device.chip_uid = "310031000d51323532383835";
    QStringList lines;
    info_lines = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(CaptureInfo);
    // A connection that failed names no board: its facts may be the board before's.
    w.onFactsReported(earlier_board);
    w.onConnectAttemptEnded();
    w.onCheckForUnit();
    w.onFactsReported(facts);
    w.onConnectionStatus(Connected);
    w.onConnectAttemptEnded();
    w.onFactsReported(facts);  // after an update: the board is named once
    qInstallMessageHandler(previous);
    info_lines = nullptr;
    EXPECT_EQ(lines, QStringList{GetParam() == USB
                                     ? "Board 206B32 answered on USB path 1-1"
                                     : "Board 0102030405060708090a0b0c answered on ttyUSB0"});
}

TEST_P(EachRoad, FailedConnectIsAskedAgainAfterFourSecondsNeverAtOnce) {
    Bench bench(GetParam());
    MainWindow& w = *bench.window;
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    bench.Plug();
    w.onCheckForUnit();
    ASSERT_EQ(connects.count(), 1);
    const std::size_t armed = bench.h.log.checks.size();
    // A check while the worker connects neither asks again nor arms another one.
    w.onCheckForUnit();
    EXPECT_EQ(connects.count(), 1);
    EXPECT_EQ(bench.h.log.checks.size(), armed);

    w.onConnectAttemptEnded();
    EXPECT_EQ(connects.count(), 1);
    EXPECT_EQ(bench.h.log.checks.back(), 4000);
    // Each attempt's end arms exactly one check.
    EXPECT_EQ(bench.h.log.checks.size(), armed + 1);
    w.onConnectAttemptEnded();
    EXPECT_EQ(bench.h.log.checks.size(), armed + 1);

    // The same device, still there: asked again without first blanking what it said.
    w.onCheckForUnit();
    ASSERT_EQ(connects.count(), 2);
    EXPECT_EQ(connects[1][0].toString(), bench.Named());
    EXPECT_EQ(bench.h.Status()->text(), kNotAnswering);
    EXPECT_EQ(bench.h.Bar()->format(), kError);

    w.onConnectionStatus(Connected);
    EXPECT_TRUE(bench.h.Button()->isEnabled());
    EXPECT_EQ(bench.h.Status()->text(), QString::fromUtf8(failure_line::kReady));
    EXPECT_EQ(bench.h.Bar()->format(), "");
}

TEST_P(EachRoad, FailedUpdateIsOfferedAgainAndItsCauseStaysUntilThePress) {
    Bench bench(GetParam());
    MainWindow& w = *bench.window;
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    bench.Plug();
    bench.Offer();
    bench.Press();
    w.onFailureDetail("Error during download get_status", false);
    w.onWorkerThreadFinished(false);
    const QString cause = bench.h.Status()->text();
    ASSERT_FALSE(cause.isEmpty());

    w.onCheckForUnit();
    ASSERT_EQ(connects.count(), 2);
    w.onConnectionStatus(Connected);
    w.onConnectAttemptEnded();
    EXPECT_TRUE(bench.h.Button()->isEnabled());
    EXPECT_EQ(bench.h.Button()->text(), "UPDATE");
    EXPECT_EQ(bench.h.Bar()->format(), "");
    EXPECT_EQ(bench.h.Status()->text(), cause);
    bench.Press();
    EXPECT_EQ(bench.h.Status()->text(), "");
}

// Whatever happened to the last device, the next one starts from the start state.
TEST_P(EachRoad, NextDeviceAfterAFailureStartsFromTheStartState) {
    Bench bench(GetParam());
    MainWindow& w = *bench.window;
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    bench.Plug(1);
    bench.Offer();
    bench.Press();
    w.onWorkerThreadFinished(false);
    bench.SwapFor(2);
    ASSERT_EQ(connects.count(), 2);
    EXPECT_EQ(connects[1][0].toString(), bench.Named(2));
    EXPECT_FALSE(bench.h.Button()->isEnabled());
    EXPECT_EQ(bench.h.Button()->text(), "UPDATE");
    EXPECT_EQ(bench.h.Button()->styleSheet(), dimmed_button_style);
    EXPECT_EQ(bench.h.Bar()->value(), 0);
    EXPECT_EQ(bench.h.Bar()->format(), "");
    EXPECT_EQ(bench.h.Status()->text(), QString::fromUtf8(failure_line::kCheckingDevice));
}

TEST_P(EachRoad, UpdatedDeviceIsNotTakenTwiceAndTheNextOneIs) {
    Bench bench(GetParam());
    MainWindow& w = *bench.window;
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    bench.Plug(1);
    bench.Offer();
    bench.Press();
    // The check armed while it was offered may have run during the update, asking nothing.
    const std::size_t armed = bench.h.log.checks.size();
    w.onWorkerThreadFinished(true);
    ASSERT_EQ(bench.h.log.checks.size(), armed + 1) << "no check after DONE";
    EXPECT_EQ(bench.h.log.checks.back(), 2000);
    w.onCheckForUnit();
    w.onCheckForUnit();
    EXPECT_EQ(connects.count(), 1) << "the updated device was taken again";
    EXPECT_EQ(bench.h.Button()->text(), "DONE");

    bench.SwapFor(2);
    ASSERT_EQ(connects.count(), 2);
    EXPECT_EQ(connects[1][0].toString(), bench.Named(2));
    EXPECT_EQ(bench.h.Button()->text(), "UPDATE");
    EXPECT_EQ(bench.h.Bar()->value(), 0);
}

// Over USB a device leaves DFU mode by itself once updated: DONE stays until the next device.
TEST(NextDevice, UsbDoneStaysShownUntilTheNextDeviceIsFound) {
    Bench bench(USB);
    MainWindow& w = *bench.window;
    QSignalSpy disconnects(&w, &MainWindow::DisconnectFromDevice);
    bench.Plug(1);
    bench.Offer();
    bench.Press();
    w.onWorkerThreadFinished(true);
    bench.Unplug();
    w.onCheckForUnit();
    w.onCheckForUnit();
    EXPECT_EQ(bench.h.Button()->text(), "DONE");
    EXPECT_EQ(bench.h.Bar()->value(), 100);
    EXPECT_EQ(disconnects.count(), 0);
    // The same board plugged in again is the next device.
    bench.Plug(1);
    w.onCheckForUnit();
    EXPECT_EQ(bench.h.Button()->text(), "UPDATE");
}

// A device that was offered and is gone before the press brings back the start state.
TEST(StartState, OfferedUsbDeviceNoLongerListedOrNoLongerAloneIsLetGo) {
    for (const bool second_device : {false, true}) {
        SCOPED_TRACE(second_device ? "a second device came" : "unplugged");
        Bench bench(USB);
        MainWindow& w = *bench.window;
        QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
        QSignalSpy disconnects(&w, &MainWindow::DisconnectFromDevice);
        bench.Plug();
        bench.Offer();
        if (second_device) {
            bench.PlugBoth();
        } else {
            bench.Unplug();
        }
        w.onCheckForUnit();
        EXPECT_EQ(disconnects.count(), 1);
        EXPECT_EQ(bench.h.log.checks.back(), 2000);
        w.onConnectionStatus(Disconnected);
        EXPECT_FALSE(bench.h.Button()->isEnabled());
        EXPECT_EQ(bench.h.Button()->styleSheet(), dimmed_button_style);
        w.onCheckForUnit();
        EXPECT_EQ(connects.count(), 1) << "taken while not alone";
        bench.Plug();
        w.onCheckForUnit();
        EXPECT_EQ(connects.count(), 2);
        EXPECT_EQ(disconnects.count(), 1);
    }
}

// --- read protection ---

TEST_P(EachRoad, CancelLeavesTheProtectedDeviceAloneUntilItIsPluggedInAgain) {
    Bench bench(GetParam());
    MainWindow& w = *bench.window;
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    QSignalSpy removals(&w, &MainWindow::RemoveReadProtection);
    bench.h.log.go_ahead = false;
    bench.Plug();
    w.onCheckForUnit();
    w.onReadProtected();
    w.onConnectAttemptEnded();
    EXPECT_EQ(bench.h.log.confirmed, std::vector<QString>{"Read-protected device"});
    EXPECT_EQ(removals.count(), 0);
    EXPECT_EQ(bench.h.Status()->text(), QString::fromUtf8(failure_line::kReadProtected));
    EXPECT_FALSE(bench.h.Button()->isEnabled());

    // Not asked again at every check.
    w.onCheckForUnit();
    w.onCheckForUnit();
    EXPECT_EQ(connects.count(), 1);
    EXPECT_EQ(bench.h.log.confirmed.size(), 1u);

    bench.Unplug();
    w.onCheckForUnit();
    bench.Plug();
    w.onCheckForUnit();
    EXPECT_EQ(connects.count(), 2);
    EXPECT_EQ(removals.count(), 0);
}

TEST_P(EachRoad, GoAheadRemovesTheProtectionAndOffersTheDevice) {
    Bench bench(GetParam());
    MainWindow& w = *bench.window;
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    QSignalSpy removals(&w, &MainWindow::RemoveReadProtection);
    bench.Plug();
    w.onCheckForUnit();
    w.onReadProtected();
    w.onConnectAttemptEnded();
    ASSERT_TRUE(bench.h.log.pending);
    EXPECT_EQ(bench.h.Status()->text(), QString::fromUtf8(failure_line::kAnswerProtection));
    // While the question is open nothing is asked of the device.
    const std::size_t armed = bench.h.log.checks.size();
    w.onCheckForUnit();
    EXPECT_EQ(connects.count(), 1);
    EXPECT_EQ(bench.h.log.checks.size(), armed);

    bench.h.log.pending(true);
    ASSERT_EQ(removals.count(), 1);
    EXPECT_EQ(removals[0][0].toString(), bench.Named());
    EXPECT_EQ(removals[0][1].value<QList<uint8_t>>(), (QList<uint8_t>{1, 3}));
    EXPECT_TRUE(removals[0][2].toBool());
    w.onCheckForUnit();
    EXPECT_EQ(connects.count(), 1);
    w.onConnectionStatus(Connected);
    w.onConnectAttemptEnded();
    EXPECT_TRUE(bench.h.Button()->isEnabled());
    EXPECT_EQ(bench.h.log.confirmed.size(), 1u);
}

// Without an identity check (service firmware) the protection shows only when the update
// tries to erase.
TEST(ReadProtection, ProtectionFoundByTheUpdateIsAskedAboutToo) {
    Bench bench(USB);
    MainWindow& w = *bench.window;
    QSignalSpy removals(&w, &MainWindow::RemoveReadProtection);
    bench.h.log.go_ahead = true;
    bench.Plug();
    bench.Offer();
    bench.Press();
    w.onReadProtected();
    w.onWorkerThreadFinished(false);
    EXPECT_EQ(bench.h.log.confirmed.size(), 1u);
    EXPECT_EQ(removals.count(), 1);
}

// --- a port another program holds ---

struct HolderCase {
    const char* name;
    // Holds the port at the path, its lock in `paths`; the line the window shows while it does
    // ("" to connect).
    std::function<std::shared_ptr<void>(const QString& port,
                                        const device_access::PortPaths& paths, QString& line)>
        hold;
};

class PortHolders : public testing::TestWithParam<HolderCase> {};

TEST_P(PortHolders, PortIsOpenedOnlyWhenNoLiveProgramHoldsItAndAHolderIsNamed) {
    const test::Pty pty;
    ASSERT_TRUE(pty.Ok());
    QString line;
    WindowHarness h(kProducts, UART);
    std::shared_ptr<void> held = GetParam().hold(pty.SlavePath(), h.ports.Paths(), line);
    ASSERT_TRUE(held);
    MainWindow& w = h.Build();
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    h.log.ports = {{pty.SlavePath(), 0x10c4, 0xea60}};
    w.onCheckForUnit();
    EXPECT_EQ(connects.count(), line.isEmpty() ? 1 : 0);
    EXPECT_EQ(h.Status()->text(), line.isEmpty() ? QString::fromUtf8(failure_line::kCheckingDevice)
                                                 : line);
    if (line.isEmpty()) return;
    EXPECT_EQ(h.log.checks.back(), 2000);
    held.reset();  // the holder ends
    w.onCheckForUnit();
    EXPECT_EQ(connects.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, PortHolders,
    testing::Values(
        HolderCase{"stale_lock_of_a_killed_updater",
                   [](const QString& port, const device_access::PortPaths& paths,
                      QString&) -> std::shared_ptr<void> {
                       const qint64 ended = test::EndedProcessId();
                       const QString lock = device_access::SerialPortLockPath(port, paths);
                       if (ended <= 0 || !test::WriteLock(lock, ended, "vantrel-updater"))
                           return nullptr;
                       // Removed by the window's check; never left for a later test's port.
                       return std::shared_ptr<void>(new int(0), [lock](int* p) {
                           EXPECT_FALSE(QFile::exists(lock)) << "the stale lock was left";
                           QFile::remove(lock);
                           delete p;
                       });
                   }},
        HolderCase{"lock_of_a_live_program",
                   [](const QString& port, const device_access::PortPaths& paths,
                      QString& line) -> std::shared_ptr<void> {
                       std::shared_ptr<QProcess> sleeper = test::Sleeper();
                       const QString lock = device_access::SerialPortLockPath(port, paths);
                       if (!sleeper || !test::WriteLock(lock, sleeper->processId(), "minicom"))
                           return nullptr;
                       line = QString("Port busy: sleep (pid %1) holds %2; close it")
                                  .arg(sleeper->processId())
                                  .arg(port);
                       return std::shared_ptr<void>(new int(0), [sleeper, lock](int* p) {
                           sleeper->kill();
                           sleeper->waitForFinished();
                           QFile::remove(lock);
                           delete p;
                       });
                   }},
        HolderCase{"exclusive_open_without_a_lock",
                   [](const QString& port, const device_access::PortPaths&,
                      QString& line) -> std::shared_ptr<void> {
                       std::shared_ptr<QProcess> held = test::HoldExclusively(port);
                       if (!held) return nullptr;
                       if (!test::ExclusiveHoldRefusesUs(port)) {
                           // Root outside a container opens it anyway, and so would the worker.
                           return held;
                       }
                       line = QString("Port busy: python3 (pid %1) holds %2; close it")
                                  .arg(held->processId())
                                  .arg(port);
                       return held;
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// A port listed but gone by the time it is opened, or a node that is no terminal, would end
// the window inside the worker: the line names the port and the cause, and it looks again.
TEST(UnusablePort, ListedPortThatWillNotOpenIsNamedAndLookedForAgain) {
    struct Case {
        const char* name;
        std::function<void(const QString& node)> make;
        const char* cause;
    };
    const Case cases[] = {
        {"vanished_since_the_listing", [](const QString&) {}, "No such file or directory"},
        {"a_folder", [](const QString& node) { QDir().mkpath(node); }, "Is a directory"},
        {"a_plain_file",
         [](const QString& node) {
             QFile file(node);
             file.open(QIODevice::WriteOnly);
         },
         "not a terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h(kProducts, UART);
        MainWindow& w = h.Build();
        QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
        const QString node = h.ports.Node("ttyUSB7");
        c.make(node);
        h.log.ports = {{"ttyUSB7", 0x10c4, 0xea60}};
        w.onCheckForUnit();
        EXPECT_EQ(connects.count(), 0);
        EXPECT_EQ(h.Line(),
                  QString("Port %1 cannot be opened (%2): replug the bridge").arg(node, c.cause));
        EXPECT_EQ(h.log.checks.back(), 2000);
        QDir(node).removeRecursively();
        QFile::remove(node);
        h.ports.Link("ttyUSB7");
        w.onCheckForUnit();
        EXPECT_EQ(connects.count(), 1);
        EXPECT_EQ(h.Line(), QString::fromUtf8(failure_line::kCheckingDevice));
    }
}

// --- every state has a line ---

TEST_P(EachRoad, FirstStartSaysWhatItLooksFor) {
    Bench bench(GetParam());
    EXPECT_EQ(bench.h.Status()->text(), failure_line::Looking(GetParam() == USB));
    bench.window->onCheckForUnit();
    EXPECT_EQ(bench.h.Status()->text(), failure_line::Looking(GetParam() == USB));
}

struct ConfigurationCase {
    const char* name;
    targetInterfaceType road;
    const char* ini;
    bool missing_ini;
    const char* line;  // %1: the harness's folder
};

class ConfigurationLines : public testing::TestWithParam<ConfigurationCase> {};

TEST_P(ConfigurationLines, WhatKeepsTheWindowFromFindingADeviceIsSaid) {
    const ConfigurationCase& c = GetParam();
    WindowHarness h(c.ini, c.road, "debian", "/nonexistent/dfu-util");
    if (c.missing_ini) QFile::remove(h.dir.filePath("config.ini"));
    h.Build();
    EXPECT_EQ(h.Status()->text(), QString(c.line).arg(h.dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationLines,
    testing::Values(
        ConfigurationCase{"no_config_ini", UART, "", true,
                          "Nothing configured: %1/config.ini is missing or unreadable"},
        ConfigurationCase{"no_dfu_util", USB, kProducts, false,
                          "dfu-util not found at /nonexistent/dfu-util: reinstall the updater"},
        ConfigurationCase{
            "identity_not_a_number", UART, "product_list=Bridge:10c4:ea60\ndevice_id_list=0x03\n",
            false,
            "config.ini's device_id_list entry 0x03 is not a decimal number: correct it"}),
    [](const auto& info) { return std::string(info.param.name); });

// A board is not blamed for a list the configuration got wrong.
TEST(ConfigurationLines, IdentityFailureWithABadListNamesTheList) {
    const test::Pty pty;
    WindowHarness h("product_list=Bridge:10c4:ea60\ndevice_id_list=0x03\n", UART);
    MainWindow& w = h.Build();
    h.log.ports = {{pty.SlavePath(), 0x10c4, 0xea60}};
    w.onCheckForUnit();
    w.onFactsReported(DeviceFacts{{}, 3});
    w.onConnectionStatus(VerificationFailed);
    w.onConnectAttemptEnded();
    EXPECT_EQ(h.Status()->text(),
              "config.ini's device_id_list entry 0x03 is not a decimal number: correct it");
    EXPECT_EQ(h.Bar()->format(), "") << "the connection itself went well";
}

// A list config.ini got wrong explains only an identity refusal; a cable fault is a cable
// fault.
TEST(ConfigurationLines, ConnectionFailureWithABadListIsNotBlamedOnTheList) {
    WindowHarness h("product_list=Bridge:10c4:ea60\ndevice_id_list=0x03\n", UART);
    MainWindow& w = h.Build();
    h.log.ports = {{"ttyUSB0", 0x10c4, 0xea60}};
    w.onCheckForUnit();
    w.onFailureDetail("receive timeout for 1 bytes, command Init", false);
    w.onConnectAttemptEnded();
    EXPECT_EQ(h.Status()->text(), kNotAnswering);
}

TEST(ReadProtection, FlashErasedByTheRemovalIsSaidWhenTheDeviceIsOffered) {
    Bench bench(USB);
    MainWindow& w = *bench.window;
    bench.h.log.go_ahead = true;
    bench.Plug();
    w.onCheckForUnit();
    w.onReadProtected();
    w.onConnectAttemptEnded();
    w.onConnectionStatus(Connected);
    w.onConnectAttemptEnded();
    EXPECT_TRUE(bench.h.Button()->isEnabled());
    EXPECT_EQ(bench.h.Status()->text(), QString::fromUtf8(failure_line::kFlashErased));
    bench.Press();
    EXPECT_EQ(bench.h.Status()->text(), "");
}

// The erase is said of the board it erased: a removal whose connection failed leaves no
// "Flash erased" for the next board that connects.
TEST_P(EachRoad, RemovalThatFailedLeavesNoFlashErasedForTheNextBoard) {
    Bench bench(GetParam());
    MainWindow& w = *bench.window;
    bench.h.log.go_ahead = true;
    bench.Plug(1);
    w.onCheckForUnit();
    w.onReadProtected();
    w.onConnectAttemptEnded();  // asked, and the removal goes ahead
    w.onConnectAttemptEnded();  // the removal's connection failed
    ASSERT_EQ(bench.h.Status()->text(), kNotAnswering);
    bench.SwapFor(2);
    w.onConnectionStatus(Connected);
    w.onConnectAttemptEnded();
    EXPECT_EQ(bench.h.Status()->text(), QString::fromUtf8(failure_line::kReady));
}

// --- no stale DONE, one device at a time ---

struct AfterDoneCase {
    const char* name;
    QByteArray listing;  // what is plugged in once the updated board has gone
    QByteArray errors;   // and what dfu-util says of it on standard error
    const char* line;  // empty: the line of a device the window may not open
};

class AfterDone : public testing::TestWithParam<AfterDoneCase> {};

TEST_P(AfterDone, OtherDevicesAfterAUsbDoneBringBackTheStartStateFirst) {
    Bench bench(USB);
    MainWindow& w = *bench.window;
    bench.Plug(1);
    bench.Offer();
    bench.Press();
    w.onProgress(100);
    w.onWorkerThreadFinished(true);
    bench.Unplug();
    w.onCheckForUnit();
    ASSERT_EQ(bench.h.Button()->text(), "DONE");

    bench.tool.Show(GetParam().listing, GetParam().errors);
    w.onCheckForUnit();
    EXPECT_EQ(bench.h.Button()->text(), "UPDATE");
    EXPECT_FALSE(bench.h.Button()->isEnabled());
    EXPECT_EQ(bench.h.Bar()->value(), 0);
    const QString access = failure_line::NoUsbPermission(
        device_access::UdevRulesInstalled(device_access::SystemRulesFolders()));
    EXPECT_EQ(bench.h.Status()->text(), *GetParam().line ? GetParam().line : access);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, AfterDone,
    testing::Values(
        AfterDoneCase{"two_fresh_boards", DfuLine("1-2") + DfuLine("1-3"), "",
                      "Connect one device at a time (2 found)"},
        AfterDoneCase{"a_board_it_may_not_open", "dfu-util 0.11\n",
                      "dfu-util: Cannot open DFU device 0483:df11 found on devnum 7 "
                      "(LIBUSB_ERROR_ACCESS)\n",
                      ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct GiveWayCase {
    const char* name;
    std::function<void(Bench&)> outcome;  // brings board 1 to an outcome on screen
    QByteArray listing;                   // then this is listed
    QByteArray errors;
    const char* line;  // empty: the line of a device the window may not open
};

class OutcomeGivesWay : public testing::TestWithParam<GiveWayCase> {};

// No outcome stays beside a line about other devices: the start state comes first.
TEST_P(OutcomeGivesWay, ChangedDevicesBringBackTheStartStateFirst) {
    const GiveWayCase& c = GetParam();
    Bench bench(USB);
    MainWindow& w = *bench.window;
    bench.Plug(1);
    c.outcome(bench);
    bench.tool.Show(c.listing, c.errors);
    w.onCheckForUnit();
    EXPECT_EQ(bench.h.Button()->text(), "UPDATE");
    EXPECT_EQ(bench.h.Button()->styleSheet(), dimmed_button_style);
    EXPECT_EQ(bench.h.Bar()->value(), 0);
    EXPECT_EQ(bench.h.Bar()->format(), "");
    const QString access = failure_line::NoUsbPermission(
        device_access::UdevRulesInstalled(device_access::SystemRulesFolders()));
    EXPECT_EQ(bench.h.Status()->text(), *c.line ? c.line : access);
}

void FailedUpdate(Bench& bench) {
    bench.Offer();
    bench.Press();
    bench.window->onProgress(40);
    bench.window->onWorkerThreadFinished(false);
}

void Done(Bench& bench) {
    bench.Offer();
    bench.Press();
    bench.window->onProgress(100);
    bench.window->onWorkerThreadFinished(true);
}

const QByteArray kAccessRefused =
    "dfu-util: Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_ACCESS)\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, OutcomeGivesWay,
    testing::Values(
        GiveWayCase{"failed_update_then_a_board_it_may_not_open", FailedUpdate, DfuLine("1-1"),
                    kAccessRefused, ""},
        GiveWayCase{"failed_update_then_the_board_gone", FailedUpdate, "dfu-util 0.11\n", "",
                    "Looking for a device in USB DFU mode"},
        // The updated board, with its own serial on its own path, beside a new one.
        GiveWayCase{"done_then_the_updated_board_beside_another", Done,
                    DfuLine("1-1") + DfuLine("1-2"), "", "Connect one device at a time (2 found)"},
        GiveWayCase{"cancelled_protection_then_unplugged",
                    [](Bench& bench) {
                        bench.h.log.go_ahead = false;
                        bench.window->onCheckForUnit();
                        bench.window->onReadProtected();
                        bench.window->onConnectAttemptEnded();
                    },
                    "dfu-util 0.11\n", "", "Looking for a device in USB DFU mode"}),
    [](const auto& info) { return std::string(info.param.name); });

// A board is the updated one by its own ID: one without a serial number at the updated
// board's path is another board, and DONE gives way to it.
TEST(AfterDone, BoardWithoutASerialAtTheSamePathIsANewBoard) {
    Bench bench(USB);
    MainWindow& w = *bench.window;
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    const QByteArray unnamed = QByteArray(DfuLine("1-1")).replace("serial=\"206B32\"", "serial=\"\"");
    bench.tool.Show(unnamed);
    Done(bench);
    w.onCheckForUnit();
    EXPECT_EQ(bench.h.Button()->text(), "UPDATE");
    EXPECT_EQ(connects.count(), 2);
    // With its serial number it is the updated board, not taken again.
    Bench named(USB);
    QSignalSpy named_connects(named.window, &MainWindow::ConnectToDevice);
    named.Plug(1);
    Done(named);
    named.window->onCheckForUnit();
    EXPECT_EQ(named.h.Button()->text(), "DONE");
    EXPECT_EQ(named_connects.count(), 1);
}

// --- the close question and the image ---

// The question about closing asked during an update ends with it: it is withdrawn, and an
// answer that comes after the update ended closes nothing.
TEST_P(EachRoad, CloseQuestionAnsweredAfterTheUpdateEndedClosesNothing) {
    for (const bool done : {true, false}) {
        SCOPED_TRACE(done ? "done" : "failed");
        Bench bench(GetParam());
        MainWindow& w = *bench.window;
        bench.Plug();
        bench.Offer();
        bench.Press();
        bench.h.log.answer = QMessageBox::Yes;
        bench.h.log.while_asked = [&] { w.onWorkerThreadFinished(done); };
        EXPECT_FALSE(w.close());
        EXPECT_EQ(bench.h.log.withdrawn, 1);
        EXPECT_EQ(bench.h.Button()->text(), done ? "DONE" : "UPDATING");
        bench.h.log.while_asked = nullptr;
        EXPECT_TRUE(w.close()) << "asked again once the update was over";
        EXPECT_EQ(bench.h.log.asked.size(), 1u);
    }
}

// The application's own box closes itself when the update ends under it.
TEST(CloseQuestion, OpenBoxClosesItselfWhenTheUpdateEnds) {
    Bench bench(UART);
    bench.h.system_risky_question = true;
    MainWindow& w = bench.h.Build();
    bench.Plug();
    w.onCheckForUnit();
    w.onConnectionStatus(Connected);
    w.onConnectAttemptEnded();
    w.onUpdateButtonClicked();
    w.onWorkerThreadStarted();
    bool box_seen = false;
    QTimer::singleShot(0, &w, [&] {
        box_seen = w.findChild<QMessageBox*>() != nullptr;
        w.onWorkerThreadFinished(true);
    });
    // Only if the box stayed: closed from outside, so the test ends either way.
    QTimer stuck;
    stuck.setSingleShot(true);
    bool closed_from_outside = false;
    QObject::connect(&stuck, &QTimer::timeout, &w, [&] {
        closed_from_outside = true;
        for (auto* box : w.findChildren<QMessageBox*>()) box->done(QMessageBox::Yes);
    });
    stuck.start(30000);
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(box_seen);
    EXPECT_FALSE(closed_from_outside) << "the question outlived the update";
    EXPECT_EQ(bench.h.Button()->text(), "DONE");
}

struct ImageChange {
    const char* name;
    std::function<void(const QString& path)> change;
    const char* line;     // the line under the bar; empty: unchanged
    bool box;             // a box names the file
    bool update_started;  // UpdateDevice went out
};

class ImageAtThePress : public testing::TestWithParam<ImageChange> {};

// The image is read at each press and compared with the one the window opened with: a changed
// one is named before anything is written; a missing one is named in a box, then the worker's
// documented exit follows.
TEST_P(ImageAtThePress, ImageThatChangedIsNamedBeforeAnythingIsWritten) {
    const ImageChange& c = GetParam();
    Bench bench(UART);
    MainWindow& w = *bench.window;
    QSignalSpy updates(&w, &MainWindow::UpdateDevice);
    bench.Plug();
    bench.Offer();
    c.change(bench.h.dir.filePath("fw.bin"));
    w.onUpdateButtonClicked();
    EXPECT_EQ(updates.count(), c.update_started ? 1 : 0);
    EXPECT_EQ(bench.h.log.informed,
              c.box ? std::vector<QString>{"Firmware image missing"} : std::vector<QString>{});
    if (*c.line) {
        EXPECT_EQ(bench.h.Line(), c.line);
        EXPECT_FALSE(bench.h.Button()->isEnabled());
        EXPECT_EQ(bench.h.Button()->styleSheet(), dimmed_button_style);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageAtThePress,
    testing::Values(
        ImageChange{"unchanged", [](const QString&) {}, "", false, true},
        ImageChange{"replaced",
                    [](const QString& path) {
                        QFile file(path);
                        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
                        file.write("abc");
                    },
                    "Image changed since start (3 bytes, SHA-256 ba7816bf…): restart the updater",
                    false, false},
        ImageChange{"deleted", [](const QString& path) { QFile::remove(path); }, "", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartState, OfferWithdrawnBecauseASecondDeviceCameSaysSo) {
    Bench bench(USB);
    MainWindow& w = *bench.window;
    bench.Plug();
    bench.Offer();
    bench.PlugBoth();
    w.onCheckForUnit();
    w.onConnectionStatus(Disconnected);
    EXPECT_FALSE(bench.h.Button()->isEnabled());
    EXPECT_EQ(bench.h.Status()->text(), "Connect one device at a time (2 found)");
    w.onCheckForUnit();
    EXPECT_EQ(bench.h.Status()->text(), "Connect one device at a time (2 found)");
    bench.Plug();
    w.onCheckForUnit();
    EXPECT_EQ(bench.h.Status()->text(), QString::fromUtf8(failure_line::kCheckingDevice));
}

TEST_P(EachRoad, SeveralDevicesAtStartAreSaidAndNoneIsTaken) {
    Bench bench(GetParam());
    MainWindow& w = *bench.window;
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    bench.PlugBoth();
    w.onCheckForUnit();
    EXPECT_EQ(connects.count(), 0);
    EXPECT_EQ(bench.h.Status()->text(), "Connect one device at a time (2 found)");
    bench.Unplug();
    w.onCheckForUnit();
    EXPECT_EQ(bench.h.Status()->text(), failure_line::Looking(GetParam() == USB));
}

// --- an honest bar, and closing during an update ---

TEST_P(EachRoad, FailedUpdateKeepsTheBarWhereItGot) {
    Bench bench(GetParam());
    MainWindow& w = *bench.window;
    bench.Plug();
    bench.Offer();
    bench.Press();
    w.onProgress(40);
    w.onWorkerThreadFinished(false);
    w.onProgress(100);  // the USB back end's last word after every run
    EXPECT_EQ(bench.h.Bar()->value(), 40);
    EXPECT_EQ(bench.h.Bar()->format(), kError);
}

TEST_P(EachRoad, ClosingDuringAnUpdateAsksAndNoKeepsTheWindow) {
    for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        Bench bench(GetParam());
        MainWindow& w = *bench.window;
        EXPECT_TRUE(w.close()) << "nothing running: closed without a question";
        EXPECT_TRUE(bench.h.log.asked.empty());
        bench.Plug();
        bench.Offer();
        bench.Press();
        bench.h.log.answer = answer;
        EXPECT_EQ(w.close(), answer == QMessageBox::Yes);
        EXPECT_EQ(bench.h.log.asked, std::vector<QString>{"Update running"});
    }
}

}  // namespace
