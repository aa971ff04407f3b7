#pragma once

#include <optional>
#include <string>
#include <string_view>

// How the preloaded shim tells stm32-uart-sim about the modem lines of the host's end of the
// pseudo-terminal, which a pty cannot carry: one connection per change on the program's Unix
// socket, the lines' new state as "DTR=1 RTS=0\n", answered "ok\n" once the chip has seen it.
namespace sim::line_link {

// "PTY=SOCKET" pairs separated by ',': the terminals whose lines the shim takes over.
inline constexpr const char* kVariable = "STM32_UART_SIM_LINES";

struct ModemLines {
    bool dtr = false;  // asserted
    bool rts = false;
};

inline std::string Format(ModemLines lines) {
    return std::string("DTR=") + (lines.dtr ? '1' : '0') + " RTS=" + (lines.rts ? '1' : '0') + '\n';
}

inline std::optional<ModemLines> Parse(std::string_view text) {
    if (text.size() != 12 || text.substr(0, 4) != "DTR=" || text.substr(5, 5) != " RTS=" ||
        text[11] != '\n') {
        return std::nullopt;
    }
    const auto bit = [](char c) -> std::optional<bool> {
        if (c == '0' || c == '1') return c == '1';
        return std::nullopt;
    };
    const auto dtr = bit(text[4]);
    const auto rts = bit(text[10]);
    if (!dtr || !rts) return std::nullopt;
    return ModemLines{*dtr, *rts};
}

inline constexpr std::string_view kAnswer = "ok\n";

}  // namespace sim::line_link
