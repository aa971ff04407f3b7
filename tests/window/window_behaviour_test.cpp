/*
 * Drives the main window through its slots, the worker's signals and its device checks, and reads
 * the outcome from the button, the bar and the harness's log. The log's checks list holds the
 * delay in milliseconds of each device check the window schedules, so tests call onCheckForUnit
 * themselves instead of waiting. Serial ports, the USB listing and the driver manager's answers
 * are set by the test, and QSignalSpy counts what the window asks of the worker. Answers that
 * shape start-up have to be set before Build, which already runs the driver flow.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "window_fixture.h"

namespace {

const QString kError = QString::fromUtf8(kConnectionErrorText);

// Expected state after a slot; empty optionals are "unchanged".
struct SlotCase {
    const char* name;
    targetInterfaceType interface_type;
    std::function<void(MainWindow&)> act;
    // Empty means the button starts enabled and has to stay so.
    std::optional<bool> enabled;
    // Has no "unchanged" value: a row whose slot leaves the text alone gives "before" itself.
    const char* text;
    // Null stands for an unchanged style sheet.
    const char* style;
    std::optional<int> value;
    // An empty optional and an empty string differ here: the first expects the old format to stay,
    // the second expects it to be cleared.
    std::optional<QString> format;
};

class SlotTable : public testing::TestWithParam<SlotCase> {};

TEST_P(SlotTable, SlotSetsButtonAndBar) {
    const SlotCase& c = GetParam();
    WindowHarness h("", c.interface_type);
    MainWindow& w = h.Build();
    // A known starting point that differs from every expected outcome.
    h.Button()->setEnabled(!c.enabled.value_or(false));
    h.Button()->setText("before");
    h.Button()->setStyleSheet("before");
    // 33 is neither 0 nor 100, the two values the rows expect, so a bar that was never set shows
    // up.
    h.Bar()->setValue(33);
    h.Bar()->setFormat("before");
    c.act(w);
    // The two defaults work as a pair. A row expecting false starts from enabled and one expecting
    // true starts from disabled, while a row without a value starts enabled and is compared with
    // true.
    EXPECT_EQ(h.Button()->isEnabled(), c.enabled.value_or(true));
    EXPECT_EQ(h.Button()->text(), c.text);
    EXPECT_EQ(h.Button()->styleSheet(), c.style ? c.style : "before");
    EXPECT_EQ(h.Bar()->value(), c.value.value_or(33));
    EXPECT_EQ(h.Bar()->format(), c.format.value_or("before"));
}

// QProgressBar replaces %p with the percentage, so "%p%" reads "42%" at 42 of 100. The two failure
// rows leave the value empty: the bar keeps its position and changes its format to the error,
// whereas a connection or disconnection sets it back to 0 and clears the format.
INSTANTIATE_TEST_SUITE_P(
    Rows, SlotTable,
    testing::Values(SlotCase{"started_uart_shows_percent",
                             UART,
                             [](MainWindow& w) { w.onWorkerThreadStarted(); },
                             {},
                             "UPDATING",
                             normal_button_style,
                             {},
                             "%p%"},
                    SlotCase{"started_usb_keeps_format",
                             USB,
                             [](MainWindow& w) { w.onWorkerThreadStarted(); },
                             {},
                             "UPDATING",
                             normal_button_style,
                             {},
                             {}},
                    SlotCase{"erase_started",
                             USB,
                             [](MainWindow& w) { w.onEraseStarted(); },
                             {},
                             "before",
                             nullptr,
                             {},
                             "Erasing"},
                    SlotCase{"erase_finished",
                             USB,
                             [](MainWindow& w) { w.onEraseFinished(); },
                             {},
                             "before",
                             nullptr,
                             0,
                             "%p%"},
                    SlotCase{"finished_true",
                             UART,
                             [](MainWindow& w) { w.onWorkerThreadFinished(true); },
                             false,
                             "DONE",
                             normal_button_style,
                             100,
                             {}},
                    SlotCase{"finished_false_keeps_text",
                             UART,
                             [](MainWindow& w) { w.onWorkerThreadFinished(false); },
                             false,
                             "before",
                             dimmed_button_style,
                             {},
                             kError},
                    // A retry after a failure: the bar's error goes with the new connection.
                    SlotCase{"connected", UART,
                             [](MainWindow& w) { w.onConnectionStatus(Connected); }, true, "UPDATE",
                             normal_button_style, 0, ""},
                    SlotCase{"disconnected", UART,
                             [](MainWindow& w) { w.onConnectionStatus(Disconnected); }, false,
                             "UPDATE", dimmed_button_style, 0, ""},
                    SlotCase{"verification_failed",
                             UART,
                             [](MainWindow& w) { w.onConnectionStatus(VerificationFailed); },
                             false,
                             "UPDATE",
                             dimmed_button_style,
                             {},
                             kError}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowSlots, UnknownConnectionStatusChangesNothing) {
    WindowHarness h("", UART);
    MainWindow& w = h.Build();
    // A state that no known status leaves behind: every one of them would change it.
    h.Button()->setEnabled(true);
    h.Button()->setText("before");
    h.Button()->setStyleSheet("before");
    h.Bar()->setValue(40);
    h.Bar()->setFormat("before");
    // 7 is none of the three statuses used in the table above, so it has to fall through without
    // touching button or bar.
    w.onConnectionStatus(static_cast<ConnectionStatus>(7));
    EXPECT_TRUE(h.Button()->isEnabled());
    EXPECT_EQ(h.Button()->text(), "before");
    EXPECT_EQ(h.Button()->styleSheet(), "before");
    EXPECT_EQ(h.Bar()->value(), 40);
    EXPECT_EQ(h.Bar()->format(), "before");
}

// The first press has to disable the button itself, without waiting for the worker to report a
// start. Qt delivers no click from a disabled button, so the second press then emits nothing.
TEST(WindowSlots, DoublePressEmitsOneUpdateRequest) {
    WindowHarness h("", UART);
    MainWindow& w = h.Build();
    QSignalSpy updates(&w, &MainWindow::UpdateDevice);
    w.onConnectionStatus(Connected);
    QTest::mouseClick(h.Button(), Qt::LeftButton);
    QTest::mouseClick(h.Button(), Qt::LeftButton);
    EXPECT_EQ(updates.count(), 1);
    EXPECT_FALSE(h.Button()->isEnabled());
}

TEST(WindowSlots, WorkerProgressOutsideRangeLeavesBarUnchanged) {
    WindowHarness h("", UART);
    // The press comes first so that the progress values arrive during an update.
    h.Build().onUpdateButtonClicked();
    emit h.Worker()->ProgressUpdate(42);
    EXPECT_TRUE(QTest::qWaitFor([&] { return h.Bar()->value() == 42; }, 5000));
    emit h.Worker()->ProgressUpdate(101);
    emit h.Worker()->ProgressUpdate(-1);
    emit h.Worker()->ProgressUpdate(43);  // a later value shows the earlier ones were handled
    EXPECT_TRUE(QTest::qWaitFor([&] { return h.Bar()->value() == 43; }, 5000));
    // No valid value follows this one to wait for, so processEvents delivers whatever is queued
    // before the bar is compared with 43.
    emit h.Worker()->ProgressUpdate(250);
    QCoreApplication::processEvents();
    EXPECT_EQ(h.Bar()->value(), 43);
}

TEST(WindowSlots, EraseSignalsReachUsbWindowOnly) {
    for (auto type : {USB, UART}) {
        WindowHarness h("", type);
        h.Build();
        // A format the window never sets itself, so the UART pass can tell "left alone" from "set
        // again".
        h.Bar()->setFormat("x");
        emit h.Worker()->EraseStarted();
        QCoreApplication::processEvents();
        EXPECT_EQ(h.Bar()->format(), type == USB ? "Erasing" : "x");
    }
}

TEST(WindowSlots, WorkerReportsReachTheWindowAcrossThreads) {
    WindowHarness h("", USB, "debian", "/nonexistent/dfu-util", true);
    MainWindow& w = h.Build();
    // The worker's answer to a disconnection request travels back queued; the state before
    // differs in every point from what the answer leaves.
    h.Button()->setEnabled(true);
    h.Button()->setText("before");
    h.Bar()->setValue(33);
    h.Bar()->setFormat("before");
    // The window's own signal is emitted here as if it had asked to disconnect; the worker's reply
    // should leave the same state as the "disconnected" row of the slot table.
    emit w.DisconnectFromDevice();
    // QtTest's QTRY_ macros report to QtTest alone: a GoogleTest test cannot fail on them.
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.Button()->text() == "UPDATE"; }, 5000));
    EXPECT_FALSE(h.Button()->isEnabled());
    // A null QString compares equal to an empty one, so this accepts any cleared format.
    EXPECT_EQ(h.Bar()->format(), QString());
    EXPECT_EQ(h.Bar()->value(), 0);
}

// --- device detection ---

detection::SerialPortEntry Port(const char* name, std::optional<uint16_t> vid,
                                std::optional<uint16_t> pid) {
    return {name, vid, pid};
}

// The vendor and product IDs are hexadecimal, so 10c4:ea60 matches a port reporting 0x10c4 and
// 0xea60. The identity list is decimal and reaches the connect request as the numbers 1 and 3.
// Both lists allow a space after the comma.
constexpr const char* kProducts =
    "product_list=Bridge:10c4:ea60, Dfu:0483:df11\ndevice_id_list=1, 3\n";

TEST(UartDetection, FirstCheckIsScheduledAfter100ms) {
    WindowHarness h(kProducts, UART);
    h.Build();
    // Comparing the whole list also shows that start-up schedules one check and no more.
    EXPECT_EQ(h.log.checks, std::vector<int>{100});
}

// Follows one port through its life: found, connecting, connected, unplugged, let go. What a check
// does depends on the state: it asks for a connection when idle, stays silent while one is being
// made, watches the port once connected and asks for a disconnection when the port is gone.
TEST(UartDetection, OneAcceptedPortIsConnectedThenWatched) {
    WindowHarness h(kProducts, UART);
    MainWindow& w = h.Build();
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    QSignalSpy disconnects(&w, &MainWindow::DisconnectFromDevice);
    // Just ttyUSB0 qualifies. ttyS0 reports no IDs at all, and ttyUSB1 has an accepted product ID
    // under another vendor ID, so both halves have to match.
    h.log.ports = {Port("ttyS0", std::nullopt, std::nullopt), Port("ttyUSB0", 0x10c4, 0xea60),
                   Port("ttyUSB1", 0x1234, 0xea60)};
    w.onCheckForUnit();
    ASSERT_EQ(connects.count(), 1);
    EXPECT_EQ(connects[0][0].toString(), "ttyUSB0");
    EXPECT_EQ(connects[0][1].value<QList<uint8_t>>(), (QList<uint8_t>{1, 3}));
    EXPECT_TRUE(connects[0][2].toBool());
    // The worker's answer arms the next check; a check while it connects asks nothing.
    EXPECT_EQ(h.log.checks, std::vector<int>{100});
    w.onCheckForUnit();
    EXPECT_EQ(connects.count(), 1);
    EXPECT_EQ(h.log.checks, std::vector<int>{100});

    // The worker's answer arms the next check, and from here each check arms its successor, which
    // is how an unplugged port gets noticed.
    w.onConnectionStatus(Connected);
    EXPECT_EQ(h.log.checks.back(), 2000);
    w.onCheckForUnit();
    EXPECT_EQ(connects.count(), 1);
    EXPECT_EQ(h.log.checks.back(), 2000);

    // Unplugged: disconnect at every check until the worker confirms.
    h.log.ports.clear();
    w.onCheckForUnit();
    w.onCheckForUnit();
    EXPECT_EQ(disconnects.count(), 2);
    EXPECT_EQ(h.log.checks.back(), 2000);
    // The confirmation ends the requests: the check after it finds no port and sends neither a
    // disconnection nor a connection.
    w.onConnectionStatus(Disconnected);
    w.onCheckForUnit();
    EXPECT_EQ(disconnects.count(), 2);
    EXPECT_EQ(connects.count(), 1);
}

TEST(UartDetection, NoOrSeveralPortsKeepLookingEveryTwoSeconds) {
    WindowHarness h(kProducts, UART);
    MainWindow& w = h.Build();
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    w.onCheckForUnit();
    EXPECT_EQ(h.log.checks.back(), 2000);
    // The ports belong to two different configured products, yet that does not settle which one to
    // take; two matches of any kind mean no connection.
    h.log.ports = {Port("ttyUSB0", 0x10c4, 0xea60), Port("ttyUSB1", 0x0483, 0xdf11)};
    w.onCheckForUnit();
    EXPECT_EQ(h.log.checks.back(), 2000);
    EXPECT_EQ(connects.count(), 0);
    // The list is now 100 from start-up, then 2000 from each of the two checks.
    EXPECT_EQ(h.log.checks.size(), 3u);  // one pending check at a time: one per check
}

// macOS lists one serial device twice, as tty.* for incoming and cu.* for outgoing use. Counting
// both would make a single bridge look like two devices, and it would never be connected.
TEST(UartDetection, OnMacOnlyCallOutPortsCount) {
    WindowHarness h(kProducts, UART, "macos");
    MainWindow& w = h.Build();
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    h.ports.Link("cu.SLAB_USBtoUART");
    h.log.ports = {Port("tty.SLAB_USBtoUART", 0x10c4, 0xea60),
                   Port("cu.SLAB_USBtoUART", 0x10c4, 0xea60)};
    w.onCheckForUnit();
    ASSERT_EQ(connects.count(), 1);
    EXPECT_EQ(connects[0][0].toString(), "cu.SLAB_USBtoUART");
}

struct UsbCase {
    const char* name;
    QByteArray listing;
    bool connects;
};

class UsbDetection : public testing::TestWithParam<UsbCase> {};

TEST_P(UsbDetection, ConnectsOnlyWithExactlyOneConfiguredDevice) {
    // Declared before the harness, so it is destroyed after it and its path stays valid for as
    // long as the window exists.
    const ListingTool tool;
    tool.Show(GetParam().listing);
    WindowHarness h(kProducts, USB, "debian", tool.Path());
    MainWindow& w = h.Build();
    QSignalSpy connects(&w, &MainWindow::ConnectToDevice);
    w.onCheckForUnit();
    EXPECT_EQ(connects.count(), GetParam().connects ? 1 : 0);
    if (GetParam().connects) {
        // A USB device has no port name, so the request carries an empty one.
        EXPECT_EQ(connects[0][0].toString(), "");
        EXPECT_EQ(h.log.checks, std::vector<int>{100});  // none while the worker connects
    } else {
        EXPECT_EQ(h.log.checks.back(), 2000);
    }
}

const QByteArray kLine = DfuLine();

// The rows edit a copy of kLine because QByteArray::replace works in place and kLine is const. The
// upper-case row shows that the IDs match whatever the case of their hex digits. The garbage row
// mixes bytes that are not valid UTF-8, a vendor ID that is not hexadecimal and a product ID of
// three digits; none of it may count as a device.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbDetection,
    testing::Values(UsbCase{"one_device", "dfu-util 0.11\n\n" + kLine, true},
                    UsbCase{"upper_case_hex", QByteArray(kLine).replace("df11", "DF11"), true},
                    UsbCase{"two_devices", kLine + kLine, false},
                    UsbCase{"unconfigured_device", QByteArray(kLine).replace("0483", "1d50"),
                            false},
                    UsbCase{"nothing", "dfu-util 0.11\n", false},
                    UsbCase{"garbage", "\xff\xfe[zzzz:0483]\n[0483:df1]\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A tool that cannot be started is treated like an empty listing: the next check is still armed,
// so the search does not stop.
TEST(UsbDetectionTool, MissingToolKeepsSearching) {
    WindowHarness h(kProducts, USB, "debian", "/nonexistent/dfu-util");
    MainWindow& w = h.Build();
    w.onCheckForUnit();
    EXPECT_EQ(h.log.checks.back(), 2000);
}

// --- start-up driver check (macOS flow with stand-in answers) ---

// This machine is not macOS: the system's platform has no driver to manage, and a window
// on a platform that fills in nothing but its product type starts up without a question.
TEST(DriverFlow, OtherSystemsHaveNoDriverToManage) {
    const WindowPlatform system = WindowPlatform::System();
    // On macOS the rest would not apply, so the test stops here instead of failing further down
    // for a misleading reason.
    ASSERT_NE(system.product_type, QString("macos"));
    // The pointer has the interface's type, so the cast is what reveals which manager was really
    // created.
    EXPECT_NE(dynamic_cast<NoDriverManager*>(system.drivers.get()), nullptr);

    WindowHarness h(kProducts, UART, "debian");
    h.partial_platform = true;
    h.Build();
    EXPECT_TRUE(h.drivers->calls.empty());
    EXPECT_EQ(h.log.checks, std::vector<int>{100}) << "the first device check is scheduled";
}

struct DriverCase {
    const char* name;
    int version;
    // Given to whichever question comes up. Rows that expect no question carry No, which then has
    // no effect.
    QMessageBox::StandardButton answer;
    bool uninstall_ok;
    bool enabled;
    // The driver manager's calls in the exact order expected, not just the set of them.
    std::vector<QString> calls;
    std::vector<QString> asked;
    // Independent of checks_devices: a run can arm the quit timer and still schedule its first
    // device check, as three of the seven rows together show by differing in one or the other.
    bool quits;
    bool checks_devices;
};

// Shares its name with the plain test above without a clash, because GoogleTest puts the
// instantiation prefix in front and registers this suite as Cases/DriverFlow.
class DriverFlow : public testing::TestWithParam<DriverCase> {};

TEST_P(DriverFlow, AsksInstallsAndQuitsAsAnswered) {
    const DriverCase& c = GetParam();
    WindowHarness h(kProducts, UART, "macos");
    // All answers are in place before Build because the whole question-and-install flow runs while
    // the window is being constructed.
    h.drivers->version = c.version;
    h.drivers->uninstall_result = c.uninstall_ok;
    h.drivers->enabled = c.enabled;
    h.log.answer = c.answer;
    h.Build();
    EXPECT_EQ(h.drivers->calls, c.calls);
    EXPECT_EQ(h.log.asked, c.asked);
    // A quit is expected as one timer of 1000 ms, and otherwise as no timer at all; a second one
    // would fail the comparison too.
    EXPECT_EQ(h.log.quits, c.quits ? std::vector<int>{1000} : std::vector<int>{});
    EXPECT_EQ(h.log.checks, c.checks_devices ? std::vector<int>{100} : std::vector<int>{});
    // The information box belongs to a driver that is not enabled. Declining an installation quits
    // without it.
    EXPECT_EQ(h.log.informed.size(), c.enabled ? 0u : 1u);
}

// Declining when no driver exists stops after the version check: no enabled check, no device
// check. Declining to replace an old one goes on with the old driver, although the quit timer is
// armed. A failed removal arms that timer as well, but the install is still tried and the device
// check still scheduled. A driver that is not enabled quits before any device check.
INSTANTIATE_TEST_SUITE_P(Cases, DriverFlow,
                         testing::Values(DriverCase{"same_driver",
                                                    IDriverManager::SameDriver,
                                                    QMessageBox::No,
                                                    true,
                                                    true,
                                                    {"version", "enabled"},
                                                    {},
                                                    false,
                                                    true},
                                         DriverCase{"none_installed_yes",
                                                    IDriverManager::NoDriver,
                                                    QMessageBox::Yes,
                                                    true,
                                                    true,
                                                    {"version", "install", "enabled"},
                                                    {"No driver detected"},
                                                    false,
                                                    true},
                                         DriverCase{"none_installed_no",
                                                    IDriverManager::NoDriver,
                                                    QMessageBox::No,
                                                    true,
                                                    true,
                                                    {"version"},
                                                    {"No driver detected"},
                                                    true,
                                                    false},
                                         DriverCase{"old_yes",
                                                    IDriverManager::OldDriver,
                                                    QMessageBox::Yes,
                                                    true,
                                                    true,
                                                    {"version", "uninstall", "install", "enabled"},
                                                    {"Old driver detected"},
                                                    false,
                                                    true},
                                         DriverCase{"old_yes_removal_fails",
                                                    IDriverManager::OldDriver,
                                                    QMessageBox::Yes,
                                                    false,
                                                    true,
                                                    {"version", "uninstall", "install", "enabled"},
                                                    {"Old driver detected"},
                                                    true,
                                                    true},
                                         DriverCase{"old_no_goes_on_then_quits",
                                                    IDriverManager::OldDriver,
                                                    QMessageBox::No,
                                                    true,
                                                    true,
                                                    {"version", "enabled"},
                                                    {"Old driver detected"},
                                                    true,
                                                    true},
                                         DriverCase{"not_enabled",
                                                    IDriverManager::SameDriver,
                                                    QMessageBox::No,
                                                    true,
                                                    false,
                                                    {"version", "enabled"},
                                                    {},
                                                    true,
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The quit timer armed by a failed removal must still end the application when the install
// after it takes longer than the timer: the event loop only starts after the constructor.
TEST(DriverFlowQuit, FailedRemovalBeforeASlowInstallEndsTheApplication) {
    WindowHarness h(kProducts, UART, "macos");
    h.drivers->version = IDriverManager::OldDriver;
    h.drivers->uninstall_result = false;
    // Build blocks for about 1100 ms in the install, so the 1000 ms timer is already overdue when
    // it returns.
    h.drivers->install_ms = 1100;  // longer than the one-second quit timer
    h.log.answer = QMessageBox::Yes;
    // Lets the quit timer really run; the other driver tests are content with its entry in the
    // log.
    h.system_quit_timer = true;
    h.Build();
    ASSERT_EQ(h.log.quits, std::vector<int>{1000});

    QTimer give_up;
    give_up.setSingleShot(true);
    // Exit code 2 tells this emergency stop from a normal quit, which returns 0. Without it a lost
    // quit would leave the test hanging in exec.
    QObject::connect(&give_up, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    give_up.start(5000);
    // The overdue timer fires once this loop starts. A quit requested earlier, with no loop
    // running, would have had no effect.
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the quit was lost: still running 5 s later";
}

}  // namespace
