#include "tools/uart_sim/chip/core.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace sim::chip {

namespace {

void Check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(fmt::format("Unicorn: {} failed: {}", what, uc_strerror(err)));
    }
}

std::string AccessName(unsigned size) {
    return size == 1 ? "byte" : size == 2 ? "half-word" : "word";
}

}  // namespace

struct Core::Block {
    Core* core;
    std::uint32_t base;
    std::string name;
    Peripheral* peripheral;
    Gate gate;
};

Core::Core(CpuModel model, std::uint64_t clock_hz, unsigned cycles_per_instruction)
    : clock_hz_(clock_hz), cycles_per_instruction_(std::max(1u, cycles_per_instruction)) {
    Check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_),
          "uc_open");
    Check(uc_ctl_set_cpu_model(
              uc_, model == CpuModel::CortexM4 ? UC_CPU_ARM_CORTEX_M4 : UC_CPU_ARM_CORTEX_M33),
          "selecting the CPU model");
    uc_hook hook{};
    // Counted block by block: a hook on every instruction makes the engine several times slower.
    Check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Core::OnBlock), this, 1,
                      0),
          "the block hook");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Core::OnInvalid),
                      this, 1, 0),
          "the invalid access hook");
}

Core::~Core() {
    uc_close(uc_);
}

void Core::MapRam(std::uint32_t address, std::span<std::byte> memory) {
    Check(uc_mem_map_ptr(uc_, address, memory.size(), UC_PROT_ALL, memory.data()), "mapping RAM");
}

void Core::MapSystemMemory(std::uint32_t address, std::span<const std::byte> memory) {
    // Readable, never run: the first instruction fetched there hands the chip back to the ROM.
    Check(uc_mem_map(uc_, address, memory.size(), UC_PROT_READ), "mapping system memory");
    Check(uc_mem_write(uc_, address, memory.data(), memory.size()), "filling system memory");
    system_memory_.emplace_back(address, memory.size());
}

void Core::MapPeripheral(std::uint32_t address, std::size_t size, std::string name,
                         Peripheral& block, Gate gate) {
    blocks_.push_back(
        std::make_unique<Block>(Block{this, address, std::move(name), &block, std::move(gate)}));
    Block* user = blocks_.back().get();
    Check(uc_mmio_map(uc_, address, size, &Core::OnRead, user, &Core::OnWrite, user),
          "mapping a register block");
}

void Core::Start(std::uint32_t address) {
    std::uint32_t vector[2]{};
    Check(uc_mem_read(uc_, address, vector, sizeof(vector)), "reading Go's vector");
    Check(uc_reg_write(uc_, UC_ARM_REG_SP, &vector[0]), "setting SP");
    pc_ = vector[1];
    if ((pc_ & 1) == 0) {
        // A Cortex-M runs Thumb only: a branch to an even address faults (INVSTATE).
        StopWith({Stop::Kind::Fault,
                  fmt::format("Go's vector at 0x{:08x} holds 0x{:08x} without the Thumb bit: "
                              "the core faults (INVSTATE)",
                              address + 4, pc_)});
    }
}

void Core::RunTo(std::uint64_t instructions) {
    limit_ = instructions;
    while (!stop_ && cycles_ < limit_) {
        const uc_err err = uc_emu_start(uc_, pc_ | 1, 0xFFFFFFFF, 0, 0);
        std::uint32_t pc = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
        pc_ = pc;
        if (err != UC_ERR_OK && !stop_) {
            StopWith({Stop::Kind::Fault,
                      fmt::format("the core stopped at PC 0x{:08x}: {}", pc, uc_strerror(err))});
        }
    }
}

Nanos Core::Now() const {
    const std::uint64_t cycles = cycles_ - clock_since_cycles_;
    const std::uint64_t ns =
        cycles / clock_hz_ * 1'000'000'000 + cycles % clock_hz_ * 1'000'000'000 / clock_hz_;
    return clock_since_ + Nanos{static_cast<std::int64_t>(ns)};
}

std::uint64_t Core::InstructionsAt(Nanos time) const {
    if (time <= clock_since_) return clock_since_cycles_;
    const auto ns = static_cast<std::uint64_t>((time - clock_since_).count());
    const std::uint64_t seconds = ns / 1'000'000'000;
    const std::uint64_t rest = ns % 1'000'000'000;
    return clock_since_cycles_ + seconds * clock_hz_ +
           (rest * clock_hz_ + 999'999'999) / 1'000'000'000;
}

void Core::SetClock(std::uint64_t hz) {
    clock_since_ = Now();
    clock_since_cycles_ = cycles_;
    clock_hz_ = hz;
    // The run ends at the next block: stopping the engine inside a register access would make
    // it fault the block's further accesses.
    limit_ = cycles_;
}

void Core::StopWith(Stop stop) {
    if (!stop_) stop_ = std::move(stop);
    uc_emu_stop(uc_);
}

std::uint32_t Core::Pc() const {
    std::uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    return pc;
}

void Core::Fault(const std::string& what, std::uint32_t address) {
    StopWith({Stop::Kind::Fault, fmt::format("{} at 0x{:08x} (PC 0x{:08x})", what, address, Pc())});
}

// Stopping inside the hook keeps the block from running: it is counted when it runs.
void Core::OnBlock(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    auto* core = static_cast<Core*>(user);
    if (core->cycles_ >= core->limit_) {
        uc_emu_stop(core->uc_);
        return;
    }
    core->cycles_ += core->InstructionsIn(static_cast<std::uint32_t>(address), size) *
                     core->cycles_per_instruction_;
}

// Thumb-2: a half-word whose top five bits are 11101, 11110 or 11111 starts a 32-bit
// instruction. Code is not rewritten while it runs, so each block is decoded once.
std::uint64_t Core::InstructionsIn(std::uint32_t address, std::uint32_t size) {
    const auto key = std::uint64_t{address} << 32 | size;
    if (const auto found = block_lengths_.find(key); found != block_lengths_.end()) {
        return found->second;
    }
    std::vector<std::uint16_t> halves(size / 2);
    if (uc_mem_read(uc_, address, halves.data(), halves.size() * 2) != UC_ERR_OK) return 1;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < halves.size(); ++i, ++count) {
        if ((halves[i] >> 11) >= 0b11101) ++i;
    }
    block_lengths_.emplace(key, count);
    return count;
}

bool Core::OnInvalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                     void* user) {
    auto* core = static_cast<Core*>(user);
    const auto at = static_cast<std::uint32_t>(address);
    const bool in_rom = std::any_of(core->system_memory_.begin(), core->system_memory_.end(),
                                    [&](const auto& r) { return at - r.first < r.second; });
    if (type == UC_MEM_FETCH_PROT && in_rom) {
        core->StopWith({Stop::Kind::SystemMemory, fmt::format("jump to 0x{:08x}", at)});
        return false;
    }
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    if (fetch && at - core->firmware_.first < core->firmware_.second) {
        core->StopWith({Stop::Kind::Firmware, fmt::format("jump to 0x{:08x}", at)});
        return false;
    }
    const char* what = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT   ? "run"
                       : type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT ? "write"
                                                                                    : "read";
    core->Fault(fmt::format("{} {} outside the modelled memory and registers",
                            AccessName(static_cast<unsigned>(size)), what),
                at);
    return false;
}

std::uint64_t Core::OnRead(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto* block = static_cast<Block*>(user);
    Core* core = block->core;
    const auto address = static_cast<std::uint32_t>(block->base + offset);
    if (core->stop_) return 0;
    if (block->gate) {
        if (const auto off = block->gate()) {
            core->Fault(fmt::format("{} read while {}", block->name, *off), address);
            return 0;
        }
    }
    const auto value =
        block->peripheral->Read(static_cast<std::uint32_t>(offset), size, core->Now());
    if (!value) {
        core->Fault(
            fmt::format("{} {} read refused: {}", block->name, AccessName(size), value.error()),
            address);
        return 0;
    }
    return *value;
}

void Core::OnWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                   void* user) {
    auto* block = static_cast<Block*>(user);
    Core* core = block->core;
    const auto address = static_cast<std::uint32_t>(block->base + offset);
    if (core->stop_) return;
    if (block->gate) {
        if (const auto off = block->gate()) {
            core->Fault(fmt::format("{} written while {}", block->name, *off), address);
            return;
        }
    }
    const auto done = block->peripheral->Write(static_cast<std::uint32_t>(offset), size,
                                               static_cast<std::uint32_t>(value), core->Now());
    if (!done) {
        core->Fault(
            fmt::format("{} {} write refused: {}", block->name, AccessName(size), done.error()),
            address);
    }
}

}  // namespace sim::chip
