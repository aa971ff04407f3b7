// The station's exit status and the report's row, as rules on their own.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <string>

#include "headless/run_report.h"
#include "headless/station.h"

namespace {

using headless::ExitStatus;
using headless::StationEnd;

struct StatusCase {
    const char* name;
    StationEnd end;
    ExitStatus status;
};

class StationStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(StationStatus, FollowsTheDocumentedOrder) {
    EXPECT_EQ(GetParam().end.Status(), GetParam().status);
}

// A row holds the signal's status, whether the wait ran out, the count asked for, the boards taken
// up, the first failure and what the search ended with. The signal goes first, then an unreached
// count, then the failure: with 1 board of 3 the wait's end gives NoDevice though that board
// failed, but with 2 of 2 the failure is the status.
INSTANTIATE_TEST_SUITE_P(
    Cases, StationStatus,
    testing::Values(
        StatusCase{"every_board_updated", {std::nullopt, false, 2, 2, std::nullopt, ExitStatus::NoDevice}, ExitStatus::Updated},
        StatusCase{"first_failure", {std::nullopt, false, 0, 3, ExitStatus::IdentityRejected, ExitStatus::NoDevice},
                   ExitStatus::IdentityRejected},
        // Missing boards are not hidden behind a board's failure.
        StatusCase{"count_unreached_after_a_failure",
                   {std::nullopt, true, 3, 1, ExitStatus::UpdateFailed, ExitStatus::NoDevice}, ExitStatus::NoDevice},
        StatusCase{"count_reached_when_the_wait_ran_out",
                   {std::nullopt, true, 2, 2, ExitStatus::UpdateFailed, ExitStatus::NoDevice}, ExitStatus::UpdateFailed},
        StatusCase{"signal_over_everything",
                   {ExitStatus::Terminated, true, 3, 1, ExitStatus::UpdateFailed, ExitStatus::NoDevice},
                   ExitStatus::Terminated},
        StatusCase{"no_board_attempted",
                   {std::nullopt, true, 2, 0, std::nullopt, ExitStatus::SeveralDevices},
                   ExitStatus::SeveralDevices}),
    [](const auto& info) { return std::string(info.param.name); });

// The report tells the pages left alone apart from those written.
TEST(ReportLine, PagesSkippedIsThePagesLeftAloneNotThePageCount) {
    headless::RunRecord record;
    record.facts.device.road = IFwUpdater::Facts::Road::RamLoader;
    // The two counts differ from each other and from the 19 pages written, so that a report mixing
    // them up is caught.
    record.facts.device.pages = 24;
    record.facts.device.pages_skipped = 5;
    const headless::ReportContext context;
    const QJsonObject row = QJsonDocument::fromJson(headless::ReportLine(context, record)).object();
    // The fallback of -1 keeps a missing or non-numeric value from passing for a count.
    EXPECT_EQ(row.value("pages_skipped").toInt(-1), 5);
    record.facts.device.pages_skipped.reset();
    // An unknown count has to be an explicit null: for a missing key value() gives an undefined
    // value, for which isNull() is false.
    EXPECT_TRUE(QJsonDocument::fromJson(headless::ReportLine(context, record))
                    .object()
                    .value("pages_skipped")
                    .isNull());
}

}  // namespace
