#pragma once

#include <mutex>
#include <vector>

#include "shared/dispatcher.h"
#include "tests/updaters/scripted_uart.h"
#include "updaters/stm32_uart_updater.h"

namespace test {

// What a chip's bootloader answers to the connection's three commands.
struct ChipAnswers {
    unsigned ack = 0x79;
    unsigned version = 0x31;
    std::vector<unsigned> commands = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73};
    std::vector<unsigned> id = {0x04, 0x69};
};

// Answers to the synchronisation, Get and Get ID, one per transmission.
inline std::vector<ScriptedUart::Answer> ConnectScript(const ChipAnswers& chip = {}) {
    const auto b = [](unsigned v) { return static_cast<std::byte>(v); };
    std::vector<std::byte> get = {b(chip.ack), b(static_cast<unsigned>(chip.commands.size())),
                                  b(chip.version)};
    for (unsigned c : chip.commands) get.push_back(b(c));
    get.push_back(b(chip.ack));
    std::vector<std::byte> id = {b(chip.ack), b(static_cast<unsigned>(chip.id.size() - 1))};
    for (unsigned v : chip.id) id.push_back(b(v));
    id.push_back(b(chip.ack));
    return {{{{}, {b(chip.ack)}}}, {{{}, get}}, {{{}, id}}};
}

inline void QueueConnect(ScriptedUart& uart, const ChipAnswers& chip = {}) {
    for (auto& answer : ConnectScript(chip)) uart.QueueAnswer(std::move(answer));
}

// A back end as the worker builds it, on a scripted line.
struct ScriptedUpdater {
    ScriptedUart uart;
    dispatcher::Dispatcher dispatcher{{}, 1};
    std::mutex mutex;
    stm32_updater::Stm32UartUpdater updater{[](bool) {}, [](bool) {}, uart, dispatcher,
                                            mutex,       1,           false};
};

}  // namespace test
