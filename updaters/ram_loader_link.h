#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/listener_cookie.h"
#include "uart/iuart_driver.h"
#include "updaters/ram_loader_protocol.h"

namespace ram_loader {

namespace limits {
// The longest flash operations the loader waits for (the datasheets' maxima: a G4 page
// erases within 24.5 ms, a U5 page within 5 ms; a G4 double word programs within 83.4 us, a
// U5 quad word within 0.12 ms).
inline constexpr std::chrono::microseconds kPageEraseMax{25'000};
inline constexpr std::chrono::microseconds kProgramPer8BytesMax{84};
// The loader reads a flash word, feeds the CRC unit and polls its line in some tens of cycles
// at the 16 MHz it may run at: a microsecond per byte bounds it.
inline constexpr std::chrono::microseconds kReadPerByteMax{1};
// Frames in flight at most, whatever the ring holds: the loader tells frames already done
// from later ones by sequence numbers less than 128 behind.
inline constexpr size_t kMaxFramesInFlight = 64;
}  // namespace limits

// The longest the loader may work on `frame` before it answers.
std::chrono::microseconds WorkTime(const Frame& frame);
// How long `bytes` take on the line at `baud`, 11 bits a byte (8E1).
std::chrono::microseconds LineTime(size_t bytes, unsigned baud);

// Carries command frames to the loader and their answers back over the byte transport the
// bootloader road uses. Frames go out as long as those in flight fit the loader's receive
// ring, and each answer is matched to its frame by sequence number. A frame the loader asks
// for again, or whose answer does not come in its time, is sent again with every unanswered
// frame after it. A refusal, a flash error in an answer's status, or a frame that stays
// unanswered after its resends ends the link: every later call returns false and Failure()
// says why. Runs in one thread; only the receive callback runs in the driver's thread.
class Link {
public:
    struct Options {
        size_t window_bytes = LOADER_RING_BYTES;  // the greeting's ring size
        unsigned baud = LOADER_BAUD;
        // Beyond the line time and the loader's work: the host's and the bridge's delays. A
        // frame lost on the line is asked for again by the loader at the next one; this only
        // bounds the wait for the last, and a wait cut short resends the whole window, so it
        // is as long as the bootloader road gives an awaited byte.
        std::chrono::milliseconds answer_margin{1000};
        unsigned max_resends = 5;  // per frame
    };
    using OnAnswer = std::function<void(const Answer&)>;

    Link(hal::uart::IUartDriver& uart, Options options);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The loader's greeting, once it came; empty when none came within `within`.
    std::optional<Greeting> AwaitGreeting(std::chrono::milliseconds within);
    // Queues a command; `on_answer` gets its answer's data once it arrives. Waits while the
    // window is full. False once the link has failed.
    bool Send(uint8_t command, std::vector<std::byte> payload, OnAnswer on_answer = {});
    // Waits until every frame sent is answered; false once the link has failed.
    bool Flush();
    // Empty while the link works.
    const std::string& Failure() const { return failure; }
    // The link ended because the loader refused a frame.
    bool Refused() const { return refused; }
    // To Bootloader, which the loader takes whatever frames went missing before it: the frames
    // in flight are given up, a failure forgotten. True once the loader answered.
    bool SendHome();
    // Waits until the loader has gone home by itself and the line is quiet: after a flash error
    // once its last answer is out, otherwise once the host has been silent long enough for the
    // loader to give it up.
    void AwaitLoaderHome();
    // Frames sent again so far.
    unsigned Resends() const { return resends; }

private:
    struct InFlight {
        Frame frame;
        std::vector<std::byte> bytes;
        OnAnswer on_answer;
        std::chrono::steady_clock::time_point sent_at;
        unsigned resends = 0;
        bool answered = false;
    };

    void OnByte(std::byte byte);
    // Handles what arrived, or what did not arrive in time: one step of every wait.
    void Service();
    // Handles what arrived, without waiting.
    void Poll();
    void HandleBytes(std::span<const std::byte> bytes);
    void Handle(const Frame& frame);
    void Resend(std::deque<InFlight>::iterator from);
    void Transmit(InFlight& entry);
    void Fail(std::string text);
    std::chrono::steady_clock::time_point Deadline() const;
    size_t BytesInFlight() const;

    hal::uart::IUartDriver& uart;
    Options options;
    std::mutex rx_mutex;
    std::condition_variable rx_arrived;
    std::vector<std::byte> rx_bytes;  // guarded by rx_mutex
    Decoder decoder;
    std::deque<InFlight> in_flight;
    uint8_t next_sequence = 0;
    std::chrono::steady_clock::time_point last_progress{};
    std::optional<Greeting> greeting;
    std::string failure;
    unsigned resends = 0;
    bool refused = false;
    // A flash error ended the link: the loader goes home by itself once the frames in flight
    // have stopped arriving.
    bool flash_failed = false;
    std::chrono::steady_clock::time_point last_transmit{};
    ListenerCookie rx_cookie;
};

}  // namespace ram_loader
