/*
 * Moves command frames to the loader through a sliding window and pairs the answers with them. The
 * driver's thread only appends bytes to `rx_bytes` in OnByte; the calling thread swaps them out,
 * feeds the decoder and acts on the complete frames in Handle. Send and Flush have no thread
 * behind them: they keep calling Service, which waits for bytes or for the oldest frame's deadline
 * and then resends. The first failure text ends those loops and stays until SendHome clears it.
 */
#include "updaters/ram_loader_link.h"

#include <fmt/format.h>
#include <algorithm>

namespace ram_loader {
namespace {

using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

// Reads the first four payload bytes, lowest first: 00 00 00 08 gives 0x08000000.
uint32_t AddressOf(const Frame& frame) {
    if (frame.payload.size() < 4) return 0;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= std::to_integer<uint32_t>(frame.payload[i]) << (8 * i);
    return value;
}

std::string Describe(const Frame& frame) {
    if (frame.payload.size() < 4)
        return fmt::format("{} (frame {})", CommandName(frame.code), frame.sequence);
    return fmt::format("{} at 0x{:08X} (frame {})", CommandName(frame.code), AddressOf(frame),
                       frame.sequence);
}

}  // namespace

microseconds WorkTime(const Frame& frame) {
    // The payload starts with a four-byte address, so only the rest counts as data. `length_field`
    // reads the little-endian number behind that address and takes bytes past the payload's end as
    // zero.
    const size_t data = frame.payload.size() >= 4 ? frame.payload.size() - 4 : 0;
    auto length_field = [&](size_t bytes) {
        size_t value = 0;
        for (size_t i = 0; i < bytes && 4 + i < frame.payload.size(); ++i)
            value |= std::to_integer<size_t>(frame.payload[4 + i]) << (8 * i);
        return value;
    };
    switch (frame.code) {
        case LOADER_CMD_ERASE_PAGE:
            // The page is read for its CRC before the erase and for a blank check after it.
            return limits::kPageEraseMax + 2 * limits::kReadPerByteMax * 8192;
        case LOADER_CMD_WRITE:
            // Rounds up to whole 8-byte units: 20 data bytes make (20 + 7) / 8 = 3 units, 252 us.
            return limits::kProgramPer8BytesMax * static_cast<long>((data + 7) / 8);
        case LOADER_CMD_CRC_RANGE:
            return limits::kReadPerByteMax * static_cast<long>(length_field(4));
        case LOADER_CMD_PAGE_CRCS:
            // Pages of at most 8 KiB.
            return limits::kReadPerByteMax * static_cast<long>(length_field(2) * 8192);
        case LOADER_CMD_READ:
            return limits::kReadPerByteMax * static_cast<long>(length_field(2));
        default:
            return microseconds{0};
    }
}

microseconds LineTime(size_t bytes, unsigned baud) {
    // The added microsecond makes up for the truncating division: 264 bytes at 115200 baud take
    // 25208.3 us and give 25209. `baud` must not be 0.
    return microseconds{static_cast<long>(bytes * 11 * 1'000'000 / baud + 1)};
}

// `rx_cookie` is the last member declared, so the mutex, the condition variable and the buffer
// exist before the callback that uses them is subscribed.
Link::Link(hal::uart::IUartDriver& uart, Options options)
    : uart(uart),
      options(options),
      rx_cookie(uart.SubscribeOnRx([this](std::byte byte) { OnByte(byte); })) {}

void Link::OnByte(std::byte byte) {
    {
        const std::lock_guard lock(rx_mutex);
        rx_bytes.push_back(byte);
    }
    rx_arrived.notify_one();
}

std::optional<Greeting> Link::AwaitGreeting(std::chrono::milliseconds within) {
    // The end is fixed once, so bytes that form no greeting cannot stretch the wait. A greeting
    // handled earlier is returned without waiting.
    const auto until = Clock::now() + within;
    while (!greeting && failure.empty()) {
        std::vector<std::byte> bytes;
        {
            std::unique_lock lock(rx_mutex);
            if (!rx_arrived.wait_until(lock, until, [this] { return !rx_bytes.empty(); }))
                return std::nullopt;
            bytes.swap(rx_bytes);
        }
        HandleBytes(bytes);
    }
    return greeting;
}

// An answered frame behind an unanswered one still counts, because Handle removes frames from the
// front only.
size_t Link::BytesInFlight() const {
    size_t bytes = 0;
    for (const auto& entry : in_flight) bytes += entry.bytes.size();
    return bytes;
}

bool Link::Send(uint8_t command, std::vector<std::byte> payload, OnAnswer on_answer) {
    InFlight entry;
    entry.frame = Frame{next_sequence, command, std::move(payload)};
    entry.bytes = Encode(entry.frame);
    entry.on_answer = std::move(on_answer);
    // An empty window takes a frame of any size, so one larger than `window_bytes` cannot wait
    // forever. Otherwise both limits hold: with a 1000-byte window and 700 bytes in flight, a
    // 301-byte frame waits.
    const auto fits = [&] {
        return in_flight.empty() || (in_flight.size() < limits::kMaxFramesInFlight &&
                                     BytesInFlight() + entry.bytes.size() <= options.window_bytes);
    };
    // Answers already here free the window and ask for frames again before anything new.
    Poll();
    while (failure.empty() && !fits()) Service();
    if (!failure.empty()) return false;
    // The number is used up only when the frame really goes out. It wraps from 255 to 0, which
    // stays unambiguous with at most 64 frames in flight.
    ++next_sequence;
    if (in_flight.empty()) last_progress = Clock::now();
    in_flight.push_back(std::move(entry));
    Transmit(in_flight.back());
    return true;
}

bool Link::Flush() {
    while (failure.empty() && !in_flight.empty()) Service();
    return failure.empty();
}

void Link::Transmit(InFlight& entry) {
    // Stamped before the driver call, so time the driver spends blocking counts towards the
    // frame's deadline.
    entry.sent_at = Clock::now();
    last_transmit = entry.sent_at;
    uart.Transmit(entry.bytes);
}

bool Link::SendHome() {
    // Send refuses to work while a failure is set, and old frames would fill the window, so both
    // go first. `next_sequence` runs on, which keeps a late answer to an abandoned frame from
    // matching this one.
    in_flight.clear();
    failure.clear();
    refused = false;
    return Send(LOADER_CMD_TO_BOOTLOADER, {}) && Flush();
}

void Link::AwaitLoaderHome() {
    using namespace std::chrono_literals;
    // The loader's own waits (loader/protocol.h): 0.1 s of quiet after a flash error, 2 s of a
    // silent host; each is given a margin for the host's and the bridge's delays.
    constexpr auto kQuiet = 300ms;
    constexpr auto kHostSilent = 2500ms;
    // Without a flash error the silence counts from the last transmission: if that was 1 s ago,
    // `gone_by` is 1.5 s ahead and `give_up` 6.5 s ahead.
    const auto gone_by = flash_failed ? Clock::now() : last_transmit + kHostSilent;
    const auto give_up = std::max(gone_by, Clock::now()) + 5s;
    auto quiet_from = Clock::now();
    for (;;) {
        // Each arrival restarts the 300 ms of quiet, but a line that never falls quiet cannot move
        // the wait past `give_up`.
        const auto until = std::min(std::max(quiet_from + kQuiet, gone_by), give_up);
        std::unique_lock lock(rx_mutex);
        if (!rx_arrived.wait_until(lock, until, [this] { return !rx_bytes.empty(); })) return;
        rx_bytes.clear();
        quiet_from = Clock::now();
    }
}

Clock::time_point Link::Deadline() const {
    // The loader answers in order: only the oldest unanswered frame is timed, from when it
    // went out or the loader last answered, whichever is later.
    const auto oldest = std::ranges::find(in_flight, false, &InFlight::answered);
    if (oldest == in_flight.end()) return Clock::time_point::max();
    const auto since = std::max(oldest->sent_at, last_progress);
    // The line time covers the whole window plus one frame of maximum size, leaving room for the
    // answer.
    return since + options.answer_margin + WorkTime(oldest->frame) +
           LineTime(BytesInFlight() + kMaxFrameBytes, options.baud);
}

void Link::Service() {
    std::vector<std::byte> bytes;
    {
        std::unique_lock lock(rx_mutex);
        rx_arrived.wait_until(lock, Deadline(), [this] { return !rx_bytes.empty(); });
        bytes.swap(rx_bytes);
    }
    HandleBytes(bytes);
    // The deadline is computed afresh, since the answers just handled may have moved
    // `last_progress` or emptied the window; with nothing unanswered it is the clock's maximum and
    // nothing is resent.
    if (failure.empty() && Clock::now() >= Deadline())
        Resend(std::ranges::find(in_flight, false, &InFlight::answered));
}

void Link::Poll() {
    std::vector<std::byte> bytes;
    {
        const std::lock_guard lock(rx_mutex);
        bytes.swap(rx_bytes);
    }
    HandleBytes(bytes);
}

void Link::HandleBytes(std::span<const std::byte> bytes) {
    for (auto& result : decoder.Feed(bytes)) {
        // A damaged answer is as good as lost: its frame's time runs out.
        if (const auto* frame = std::get_if<Frame>(&result)) Handle(*frame);
        if (!failure.empty()) return;
    }
}

void Link::Resend(std::deque<InFlight>::iterator from) {
    if (from == in_flight.end()) return;
    // Only the frame that starts the resend is charged; those repeated behind it keep their
    // counts. With `max_resends` at 5 a frame goes out six times, and the next call fails the
    // link.
    if (from->resends == options.max_resends) {
        Fail(fmt::format("The RAM loader did not take {} in {} attempts: check the cable",
                         Describe(from->frame), from->resends + 1));
        return;
    }
    ++from->resends;
    for (auto it = from; it != in_flight.end(); ++it) {
        if (it->answered) continue;
        ++resends;
        Transmit(*it);
    }
}

void Link::Handle(const Frame& frame) {
    const auto answer = ParseAnswer(frame);
    if (!answer) return;
    if (answer->code == LOADER_ANSWER_GREETING) {
        greeting = ParseGreeting(*answer);
        return;
    }
    // Answered frames can linger behind an older unanswered one, so they are skipped here; a
    // repeated answer must not run `on_answer` twice.
    const auto entry = std::ranges::find_if(in_flight, [&](const InFlight& e) {
        return !e.answered && e.frame.sequence == frame.sequence;
    });
    // An answer to a frame answered already (it was sent again), or to none sent: nothing.
    if (entry == in_flight.end()) return;
    if (answer->code == LOADER_ANSWER_AGAIN) {
        Resend(entry);
        return;
    }
    if (answer->code == LOADER_ANSWER_REFUSED) {
        // Set before Fail stores its text, so it is true only when the refusal is the failure that
        // ended the link.
        refused = failure.empty();
        const uint8_t reason = answer->data.empty() ? 0 : std::to_integer<uint8_t>(answer->data[0]);
        Fail(fmt::format("The RAM loader refused {}: {}", Describe(entry->frame),
                         RefusalText(reason)));
        return;
    }
    if (answer->code != LOADER_ANSWER_DONE) return;
    if ((answer->status & LOADER_STATUS_FLASH_ERRORS) != 0) {
        flash_failed = true;
        Fail(fmt::format("Flash error at 0x{:08X}: {} (reported after {})", answer->error_address,
                         StatusText(answer->status), Describe(entry->frame)));
        return;
    }
    // Marking comes first, then the callback, then removal from the front. An answer that
    // overtakes an older frame's therefore leaves its entry in place until the older one is
    // answered too.
    entry->answered = true;
    last_progress = Clock::now();
    if (entry->on_answer) entry->on_answer(*answer);
    while (!in_flight.empty() && in_flight.front().answered) in_flight.pop_front();
}

void Link::Fail(std::string text) {
    // Keeps the first cause; later failures do not overwrite it.
    if (failure.empty()) failure = std::move(text);
}

}  // namespace ram_loader
