/*
 * Runs headless::UpdateSession with no device and no worker thread: scripted looks stand for the
 * search, and the tests play the worker by calling the session's slots. The usual path is Start,
 * looks until one device is there, the ConnectToDevice signal, a Connected status, the
 * UpdateDevice signal and a finished report, after which Result holds the status. Spies record the
 * signals and a recording view the lines shown. Waiting goes through QTest, which runs the event
 * loop the session's timers need. The last tests check which log lines ConsoleView drops after a
 * verdict, and how Fleet stops workers that do not return.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "headless/fleet.h"
#include "headless/update_session.h"

namespace {

using headless::DeviceLook;
using headless::ExitStatus;
using headless::UpdateSession;
using std::chrono::milliseconds;

// Keeps what the session shows for later checks. Stage and Phase share one list, so "Erasing" and
// "Found 1-2" are both looked up in stages; of a progress sample just the byte count is kept.
class RecordingView : public headless::IRunView {
public:
    void Stage(const QString& line) override { stages.append(line); }
    void Phase(const QString& name) override { stages.append(name); }
    void Progress(const headless::ProgressSample& sample) override { samples.append(sample.bytes); }
    void Failure(const QString& line) override { failures.append(line); }
    void Log(const QString& /*line*/, bool /*important*/) override {}

    QStringList stages;
    QStringList failures;
    QList<qint64> samples;
};

// Looks that answer from a script, one entry per look; the last one repeats.
struct ScriptedLooks {
    QList<DeviceLook> script;
    int count = 0;
    std::vector<milliseconds> budgets;  // what each look was given
    DeviceLook operator()() {
        ++count;
        // count is already one higher, so the index is min(count, size) - 1: with two entries the
        // third look reads index 1 again. An empty script gives -1, for which QList::value returns
        // a default look.
        return script.value(std::min<qsizetype>(count, script.size()) - 1);
    }
};

// A look that found the named devices, none of them refused, beside a number of foreign ones. The
// empty last member is where a refusal goes; the refused_port row fills it.
DeviceLook Accepted(const QStringList& names, int others = 0) {
    DeviceLook look{{}, others, {}};
    for (const QString& name : names) look.accepted.append({name, {}, {}, std::nullopt});
    return look;
}

// Base of the session tests. A test changes setup or timing first and calls Make after that, since
// the session is built from them there. A second Make replaces the session, the script and the
// spies, but the view goes on collecting.
class Session : public testing::Test {
protected:
    void Make(QList<DeviceLook> script, milliseconds wait = milliseconds(0)) {
        // Shared by the fixture and the session's callback, so the test reads the counts the
        // session causes, and a session still alive while this pointer is replaced keeps its own
        // script.
        looks = std::make_shared<ScriptedLooks>(ScriptedLooks{std::move(script), 0, {}});
        setup.wait = wait;
        setup.image_size = 1000;
        session = std::make_unique<UpdateSession>(
            setup,
            [looks = looks](milliseconds budget) {
                looks->budgets.push_back(budget);
                return (*looks)();
            },
            view, timing);
        // Both spies are attached before Start, so a request sent from within it is counted.
        connects = std::make_unique<QSignalSpy>(session.get(), &UpdateSession::ConnectToDevice);
        updates = std::make_unique<QSignalSpy>(session.get(), &UpdateSession::UpdateDevice);
        session->Start();
    }
    // Generous: only a hang hits it.
    bool Ends() {
        return QTest::qWaitFor([this] { return session->Result().has_value(); }, 10000);
    }
    bool Connecting() {
        return QTest::qWaitFor([this] { return connects->count() == 1; }, 10000);
    }

    // An image of 1000 bytes makes one percent ten bytes, which the progress test relies on.
    headless::SessionSetup setup{USB, true, {3}, "fw.bin", 1000, {}, "a device", "plug it in", {}};
    // Looks are 20 ms apart. The 60 s limits lie well beyond the 10 s the helpers wait, so a
    // session that hangs fails its test instead of being ended by them.
    headless::SessionTiming timing{milliseconds(20), milliseconds(60000), milliseconds(60000),
                                   milliseconds(20)};
    RecordingView view;
    std::shared_ptr<ScriptedLooks> looks;
    std::unique_ptr<UpdateSession> session;
    std::unique_ptr<QSignalSpy> connects;
    std::unique_ptr<QSignalSpy> updates;
};

struct SearchCase {
    const char* name;
    QList<DeviceLook> script;
    int wait_ms;
    ExitStatus status;
    // Timers are not exact, so a range is checked. The upper end is the look made at once plus one
    // for each 20 ms: 200 / 20 + 1 = 11, and 6 for 100 ms.
    int min_looks;
    int max_looks;
};

// Takes the parameter interface rather than TestWithParam, which would bring in testing::Test a
// second time beside the fixture's.
class Search : public Session, public testing::WithParamInterface<SearchCase> {};

TEST_P(Search, EndsWithoutConnectingUnlessExactlyOneDeviceIsThere) {
    const SearchCase& c = GetParam();
    Make(c.script, milliseconds(c.wait_ms));
    ASSERT_TRUE(Ends());
    EXPECT_EQ(session->Result(), c.status);
    EXPECT_EQ(connects->count(), 0);
    EXPECT_EQ(view.failures.size(), 1);
    EXPECT_GE(looks->count, c.min_looks);
    EXPECT_LE(looks->count, c.max_looks);
}

// A single accepted device is not enough when a foreign one is beside it, 1 + 1 counting as
// several. When the wait ends, the last look decides: two devices followed by none is NoDevice. A
// port that was found but refused ends with its own failure and not as a missing device.
INSTANTIATE_TEST_SUITE_P(
    Cases, Search,
    testing::Values(
        SearchCase{"no_wait_looks_once", {Accepted({})}, 0, ExitStatus::NoDevice, 1, 1},
        // 20 ms apart for 200 ms, the last look at the end of the wait.
        SearchCase{
            "keeps_looking_for_the_whole_wait", {Accepted({})}, 200, ExitStatus::NoDevice, 3, 11},
        SearchCase{"two_accepted",
                   {Accepted({"0483:df11", "0483:df11"})},
                   0,
                   ExitStatus::SeveralDevices,
                   1,
                   1},
        SearchCase{"a_foreign_dfu_device_beside_it",
                   {Accepted({"0483:df11"}, 1)},
                   0,
                   ExitStatus::SeveralDevices,
                   1,
                   1},
        SearchCase{"several_then_none_is_no_device",
                   {Accepted({"a", "b"}), Accepted({})},
                   100,
                   ExitStatus::NoDevice,
                   2,
                   6},
        SearchCase{"refused_port",
                   {DeviceLook{{{"ttyUSB0",
                                 {},
                                 {},
                                 headless::Failure{ExitStatus::ConnectionFailed, "no permission"}}},
                               0,
                               {}}},
                   0,
                   ExitStatus::ConnectionFailed,
                   1,
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, DeviceThatAppearsDuringTheWaitIsConnected) {
    Make({Accepted({}), Accepted({}), Accepted({"0483:df11"})}, milliseconds(10000));
    ASSERT_TRUE(Connecting());
    EXPECT_EQ(looks->count, 3);
    // USB: the window's request, with the empty port name and the configured identities.
    EXPECT_EQ(connects->at(0).at(0).toString(), QString());
    EXPECT_EQ(connects->at(0).at(1).value<QList<uint8_t>>(), QList<uint8_t>{3});
    EXPECT_TRUE(connects->at(0).at(2).toBool());
}

// A station's earlier probes spent part of the wait: a look (a listing that may hang) gets only
// what is left of it, never less than a whole look.
TEST_F(Session, LookIsGivenOnlyWhatIsLeftOfTheWait) {
    // Time only passes, so what is left can only be less than wait minus waited.
    setup.waited = milliseconds(7000);
    Make({Accepted({"0483:df11"})}, milliseconds(10000));
    ASSERT_TRUE(Connecting());
    ASSERT_EQ(looks->budgets.size(), 1u);
    EXPECT_LE(looks->budgets.front(), milliseconds(3000));
    // Nearly all of it spent: a whole look still.
    setup.waited = milliseconds(9900);
    Make({Accepted({"0483:df11"})}, milliseconds(10000));
    ASSERT_TRUE(Connecting());
    // With at most 10000 - 9900 = 100 ms left the lower bound applies. It does not depend on the
    // time that passed, so it can be compared exactly; the new Make started with an empty list.
    EXPECT_EQ(looks->budgets, std::vector<milliseconds>{headless::kMinimumLook});
}

// A station looks without end; two devices at once are named, once, and it waits for one.
TEST_F(Session, LookingUntilFoundSaysOnceThatSeveralAreThereAndTakesTheOneLeft) {
    setup.until_found = true;
    Make({Accepted({"1-1", "1-2"}), Accepted({"1-1", "1-2"}), Accepted({"1-2"})});
    ASSERT_TRUE(Connecting());
    EXPECT_EQ(looks->count, 3);
    EXPECT_EQ(view.stages.filter("Several devices found (1-1, 1-2); leave only one").size(), 1)
        << view.stages.join('\n').toStdString();
    EXPECT_TRUE(view.stages.contains("Found 1-2"));
}

TEST_F(Session, UartConnectCarriesThePortName) {
    setup.interface_type = UART;
    Make({Accepted({"ttyUSB3"})});
    ASSERT_TRUE(Connecting());
    // On a serial line the name found by the look is the port to open, unlike USB, where the
    // argument stays empty.
    EXPECT_EQ(connects->at(0).at(0).toString(), QString("ttyUSB3"));
}

struct ConnectCase {
    const char* name;
    std::optional<ConnectionStatus> status;  // nullopt: the slot returned without one
    ExitStatus result;
};

class ConnectOutcome : public Session, public testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectOutcome, IsJudgedFromTheWorkersStatusOrItsSilence) {
    Make({Accepted({"0483:df11"})});
    ASSERT_TRUE(Connecting());
    // Left out for the silent case, where the end of the attempt is all the session learns.
    if (GetParam().status) session->onConnectionStatus(*GetParam().status);
    session->onConnectAttemptEnded();
    ASSERT_TRUE(Ends());
    EXPECT_EQ(session->Result(), GetParam().result);
    EXPECT_EQ(updates->count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectOutcome,
    testing::Values(ConnectCase{"no_status", std::nullopt, ExitStatus::ConnectionFailed},
                    ConnectCase{"rejected", VerificationFailed, ExitStatus::IdentityRejected},
                    ConnectCase{"disconnected", Disconnected, ExitStatus::ConnectionFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, ConnectedDeviceIsUpdatedAndTheEndOfTheConnectSlotChangesNothing) {
    Make({Accepted({"0483:df11"})});
    ASSERT_TRUE(Connecting());
    session->onConnectionStatus(Connected);
    session->onConnectAttemptEnded();
    // Read without waiting: the request is sent from within the slots, once, and the end of the
    // attempt neither repeats it nor ends the run.
    EXPECT_EQ(updates->count(), 1);
    EXPECT_FALSE(session->Result().has_value());
}

struct UpdateCase {
    const char* name;
    std::function<void(UpdateSession&)> worker;
    std::optional<ExitStatus> result;  // nullopt: still waiting for the worker
};

class UpdateOutcome : public Session, public testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateOutcome, OnlyUpdateFinishedTrueIsSuccess) {
    Make({Accepted({"0483:df11"})});
    ASSERT_TRUE(Connecting());
    session->onConnectionStatus(Connected);
    GetParam().worker(*session);
    // A row may expect no result, so there is nothing to wait for. The pause lets timers and
    // queued calls run, so that a result set or changed late is seen.
    QTest::qWait(50);
    EXPECT_EQ(session->Result(), GetParam().result);
}

// Progress of 100 leaves the run open, since the worker may still report a failure after the last
// byte; the first finished report decides, and a later one is ignored.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateOutcome,
                         testing::Values(UpdateCase{"finished_true",
                                                    [](UpdateSession& s) {
                                                        s.onUpdateStarted();
                                                        s.onProgress(50);
                                                        s.onUpdateFinished(true);
                                                    },
                                                    ExitStatus::Updated},
                                         UpdateCase{"finished_false",
                                                    [](UpdateSession& s) {
                                                        s.onUpdateStarted();
                                                        s.onEraseStarted();
                                                        s.onUpdateFinished(false);
                                                    },
                                                    ExitStatus::UpdateFailed},
                                         UpdateCase{"full_progress_is_not_success",
                                                    [](UpdateSession& s) {
                                                        s.onUpdateStarted();
                                                        s.onEraseFinished();
                                                        s.onProgress(100);
                                                    },
                                                    std::nullopt},
                                         UpdateCase{"failure_after_success_changes_nothing",
                                                    [](UpdateSession& s) {
                                                        s.onUpdateFinished(true);
                                                        s.onUpdateFinished(false);
                                                    },
                                                    ExitStatus::Updated}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the worker reports of a read-protected device, and whether the user consented to
// removing the protection: the flash is erased only with consent, and only once a run.
struct ProtectionCase {
    const char* name;
    bool consent;
    std::function<void(UpdateSession&)> worker;  // after the device was found
    int removals;
    std::optional<ExitStatus> result;
    const char* line;  // in the failure line
};

class Protection : public Session, public testing::WithParamInterface<ProtectionCase> {};

TEST_P(Protection, IsRemovedOnlyWithConsentAndOtherwiseRefusedUntouched) {
    setup.remove_protection = GetParam().consent;
    Make({Accepted({"0483:df11"})});
    QSignalSpy removals(session.get(), &UpdateSession::RemoveReadProtection);
    ASSERT_TRUE(Connecting());
    GetParam().worker(*session);
    QTest::qWait(50);
    EXPECT_EQ(removals.count(), GetParam().removals);
    EXPECT_EQ(session->Result(), GetParam().result);
    if (GetParam().result && *GetParam().result != ExitStatus::Updated) {
        ASSERT_EQ(view.failures.size(), 1);
        EXPECT_TRUE(view.failures[0].contains(GetParam().line)) << view.failures[0].toStdString();
    }
}

// Protection met while connecting: the attempt ends with no connection status, which without the
// first call would count as a failed connection.
void ProtectedAtConnect(UpdateSession& s) {
    s.onReadProtected();
    s.onConnectAttemptEnded();
}
// Protection met once the update has begun. The finished report with false follows it, and must
// not turn the refusal into a plain UpdateFailed.
void ProtectedAtDownload(UpdateSession& s) {
    s.onConnectionStatus(Connected);
    s.onUpdateStarted();
    s.onReadProtected();
    s.onUpdateFinished(false);
}

// With consent the session asks for one removal, and the calls after the first report stand for
// the new attempt that follows it. A second report of protection ends the run instead of asking
// again, so the count stays 1. A different failure of that attempt is judged as a failed
// connection, with the worker's detail in brackets.
INSTANTIATE_TEST_SUITE_P(
    Cases, Protection,
    testing::Values(ProtectionCase{"refused_without_consent", false, ProtectedAtConnect, 0,
                                   ExitStatus::ReadProtected, "run again with --remove-protection"},
                    ProtectionCase{"removed_then_updated", true,
                                   [](UpdateSession& s) {
                                       ProtectedAtConnect(s);
                                       s.onConnectionStatus(Connected);
                                       s.onConnectAttemptEnded();
                                       s.onUpdateFinished(true);
                                   },
                                   1, ExitStatus::Updated, ""},
                    ProtectionCase{"still_protected_after_the_removal", true,
                                   [](UpdateSession& s) {
                                       ProtectedAtConnect(s);
                                       ProtectedAtConnect(s);
                                   },
                                   1, ExitStatus::ReadProtected, "could not be removed"},
                    ProtectionCase{"removal_that_fails_otherwise_is_a_failed_connection", true,
                                   [](UpdateSession& s) {
                                       ProtectedAtConnect(s);
                                       s.onFailureDetail("no answer", false);
                                       s.onConnectAttemptEnded();
                                   },
                                   1, ExitStatus::ConnectionFailed, "(no answer)"},
                    ProtectionCase{"found_at_the_download_without_consent", false,
                                   ProtectedAtDownload, 0, ExitStatus::ReadProtected,
                                   "nothing was erased"},
                    ProtectionCase{"found_at_the_download_then_removed_and_updated", true,
                                   [](UpdateSession& s) {
                                       ProtectedAtDownload(s);
                                       s.onConnectionStatus(Connected);
                                       s.onUpdateFinished(true);
                                   },
                                   1, ExitStatus::Updated, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, UnansweredStartIsAFailureThatSaysTheFirmwareMayRun) {
    Make({Accepted({"0483:df11"})});
    ASSERT_TRUE(Connecting());
    session->onConnectionStatus(Connected);
    session->onUpdateStarted();
    // Comes before the finished report, so the session has to keep it until then. The status stays
    // UpdateFailed; what changes is the line, which sends the user to the device because its state
    // is not known.
    session->onStartUnanswered(0x08000000);
    session->onUpdateFinished(false);
    ASSERT_TRUE(Ends());
    EXPECT_EQ(session->Result(), ExitStatus::UpdateFailed);
    ASSERT_EQ(view.failures.size(), 1);
    EXPECT_TRUE(view.failures[0].startsWith("start unconfirmed:"))
        << view.failures[0].toStdString();
    EXPECT_TRUE(view.failures[0].contains("reset the device and check it"));
}

TEST_F(Session, FinishedTrueBeforeTheDeviceWasAcceptedIsNoSuccess) {
    Make({Accepted({"0483:df11"})});
    ASSERT_TRUE(Connecting());
    // Ignored, because no Connected status came first; the rejection after it still decides the
    // result.
    session->onUpdateFinished(true);
    session->onConnectionStatus(VerificationFailed);
    ASSERT_TRUE(Ends());
    EXPECT_EQ(session->Result(), ExitStatus::IdentityRejected);
}

TEST_F(Session, WorkerThatNeverAnswersEndsTheRunAsAFailure) {
    // Short enough to expire within the test. The first run never hears a status and ends by the
    // limit on connecting; the second is accepted and started, then falls silent and ends by the
    // limit on the update.
    timing.connect_limit = milliseconds(50);
    timing.update_silence_limit = milliseconds(50);
    Make({Accepted({"0483:df11"})});
    ASSERT_TRUE(Ends());
    EXPECT_EQ(session->Result(), ExitStatus::ConnectionFailed);

    Make({Accepted({"0483:df11"})});
    ASSERT_TRUE(Connecting());
    session->onConnectionStatus(Connected);
    session->onUpdateStarted();
    ASSERT_TRUE(Ends());
    EXPECT_EQ(session->Result(), ExitStatus::UpdateFailed);
}

TEST_F(Session, ProgressCountsBytesOfTheImage) {
    Make({Accepted({"0483:df11"})});
    ASSERT_TRUE(Connecting());
    session->onConnectionStatus(Connected);
    session->onUpdateStarted();
    session->onEraseStarted();
    session->onEraseFinished();
    session->onProgress(37);
    session->onUpdateFinished(true);
    EXPECT_TRUE(view.samples.contains(370));
    // The finished report brings the sample to the full size, although the last progress was 37
    // percent.
    EXPECT_EQ(view.samples.last(), 1000);
    EXPECT_TRUE(view.stages.contains("Erasing"));
    EXPECT_TRUE(view.stages.contains("Writing"));
}

}  // namespace

namespace {

QString Contents(std::FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    // Collected as bytes and decoded once at the end, so a UTF-8 character split between two
    // chunks stays whole.
    QByteArray text;
    std::array<char, 256> chunk{};
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), stream))
        text.append(chunk.data(), static_cast<qsizetype>(n));
    return QString::fromUtf8(text);
}

}  // namespace

// A stopped worker's complaints after a verdict are dropped; a station's next device is
// heard again once the station has moved on.
TEST(ConsoleView, LogLinesAfterAVerdictAreDroppedOnlyUntilTheNextStage) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out != nullptr && err != nullptr);
    {
        headless::ConsoleView view(headless::ConsoleView::Mode::Lines, out, err);
        view.Failure(QStringLiteral("update failed: board 1"));
        view.Log(QStringLiteral("late line of board 1"), false);
        view.Stage(QStringLiteral("Device 1: FAILED"));
        view.Log(QStringLiteral("line of board 2"), false);
    }
    // The stage line lifts the silence and itself goes to the other stream, so it is not expected
    // here.
    EXPECT_EQ(Contents(err), QStringLiteral("update failed: board 1\nline of board 2\n"));
    std::fclose(out);
    std::fclose(err);
}

namespace {

// A worker that never stops: it holds its caller until the deadline it was given. The run
// then lets go of it, as of a thread it must not wait for; the test deletes it.
class StuckWorker : public headless::IDeviceWorker {
public:
    StuckWorker(QList<qint64>& deadlines, QList<StuckWorker*>& left_behind)
        : deadlines(deadlines), left_behind(left_behind) {}
    bool Stop(QDeadlineTimer deadline) override {
        // An absolute point in time, not a remaining duration, so workers given the same deadline
        // record the same number, however late they are called.
        deadlines.append(deadline.deadline());
        while (!deadline.hasExpired()) QThread::msleep(1);
        // The false below tells the caller that the worker has not stopped and is let go, so this
        // list becomes the way to delete it.
        left_behind.append(this);
        return false;
    }

private:
    QList<qint64>& deadlines;
    QList<StuckWorker*>& left_behind;
};

// After a signal the program must end within its time however many devices are stuck: their
// workers share one deadline instead of taking one each, one after another.
TEST(Fleet, InterruptedWorkersShareOneStopDeadline) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out != nullptr && err != nullptr);
    // Declared outside the inner scope because the workers write to them through references and
    // outlive the fleet.
    QList<qint64> deadlines;
    QList<StuckWorker*> left_behind;
    int made = 0;
    {
        headless::FleetConsole console(headless::ConsoleView::Mode::Quiet, out, err);
        const headless::SessionSetup setup{UART, true, {3}, "fw.bin", 1000, {}, "a device",
                                           "plug it in", {}};
        headless::FleetSetup fleet_setup;
        // With a limit for each, three workers would hold the program for 3 * 50 = 150 ms; with a
        // shared one the first uses up the 50 ms and the others find it expired.
        fleet_setup.stop_limits.interrupted = milliseconds(50);
        headless::Fleet fleet(
            setup,
            [](milliseconds) { return Accepted({"/dev/pts/1", "/dev/pts/2", "/dev/pts/3"}); },
            console,
            [&](headless::UpdateSession&, const QString&) {
                ++made;
                return std::make_unique<StuckWorker>(deadlines, left_behind);
            },
            fleet_setup);
        QSignalSpy finished(&fleet, &headless::Fleet::Finished);
        fleet.Start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return made == 3; }, 10000));
        fleet.Interrupt(ExitStatus::Terminated);
        // Counts just a signal sent after this call, so the fleet has to report its end from the
        // event loop and not from within Interrupt.
        ASSERT_TRUE(finished.wait(10000));
        EXPECT_EQ(finished.at(0).at(0).toInt(), headless::ToInt(ExitStatus::Terminated));
        EXPECT_TRUE(fleet.WorkerAbandoned());
    }
    const auto deleted = left_behind.size();
    // The fleet let go of the workers without deleting them, so that falls to the test. It is done
    // before the checks, where a failed ASSERT would return and leak them.
    qDeleteAll(left_behind);
    EXPECT_EQ(deleted, 3);
    ASSERT_EQ(deadlines.size(), 3);
    EXPECT_EQ(deadlines.count(deadlines.first()), 3);
    std::fclose(out);
    std::fclose(err);
}

}  // namespace
