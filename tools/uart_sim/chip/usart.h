#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/uart_sim/chip/peripheral.h"

namespace sim::chip {

// A byte on the line, due at the chip's time when its stop bit has ended.
struct TimedByte {
    Nanos at;
    std::byte value;
};

// What a receiver sampling at `rx_baud` reads from a frame of `data_bits` sent at `tx_baud`
// (start bit, data LSB first, stop bit, then idle): each bit sampled at its middle.
std::uint8_t Resample(std::uint8_t value, unsigned data_bits, double tx_baud, double rx_baud);

// USART1 in asynchronous mode, polled (RM0440 "USART registers"; RM0456 likewise): CR1
// (UE, RE, TE, PCE, M, OVER8, FIFOEN), CR2 (STOP), CR3, BRR, PRESC, ISR (FE, ORE, RXNE, TC, TXE,
// BUSY, TEACK, REACK), ICR, RQR, RDR, TDR. The rate is the kernel clock over PRESC and USARTDIV
// with the OVER8 rule ("USART baud rate generation"). Bytes from the host reach the
// receiver at their time; one arriving while the receive register (or FIFO) is full sets ORE
// and is lost. A host at a rate outside the receiver's tolerance ("Tolerance of the USART
// receiver to clock deviation", 2.5 % with OVER8 = 1, 3.75 % with OVER8 = 0) sends bytes that
// arrive with FE set and the value the receiver samples; the host reads the chip's bytes
// likewise. The line reaches the USART only through its pins: a byte sent while the TX pin is
// not in its alternate function never reaches the host, one arriving while the RX pin is not is
// lost.
class Usart : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40013800;

    // Whether a pin connects the USART to the line now.
    struct Pins {
        std::function<bool()> tx;
        std::function<bool()> rx;
    };

    Usart(std::function<std::uint64_t()> kernel_hz, Pins pins)
        : kernel_hz_(std::move(kernel_hz)), pins_(std::move(pins)) {}

    tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                  Nanos now) override;
    tl::expected<void, std::string> Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                          Nanos now) override;

    // The rate the host's end of the line runs at (0: not known, taken as the chip's).
    void HostRate(unsigned baud) { host_baud_ = baud; }
    // A byte the host handed over at chip time `sent`: it reaches the receiver one character
    // time after the line is free, never closer to the one before.
    void FromHost(std::byte value, Nanos sent);
    // Bytes whose stop bit has ended by `now`, as the host reads them.
    std::vector<TimedByte> TakeToHost(Nanos now);
    // CR1, CR2, CR3, BRR and PRESC at their reset values.
    bool AtReset() const { return cr1_ == 0 && cr2_ == 0 && cr3_ == 0 && brr_ == 0 && presc_ == 0; }
    // The rate BRR, PRESC and the kernel clock give; 0 when none.
    double Baud() const;
    // As a bootloader that talked at `baud` leaves it: enabled, 8 data bits and even parity,
    // OVER16, BRR for `baud` from the kernel clock.
    void KeepBootloaderLine(unsigned baud);

private:
    void Advance(Nanos now);
    Nanos CharacterTime(double baud) const;
    unsigned DataBits() const;
    unsigned FrameBits() const;
    bool WithinTolerance() const;
    std::size_t FifoDepth() const;

    std::function<std::uint64_t()> kernel_hz_;
    Pins pins_;
    unsigned host_baud_ = 0;
    std::uint32_t cr1_ = 0;
    std::uint32_t cr2_ = 0;
    std::uint32_t cr3_ = 0;
    std::uint32_t brr_ = 0;
    std::uint32_t presc_ = 0;
    bool fe_ = false;
    bool ore_ = false;
    struct Arrival {
        Nanos start;  // the start bit begins
        Nanos end;    // the stop bit ends: the receiver has the byte
        std::byte value;
    };
    std::deque<Arrival> incoming_;
    Nanos line_from_host_free_{0};       // when the host's last byte has been sent
    std::deque<std::uint8_t> received_;  // RDR, or the RX FIFO
    std::deque<std::uint8_t> to_send_;   // TDR, or the TX FIFO
    std::optional<Nanos> shift_end_;     // the byte in the shift register is sent then
    std::uint8_t shifting_ = 0;
    std::vector<TimedByte> sent_;
};

}  // namespace sim::chip
