#include "shared/message_helper.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace {

// Texts formatted for the log are cut to this many characters.
constexpr std::size_t kLogTextLimit = 100;

constexpr std::byte B(unsigned value) {
    return static_cast<std::byte>(value);
}

// A response is built from a request's header; a request too short to hold one is dropped,
// as the dispatcher drops such a message.
bool IsWholeRequest(std::span<const std::byte> request) {
    return request.size() >= message::kHeaderSize;
}

// Set only by Logger's constructor and destructor, while no other thread logs.
logger::Logger* installed_logger = nullptr;

}  // namespace

MessageHelper::MessageHelper(IDispatcher& dispatcher)
    : MessageHelper(dispatcher, DummyListener::Shared(), dispatcher.AllocateEndpointId(), {}) {}

MessageHelper::MessageHelper(IDispatcher& dispatcher, Receiver own_id)
    : MessageHelper(dispatcher, DummyListener::Shared(), own_id, {}) {}

MessageHelper::MessageHelper(IDispatcher& dispatcher, IListener& listener,
                             std::span<const MessagePair> messages)
    : MessageHelper(dispatcher, listener, dispatcher.AllocateEndpointId(), messages) {}

MessageHelper::MessageHelper(IDispatcher& dispatcher, IListener& listener, Receiver own_id,
                             std::span<const MessagePair> messages)
    : dispatcher_(dispatcher), own_id_(own_id), listener_(&listener) {
    SetHandledMessages(messages);
}

void MessageHelper::SetHandledMessages(std::span<const MessagePair> messages) {
    cookie_.reset();
    cookie_ = dispatcher_.AddListener(own_id_, messages, *listener_);
}

void MessageHelper::SendOkResponse(Receiver to, SubsystemId subsystem, MessageId message) const {
    const std::array response = {B(message::kLibrarySubsystem),
                                 B(message::kOkResponse),
                                 B(to),
                                 B(own_id_),
                                 B(subsystem),
                                 B(message)};
    DoSend(response);
}

void MessageHelper::SendOkResponse(const std::span<const std::byte>& request) const {
    if (!IsWholeRequest(request)) return;
    SendOkResponse(std::to_integer<Receiver>(request[message::kSenderOffset]),
                   std::to_integer<SubsystemId>(request[message::kSubsystemOffset]),
                   std::to_integer<MessageId>(request[message::kMessageOffset]));
}

void MessageHelper::SendFailResponse(Receiver to, SubsystemId subsystem, MessageId message,
                                     uint32_t code) const {
    const std::array response = {B(message::kLibrarySubsystem),
                                 B(message::kFailResponse),
                                 B(to),
                                 B(own_id_),
                                 B(subsystem),
                                 B(message),
                                 B(code & 0xFF),
                                 B((code >> 8) & 0xFF),
                                 B((code >> 16) & 0xFF),
                                 B(code >> 24)};
    DoSend(response);
}

void MessageHelper::SendFailResponse(const std::span<const std::byte>& request,
                                     uint32_t code) const {
    if (!IsWholeRequest(request)) return;
    SendFailResponse(std::to_integer<Receiver>(request[message::kSenderOffset]),
                     std::to_integer<SubsystemId>(request[message::kSubsystemOffset]),
                     std::to_integer<MessageId>(request[message::kMessageOffset]), code);
}

void MessageHelper::SendSizeError(const std::span<const std::byte>& request, uint8_t first,
                                  uint8_t second) const {
    if (!IsWholeRequest(request)) return;
    const std::array response = {B(message::kLibrarySubsystem),
                                 B(message::kSizeError),
                                 request[message::kSenderOffset],
                                 B(own_id_),
                                 request[message::kSubsystemOffset],
                                 request[message::kMessageOffset],
                                 B(first),
                                 B(second)};
    DoSend(response);
}

void MessageHelper::DoSend(const std::span<const std::byte>& message) const {
    dispatcher_.SendMessage(message);
}

void MessageHelper::ReportOverflow(SubsystemId subsystem, MessageId message,
                                   std::string_view name) const {
    std::array<char, kLogTextLimit> text{};
    const auto result = fmt::format_to_n(text.data(), text.size(),
                                         "Message size overflow, message subsystem/ID {}:{} ({})",
                                         unsigned{subsystem}, unsigned{message}, name);
    detail::DoLog(common::kLogLevelError,
                  {text.data(), std::min(text.size(), static_cast<std::size_t>(result.size))});
}

namespace logger {

Logger::Logger(MessageHelper& helper) : helper_(helper) {
    if (installed_logger == nullptr) installed_logger = this;
}

Logger::~Logger() {
    installed_logger = nullptr;
}

void Logger::DoLog(common::log_level_t level, std::string_view text) {
    if (installed_logger != nullptr) installed_logger->Send(level, text);
}

void Logger::Send(common::log_level_t level, std::string_view text) const {
    constexpr std::size_t kRecordHeader = 6;  // header, level, text length
    if (text.size() + kRecordHeader > message::kMaxMessageSize) {
        helper_.ReportOverflow(message::kLibrarySubsystem, message::kLogMessage, "LogMessage");
        return;
    }
    std::array<std::byte, message::kMaxMessageSize> record{};
    record[0] = B(message::kLibrarySubsystem);
    record[1] = B(message::kLogMessage);
    record[2] = B(message::kEveryListener);
    record[3] = B(message::kLogSender);
    record[4] = B(level);
    record[5] = B(static_cast<unsigned>(text.size()));
    std::ranges::transform(text, record.begin() + kRecordHeader,
                           [](char c) { return static_cast<std::byte>(c); });
    helper_.DoSend(std::span<const std::byte>(record.data(), kRecordHeader + text.size()));
}

}  // namespace logger

void detail::DoLog(common::log_level_t level, std::string_view text) {
    logger::Logger::DoLog(level, text);
}
