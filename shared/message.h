#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

using SubsystemId = uint8_t;
using MessageId = uint8_t;
using Receiver = uint8_t;

namespace message {

// Header: subsystem, message, receiver, sender; the payload follows.
inline constexpr std::size_t kSubsystemOffset = 0;
inline constexpr std::size_t kMessageOffset = 1;
inline constexpr std::size_t kReceiverOffset = 2;
inline constexpr std::size_t kSenderOffset = 3;
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kMaxMessageSize = 255;

inline constexpr Receiver kEveryListener = 0;
inline constexpr Receiver kLogSender = 238;
// Endpoints with a fixed role, never handed out by the allocator.
inline constexpr std::array<Receiver, 4> kFixedEndpoints = {19, 200, 238, 239};

inline constexpr SubsystemId kLibrarySubsystem = 0;
inline constexpr MessageId kOkResponse = 1;
inline constexpr MessageId kFailResponse = 2;
inline constexpr MessageId kSizeError = 5;
inline constexpr MessageId kLogMessage = 7;

inline constexpr std::array<MessageId, 12> kHighestMessageId = {9, 20, 4,  5,  3,  35,
                                                                9, 8,  27, 12, 66, 22};

inline constexpr std::optional<MessageId> HighestMessageId(SubsystemId subsystem) {
    if (subsystem >= kHighestMessageId.size()) return std::nullopt;
    return kHighestMessageId[subsystem];
}

}  // namespace message
