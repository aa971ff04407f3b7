#include "tools/uart_sim/program_options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sim {

const std::string_view kUsage = R"(Usage: stm32-uart-sim [OPTION]...
A simulated STM32 system bootloader (USART protocol) on a pseudo-terminal.
Prints the terminal's path on the first line of standard output, answers there, and
exits on SIGTERM or SIGINT, a while after Go into flash, or when a --close-after fault
fires, writing the files named below. Go into SRAM runs the code written there in an
emulated core, with the peripherals it uses modelled; a fault of that code is logged.

Device:
  --product ID              0x469 (default), 0x479 or 0x482
  --flash-kib N             the part's flash size in KiB: 128, 256 or 512 on 0x469, 256 or
                            512 on 0x479, 1024 or 2048 on 0x482 (default the largest)
  --single-bank             0x469 with option bit DBANK = 0: one bank of 4 KiB pages
                            (default two banks of 2 KiB pages)
  --uid HEX                 the 96-bit unique device ID, 24 hex digits, lowest address
                            first (default 310047000c53494d30343639)
  --erase-cmds 44|43|both|none
                            erase commands Get lists (default 44)
  --alt-ack                 acknowledge with 0x75/0x3F instead of 0x79/0x1F
  --no-get-version          Get Version (0x01) not listed and refused
  --version BYTE            bootloader version byte (default 0x31)
  --otp FILE                preload the OTP area from FILE
  --otp-address ADDR        OTP start (default 0x1FFF7000), 1024 bytes
  --flash FILE              preload the flash from FILE; the rest reads 0xFF
  --read-protected          read protection level 1: Read Memory, Write Memory, Erase,
                            Extended Erase and Go are refused until Readout Unprotect
                            (0x92) erases the flash
  --reset-ms MS             after Readout Protect or Unprotect the chip restarts for MS
                            (default 50): bytes sent meanwhile are lost, then a new 0x7F
                            is needed
  --synced                  start as a chip left synchronised by an earlier session: a
                            0x7F is the first byte of a command, not the sync
  --erase-ms-per-page MS    time to erase one page (default 0)
  --write-ms-per-256 MS     time to program 256 bytes (default 0)
  --pace                    send answers at the pace of a 460800-baud 8E1 line
  --linger-ms MS            stay this long after answering Go (default 500); with
                            --wiring, after BOOT0 is low again too
  --application             start running the application (BOOT0 was low at the last
                            reset): it chatters and never answers 0x7F
  --max-baud N              miss a synchronisation sent faster than N baud and answer
                            nothing until the next reset
  --bridge-max-baud N       the bridge runs at N baud when the host sets a faster rate,
                            as bridges that round a rate they cannot make
Lines (with the shim preloaded into the host, see README):
  --wiring reset:LINE,boot0:LINE
                            the board wires the bridge's DTR and RTS (LINE dtr or rts, !
                            before it when the board inverts it) to NRST and BOOT0; the
                            chip samples BOOT0 when NRST is released
  --lines-socket PATH       the Unix socket the shim reports the host's lines to
Output, written at exit:
  --flash-out FILE          the whole flash
  --log-out FILE            one line per command received
  --stats-out FILE          "received N" and "sent N": bytes the device took and sent
Faults:
  --nack KIND:NTH[:TIMES[:CMD]]
                            NACK frames NTH to NTH+TIMES-1 of KIND (command, address
                            or data), counting only command CMD's frames if given
  --silent-after N          answer nothing after N bytes received
  --close-after N           the power goes and the terminal closes when byte N arrives
                            (counting the bytes code in SRAM takes too)
  --garble-code-byte N      byte N (from 1) of those that reach code in SRAM arrives with
                            its bits inverted
  --programmed-blank ADDR:LEN
                            the units there that read blank were programmed with all
                            ones (as tools that write whole blocks leave them): only an
                            erase makes them writable; code that programs one again
                            breaks its ECC, and reading it then stops the code as the
                            chip's NMI would; may be repeated
  --go-keeps-peripherals    Go into SRAM leaves GPIOA, USART1 and their clocks as the
                            bootloader set them (default: back at their reset values,
                            as AN3155's Go describes)
  --cycles-per-instruction N
                            code in SRAM takes N cycles an instruction (default 1): it
                            runs N times slower, its timers do not
  --changeable ADDR:LEN     code in SRAM may erase and program the flash only there: a page
                            or unit outside stops it as a fault (a test's assertion)
  --sync-garbage HEX        answer the sync with these bytes, e.g. a55a
  --erase-delay-ms MS       add MS to every erase
  --corrupt-answer CMD:NTH:INDEX[:MASK]
                            XOR byte INDEX of the answer to the NTH command CMD (0x7f:
                            the sync) with MASK (default 0xff)
  --drop-answer CMD:NTH:INDEX
                            drop that byte instead; 0x21:1:1 loses the ACK of the first
                            Go's address while the chip still starts
  --wrong-byte ADDR         acknowledge the Write covering flash address ADDR but store
                            that byte with its lowest bit inverted; code in SRAM that
                            programs it gets it so, the flash controller reporting nothing
  --refuse-read ADDR[:LEN]  NACK the address of a Read Memory in LEN bytes from ADDR
                            (default 1), as bootloaders do for system areas they keep to
                            themselves; may be repeated
  --slow-reads NTH:MS       answer every Read Memory from the NTH on MS late (under 1000:
                            hosts give each awaited byte a second)
  --help                    show this text
)";

namespace {

using Error = tl::unexpected<std::string>;

constexpr std::array<std::string_view, 33> kValueOptions{"--stats-out",
                                                         "--programmed-blank",
                                                         "--cycles-per-instruction",
                                                         "--changeable",
                                                         "--bridge-max-baud",
                                                         "--garble-code-byte",
                                                         "--max-baud",
                                                         "--wiring",
                                                         "--lines-socket",
                                                         "--product",
                                                         "--erase-cmds",
                                                         "--version",
                                                         "--otp",
                                                         "--otp-address",
                                                         "--flash-out",
                                                         "--log-out",
                                                         "--erase-ms-per-page",
                                                         "--write-ms-per-256",
                                                         "--linger-ms",
                                                         "--nack",
                                                         "--silent-after",
                                                         "--close-after",
                                                         "--sync-garbage",
                                                         "--erase-delay-ms",
                                                         "--corrupt-answer",
                                                         "--drop-answer",
                                                         "--wrong-byte",
                                                         "--flash-kib",
                                                         "--uid",
                                                         "--flash",
                                                         "--reset-ms",
                                                         "--refuse-read",
                                                         "--slow-reads"};

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Decimal, or hexadecimal with 0x.
std::optional<std::uint64_t> ParseUnsigned(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint32_t>::max()) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::chrono::microseconds> ParseMilliseconds(std::string_view text) {
    double ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !(ms >= 0) ||
        ms > 1e9) {
        return std::nullopt;
    }
    return std::chrono::microseconds(std::llround(ms * 1000));
}

std::optional<std::vector<std::byte>> ParseHex(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) return std::nullopt;
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t b = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        if (ec != std::errc{} || end != text.data() + i + 2) return std::nullopt;
        bytes.push_back(std::byte{b});
    }
    return bytes;
}

std::optional<NackFault> ParseNack(std::string_view text) {
    const auto parts = Split(text, ':');
    if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
    NackFault fault;
    if (parts[0] == "command") {
        fault.kind = FrameKind::Command;
    } else if (parts[0] == "address") {
        fault.kind = FrameKind::Address;
    } else if (parts[0] == "data") {
        fault.kind = FrameKind::Data;
    } else {
        return std::nullopt;
    }
    const auto nth = ParseUnsigned(parts[1]);
    const auto times = parts.size() > 2 ? ParseUnsigned(parts[2]) : 1;
    const auto command = parts.size() > 3 ? ParseUnsigned(parts[3], 0xFF) : std::nullopt;
    if (!nth || *nth == 0 || !times || (parts.size() > 3 && !command)) return std::nullopt;
    fault.nth = static_cast<unsigned>(*nth);
    fault.times = static_cast<unsigned>(*times);
    if (command) fault.command = static_cast<std::uint8_t>(*command);
    return fault;
}

// ADDR[:LEN], a range of at least one byte that ends inside the 32-bit address space.
std::optional<AddressRange> ParseRange(std::string_view text) {
    const auto parts = Split(text, ':');
    if (parts.size() > 2) return std::nullopt;
    const auto first = ParseUnsigned(parts[0]);
    const auto length = parts.size() > 1 ? ParseUnsigned(parts[1]) : 1;
    if (!first || !length || *length == 0 || *length - 1 > 0xFFFFFFFF - *first) {
        return std::nullopt;
    }
    return AddressRange{static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(*length)};
}

std::optional<AnswerFault> ParseAnswerFault(std::string_view text, bool drop) {
    const auto parts = Split(text, ':');
    if (parts.size() < 3 || parts.size() > (drop ? 3u : 4u)) return std::nullopt;
    const auto command = ParseUnsigned(parts[0], 0xFF);
    const auto nth = ParseUnsigned(parts[1]);
    const auto index = ParseUnsigned(parts[2]);
    const auto mask = parts.size() > 3 ? ParseUnsigned(parts[3], 0xFF) : 0xFF;
    if (!command || !nth || *nth == 0 || !index || !mask) return std::nullopt;
    return AnswerFault{static_cast<std::uint8_t>(*command), static_cast<unsigned>(*nth),
                       static_cast<std::size_t>(*index), drop, static_cast<std::uint8_t>(*mask)};
}

// reset:LINE,boot0:LINE in either order, LINE dtr or rts with "!" before an inverted one.
std::optional<hal::uart::BootLines> ParseWiring(std::string_view text) {
    std::optional<hal::uart::BootLine> reset;
    std::optional<hal::uart::BootLine> boot0;
    for (const std::string_view entry : Split(text, ',')) {
        const auto parts = Split(entry, ':');
        if (parts.size() != 2) return std::nullopt;
        std::string_view line = parts[1];
        hal::uart::BootLine wired;
        wired.inverted = !line.empty() && line.front() == '!';
        if (wired.inverted) line.remove_prefix(1);
        if (line == "dtr") {
            wired.line = hal::uart::ModemLine::Dtr;
        } else if (line == "rts") {
            wired.line = hal::uart::ModemLine::Rts;
        } else {
            return std::nullopt;
        }
        auto& slot = parts[0] == "reset" ? reset : boot0;
        if ((parts[0] != "reset" && parts[0] != "boot0") || slot) return std::nullopt;
        slot = wired;
    }
    if (!reset || !boot0 || reset->line == boot0->line) return std::nullopt;
    return hal::uart::BootLines{*reset, *boot0};
}

}  // namespace

tl::expected<ProgramOptions, std::string> ParseOptions(std::span<const std::string_view> args) {
    ProgramOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view option = args[i];
        const auto flag = [&](std::string_view name) { return option == name; };
        if (flag("--help")) {
            options.help = true;
            continue;
        }
        if (flag("--alt-ack")) {
            options.config.ack_pair = AckPair::Alternate;
            continue;
        }
        if (flag("--no-get-version")) {
            options.config.get_version_supported = false;
            continue;
        }
        if (flag("--pace")) {
            options.config.pace_link = true;
            continue;
        }
        if (flag("--single-bank")) {
            options.config.single_bank = true;
            continue;
        }
        if (flag("--read-protected")) {
            options.config.read_protected = true;
            continue;
        }
        if (flag("--synced")) {
            options.config.start_synchronised = true;
            continue;
        }
        if (flag("--application")) {
            options.config.start_in_application = true;
            continue;
        }
        if (flag("--go-keeps-peripherals")) {
            options.go_keeps_peripherals = true;
            continue;
        }
        if (std::find(kValueOptions.begin(), kValueOptions.end(), option) == kValueOptions.end()) {
            return Error(fmt::format("{}: unknown option", option));
        }
        if (i + 1 >= args.size()) return Error(fmt::format("{}: missing value", option));
        const std::string_view value = args[++i];
        const auto bad = [&] {
            return Error(fmt::format("{}: invalid value '{}'", option, value));
        };

        if (flag("--max-baud")) {
            const auto baud = ParseUnsigned(value);
            if (!baud || *baud == 0) return bad();
            options.config.max_baud = static_cast<unsigned>(*baud);
        } else if (flag("--wiring")) {
            options.wiring = ParseWiring(value);
            if (!options.wiring) return bad();
        } else if (flag("--lines-socket")) {
            if (value.empty()) return bad();
            options.lines_socket = value;
        } else if (flag("--product")) {
            const auto id = ParseUnsigned(value, 0xFFFF);
            const auto chip = id ? FindChip(static_cast<std::uint16_t>(*id)) : std::nullopt;
            if (!chip) return bad();
            options.config.chip = *chip;
        } else if (flag("--erase-cmds")) {
            if (value == "44") {
                options.config.erase_commands = EraseCommands::Extended;
            } else if (value == "43") {
                options.config.erase_commands = EraseCommands::Legacy;
            } else if (value == "both") {
                options.config.erase_commands = EraseCommands::Both;
            } else if (value == "none") {
                options.config.erase_commands = EraseCommands::None;
            } else {
                return bad();
            }
        } else if (flag("--version")) {
            const auto version = ParseUnsigned(value, 0xFF);
            if (!version) return bad();
            options.config.version = static_cast<std::uint8_t>(*version);
        } else if (flag("--flash-kib")) {
            const auto kib = ParseUnsigned(value);
            if (!kib) return bad();
            options.config.flash_kib = static_cast<unsigned>(*kib);
        } else if (flag("--uid")) {
            const auto bytes = ParseHex(value);
            if (!bytes || bytes->size() != options.config.uid.size()) return bad();
            std::transform(bytes->begin(), bytes->end(), options.config.uid.begin(),
                           [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
        } else if (flag("--flash")) {
            options.flash_file = value;
        } else if (flag("--reset-ms")) {
            const auto time = ParseMilliseconds(value);
            if (!time) return bad();
            options.config.reset_time = *time;
        } else if (flag("--refuse-read")) {
            const auto range = ParseRange(value);
            if (!range) return bad();
            options.faults.refused_reads.push_back(*range);
        } else if (flag("--otp")) {
            options.otp_file = value;
        } else if (flag("--otp-address")) {
            const auto address = ParseUnsigned(value);
            if (!address) return bad();
            options.config.otp_address = static_cast<std::uint32_t>(*address);
        } else if (flag("--flash-out")) {
            options.flash_out = value;
        } else if (flag("--log-out")) {
            options.log_out = value;
        } else if (flag("--stats-out")) {
            options.stats_out = value;
        } else if (flag("--erase-ms-per-page")) {
            const auto time = ParseMilliseconds(value);
            if (!time) return bad();
            options.config.erase_time_per_page = *time;
        } else if (flag("--write-ms-per-256")) {
            const auto time = ParseMilliseconds(value);
            if (!time) return bad();
            options.config.write_time_per_256_bytes = *time;
        } else if (flag("--linger-ms")) {
            const auto time = ParseMilliseconds(value);
            if (!time) return bad();
            options.linger = std::chrono::duration_cast<std::chrono::milliseconds>(*time);
        } else if (flag("--nack")) {
            const auto fault = ParseNack(value);
            if (!fault) return bad();
            options.faults.nacks.push_back(*fault);
        } else if (flag("--silent-after")) {
            const auto count = ParseUnsigned(value);
            if (!count) return bad();
            options.faults.silent_after_bytes = *count;
        } else if (flag("--close-after")) {
            const auto count = ParseUnsigned(value);
            if (!count || *count == 0) return bad();
            options.faults.close_after_bytes = *count;
        } else if (flag("--bridge-max-baud")) {
            const auto baud = ParseUnsigned(value);
            if (!baud || *baud == 0) return bad();
            options.bridge_max_baud = static_cast<unsigned>(*baud);
        } else if (flag("--changeable")) {
            const auto range = ParseRange(value);
            if (!range) return bad();
            options.changeable = *range;
        } else if (flag("--programmed-blank")) {
            const auto range = ParseRange(value);
            if (!range) return bad();
            options.programmed_blank.push_back(*range);
        } else if (flag("--cycles-per-instruction")) {
            const auto cycles = ParseUnsigned(value);
            if (!cycles || *cycles == 0 || *cycles > 64) return bad();
            options.cycles_per_instruction = static_cast<unsigned>(*cycles);
        } else if (flag("--garble-code-byte")) {
            const auto nth = ParseUnsigned(value);
            if (!nth || *nth == 0) return bad();
            options.garble_code_byte = *nth;
        } else if (flag("--sync-garbage")) {
            auto bytes = ParseHex(value);
            if (!bytes) return bad();
            options.faults.sync_garbage = std::move(*bytes);
        } else if (flag("--erase-delay-ms")) {
            const auto time = ParseMilliseconds(value);
            if (!time) return bad();
            options.faults.erase_extra_delay = *time;
        } else if (flag("--wrong-byte")) {
            const auto address = ParseUnsigned(value);
            if (!address) return bad();
            options.faults.wrong_byte_at = static_cast<std::uint32_t>(*address);
        } else if (flag("--slow-reads")) {
            const auto parts = Split(value, ':');
            const auto nth = parts.size() == 2 ? ParseUnsigned(parts[0]) : std::nullopt;
            const auto time = parts.size() == 2 ? ParseMilliseconds(parts[1]) : std::nullopt;
            if (!nth || *nth == 0 || !time) return bad();
            options.faults.slow_reads_from = static_cast<unsigned>(*nth);
            options.faults.slow_read_delay = *time;
        } else if (flag("--corrupt-answer") || flag("--drop-answer")) {
            const auto fault = ParseAnswerFault(value, flag("--drop-answer"));
            if (!fault) return bad();
            options.faults.answer_fault = *fault;
        }
    }
    if (options.wiring.has_value() != !options.lines_socket.empty()) {
        return Error("--wiring and --lines-socket go together");
    }
    // The product may follow the geometry options, so they are checked against it at the end.
    const BootloaderConfig& config = options.config;
    if (config.single_bank && !config.chip.single_bank_mode) {
        return Error(fmt::format("--single-bank: product 0x{:03x} has no single-bank mode",
                                 config.chip.product_id));
    }
    if (!PartLayout(config)) {
        std::vector<unsigned> sizes;
        for (unsigned kib : config.chip.part_sizes_kib) {
            if (kib != 0) sizes.push_back(kib);
        }
        return Error(fmt::format("--flash-kib: product 0x{:03x} comes with {} KiB, not {}",
                                 config.chip.product_id, fmt::join(sizes, ", "),
                                 config.flash_kib.value_or(0)));
    }
    return options;
}

}  // namespace sim
