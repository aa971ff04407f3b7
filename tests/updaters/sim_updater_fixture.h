#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "shared/dispatcher.h"
#include "tests/updaters/recording_uart.h"
#include "tools/uart_sim/sim_uart_driver.h"
#include "updaters/stm32_uart_updater.h"

namespace test {

// A back end as the worker builds it, on a simulated chip, with the wire recorded.
struct SimUpdater {
    explicit SimUpdater(sim::BootloaderConfig config = {}, sim::Faults faults = {},
                        bool mass_erase = false)
        : chip(std::move(config), std::move(faults)),
          updater([](bool) {}, [](bool) {}, wire, dispatcher, mutex, 1, mass_erase) {}
    SimUpdater(const SimUpdater&) = delete;
    SimUpdater& operator=(const SimUpdater&) = delete;

    sim::SimUartDriver chip;
    RecordingUart wire{chip};
    dispatcher::Dispatcher dispatcher{{}, 1};
    std::mutex mutex;
    stm32_updater::Stm32UartUpdater updater;
};

// Frames a connection sends to a chip that reads out its registers: the synchronisation, Get,
// Get ID, and three for each register read (flash size, option word on G4, unique ID).
inline std::size_t ConnectFrames(uint16_t product_id) {
    const auto* row = stm32_updater::FindFlashConfig(product_id);
    std::size_t frames = 3;
    for (const uint32_t address :
         {row->flash_size_address, row->option_bytes_address, row->uid_address}) {
        if (address != 0) frames += 3;
    }
    return frames;
}

// A firmware-like image: it starts with an initial stack pointer, then noise.
inline std::vector<std::byte> Image(std::size_t size, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::vector<std::byte> image(size);
    for (auto& b : image) b = static_cast<std::byte>(random() & 0xFF);
    const uint8_t stack[] = {0x00, 0x80, 0x01, 0x20};
    for (std::size_t i = 0; i < 4 && i < size; ++i) image[i] = std::byte{stack[i]};
    return image;
}

inline sim::BootloaderConfig Chip(uint16_t product_id,
                                  sim::EraseCommands erase = sim::EraseCommands::Extended) {
    sim::BootloaderConfig config;
    config.chip = *sim::FindChip(product_id);
    config.erase_commands = erase;
    return config;
}

}  // namespace test
