#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tools/uart_sim/bootloader.h"
#include "uart/boot_lines.h"

namespace sim {

// The command line of stm32-uart-sim.
struct ProgramOptions {
    BootloaderConfig config;
    Faults faults;
    std::string otp_file;    // preloads the OTP area
    std::string flash_file;  // preloads the flash
    std::string flash_out;   // receives the flash contents at exit
    std::string log_out;     // receives the command log at exit, one line per command
    std::string stats_out;   // receives the byte counts of the line at exit
    std::chrono::milliseconds linger{500};  // stays this long after answering Go
    // How the board wires the bridge's lines to NRST and BOOT0; empty: not wired.
    std::optional<hal::uart::BootLines> wiring;
    std::string lines_socket;  // where the preloaded shim reports the host's lines
    // The bridge runs at most this fast, whatever rate the host sets (0: as set).
    unsigned bridge_max_baud = 0;
    // The byte of this number (1-based) that reaches code in SRAM is damaged on the line.
    std::optional<std::size_t> garble_code_byte;
    // Units that read blank there were programmed with all ones.
    std::vector<AddressRange> programmed_blank;
    // Go into SRAM leaves the bootloader's pins, USART and clocks as they were.
    bool go_keeps_peripherals = false;
    unsigned cycles_per_instruction = 1;
    // Code in SRAM may erase and program only there; anything else stops it (a test's check).
    std::optional<AddressRange> changeable;
    bool help = false;
};

extern const std::string_view kUsage;

// The options after the program name; an error text names the offending option.
tl::expected<ProgramOptions, std::string> ParseOptions(std::span<const std::string_view> args);

}  // namespace sim
