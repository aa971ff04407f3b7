#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>

#include "tools/uart_sim/bootloader.h"

namespace sim {

inline constexpr unsigned kLinkBaud = 460800;
inline constexpr unsigned kLinkBitsPerByte = 11;  // start, 8 data, parity, stop
// 23872 ns, rounded to the nearest nanosecond.
inline constexpr std::chrono::nanoseconds kLinkByteTime{
    (std::int64_t{kLinkBitsPerByte} * 1'000'000'000 + kLinkBaud / 2) / kLinkBaud};

// When bytes cross the modelled line, each way on its own wire, and when the device,
// which handles one byte at a time and stays busy while it erases or programs, answers.
class LinkSchedule {
public:
    using Clock = std::chrono::steady_clock;
    struct Timed {
        Clock::time_point due;
        std::byte byte;
    };

    explicit LinkSchedule(bool paced) : byte_time_(paced ? kLinkByteTime : Clock::duration{}) {}

    // When a byte the host handed over at `sent` has reached the device.
    Clock::time_point ToDevice(Clock::time_point sent) {
        to_device_free_ = std::max(to_device_free_, sent) + byte_time_;
        return to_device_free_;
    }

    // Queues the answer to a byte that reached the device at `arrived`, each byte due
    // when it has reached the host.
    void ToHost(Clock::time_point arrived, const Reply& reply, std::deque<Timed>& out) {
        device_free_ = std::max(device_free_, arrived) + reply.busy;
        for (std::byte b : reply.bytes) {
            to_host_free_ = std::max(to_host_free_, device_free_) + byte_time_;
            out.push_back({to_host_free_, b});
        }
        if (reply.reset > Clock::duration::zero()) {
            restarted_at_ = std::max(device_free_, to_host_free_) + reply.reset;
        }
    }

    // False for a byte that reaches the device at `arrived` while it restarts: the chip never
    // sees it.
    bool Hears(Clock::time_point arrived) const { return arrived >= restarted_at_; }

private:
    Clock::duration byte_time_;
    Clock::time_point to_device_free_{};
    Clock::time_point device_free_{};
    Clock::time_point to_host_free_{};
    Clock::time_point restarted_at_{};
};

// How long to wait in ppoll for the next due byte: to the nanosecond, since a wait
// rounded up to whole milliseconds would add up to a millisecond to every answer
// on a line where a byte takes 24 us. Empty when nothing is due; at most a minute.
inline std::optional<timespec> PollWait(LinkSchedule::Clock::time_point next,
                                        LinkSchedule::Clock::time_point now) {
    using std::chrono::nanoseconds;
    if (next == LinkSchedule::Clock::time_point::max()) return std::nullopt;
    const auto wait = std::clamp<nanoseconds>(next - now, nanoseconds{0}, std::chrono::minutes{1});
    const auto seconds = std::chrono::floor<std::chrono::seconds>(wait);
    return timespec{static_cast<std::time_t>(seconds.count()),
                    static_cast<long>((wait - seconds).count())};
}

}  // namespace sim
