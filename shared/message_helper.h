#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "shared/dispatcher.h"
#include "shared/log.h"

// An endpoint's id, its registration with a dispatcher, and the library's
// standard responses. Destroying the helper releases the registration.
class MessageHelper {
public:
    explicit MessageHelper(IDispatcher& dispatcher);
    MessageHelper(IDispatcher& dispatcher, Receiver own_id);
    MessageHelper(IDispatcher& dispatcher, IListener& listener,
                  std::span<const MessagePair> messages);
    MessageHelper(IDispatcher& dispatcher, IListener& listener, Receiver own_id,
                  std::span<const MessagePair> messages);

    void SetHandledMessages(std::span<const MessagePair> messages);

    void SendOkResponse(Receiver to, SubsystemId subsystem, MessageId message) const;
    void SendOkResponse(const std::span<const std::byte>& request) const;
    void SendFailResponse(Receiver to, SubsystemId subsystem, MessageId message,
                          uint32_t code) const;
    void SendFailResponse(const std::span<const std::byte>& request, uint32_t code) const;
    void SendSizeError(const std::span<const std::byte>& request, uint8_t first,
                       uint8_t second) const;
    void DoSend(const std::span<const std::byte>& message) const;
    void ReportOverflow(SubsystemId subsystem, MessageId message, std::string_view name) const;

    [[nodiscard]] Receiver OwnId() const { return own_id_; }

private:
    IDispatcher& dispatcher_;
    Receiver own_id_;
    IListener* listener_;
    ListenerCookie cookie_;
};

namespace logger {

// Turns log lines into "LogMessage" records sent through one helper. The first
// logger created while none is installed becomes the process's logger.
class Logger {
public:
    explicit Logger(MessageHelper& helper);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    static void DoLog(common::log_level_t level, std::string_view text);

private:
    void Send(common::log_level_t level, std::string_view text) const;

    MessageHelper& helper_;
};

}  // namespace logger
