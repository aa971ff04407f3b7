#pragma once

namespace hal::uart {

// A USB-to-UART bridge's modem control outputs.
enum class ModemLine { Dtr, Rts };

// One chip input driven by a modem line. Asserted means the line is asserted (on), unless
// the board inverts it: then the input is asserted by releasing the line.
struct BootLine {
    ModemLine line = ModemLine::Dtr;
    bool inverted = false;

    bool operator==(const BootLine&) const = default;
    // The line's state that gives the chip's input `asserted`.
    bool LineOn(bool asserted) const { return asserted != inverted; }
};

// The lines a board wires to its chip's NRST (asserted: held in reset) and BOOT0 (asserted:
// the reset starts the system bootloader).
struct BootLines {
    BootLine reset;
    BootLine boot0;

    bool operator==(const BootLines&) const = default;
};

}  // namespace hal::uart
