#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "shared/dispatcher.h"
#include "tests/updaters/scripted_uart.h"
#include "updaters/stm32_uart_updater.h"

namespace test {

// What a chip's bootloader answers to the connection's commands.
struct ChipAnswers {
    unsigned ack = 0x79;
    unsigned version = 0x31;
    std::vector<unsigned> commands = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73};
    std::vector<unsigned> id = {0x04, 0x69};
    // What Read Memory gives of the part's registers, little-endian; empty: the bootloader
    // refuses that address.
    std::vector<unsigned> flash_kib = {0x00, 0x02};                 // 512 KiB
    std::vector<unsigned> option_bytes = {0xAA, 0xF8, 0xEF, 0xFF};  // factory OPTR: two banks
    std::vector<unsigned> uid = {0x31, 0x00, 0x47, 0x00, 0x12, 0x51,
                                 0x33, 0x30, 0x35, 0x39, 0x38, 0x37};
};

// The registers a connection reads of a supported chip, in order: (address, answer).
inline std::vector<std::pair<uint32_t, std::vector<unsigned>>> RegisterReads(
    const ChipAnswers& chip) {
    uint16_t product = 0;
    for (unsigned v : chip.id) product = static_cast<uint16_t>(product * 256 + v);
    const auto* row = stm32_updater::FindFlashConfig(product);
    if (row == nullptr || chip.id.size() > 2 ||
        std::find(chip.commands.begin(), chip.commands.end(), 0x11u) == chip.commands.end()) {
        return {};
    }
    std::vector<std::pair<uint32_t, std::vector<unsigned>>> reads = {
        {row->flash_size_address, chip.flash_kib}};
    if (row->option_bytes_address != 0)
        reads.emplace_back(row->option_bytes_address, chip.option_bytes);
    reads.emplace_back(row->uid_address, chip.uid);
    return reads;
}

// Transmissions of a successful connection: the synchronisation, Get, Get ID and three
// frames for each register read (one for a refused one).
inline std::size_t ConnectTransmissions(const ChipAnswers& chip = {}) {
    std::size_t count = 3;
    for (const auto& [address, answer] : RegisterReads(chip)) count += answer.empty() ? 2 : 3;
    return count;
}

// Answers to the synchronisation, Get, Get ID and the register reads, one per transmission.
inline std::vector<ScriptedUart::Answer> ConnectScript(const ChipAnswers& chip = {}) {
    const auto b = [](unsigned v) { return static_cast<std::byte>(v); };
    std::vector<std::byte> get = {b(chip.ack), b(static_cast<unsigned>(chip.commands.size())),
                                  b(chip.version)};
    for (unsigned c : chip.commands) get.push_back(b(c));
    get.push_back(b(chip.ack));
    std::vector<std::byte> id = {b(chip.ack), b(static_cast<unsigned>(chip.id.size() - 1))};
    for (unsigned v : chip.id) id.push_back(b(v));
    id.push_back(b(chip.ack));
    std::vector<ScriptedUart::Answer> script = {{{{}, {b(chip.ack)}}}, {{{}, get}}, {{{}, id}}};
    const unsigned nack = chip.ack == 0x79 ? 0x1F : 0x3F;
    for (const auto& [address, answer] : RegisterReads(chip)) {
        script.push_back({{{}, {b(chip.ack)}}});
        if (answer.empty()) {
            script.push_back({{{}, {b(nack)}}});
            continue;
        }
        script.push_back({{{}, {b(chip.ack)}}});
        std::vector<std::byte> data = {b(chip.ack)};
        for (unsigned v : answer) data.push_back(b(v));
        script.push_back({{{}, data}});
    }
    return script;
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
