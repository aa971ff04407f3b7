#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <unicorn/unicorn.h>

#include "tools/uart_sim/chip/peripheral.h"

namespace sim::chip {

enum class CpuModel { CortexM4, CortexM33 };

// Why the core stopped for good.
struct Stop {
    enum class Kind {
        Fault,         // an access or instruction the chip would not run; `text` says which
        SystemMemory,  // the code jumped into the bootloader's ROM
        Firmware,      // the code jumped into the flash: the firmware there runs from now on
        Reset,         // a system reset (AIRCR, the watchdog); `text` names its source
    };
    Kind kind;
    std::string text;
};

// A Cortex-M core (Unicorn) that runs Thumb code out of the chip's SRAM against the memories
// and register blocks mapped into it. Time is instructions at SYSCLK; anything outside the map
// stops the core with a fault naming the address and the PC.
class Core {
public:
    // Tells whether a block is clocked; an error names the enable bit that is off.
    using Gate = std::function<std::optional<std::string>()>;

    // `cycles_per_instruction` above 1 makes the code run that many times slower than the chip
    // would: time that code measures by counting loop turns stretches with it, time from a timer
    // does not.
    Core(CpuModel model, std::uint64_t clock_hz, unsigned cycles_per_instruction = 1);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Memory the core reads, writes and runs code from, shared with the caller.
    void MapRam(std::uint32_t address, std::span<std::byte> memory);
    // Read-only memory the core must not run: a jump there stops it as SystemMemory.
    void MapSystemMemory(std::uint32_t address, std::span<const std::byte> memory);
    // Where the firmware lies: a jump there stops the core as Firmware. The firmware itself is
    // not emulated; the simulator runs it as it does after the bootloader's Go.
    void MarkFirmware(std::uint32_t address, std::size_t size) { firmware_ = {address, size}; }
    void MapPeripheral(std::uint32_t address, std::size_t size, std::string name, Peripheral& block,
                       Gate gate = {});

    // What the bootloader's Go does: SP from the word at `address`, PC from the next.
    void Start(std::uint32_t address);
    // Runs until the core has run `instructions` in all, or stops; it stops between basic blocks,
    // so it may run a few instructions past.
    void RunTo(std::uint64_t instructions);
    Nanos Now() const;
    // The first instruction count at which the chip's time has reached `time`.
    std::uint64_t InstructionsAt(Nanos time) const;
    // SYSCLK changes from now on; the run in progress ends at the next block so its caller
    // counts again.
    void SetClock(std::uint64_t hz);
    std::uint64_t Instructions() const { return cycles_; }
    const std::optional<Stop>& Stopped() const { return stop_; }
    // Ends the run at the current instruction (a reset from a peripheral, a fault).
    void StopWith(Stop stop);
    std::uint32_t Pc() const;

private:
    struct Block;
    static std::uint64_t OnRead(uc_engine* uc, std::uint64_t offset, unsigned size, void* user);
    static void OnWrite(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                        void* user);
    static void OnBlock(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
    std::uint64_t InstructionsIn(std::uint32_t address, std::uint32_t size);
    static bool OnInvalid(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                          std::int64_t value, void* user);
    void Fault(const std::string& what, std::uint32_t address);

    uc_engine* uc_ = nullptr;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<std::pair<std::uint32_t, std::size_t>> system_memory_;
    std::pair<std::uint32_t, std::size_t> firmware_{0, 0};
    std::uint64_t cycles_ = 0;
    std::uint64_t clock_hz_;
    unsigned cycles_per_instruction_;
    std::uint64_t clock_since_cycles_ = 0;  // the clock's last change
    Nanos clock_since_{0};
    std::uint64_t limit_ = 0;
    std::uint32_t pc_ = 0;
    std::optional<Stop> stop_;
    std::unordered_map<std::uint64_t, std::uint64_t> block_lengths_;  // (address, size): count
};

}  // namespace sim::chip
