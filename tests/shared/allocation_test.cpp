/*
 * Shows that routing messages, sending replies and logging make no heap allocation once the
 * objects are set up. Whatever may allocate is built before the counter is first read, and the
 * loop then reuses it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "shared/message_helper.h"
#include "tests/support/allocation_counter.h"

namespace {

struct CountingListener : IListener {
    void OnMessage(std::span<const std::byte> message) override { bytes += message.size(); }
    std::size_t bytes = 0;
};

TEST(MessagePath, RoutingAndLoggingAllocateNothing) {
    const std::array<SubsystemId, 2> subsystems = {5, 10};
    dispatcher::Dispatcher dispatcher(subsystems, 1);
    CountingListener listener;
    std::vector<MessagePair> pairs;
    for (MessageId m = 0; m <= 9; ++m) pairs.emplace_back(0, m);
    pairs.emplace_back(5, 35);
    auto cookie = dispatcher.AddListener(0, pairs, listener);
    MessageHelper helper(dispatcher, 44);
    logger::Logger log(helper);
    const std::string long_line(300, 'x');
    const std::array<std::byte, 6> message = {std::byte{5}, std::byte{35}, std::byte{0},
                                              std::byte{3}, std::byte{1},  std::byte{2}};
    const std::array<std::byte, 2> short_message = {};

    // Read after the listener is registered and the long string is built, so their allocations
    // stay out of the difference.
    const long before = allocation_counter::Count();
    for (int i = 0; i < 100; ++i) {
        dispatcher.SendMessage(message);
        dispatcher.SendMessage(short_message);
        helper.SendOkResponse(message);
        helper.SendFailResponse(message, 7);
        detail::DoLog(3, "routine line");
        detail::DoLog(3, long_line);  // overflow report path
        helper.ReportOverflow(1, 2, "Name");
    }
    EXPECT_EQ(allocation_counter::Count() - before, 0);
    // Guards against an empty success: with nothing delivered, the count above could be 0 without
    // the routing having been exercised.
    EXPECT_GT(listener.bytes, 0u);
}

}  // namespace
