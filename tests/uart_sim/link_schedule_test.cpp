#include "tools/uart_sim/link_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = sim::LinkSchedule::Clock;

struct PollWaitCase {
    const char* name;
    Clock::duration until_due;
    long seconds;
    long nanoseconds;
};

class PollWait : public testing::TestWithParam<PollWaitCase> {};

TEST_P(PollWait, WaitsExactlyUntilTheNextByteIsDue) {
    const PollWaitCase& c = GetParam();
    const Clock::time_point now = Clock::now();
    const std::optional<timespec> wait = sim::PollWait(now + c.until_due, now);
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->tv_sec, c.seconds);
    EXPECT_EQ(wait->tv_nsec, c.nanoseconds);
}

INSTANTIATE_TEST_SUITE_P(Cases, PollWait,
                         testing::Values(
                             // A byte's time on the line, not rounded up to a whole millisecond.
                             PollWaitCase{"one_byte_time_is_not_rounded_to_a_millisecond",
                                          sim::kLinkByteTime, 0, 23872},
                             PollWaitCase{"overdue_byte_does_not_wait", -5ms, 0, 0},
                             PollWaitCase{"seconds_and_nanoseconds_are_split", 2s + 1ns, 2, 1},
                             PollWaitCase{"far_future_waits_at_most_a_minute", 3h, 60, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PollWaitIdle, NothingDueWaitsWithoutLimit) {
    EXPECT_FALSE(sim::PollWait(Clock::time_point::max(), Clock::now()));
}

struct RestartCase {
    const char* name;
    bool paced;
    Clock::duration busy;
    Clock::duration reset;
    Clock::duration deaf_for;  // from the arrival of the byte answered
};

class Restart : public testing::TestWithParam<RestartCase> {};

// The chip restarts once its last answer byte is on the wire; until then it hears nothing.
TEST_P(Restart, BytesReachingTheRestartingChipAreLost) {
    const RestartCase& c = GetParam();
    sim::LinkSchedule schedule(c.paced);
    std::deque<sim::LinkSchedule::Timed> to_host;
    const Clock::time_point arrived = Clock::now();
    sim::Reply reply{std::chrono::duration_cast<std::chrono::microseconds>(c.busy),
                     {std::byte{0x79}, std::byte{0x79}},
                     std::chrono::duration_cast<std::chrono::microseconds>(c.reset)};
    schedule.ToHost(arrived, reply, to_host);
    if (c.deaf_for > Clock::duration::zero()) {
        EXPECT_FALSE(schedule.Hears(arrived));
        EXPECT_FALSE(schedule.Hears(arrived + c.deaf_for - 1ns));
    }
    EXPECT_TRUE(schedule.Hears(arrived + c.deaf_for));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Restart,
    testing::Values(RestartCase{"answer_without_restart_keeps_listening", false, 0ms, 0ms, 0ms},
                    RestartCase{"restart_follows_the_answer", false, 0ms, 10ms, 10ms},
                    RestartCase{"restart_follows_the_busy_time", false, 5ms, 10ms, 15ms},
                    RestartCase{"restart_follows_the_last_byte_on_a_paced_line", true, 0ms, 10ms,
                                10ms + 2 * sim::kLinkByteTime}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
