/*
 * Talks to an STM32 bootloader over a UART and, through it, identifies the chip, erases, writes,
 * verifies and starts its flash. ConnectDevice comes first, because it learns the acknowledge
 * pair, the supported commands and the page geometry that the later steps rely on. Received bytes
 * go from the driver's callback into a queue with a semaphore token each, and the waiting methods
 * take them out in the order the protocol expects. Inner steps report trouble by raising
 * vantrel::ExceptionString; the entry points turn it into last_failure and a false or empty
 * result. Update writes either with bootloader commands or through a loader started in RAM, and
 * ExitDfu starts the firmware by the same road.
 */
#include "updaters/stm32_uart_updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <source_location>
#include <utility>

#include "loader/images.h"
#include "shared/error_message.h"
#include "shared/log.h"
#include "updaters/ram_loader_road.h"

namespace stm32_updater {
namespace {

using Rate = hal::uart::IUartDriver::Rate;
using Settings = hal::uart::IUartDriver::Settings;

// The setup the bootloader link asks of the driver while it talks to the chip.
constexpr Rate kBootloaderRate = static_cast<Rate>(1);
constexpr Settings kBootloaderSettings = static_cast<Settings>(1);

constexpr size_t kLogTextChars = 100;  // what the log entry point is handed at most

struct AckPair {
    std::byte ack;
    std::byte nack;
};
// A bootloader answers with one of these pairs for its whole life; its first
// acknowledge tells which.
constexpr std::array<AckPair, 2> kAckPairs = {
    {{std::byte{0x79}, std::byte{0x1F}}, {std::byte{0x75}, std::byte{0x3F}}}};

// Erase (0x43) numbers pages with one byte each.
static_assert(std::ranges::all_of(flash_configs,
                                  [](const FlashConfig& c) { return ChipPageCount(c) <= 256; }));
// Chunks of whole words and whole units, so every Write covers whole units.
static_assert(std::ranges::all_of(flash_configs, [](const FlashConfig& c) {
    // CmdWrite cuts its data every 256 bytes, so a unit that did not divide 256 would be split
    // over two Writes. Units of 8 and 16 bytes give 32 and 16 whole units per chunk.
    return c.program_unit % 4 == 0 && limits::kWriteChunkBytes % c.program_unit == 0 &&
           c.page_size % c.program_unit == 0;
}));

unsigned Value(std::byte b) {
    return std::to_integer<unsigned>(b);
}

template <typename... Args>
[[noreturn]] void Raise(fmt::format_string<Args...> format, Args&&... args) {
    // The extra char holds the terminator: at most size - 1 characters are formatted, so a longer
    // message is cut and still ends in a zero.
    std::array<char, vantrel::ErrorText::capacity() + 1> text{};
    const auto end =
        fmt::format_to_n(text.data(), text.size() - 1, format, std::forward<Args>(args)...);
    *end.out = '\0';
    throw vantrel::ExceptionString(text.data(), std::source_location::current());
}

// How long the loader's greeting is awaited at each of its rates: it greets for about 0.5 s
// at the first and 1 s at the second (timed by its SysTick), so the host leaves
// the first rate before the loader does and listens at the second while the loader greets.
struct GreetingWait {
    unsigned baud;
    std::chrono::milliseconds within;
};
constexpr std::array<GreetingWait, 2> kGreetingWaits{
    {{LOADER_BAUD, std::chrono::milliseconds{300}},
     {LOADER_FALLBACK_BAUD, std::chrono::milliseconds{1000}}}};

// A negative timeout or one above 32 bits would wrap here. The longest wait comes from erasing 256
// pages, 1000 + 256 * 100 = 26600 ms, far below that.
std::chrono::duration<uint32_t, std::milli> ToSemaphoreWait(std::chrono::milliseconds timeout) {
    return std::chrono::duration<uint32_t, std::milli>(static_cast<uint32_t>(timeout.count()));
}

}  // namespace

// Stores its arguments and sends nothing; ConnectDevice starts the talk. Either output may be
// empty, and the lines then count as not wired. With both set, before_outputs and after_outputs
// are called without a test when the lines are switched for a reset or after a start, so they must
// be set as well.
Stm32UartUpdater::Stm32UartUpdater(std::function<void(bool)> output_a,
                                   std::function<void(bool)> output_b, hal::uart::IUartDriver& uart,
                                   IDispatcher& dispatcher, std::mutex& mutex,
                                   unsigned char last_word_value, bool mass_erase,
                                   std::function<void()> before_outputs,
                                   std::function<void()> after_outputs)
    : output_a(std::move(output_a)),
      output_b(std::move(output_b)),
      uart(uart),
      dispatcher_ref(dispatcher),
      update_mutex_ref(mutex),
      last_word_value(last_word_value),
      before_outputs(std::move(before_outputs)),
      after_outputs(std::move(after_outputs)),
      mass_erase(mass_erase) {
    // A full data frame is the length byte, 256 data bytes and the checksum, 258 bytes, so
    // building frames for a long image needs no further allocation.
    write_frame.reserve(limits::kWriteChunkBytes + 2);
}

Stm32UartUpdater::~Stm32UartUpdater() = default;

void Stm32UartUpdater::SendToDfu(std::span<const std::byte> data) const noexcept {
    if (!data.empty()) uart.Transmit(data);
}

// The byte is queued before its token is released. In the other order a waiter could take the
// token, find the queue empty and sleep again until its timeout, although the byte had arrived.
void Stm32UartUpdater::OnByteReceived(std::byte byte) noexcept {
    (void)rx_queue.Push(byte);  // a byte that finds no room is lost; its token still counts
    rx_semaphore.release(1);
}

// The returned span points into rx_buffer and holds only until the next call, so callers must use
// or copy it before they await even a single acknowledge. The timeout runs per awaited token, not
// for the whole answer, and count must fit rx_buffer. Silence raises.
std::span<const std::byte> Stm32UartUpdater::WaitForData(size_t count,
                                                         std::chrono::milliseconds timeout) {
    rx_buffer_size = 0;
    while (rx_buffer_size < count) {
        if (const auto byte = rx_queue.Pop()) {
            rx_buffer[rx_buffer_size++] = *byte;
            continue;
        }
        // A token may be a surplus one from a byte already taken or dropped; the
        // queue is tested again either way.
        if (!rx_semaphore.try_acquire_for_ms(ToSemaphoreWait(timeout))) {
            Raise("receive timeout for {} bytes, command {}", count, command_name);
        }
    }
    return std::span(rx_buffer).first(count);
}

// The chip sends its count as N - 1: a byte of 0x0B announces 12 bytes. The largest value accepted
// is 63, which gives 64 bytes, the limit for such answers.
size_t Stm32UartUpdater::WaitForNBytesToReceive() {
    const size_t n = Value(WaitForData(1)[0]);
    if (n >= limits::kRxCapacityBytes) Raise("Too many bytes to receive, command {}", command_name);
    return n + 1;
}

// Returns true for ACK and false for NACK; any other byte raises. While no pair is known, only an
// ACK can choose one, so a first byte of 0x1F raises here instead of counting as a refusal.
bool Stm32UartUpdater::WaitForDfuAckNack(std::chrono::milliseconds timeout) {
    const std::byte b = WaitForData(1, timeout)[0];
    if (!ack_byte) {
        const auto* pair = std::ranges::find(kAckPairs, b, &AckPair::ack);
        if (pair == kAckPairs.end()) {
            Raise("Invalid ACK byte setup 0x{:02x}, command {}", Value(b), command_name);
        }
        ack_byte = pair->ack;
        nack_byte = pair->nack;
        return true;
    }
    if (b == *ack_byte) return true;
    if (b == nack_byte) return false;
    Raise("Invalid ACK/NACK received 0x{:02x}, command {}", Value(b), command_name);
}

// Returns nothing on silence instead of raising, and leaves rx_buffer alone. Each token starts the
// timeout afresh, surplus ones too, so a call can last longer than its timeout.
std::optional<std::byte> Stm32UartUpdater::TryReceive(std::chrono::milliseconds timeout) {
    while (true) {
        if (const auto byte = rx_queue.Pop()) return byte;
        if (!rx_semaphore.try_acquire_for_ms(ToSemaphoreWait(timeout))) return std::nullopt;
    }
}

// For steps where a refusal ends the whole operation: it returns true or raises. Callers that can
// retry or go another way use WaitForDfuAckNack.
bool Stm32UartUpdater::WaitForDfuAck(std::chrono::milliseconds timeout) {
    if (!WaitForDfuAckNack(timeout)) Raise("NACK received, command {}", command_name);
    return true;
}

void Stm32UartUpdater::SendFailureLog(const char* text) noexcept {
    try {
        detail::Print(text);
        std::array<char, kLogTextChars> kept{};
        // The size that format_to_n returns is the length of the uncut text, hence the min below:
        // a text of 250 characters reports 250 while only 100 were stored.
        const auto end = fmt::format_to_n(kept.data(), kept.size(), "{}", text);
        detail::DoLog(common::kLogLevelError,
                      std::string_view(kept.data(), std::min(end.size, kept.size())));
    } catch (...) {
        // Reporting a failure must not become a second one.
    }
}

void Stm32UartUpdater::Fail(const char* text, bool refused_before_erasing) noexcept {
    // The reason without the raising place ("file:line ") in front, in the log as in the
    // failure.
    std::string_view reason(text);
    // Looks for a first word that ends in a colon and digits. "updater.cpp:412 receive timeout"
    // becomes "receive timeout", while "stopped on request" has no colon in its first word and
    // stays whole.
    const size_t space = reason.find(' ');
    const size_t colon = reason.substr(0, space).rfind(':');
    if (space != std::string_view::npos && colon != std::string_view::npos &&
        std::all_of(reason.begin() + static_cast<std::ptrdiff_t>(colon) + 1,
                    reason.begin() + static_cast<std::ptrdiff_t>(space),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        reason.remove_prefix(space + 1);
    }
    try {
        const std::string kept(reason);
        SendFailureLog(kept.c_str());
        // The flags were set by the place that raised, just before it did so, and are gathered
        // here with the text. If copying the text fails, the failure is left empty rather than
        // half filled.
        last_failure = {kept, refused_before_erasing || request_refused, refused_as_protected,
                        start_unanswered};
    } catch (...) {
        last_failure = {};
    }
}

// Each operation calls this first. Without it a flag set by an earlier failure, such as read
// protection, would be reported with the next, unrelated one.
void Stm32UartUpdater::ForgetLastFailure() {
    last_failure = {};
    refused_as_protected = false;
    request_refused = false;
    start_unanswered = false;
}

// The callback holds a bare this, so its subscription must end before this object does.
hal::uart::RxByte_ISR Stm32UartUpdater::ReceiveCallback() {
    return [this](std::byte byte) { OnByteReceived(byte); };
}

// Synchronises, then asks Get, Get ID and the chip's registers, in that order: Get tells whether
// Read Memory is offered at all, and the product ID tells where the registers lie. A failure at
// any step raises, and the caller turns it into last_failure.
void Stm32UartUpdater::Connect() {
    SynchroniseAtSomeRate();
    // The synchronisation has just found out these two values, so they are carried over while
    // everything known about an earlier chip is dropped.
    const std::optional<unsigned> baud = link_baud;
    const bool lines_refused_seen = facts.boot_lines_refused;
    facts = {};
    facts.baud = baud;
    facts.boot_lines_refused = lines_refused_seen;
    const GetAnswer get = GetAfterSynchronising();
    supported_commands = get.supported_commands;
    // Recorded before the check, so the facts still name a version that is then refused; the
    // product ID below is handled the same way.
    facts.bootloader_version = static_cast<uint8_t>(get.protocol_version);
    if (get.protocol_version != std::byte{0x31} && get.protocol_version != std::byte{0x33}) {
        Raise("protocol version wrong: 0x{:02x}", Value(get.protocol_version));
    }

    const uint16_t product_id = CmdGetId();
    const FlashConfig* config = FindFlashConfig(product_id);
    facts.product_id = product_id;
    if (config == nullptr) {
        std::string known;
        for (const FlashConfig& row : flash_configs)
            known += fmt::format("{}0x{:03x}", known.empty() ? "" : ", ", row.product_id);
        request_refused = true;
        Raise(
            "product ID 0x{:03x} is not supported: this updater knows only {}; nothing was "
            "erased; use a device this firmware is meant for",
            product_id, known);
    }
    flash_config = *config;
    // A first geometry without any register. It stays in force when the bootloader offers no Read
    // Memory, and it is already in place if the reading below raises.
    geometry = ResolveGeometry(*config, {}, stated_dual_bank);
    ReadChipDescription(*config);
}

// An answer to the synchronisation may come after the next 0x7F has gone out, and the chip
// take that byte as a command: its NACK to the next command tells, and the chip is
// synchronised once more, from a quiet line.
Stm32UartUpdater::GetAnswer Stm32UartUpdater::GetAfterSynchronising() {
    std::optional<GetAnswer> get = CmdGet();
    if (get) return *get;
    while (TryReceive(limits::kSyncQuiet)) {
    }
    command_name = "Init con";
    if (!Synchronise()) Raise("receive timeout for {} bytes, command {}", 1, command_name);
    get = CmdGet();
    if (!get) Raise("NACK received, command {}", command_name);
    return *get;
}

// Both outputs are on for 100 ms, then A goes off while B stays on for another 200 ms, so the
// device comes up with B still asserted. B is left on at return: it is switched off only after the
// firmware was started.
void Stm32UartUpdater::ResetIntoBootloader() {
    before_outputs();
    output_a(true);
    output_b(true);
    vantrel::time::delay(limits::kOutputsOnHold);
    output_a(false);
    vantrel::time::delay(limits::kOutputAOffHold);
    after_outputs();
}

void Stm32UartUpdater::SynchroniseAtSomeRate() {
    bool wired = OutputsWired();
    // Several rates are tried only if the device can be reset between them and the port's rate can
    // be changed. A first rate of 921600 gives 921600, 460800, 230400 and 115200; otherwise the
    // list is empty and the loop makes one attempt at the rate in use.
    std::vector<unsigned> rates = wired && set_rate && first_baud
                                      ? SynchronisationRates(*first_baud)
                                      : std::vector<unsigned>{};
    facts.boot_lines_refused = false;
    for (size_t attempt = 0;; ++attempt) {
        if (attempt < rates.size()) {
            set_rate(rates[attempt]);
            link_baud = rates[attempt];
        }
        // The holds give a device driven through the output lines time to reach its
        // bootloader; with no line wired there is nothing to wait for.
        if (wired) ResetIntoBootloader();
        // Lines the port could not switch reset nothing, and another rate would not help.
        if (wired && lines_refused && lines_refused()) {
            // Cutting the list to one entry makes this attempt the last, and clearing wired keeps
            // the failure text below from claiming that the device was reset.
            wired = false;
            rates.resize(std::min<size_t>(rates.size(), 1));
            facts.boot_lines_refused = true;
        }
        // Whatever the device's application sent before the bootloader took over, or a RAM
        // loader that an ended run left answering its last frames, would otherwise be read as
        // the answer to the synchronisation.
        AwaitQuietLine();
        command_name = "Init con";
        // The pair belongs to the chip on the line now: a device answering with the
        // other pair, or a noise byte taken for an acknowledge, must not shut out
        // every later device.
        ack_byte.reset();
        if (Synchronise()) return;
        if (attempt + 1 >= rates.size()) break;
        try {
            detail::Print(fmt::format(
                "no answer to the synchronisation at {} baud; resetting the device and trying "
                "{} baud",
                rates[attempt], rates[attempt + 1]));
        } catch (...) {
            // A lost line, not a failed connection.
        }
    }
    // This text says that the device was reset before each attempt, so it is used only if the
    // lines really switched. More than one remaining rate implies that, because refused lines
    // shrink the list. With no list, the rate in use is named.
    if (rates.size() > 1 || (wired && link_baud)) {
        std::string tried;
        for (const unsigned rate : rates.empty() ? std::vector<unsigned>{*link_baud} : rates)
            tried += fmt::format("{}{}", tried.empty() ? "" : ", ", rate);
        Raise(
            "no answer to the synchronisation at {} baud, the device reset into its bootloader "
            "through the boot lines before each; check uart_boot_lines and the wiring",
            tried);
    }
    Raise("receive timeout for {} bytes, command {}", 1, command_name);
}

// Drops what is queued, then reads and drops until 150 ms pass without a byte. The deadline is
// tested after each byte, so a line that keeps talking holds this up for little more than a
// second, and a silent one costs 150 ms.
void Stm32UartUpdater::AwaitQuietLine() {
    while (rx_queue.Pop()) {
    }
    const auto until = std::chrono::steady_clock::now() + limits::kStaleBytesMax;
    while (TryReceive(limits::kStaleBytesQuiet) && std::chrono::steady_clock::now() < until) {
    }
}

// A fresh chip answers the first 0x7F (ACK); one already synchronised takes it as a command
// byte and NACKs the next; one inside a frame takes bytes as data until the frame is complete.
bool Stm32UartUpdater::Synchronise() {
    std::optional<std::byte> answer;
    size_t sent = 0;
    // One byte goes out per round, and the first answer of whatever value ends the loop. With no
    // answer the waits add up to 100 + 379 * 8 = 3132 ms.
    for (; sent < limits::kMaxSyncBytes && !answer; ++sent) {
        SendToDfu(std::span(&kSynchronisation, 1));
        answer = TryReceive(sent == 0 ? limits::kFirstSyncAnswerWait : limits::kSyncAnswerWait);
    }
    if (!answer) return false;
    // With a single byte sent there is only one answer to expect. After several, later answers may
    // still be on their way and would be read as the reply to the next command.
    if (sent > 1) {
        while (TryReceive(limits::kSyncQuiet)) {
        }
    }
    if (ack_byte) {
        if (*answer != *ack_byte && *answer != nack_byte) {
            Raise("Invalid ACK/NACK received 0x{:02x}, command {}", Value(*answer), command_name);
        }
        return true;
    }
    // A NACK also proves that a chip is listening, and it identifies the pair as well as an ACK
    // does: 0x3F selects 0x75 and 0x3F. A byte from neither pair is noise or another device and
    // raises.
    const auto* pair = std::ranges::find_if(
        kAckPairs, [&](const AckPair& p) { return p.ack == *answer || p.nack == *answer; });
    if (pair == kAckPairs.end()) {
        Raise("Invalid ACK byte setup 0x{:02x}, command {}", Value(*answer), command_name);
    }
    ack_byte = pair->ack;
    nack_byte = pair->nack;
    return true;
}

// Returns nothing only when the command itself is refused, so that GetAfterSynchronising can
// synchronise once more. Silence, or a wrong byte later in the exchange, raises.
std::optional<Stm32UartUpdater::GetAnswer> Stm32UartUpdater::CmdGet() {
    command_name = "Get";
    SendToDfu(CommandFrame(Command::Get));
    if (!WaitForDfuAckNack()) return std::nullopt;
    // The first byte is the version and the rest are command codes. Both are copied into result
    // before the closing acknowledge is awaited, because that byte lands in the same buffer.
    const auto answer = WaitForData(WaitForNBytesToReceive());
    GetAnswer result{answer[0], 0};
    for (const std::byte code : answer.subspan(1)) result.supported_commands |= CommandBit(code);
    WaitForDfuAck();
    return result;
}

// The part in hand (its flash size and, on 0x469, its bank mode decide its pages) and its
// own ID; what the bootloader will not read stays unknown.
void Stm32UartUpdater::ReadChipDescription(const FlashConfig& row) {
    // Without Read Memory the geometry already set by Connect stays as it is, with the registers
    // unknown.
    if ((supported_commands & command_bit::kReadMemory) == 0) return;
    // Read protection is concluded here, where nothing was erased yet, and nowhere else.
    const auto read = [&](uint32_t address,
                          size_t size) -> std::optional<std::span<const std::byte>> {
        if (address == 0) return std::nullopt;
        // A refusal of the command byte means protection and ends the connection, while a refusal
        // of the address only leaves this one value empty. An address of 0 sends nothing.
        StartReadOrConcludeProtected();
        return FinishRead(address, size);
    };
    const auto little_endian = [](std::span<const std::byte> bytes) {
        uint32_t value = 0;
        // Goes from the last byte to the first: 00 02 gives 0x02, then 0x0200, a flash size of 512
        // KiB. The number is taken before the next read reuses the bytes' storage.
        for (size_t i = bytes.size(); i > 0; --i) value = value << 8 | Value(bytes[i - 1]);
        return value;
    };
    ChipRegisters registers;
    if (const auto kib = read(row.flash_size_address, 2)) {
        registers.flash_kib = static_cast<uint16_t>(little_endian(*kib));
    }
    if (const auto option = read(row.option_bytes_address, 4)) {
        registers.option_bytes = little_endian(*option);
    }
    // From here on flash_config describes the part in hand and not its row, so page counts, limits
    // and erase timeouts follow the real page size and flash end.
    geometry = ResolveGeometry(row, registers, stated_dual_bank);
    flash_config = geometry.config;
    if (const auto uid = read(row.uid_address, 12)) {
        facts.chip_uid.clear();
        for (const std::byte b : *uid)
            fmt::format_to(std::back_inserter(facts.chip_uid), "{:02x}", Value(b));
    } else if (row.uid_address != 0) {
        try {
            detail::Print(fmt::format(
                "the bootloader would not read the unique device ID at 0x{:08x}; going on "
                "without it",
                row.uid_address));
        } catch (...) {
            // A lost line, not a failed connection.
        }
    }
}

// Run before anything is erased, so a link or chip that no longer answers is noticed while the old
// firmware is intact. The answer has three bytes, of which the first is returned; it is copied
// before the acknowledge overwrites it.
std::byte Stm32UartUpdater::CmdGetVerRops() {
    command_name = "Get Ver Rops";
    if ((supported_commands & command_bit::kGetVersion) == 0) {
        Raise("Invalid DFU version, command {}", command_name);
    }
    SendToDfu(CommandFrame(Command::GetVersionAndReadProtection));
    WaitForDfuAck();
    const std::byte version = WaitForData(3)[0];
    WaitForDfuAck();
    return version;
}

// The ID must fit 16 bits, hence at most two bytes. They arrive high byte first: 04 69 gives 4 *
// 256 + 0x69 = 0x469.
uint16_t Stm32UartUpdater::CmdGetId() {
    command_name = "Get ID";
    SendToDfu(CommandFrame(Command::GetId));
    WaitForDfuAck();
    const size_t length = WaitForNBytesToReceive();
    if (length >= 3) Raise("Too many bytes, not {}", length);
    const auto answer = WaitForData(length);
    const uint16_t id = std::accumulate(
        answer.begin(), answer.end(), uint16_t{0},
        [](uint16_t value, std::byte b) { return static_cast<uint16_t>(value * 256 + Value(b)); });
    WaitForDfuAck();
    return id;
}

// For reads that must succeed, as in a verification. The span is valid until the next receive.
std::span<const std::byte> Stm32UartUpdater::CmdRead(uint32_t address, size_t size) {
    const auto bytes = TryCmdRead(address, size);
    if (!bytes) Raise("NACK received, command {}", command_name);
    return *bytes;
}

// Separates two refusals: one of the command byte raises, since Connect already ruled out
// protection, and one of the address or length returns nothing, so the caller can decide.
std::optional<std::span<const std::byte>> Stm32UartUpdater::TryCmdRead(uint32_t address,
                                                                       size_t size) {
    if (!StartRead()) {
        Raise(
            "the bootloader refused Read Memory after the connection found the chip "
            "unprotected: the line lost or garbled the command; check the cable and run again, "
            "command {}",
            command_name);
    }
    return FinishRead(address, size);
}

// After true the chip waits for an address, so FinishRead must come next; any other command would
// be taken as address bytes. After false it waits for a new command.
bool Stm32UartUpdater::StartRead() {
    command_name = "Read";
    SendToDfu(CommandFrame(Command::ReadMemory));
    return WaitForDfuAckNack();
}

// Sends the address and the length, each of which the chip may refuse. The data follow the last
// ACK directly with no acknowledge after them, so nothing is left to await. size must be 1 to 256.
std::optional<std::span<const std::byte>> Stm32UartUpdater::FinishRead(uint32_t address,
                                                                       size_t size) {
    SendToDfu(GetAddressBytes(address));
    if (!WaitForDfuAckNack()) return std::nullopt;
    SendToDfu(ReadLengthFrame(size));
    if (!WaitForDfuAckNack()) return std::nullopt;
    return WaitForData(size);
}

// The command is sent a second time only after a NACK, so one garbled byte is not mistaken for
// protection. On return the chip waits for the address.
void Stm32UartUpdater::StartReadOrConcludeProtected() {
    if (StartRead() || StartRead()) return;
    refused_as_protected = true;
    Raise(
        "the device is read-protected: its bootloader refuses to read, erase or write the "
        "flash, and nothing was erased; removing the protection erases the whole flash");
}

// Only a refused address or length is tried again. Silence or a refused command raises inside
// TryCmdRead and ends the reading at once.
std::span<const std::byte> Stm32UartUpdater::ReadOtpPiece(uint32_t address, size_t size) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The answer's storage is reused by the next read: the span is returned at once.
        if (const auto bytes = TryCmdRead(address, size)) return *bytes;
    }
    request_refused = true;
    Raise(
        "the bootloader refused twice to read {} bytes of the OTP area at 0x{:08x}: otp_address "
        "or otp_size lies outside the chip's OTP area; correct them in config.ini",
        size, address);
}

bool Stm32UartUpdater::Update(std::span<const std::byte> data,
                              const ProgressCallback& callback) noexcept {
    return Update(data, callback, kDefaultAddress);
}

// The mutex is held for the whole update, progress calls included, so a progress callback must not
// start another update that uses the same mutex.
bool Stm32UartUpdater::Update(std::span<const std::byte> data, const ProgressCallback& callback,
                              uint32_t address) noexcept {
    const std::lock_guard lock(update_mutex_ref);
    return DoUpdate(data, callback, address);
}

// Checks the placement, then erases, writes and verifies the body, and writes the marker unit
// last, so a failure on the way leaves the image without its final word. It is noexcept and
// catches only vantrel::ExceptionString, so the progress callback must not throw anything else.
bool Stm32UartUpdater::DoUpdate(std::span<const std::byte> data, const ProgressCallback& callback,
                                uint32_t address) noexcept {
    progress_callback = callback ? callback : [](IFwUpdater::State, uint32_t) {};
    progress_callback(IFwUpdater::State::Programming, 0);
    ForgetLastFailure();
    facts.bytes_written = 0;
    facts.nack_retries = 0;
    facts.road = Facts::Road::Bootloader;
    facts.loader_baud.reset();
    facts.pages_skipped.reset();
    facts.pages.reset();
    loader_waits_for_go = false;
    const FlashConfig* placed = nullptr;
    try {
        placed = &CheckImagePlacement(address, data.size());
    } catch (const vantrel::ExceptionString& e) {
        // The placement is checked apart from the work below so that its failure can be marked as
        // a refusal before erasing. With no chip connected the request itself was not judged, and
        // the mark is left off.
        Fail(e.what(), flash_config.has_value());
        return false;
    }
    try {
        const FlashConfig& config = *placed;
        // A tail shorter than a word is padded with zeros: the marker takes a whole last word.
        std::vector<std::byte> padded;
        if (data.size() % 4 != 0) {
            // data is pointed at this copy, which is why padded is declared outside the block. An
            // image of 10 bytes becomes 12 with two zeros.
            padded.assign(data.begin(), data.end());
            padded.resize(PaddedSize(data.size()), std::byte{0});
            data = padded;
        }
        CheckStop("nothing erased");
        CmdGetVerRops();
        // Once this returns true the chip runs the loader and no longer takes bootloader commands,
        // so the rest of the update must go through it.
        if (StartRamLoader()) {
            UpdateThroughLoader(config, address, data);
            return true;
        }
        ReportStep(Step::Erase);
        const bool erased = EraseImagePages(config, address, data.size());
        // The unit holding the last word goes in last: an interrupted run leaves an
        // image whose final word is still erased, which the firmware can recognise.
        const size_t marker_offset = MarkerUnitOffset(data.size(), config.program_unit);
        ReportStep(Step::Write);
        WriteBody(address, data.first(marker_offset), config.program_unit, erased);
        if (verify_after_write) {
            ReportStep(Step::Verify);
            // The body is checked before the marker goes in, so an image that reads back wrong
            // does not get its final word.
            VerifyRange(address, data.first(marker_offset), "the last unit not written");
        }
        // With 8-byte units, an image of 1000 bytes has its marker unit at 996 / 8 * 8 = 992,
        // holding the words at 992 and 996. One of 1004 bytes has it at 1000, and the unit's last
        // four bytes stay 0xFF.
        const uint32_t marker_address = address + static_cast<uint32_t>(marker_offset);
        const std::vector<std::byte> marker =
            MarkerUnit(data, config.program_unit, last_word_value);
        CmdWrite(marker_address, marker);
        if (verify_after_write) VerifyRange(marker_address, marker, "the firmware not started");
    } catch (const vantrel::ExceptionString& e) {
        Fail(e.what());
        return false;
    }
    return true;
}

// True means that the loader runs in RAM and has greeted; false means that the bootloader is
// answering and writes the image itself. It raises if the loader disagrees about the pages or the
// bootloader cannot be reached again. No flash is touched here.
bool Stm32UartUpdater::StartRamLoader() {
    // A whole-chip erase is the bootloader's to do.
    if (!loader_rate || !link_baud || !flash_config || mass_erase) return false;
    const std::vector<std::byte> image = ram_loader::LoaderImage(flash_config->product_id);
    constexpr uint16_t kNeeded =
        command_bit::kWriteMemory | command_bit::kReadMemory | command_bit::kGo;
    if (image.empty() || (supported_commands & kNeeded) != kNeeded) return false;
    // The port shows that it runs at the loader's rate before anything is loaded.
    const unsigned bootloader_baud = *link_baud;
    const bool port_takes_rate = loader_rate(LOADER_BAUD);
    // The port goes back at once, because the bootloader still talks at its own rate and has yet
    // to receive the loader.
    loader_rate(bootloader_baud);
    if (!port_takes_rate || !LoadIntoRam(image)) return false;
    loader_road = std::make_unique<ram_loader::Road>(
        uart, ram_loader::Link::Options{.baud = LOADER_FALLBACK_BAUD});
    for (const auto& [baud, within] : kGreetingWaits) {
        loader_rate(baud);
        const auto greeting = loader_road->AwaitGreeting(within);
        if (!greeting) continue;
        // If the two disagree about the page size, a page number means different flash to each, so
        // nothing may be erased. The loader is left first, which puts the port back to the
        // bootloader's rate.
        if (greeting->page_bytes != flash_config->page_size ||
            greeting->unit_bytes != flash_config->program_unit) {
            LeaveLoader();
            Raise(
                "the RAM loader found pages of {} bytes and units of {}, the bootloader's "
                "registers pages of {} and units of {}; nothing erased: run with --no-loader "
                "(uart_loader=off) and report this chip",
                greeting->page_bytes, greeting->unit_bytes, flash_config->page_size,
                flash_config->program_unit);
        }
        facts.road = Facts::Road::RamLoader;
        facts.loader_baud = baud;
        return true;
    }
    ResumeBootloader();
    return false;
}

// Writes the loader to RAM, reads it back and starts it. A NACK is not retried as in CmdWrite: it
// prints a line and returns false, since the image can still go through the bootloader. Silence
// raises and ends the update.
bool Stm32UartUpdater::LoadIntoRam(std::span<const std::byte> image) {
    const auto decline = [](const char* text) {
        try {
            detail::Print(fmt::format("{}; writing through the bootloader", text));
        } catch (...) {
            // A lost line, not a failed update.
        }
        return false;
    };
    command_name = "Write";
    for (size_t offset = 0; offset < image.size(); offset += limits::kWriteChunkBytes) {
        const auto chunk =
            image.subspan(offset, std::min(image.size() - offset, limits::kWriteChunkBytes));
        SendToDfu(CommandFrame(Command::WriteMemory));
        if (!WaitForDfuAckNack()) return decline("the bootloader refused to load the RAM loader");
        SendToDfu(GetAddressBytes(ram_loader::kRamStart + static_cast<uint32_t>(offset)));
        if (!WaitForDfuAckNack()) return decline("the bootloader refused to load the RAM loader");
        BuildWriteFrame(chunk, write_frame);
        SendToDfu(write_frame);
        if (!WaitForDfuAckNack()) return decline("the bootloader refused to load the RAM loader");
    }
    for (size_t offset = 0; offset < image.size(); offset += limits::kVerifyReadChunkBytes) {
        const auto expected =
            image.subspan(offset, std::min(image.size() - offset, limits::kVerifyReadChunkBytes));
        const auto read =
            TryCmdRead(ram_loader::kRamStart + static_cast<uint32_t>(offset), expected.size());
        if (!read || !std::ranges::equal(*read, expected))
            return decline("the RAM loader read back from SRAM differently");
    }
    // Reached only after the whole image read back equal, so no damaged code is started. Once the
    // address is acknowledged, the chip runs the loader and bootloader commands have no listener.
    command_name = "Go";
    SendToDfu(CommandFrame(Command::Go));
    if (!WaitForDfuAckNack()) return decline("the bootloader refused to start the RAM loader");
    SendToDfu(GetAddressBytes(ram_loader::kRamStart));
    if (!WaitForDfuAckNack()) return decline("the bootloader refused to start the RAM loader");
    return true;
}

// The way back after a loader that was not heard. The rate and the subscription come first, so
// that the quiet wait and the synchronisation listen as the bootloader talks.
void Stm32UartUpdater::ResumeBootloader() {
    loader_rate(*link_baud);
    rx_cookie = uart.SubscribeOnRx(ReceiveCallback());
    // A loader that was not heard greets on until it gives up.
    AwaitQuietLine();
    try {
        detail::Print(fmt::format(
            "the RAM loader did not answer at {} or {} baud and went back into the bootloader; "
            "writing through the bootloader at {} baud",
            LOADER_BAUD, LOADER_FALLBACK_BAUD, *link_baud));
    } catch (...) {
        // A lost line, not a failed update.
    }
    command_name = "Init con";
    // The acknowledge pair is kept from the first connection, since it is the same chip: an answer
    // from the other pair raises.
    if (!Synchronise()) {
        Raise(
            "no answer to the synchronisation at {} baud after the RAM loader, nothing erased: "
            "reset the device into its bootloader and run again with --no-loader",
            *link_baud);
    }
    supported_commands = GetAfterSynchronising().supported_commands;
}

// The loader receives the marker unit apart from the image, together with the stop flag and the
// progress callback, so both work as on the bootloader's road.
void Stm32UartUpdater::UpdateThroughLoader(const FlashConfig& config, uint32_t address,
                                           std::span<const std::byte> data) {
    ReportStep(Step::Write);
    const std::vector<std::byte> marker = MarkerUnit(data, config.program_unit, last_word_value);
    const bool updated = loader_road->Update(
        {address, config.flash_start, config.page_size, config.program_unit}, data, marker,
        verify_after_write,
        [this](uint32_t percent) { progress_callback(IFwUpdater::State::Programming, percent); },
        [this] { return stop_requested.load(); });
    // Copied before the result is tested, so the facts also show how far a failed update came.
    const auto& done = loader_road->Done();
    facts.pages = done.pages;
    facts.pages_skipped = done.pages_skipped;
    facts.bytes_written = done.bytes_written;
    if (!updated) {
        const std::string failure = loader_road->Failure();
        LeaveLoader();
        Raise("{}", failure);
    }
    // The loader keeps running and the port stays at its rate. ExitDfu sees this flag and starts
    // the firmware through the loader instead of sending the bootloader's Go.
    loader_waits_for_go = true;
}

// Leave must come first, while the port still runs at the loader's rate; after that the port is
// set for the bootloader and its bytes are received here again.
void Stm32UartUpdater::LeaveLoader() {
    loader_road->Leave();
    loader_rate(*link_baud);
    rx_cookie = uart.SubscribeOnRx(ReceiveCallback());
}

// Refuses everything that can be refused while the old firmware is intact. The order matters: the
// address is known to lie in flash before it is subtracted from the limits, so those differences
// cannot wrap.
const FlashConfig& Stm32UartUpdater::CheckImagePlacement(uint32_t address, size_t size) const {
    if (!flash_config) Raise("no chip connected, nothing erased");
    if (size == 0) Raise("empty image, nothing erased");
    const FlashConfig& config = *flash_config;
    if (address < config.flash_start || address > config.flash_end) {
        Raise(
            "address 0x{:08x} outside flash 0x{:08x}-0x{:08x} of product ID 0x{:03x}, nothing "
            "erased",
            address, config.flash_start, config.flash_end, config.product_id);
    }
    if ((address - config.flash_start) % config.program_unit != 0) {
        Raise(
            "address 0x{:08x} is not on a {}-byte programming unit of product ID 0x{:03x}, "
            "nothing erased",
            address, config.program_unit, config.product_id);
    }
    // The file's size is named; its padded tail must fit too.
    if (PaddedSize(size) > size_t{config.flash_end} - address + 1) {
        Raise(
            "image of {} bytes at 0x{:08x} does not fit in flash 0x{:08x}-0x{:08x} of product "
            "ID 0x{:03x}, nothing erased",
            size, address, config.flash_start, config.flash_end, config.product_id);
    }
    if (geometry.bank_mode_unknown) {
        Raise(
            "bank mode of product ID 0x{:03x} unknown (option word at 0x{:08x} not read), so "
            "its page numbers are too, nothing erased; state flash_bank_mode=dual or "
            "flash_bank_mode=single in config.ini, or use a bootloader that reads it",
            config.product_id, config.option_bytes_address);
    }
    // Two half-open ranges overlap if each begins before the other ends. With a gap from
    // 0x08020000 to 0x0803FFFF, an image of 64 KiB at 0x08010000 ends exactly at the gap and
    // passes; one word more is refused.
    const auto in_gap = [&](uint32_t first, size_t length) {
        return geometry.gap_bytes != 0 && first < geometry.gap_start + geometry.gap_bytes &&
               geometry.gap_start < first + length;
    };
    if (in_gap(address, PaddedSize(size)) || (start_address && in_gap(*start_address, 1))) {
        Raise(
            "image of {} bytes at 0x{:08x} (start 0x{:08x}) reaches 0x{:08x}-0x{:08x}, where this "
            "{} KiB part of product ID 0x{:03x} has no flash between its banks, nothing erased",
            size, address, start_address.value_or(address), geometry.gap_start,
            geometry.gap_start + static_cast<uint32_t>(geometry.gap_bytes - 1),
            (size_t{config.flash_end} - config.flash_start + 1 - geometry.gap_bytes) / 1024,
            config.product_id);
    }
    // Tested now, because the bootloader would refuse a bad start address only after the flash had
    // been rewritten.
    if (start_address &&
        (*start_address < config.flash_start || *start_address > config.flash_end)) {
        Raise(
            "start address 0x{:08x} outside flash 0x{:08x}-0x{:08x} of product ID 0x{:03x}, "
            "nothing erased",
            *start_address, config.flash_start, config.flash_end, config.product_id);
    }
    return config;
}

// Erases whole pages, so other data in the first and last page is lost too. Returns false when the
// bootloader offers no erase command: the write still goes on, and PlanWrites then sends blank
// runs as well.
bool Stm32UartUpdater::EraseImagePages(const FlashConfig& config, uint32_t address, size_t size) {
    const bool legacy = (supported_commands & command_bit::kErase) != 0;
    if (!legacy && (supported_commands & command_bit::kExtendedErase) == 0) {
        SendFailureLog("No erase methods");
        return false;
    }
    if (mass_erase) {
        legacy ? CmdErase({}) : CmdEraseExt({});
        return true;
    }
    const PageRange range = PagesOccupied(config, address, size);
    // Erase takes at most 255 pages, so 256 pages need two commands, of 255 and of 1. Extended
    // Erase gets all pages in one command, and a stop request is not seen again until that erase
    // has ended.
    const uint32_t per_command =
        legacy ? static_cast<uint32_t>(limits::kMaxPagesPerErase) : range.count;
    for (uint32_t done = 0; done < range.count; done += per_command) {
        CheckStop("while erasing");
        std::vector<uint16_t> pages(std::min(per_command, range.count - done));
        std::iota(pages.begin(), pages.end(), static_cast<uint16_t>(range.first + done));
        if (!legacy) {
            CmdEraseExt(pages);
            continue;
        }
        // One byte is enough for each number: no chip in the table has more than 256 pages, so the
        // highest is 255.
        std::vector<std::byte> numbers(pages.size());
        std::ranges::transform(pages, numbers.begin(),
                               [](uint16_t page) { return static_cast<std::byte>(page); });
        CmdErase(numbers);
    }
    return true;
}

void Stm32UartUpdater::CmdErase(std::span<const std::byte> pages) {
    command_name = "Erase";
    SendErase(Command::Erase, EraseFrame(pages), pages.size());
}

void Stm32UartUpdater::CmdEraseExt(std::span<const uint16_t> pages) {
    command_name = "Erase Ext";
    SendErase(Command::ExtendedErase, ExtendedEraseFrame(pages), pages.size());
}

// The first acknowledge accepts the command and comes at once; the second comes when the erase is
// done. Ten pages are given 1000 + 10 * 100 = 2000 ms, and a whole chip of 256 pages 26.6 s.
void Stm32UartUpdater::SendErase(Command command, std::span<const std::byte> frame,
                                 size_t page_count) {
    SendToDfu(CommandFrame(command));
    WaitForDfuAck();
    SendToDfu(frame);
    // No pages listed: the whole memory.
    WaitForDfuAck(EraseAckTimeout(page_count == 0 ? ChipPageCount(*flash_config) : page_count));
}

// Sends one chunk per round as command, address and data. A NACK at any of the three stages starts
// the same chunk again from the command, because offset and address move only after the last ACK.
// Silence is not retried and raises.
void Stm32UartUpdater::CmdWrite(uint32_t address, std::span<const std::byte> data) {
    command_name = "Write";
    const size_t total = data.size();
    size_t offset = 0;
    unsigned nacks = 0;
    // Ten NACKs in one chunk are survived and the eleventh raises. The count starts again with
    // each chunk written, while nack_retries adds up over the update.
    const auto count_nack = [&] {
        if (nacks == limits::kMaxNacksPerChunk) {
            Raise("{} NACKs received, command {}", limits::kMaxNacksPerChunk, command_name);
        }
        ++nacks;
        facts.nack_retries = facts.nack_retries.value_or(0) + 1;
    };
    while (offset < total) {
        // Between two Writes: the marker's unit is a Write of its own, so it is never
        // written once a stop was asked for.
        CheckStop("while writing, the last unit not written");
        SendToDfu(CommandFrame(Command::WriteMemory));
        if (!WaitForDfuAckNack()) {
            count_nack();
            continue;
        }
        SendToDfu(GetAddressBytes(address));
        if (!WaitForDfuAckNack()) {
            count_nack();
            continue;
        }
        const auto chunk = data.subspan(offset, std::min(total - offset, limits::kWriteChunkBytes));
        BuildWriteFrame(chunk, write_frame);
        SendToDfu(write_frame);
        if (!WaitForDfuAckNack()) {
            count_nack();
            continue;
        }
        offset += chunk.size();
        address += static_cast<uint32_t>(chunk.size());
        facts.bytes_written = facts.bytes_written.value_or(0) + chunk.size();
        nacks = 0;
    }
}

void Stm32UartUpdater::WriteBody(uint32_t address, std::span<const std::byte> body,
                                 size_t program_unit, bool flash_erased) {
    // Skipped bytes count as written: progress is reported each time the bytes done
    // pass another step.
    size_t reported = 0;
    // With steps of 8192 bytes, going from 8000 to 8448 bytes makes a call, and going on to 8704
    // makes none. An empty body, from an image that fits one unit, returns here before the
    // division by its size.
    const auto report = [&](size_t done) {
        if (done / limits::kProgressStepBytes == reported / limits::kProgressStepBytes) return;
        reported = done;
        progress_callback(IFwUpdater::State::Programming,
                          static_cast<uint32_t>(done * 100 / body.size()));
    };
    // Erased flash is trusted only where the erase certainly reached.
    const size_t offset = address - flash_config->flash_start;
    // The inner min keeps the difference from wrapping: an address beyond the certain part trusts
    // nothing. With 0x40000 certain bytes, a body of 0x2000 bytes at offset 0x3F000 trusts its
    // first 0x1000.
    const size_t trusted =
        mass_erase ? body.size()
                   : std::min(body.size(), geometry.erase_certain_bytes -
                                               std::min(geometry.erase_certain_bytes, offset));
    std::vector<WriteSegment> writes = PlanWrites(body.first(trusted), program_unit, flash_erased);
    for (WriteSegment write : PlanWrites(body.subspan(trusted), program_unit, false)) {
        // The plan counts from the start of the part it was given, so its offsets are moved to
        // count from the start of the body.
        write.offset += trusted;
        writes.push_back(write);
    }
    for (const WriteSegment& write : writes) {
        CmdWrite(address + static_cast<uint32_t>(write.offset),
                 body.subspan(write.offset, write.length));
        report(write.offset + write.length);
    }
    report(body.size());
}

// Sets the flag and returns. The work ends at the next CheckStop, which stands between commands,
// so the chip is not left in the middle of a frame.
void Stm32UartUpdater::RequestStop() noexcept {
    stop_requested.store(true);
}

void Stm32UartUpdater::CheckStop(const char* before) const {
    if (stop_requested.load()) Raise("stopped on request, {}", before);
}

// Each piece is compared before the next read overwrites it, and the first difference raises. With
// offset 256 and the fifth byte of that piece wrong, the address named is 256 + 4 beyond the
// start.
void Stm32UartUpdater::VerifyRange(uint32_t address, std::span<const std::byte> expected_bytes,
                                   const char* unwritten) {
    for (size_t offset = 0; offset < expected_bytes.size();
         offset += limits::kVerifyReadChunkBytes) {
        CheckStop("while verifying, the last unit not written");
        const auto expected = expected_bytes.subspan(
            offset, std::min(expected_bytes.size() - offset, limits::kVerifyReadChunkBytes));
        const auto read = CmdRead(address + static_cast<uint32_t>(offset), expected.size());
        const auto difference = std::ranges::mismatch(expected, read);
        if (difference.in1 == expected.end()) continue;
        const auto at = static_cast<size_t>(difference.in1 - expected.begin());
        Raise("verification failed at 0x{:08x}: written 0x{:02x}, read back 0x{:02x}; {}",
              address + static_cast<uint32_t>(offset + at), Value(expected[at]), Value(read[at]),
              unwritten);
    }
}

// Must be called before connecting for fallback rates to be tried. link_baud follows the rate in
// use, while first_baud stays, so a later connection begins again at the first rate.
void Stm32UartUpdater::LinkRate(unsigned baud, std::function<void(unsigned)> set_rate_hook,
                                std::function<bool()> lines_refused_hook) {
    link_baud = baud;
    first_baud = baud;
    set_rate = std::move(set_rate_hook);
    lines_refused = std::move(lines_refused_hook);
}

bool Stm32UartUpdater::OutputsWired() const {
    return output_a && output_b;
}

// The port's setup is saved before it is changed, and reception is on before the first byte is
// sent. A failure leaves the port set up and subscribed, so DisconnectDevice has to follow in
// either case.
bool Stm32UartUpdater::ConnectDevice() {
    if (OutputsWired()) output_a(true);
    saved_setup = uart.GetSetup();
    uart.Setup(kBootloaderRate, kBootloaderSettings);
    rx_cookie = uart.SubscribeOnRx(ReceiveCallback());
    ForgetLastFailure();
    try {
        Connect();
        return true;
    } catch (const vantrel::ExceptionString& e) {
        Fail(e.what());
        return false;
    }
}

bool Stm32UartUpdater::RemoveReadProtection() {
    ForgetLastFailure();
    try {
        command_name = "Readout Unprotect";
        // A connection that ended as read-protected has already set both values, so this works
        // right after such a failure, which is when it is needed.
        if (!flash_config || (supported_commands & command_bit::kReadoutUnprotect) == 0) {
            Raise("the bootloader does not offer Readout Unprotect (0x92), command {}",
                  command_name);
        }
        SendToDfu(CommandFrame(Command::ReadoutUnprotect));
        WaitForDfuAck();
        // The second acknowledge comes once the whole flash is erased.
        WaitForDfuAck(EraseAckTimeout(ChipPageCount(*flash_config)));
        vantrel::time::delay(limits::kUnprotectResetHold);
        // The chip was erased and reset, so the old synchronisation is gone and the connection is
        // made again from the start.
        Connect();
        return true;
    } catch (const vantrel::ExceptionString& e) {
        Fail(e.what());
        return false;
    }
}

// Puts back what ConnectDevice saved, so it needs a ConnectDevice before it. Reception ends first,
// so that bytes at the restored setup do not reach the queue.
void Stm32UartUpdater::DisconnectDevice() {
    rx_cookie.reset();
    uart.Setup(saved_setup.first, saved_setup.second);
}

// Does its own port setup and subscription for the bootloader's Go and restores the setup at the
// end. True means that the chip acknowledged the address; false with start_unanswered set means
// that the firmware may be running all the same.
bool Stm32UartUpdater::ExitDfu(uint32_t address) noexcept {
    ReportStep(Step::Start);
    ForgetLastFailure();
    if (loader_waits_for_go) return StartThroughLoader(address);
    const auto setup = uart.GetSetup();
    uart.Setup(kBootloaderRate, kBootloaderSettings);
    bool started = false;
    try {
        const ListenerCookie cookie = uart.SubscribeOnRx(ReceiveCallback());
        command_name = "Go";
        SendToDfu(CommandFrame(Command::Go));
        WaitForDfuAck();
        // The bootloader checks the address before it jumps: its answer tells whether the
        // firmware was started at all, and no answer tells nothing.
        SendToDfu(GetAddressBytes(address));
        const std::optional<std::byte> answer = TryReceive(limits::kByteTimeout);
        if (!answer) {
            start_unanswered = true;
            Raise(
                "no answer to the start command; the firmware may have started: reset the device "
                "and check it");
        }
        if (*answer == nack_byte) Raise("Go refused the start address 0x{:08x}", address);
        // Only a NACK is a refusal: any other byte may be the started firmware talking.
        if (*answer != *ack_byte) {
            start_unanswered = true;
            Raise(
                "the answer to the start command was 0x{:02x}, neither ACK nor NACK; the "
                "firmware may have started and be sending: reset the device and check it",
                Value(*answer));
        }
        // Set before the lines are switched: if an output throws, that is logged, but the result
        // still says that the firmware was started.
        started = true;
        // The firmware runs; BOOT0 released makes the next reset start it too. After a failure
        // BOOT0 stays asserted: the chip stays in its bootloader for the next attempt.
        if (OutputsWired()) {
            before_outputs();
            output_b(false);
            after_outputs();
        }
    } catch (const vantrel::ExceptionString& e) {
        Fail(e.what());
    } catch (...) {
        SendFailureLog("Go failed");
    }
    uart.Setup(setup.first, setup.second);
    return started;
}

// The flag is cleared before the attempt, so a second ExitDfu goes to the bootloader's Go and not
// to a loader that may be gone.
bool Stm32UartUpdater::StartThroughLoader(uint32_t address) noexcept {
    loader_waits_for_go = false;
    const bool started = loader_road->Start(address);
    try {
        loader_rate(*link_baud);
        // A refusal means that the firmware was not started. Other failures leave that open and
        // are marked as unanswered.
        if (!started && loader_road->StartRefused()) {
            Raise("the RAM loader refused the start address 0x{:08x}: {}", address,
                  loader_road->Failure());
        }
        if (!started) {
            start_unanswered = true;
            Raise("{}; the firmware may have started: reset the device and check it",
                  loader_road->Failure());
        }
        // As after the bootloader's Go: BOOT0 released makes the next reset start it too.
        if (OutputsWired()) {
            before_outputs();
            output_b(false);
            after_outputs();
        }
    } catch (const vantrel::ExceptionString& e) {
        Fail(e.what());
    } catch (...) {
        SendFailureLog("Go failed");
    }
    return started;
}

// Returns all bytes or, after a failure, none; last_failure then tells why. An area of 100 bytes
// is read in pieces of 32, 32, 32 and 4, each of them twice.
std::vector<std::byte> Stm32UartUpdater::GetOtp(uint32_t address, size_t size) {
    ForgetLastFailure();
    std::vector<std::byte> otp;
    otp.reserve(size);
    try {
        // Read Memory's answer carries no checksum: each piece is read twice and must agree,
        // so that a byte the line corrupted cannot pick another product's identity.
        for (size_t offset = 0; offset < size; offset += limits::kOtpReadChunkBytes) {
            const uint32_t at = address + static_cast<uint32_t>(offset);
            const size_t length = std::min(size - offset, limits::kOtpReadChunkBytes);
            const auto first = ReadOtpPiece(at, length);
            // The first reading must be copied before the second starts, since both spans lie in
            // the same buffer. Comparing the spans themselves would compare the second reading
            // with itself.
            otp.insert(otp.end(), first.begin(), first.end());
            const auto again = ReadOtpPiece(at, length);
            if (!std::ranges::equal(again, std::span(otp).last(length))) {
                Raise(
                    "the OTP area at 0x{:08x} read differently twice; check the cable and the "
                    "serial line, command {}",
                    at, command_name);
            }
        }
    } catch (const vantrel::ExceptionString& e) {
        Fail(e.what());
        return {};
    }
    return otp;
}

}  // namespace stm32_updater
