#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uart/iuart_driver.h"
#include "updaters/ram_loader_link.h"

namespace ram_loader {

// Where an image goes and how the flash takes it.
struct Placement {
    uint32_t address = 0;      // the image's first byte, on a programming unit
    uint32_t flash_start = 0;  // pages are numbered from here
    size_t page_size = 0;
    size_t program_unit = 0;
};

// The update through a running loader: pages that already hold the image are left alone, the
// page holding the marker unit goes first and the marker unit itself last, and the loader's
// CRCs must match the host's before the marker is written. Runs in one thread.
class Road {
public:
    // `link.baud`: the slowest rate the loader may be heard at, which bounds the waits.
    Road(hal::uart::IUartDriver& uart, Link::Options link);

    // The loader's greeting, once it came within `within`; empty otherwise.
    std::optional<Greeting> AwaitGreeting(std::chrono::milliseconds within);

    struct Outcome {
        uint32_t pages = 0;          // the pages the image occupies
        uint32_t pages_skipped = 0;  // of them, those that already held the image
        uint64_t bytes_written = 0;  // image bytes the loader programmed
    };
    // `image`: whole words; `marker_unit`: the last Write, at MarkerUnitOffset. `progress`
    // gets 0..100 over the pages written; `stop` tells that a stop was asked for. False with
    // Failure() after a failure.
    bool Update(const Placement& placement, std::span<const std::byte> image,
                std::span<const std::byte> marker_unit, bool verify,
                const std::function<void(uint32_t)>& progress, const std::function<bool()>& stop);
    const Outcome& Done() const { return outcome; }

    // Go with the firmware's vector table at `address`; true once the loader answered.
    bool Start(uint32_t address);
    // After any failure, a stop, or a chip the host will not write through the loader: the
    // loader goes back into the system bootloader, which then waits for a new synchronisation
    // at the host's old rate. It is told so while it can still hear; after a flash error or a
    // link that stopped carrying, it goes by itself, and this waits until it has.
    void Leave();
    // The loader answered Start with a refusal: the firmware was not started.
    bool StartRefused() const { return link.Refused(); }

    // Empty while nothing failed.
    const std::string& Failure() const { return failure; }

private:
    bool Fail(std::string text);
    // The CRC of `expected` from `address` on the chip against the host's; `left`: what the
    // chip is left without when they differ. The first `checked` bytes matched already: the
    // chip goes on from their CRC over the rest only.
    bool CheckCrc(uint32_t address, std::span<const std::byte> expected, const char* what,
                  const char* left, size_t checked = 0);
    bool ReadBack(uint32_t address, std::span<const std::byte> expected, const char* left);

    Link link;
    Outcome outcome;
    std::string failure;
};

}  // namespace ram_loader
