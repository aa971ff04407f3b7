#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/message_helper.h"
#include "tests/support/bytes.h"

namespace {

using testing::ElementsAreArray;

std::vector<std::byte> LogRecord(unsigned level, std::string_view text) {
    auto record = Bytes({0, 7, 0, 238, level, static_cast<unsigned>(text.size())});
    for (char c : text) record.push_back(static_cast<std::byte>(c));
    return record;
}

// Hears every message of subsystem 0, as a log sink or a peer would.
struct Sink : IListener {
    void OnMessage(std::span<const std::byte> message) override {
        received.emplace_back(message.begin(), message.end());
    }
    std::vector<std::vector<std::byte>> received;
};

class MessageHelperTest : public testing::Test {
protected:
    MessageHelperTest() {
        for (MessageId m = 0; m <= 9; ++m) all.emplace_back(0, m);
        sink_cookie = dispatcher.AddListener(0, all, sink);
    }
    dispatcher::Dispatcher dispatcher{{}, 1};
    std::vector<MessagePair> all;
    Sink sink;
    ListenerCookie sink_cookie;
};

TEST_F(MessageHelperTest, ResponsesAnswerTheRequestsSender) {
    MessageHelper helper(dispatcher, 5);
    const auto request = Bytes({3, 4, 0, 17});
    helper.SendOkResponse(request);
    helper.SendFailResponse(request, 0x01020304);
    helper.SendSizeError(request, 8, 6);
    helper.SendOkResponse(21, 2, 3);
    ASSERT_EQ(sink.received.size(), 4u);
    EXPECT_EQ(sink.received[0], Bytes({0, 1, 17, 5, 3, 4}));
    EXPECT_EQ(sink.received[1], Bytes({0, 2, 17, 5, 3, 4, 4, 3, 2, 1}));
    EXPECT_EQ(sink.received[2], Bytes({0, 5, 17, 5, 3, 4, 8, 6}));
    EXPECT_EQ(sink.received[3], Bytes({0, 1, 21, 5, 2, 3}));
}

TEST_F(MessageHelperTest, RequestShorterThanAHeaderGetsNoResponse) {
    MessageHelper helper(dispatcher, 5);
    for (std::size_t size = 0; size < 4; ++size) {
        SCOPED_TRACE(size);
        // On the heap and exactly as long as it claims, so a read past its end is caught.
        const auto request = std::make_unique<std::byte[]>(size);
        const std::span<const std::byte> shorter(request.get(), size);
        helper.SendOkResponse(shorter);
        helper.SendFailResponse(shorter, 1);
        helper.SendSizeError(shorter, 8, 6);
        EXPECT_TRUE(sink.received.empty());
    }
}

TEST_F(MessageHelperTest, HelperWithOwnIdMarksEndpointAttachedForItsLifetime) {
    {
        MessageHelper helper(dispatcher, 9);
        EXPECT_TRUE(dispatcher.TaskIsAttached(9));
    }
    EXPECT_FALSE(dispatcher.TaskIsAttached(9));
}

TEST_F(MessageHelperTest, HelperWithoutIdTakesAllocatedEndpoint) {
    MessageHelper helper(dispatcher);
    EXPECT_EQ(helper.OwnId(), 1);
    EXPECT_TRUE(dispatcher.TaskIsAttached(1));
}

TEST_F(MessageHelperTest, SetHandledMessagesReplacesRegistration) {
    Sink own;
    const std::vector<MessagePair> first = {{0, 3}}, second = {{0, 4}};
    MessageHelper helper(dispatcher, own, 30, first);
    helper.SetHandledMessages(second);
    dispatcher.SendMessage(Bytes({0, 3, 0, 2}));
    dispatcher.SendMessage(Bytes({0, 4, 0, 2}));
    ASSERT_EQ(own.received.size(), 1u);
    EXPECT_EQ(own.received[0][1], std::byte{4});
}

TEST_F(MessageHelperTest, DoLogWithoutLoggerHasNoEffect) {
    detail::DoLog(3, "abc");
    detail::DoLog(3, "");
    EXPECT_TRUE(sink.received.empty());
}

TEST_F(MessageHelperTest, InstalledLoggerSendsRecordsFromLogSender) {
    MessageHelper helper(dispatcher, 44);
    logger::Logger log(helper);
    detail::DoLog(3, "abc");
    logger::Logger::DoLog(2, "de");
    ASSERT_EQ(sink.received.size(), 2u);
    EXPECT_EQ(sink.received[0], Bytes({0, 7, 0, 238, 3, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(sink.received[1], LogRecord(2, "de"));
}

TEST_F(MessageHelperTest, LongestLineFitsOneLongerIsReplacedByOverflowReport) {
    MessageHelper helper(dispatcher, 44);
    logger::Logger log(helper);
    detail::DoLog(3, std::string(249, 'x'));
    detail::DoLog(1, std::string(250, 'x'));
    ASSERT_EQ(sink.received.size(), 2u);
    EXPECT_EQ(sink.received[0].size(), 255u);
    EXPECT_EQ(sink.received[1],
              LogRecord(3, "Message size overflow, message subsystem/ID 0:7 (LogMessage)"));
}

TEST_F(MessageHelperTest, OverflowReportIsCutAtOneHundredCharacters) {
    MessageHelper helper(dispatcher, 44);
    logger::Logger log(helper);
    helper.ReportOverflow(11, 22, std::string(200, 'n'));
    ASSERT_EQ(sink.received.size(), 1u);
    const std::string expected =
        ("Message size overflow, message subsystem/ID 11:22 (" + std::string(200, 'n'))
            .substr(0, 100);
    EXPECT_EQ(sink.received[0], LogRecord(3, expected));
}

TEST_F(MessageHelperTest, SecondLoggerIsNotInstalledAndItsEndUninstallsAll) {
    MessageHelper first_helper(dispatcher, 44);
    MessageHelper second_helper(dispatcher, 45);
    logger::Logger first(first_helper);
    {
        logger::Logger second(second_helper);
        detail::DoLog(3, "a");
    }
    detail::DoLog(3, "b");
    ASSERT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(sink.received[0], LogRecord(3, "a"));
}

}  // namespace
