#include "tools/uart_sim/link_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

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

}  // namespace
