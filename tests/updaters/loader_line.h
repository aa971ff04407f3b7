#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tests/updaters/peer_uart.h"
#include "updaters/ram_loader_protocol.h"

// The RAM loader's end of the line, in process: the host's frames decoded, and answers that
// reach the host at once, inside Transmit. The loader's own rules are the deriving double's.
class LoaderLine : public test::PeerUart {
public:
    ListenerCookie SubscribeOnRx(const hal::uart::RxByte_ISR& callback) override {
        rx = callback;
        return CreateListenerCookie([this](int*) { rx = nullptr; });
    }

protected:
    // An answer with the sticky status and the first failed address, then `data`.
    void Answer(uint8_t sequence, uint8_t code, std::span<const std::byte> data = {}) {
        std::vector<std::byte> payload;
        for (const uint32_t word : {status, error_address})
            for (int shift = 0; shift < 32; shift += 8)
                payload.push_back(static_cast<std::byte>(word >> shift));
        payload.insert(payload.end(), data.begin(), data.end());
        for (const std::byte byte : ram_loader::Encode(ram_loader::Frame{sequence, code, payload}))
            rx(byte);
    }

    ram_loader::Decoder decoder;
    hal::uart::RxByte_ISR rx;
    uint32_t status = 0;
    uint32_t error_address = 0;
};
