#include "tools/uart_sim/chip/chip.h"

#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tools/uart_sim/chip_layout.h"

namespace sim::chip {

namespace {
// The flash's address range as the core reads it, whatever part of it the part has.
constexpr std::uint32_t kFlashWindow = 0x08000000;
}  // namespace

// The flash as the core reads it: the cells' bytes; anything between the banks of a smaller
// part does not exist.
class Chip::FlashArray : public Peripheral {
public:
    FlashArray(FlashCells& cells, FlashController& controller)
        : cells_(cells), controller_(controller) {}

    tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                  Nanos) override {
        const std::uint32_t address = kFlashWindow + offset;
        if (!cells_.Contains(address, size)) {
            return tl::unexpected(std::string("no flash exists there"));
        }
        if (auto allowed = controller_.ReadAllowed(); !allowed) {
            return tl::unexpected(allowed.error());
        }
        if (cells_.EccBroken(address, size)) {
            return tl::unexpected(fmt::format(
                "the unit there was programmed twice since its erase: a double ECC error, an NMI "
                "on the chip"));
        }
        std::uint32_t value = 0;
        const auto bytes = cells_.Bytes().subspan(address - cells_.Layout().flash_start, size);
        for (unsigned i = 0; i < size; ++i)
            value |= std::to_integer<std::uint32_t>(bytes[i]) << (8 * i);
        return value;
    }

    tl::expected<void, std::string> Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                          Nanos now) override {
        const std::uint32_t address = kFlashWindow + offset;
        if (!cells_.Contains(address, size)) {
            return tl::unexpected(std::string("no flash exists there"));
        }
        return controller_.Program(address, size, value, now);
    }

private:
    FlashCells& cells_;
    FlashController& controller_;
};

// The G4's one-time-programmable area: code in the simulator may not program it.
class Chip::Otp : public Peripheral {
public:
    tl::expected<std::uint32_t, std::string> Read(std::uint32_t, unsigned, Nanos) override {
        return tl::unexpected(std::string("OTP is not modelled for code in the chip"));
    }
    tl::expected<void, std::string> Write(std::uint32_t, unsigned, std::uint32_t, Nanos) override {
        return tl::unexpected(std::string("OTP is not programmed by code in this simulator"));
    }
};

// The 1 KiB of system memory holding the unique device ID and the flash size register
// (RM0440 and RM0456, "Device electronic signature"): read-only, and only those bytes.
class Chip::Signature : public Peripheral {
public:
    Signature(std::uint32_t base, SignatureReads reads) : base_(base), reads_(std::move(reads)) {}

    tl::expected<std::uint32_t, std::string> Read(std::uint32_t offset, unsigned size,
                                                  Nanos) override {
        const auto bytes = reads_ ? reads_(base_ + offset, size) : std::vector<std::byte>{};
        if (bytes.size() != size) {
            return tl::unexpected(std::string("no signature register is modelled there"));
        }
        std::uint32_t value = 0;
        for (unsigned i = 0; i < size; ++i)
            value |= std::to_integer<std::uint32_t>(bytes[i]) << (8 * i);
        return value;
    }
    tl::expected<void, std::string> Write(std::uint32_t, unsigned, std::uint32_t, Nanos) override {
        return tl::unexpected(std::string("the device's signature is read-only"));
    }

private:
    std::uint32_t base_;
    SignatureReads reads_;
};

namespace {

// What differs between the families the emulator runs.
struct Family {
    CpuModel core;
    RccMap rcc;
    FlashMap flash;
    std::uint32_t otp;        // the one-time-programmable area's first address
    std::uint32_t signature;  // the 1 KiB block holding the unique ID and the flash size
    std::uint32_t gpioa;      // GPIO port A's registers
};

std::optional<Family> FamilyOf(std::uint16_t product_id) {
    switch (product_id) {
        case 0x469:
        case 0x479:
            // RM0440 "Memory map and register boundary addresses": GPIOA on AHB2.
            return Family{CpuModel::CortexM4, kRccG4, kFlashG4, 0x1FFF7000, 0x1FFF7400, 0x48000000};
        case 0x482:
            // RM0456 "Memory map and peripheral register boundary addresses": GPIOA's
            // non-secure alias on AHB2.
            return Family{CpuModel::CortexM33, kRccU5,     kFlashU5,  0x0BFA0000,
                          0x0BFA0400,          0x42020000};
        default:
            return std::nullopt;
    }
}

Family CheckedFamily(const FlashCells& cells) {
    const auto family = FamilyOf(cells.Layout().product_id);
    if (!family) {
        throw std::invalid_argument(fmt::format("the emulator runs no core for product 0x{:03x}",
                                                cells.Layout().product_id));
    }
    return *family;
}

}  // namespace

std::optional<CpuModel> Chip::CoreOf(std::uint16_t product_id) {
    const auto family = FamilyOf(product_id);
    if (!family) return std::nullopt;
    return family->core;
}

Chip::Chip(FlashCells& cells, std::span<std::byte> sram, FlashTimes times, SignatureReads signature,
           Boot boot)
    : cells_(cells),
      scb_([this] { core_->StopWith({Stop::Kind::Reset, "AIRCR SYSRESETREQ"}); },
           [this] { return core_->Instructions(); }),
      rcc_(CheckedFamily(cells).rcc, [this](std::uint64_t hz) { core_->SetClock(hz); }),
      flash_(CheckedFamily(cells).flash, cells, times, [this] { return rcc_.SysclkHz(); }),
      usart_([this] { return rcc_.Usart1KernelHz(); },
             {[this] { return gpio_.Usart1TxConnected(); },
              [this] { return gpio_.Usart1RxConnected(); }}) {
    const FlashLayout& layout = cells_.Layout();
    const Family family = CheckedFamily(cells);
    core_ = std::make_unique<Core>(family.core, rcc_.SysclkHz(), boot.cycles_per_instruction);
    if (boot.peripherals_kept) {
        rcc_.KeepBootloaderClocks();
        gpio_.KeepBootloaderPins();
        usart_.KeepBootloaderLine(boot.bootloader_baud);
    }
    core_->MapRam(kSramStart, sram);
    // The ROM's vector table as the bootloader's own reset would take it; the code there
    // is not modelled, only the jump into it.
    system_memory_.assign(layout.system_memory_bytes, std::byte{0xFF});
    const std::uint32_t vector[2]{kSramFirstWritable, layout.system_memory_start + 0x101};
    for (std::size_t i = 0; i < sizeof(vector); ++i) {
        system_memory_[i] = static_cast<std::byte>(vector[i / 4] >> (8 * (i % 4)));
    }
    core_->MapSystemMemory(layout.system_memory_start, system_memory_);
    flash_array_ = std::make_unique<FlashArray>(cells_, flash_);
    const std::size_t flash_window = (std::size_t{layout.flash_end} - kFlashWindow + 1);
    core_->MapPeripheral(kFlashWindow, flash_window, "flash", *flash_array_);
    core_->MarkFirmware(kFlashWindow, flash_window);
    core_->MapPeripheral(Scb::kBase, 0x1000, "SCB", scb_);
    // Register blocks are 1 KiB each in the memory maps (the same addresses on both families,
    // but RCC's).
    core_->MapPeripheral(family.rcc.base, 0x400, "RCC", rcc_);
    core_->MapPeripheral(FlashController::kBase, 0x400, "FLASH", flash_,
                         [this] { return rcc_.FlashOff(); });
    core_->MapPeripheral(Crc::kBase, 0x400, "CRC", crc_, [this] { return rcc_.CrcOff(); });
    core_->MapPeripheral(Iwdg::kBase, 0x400, "IWDG", iwdg_);
    otp_ = std::make_unique<Otp>();
    core_->MapPeripheral(family.otp, 0x400, "OTP", *otp_);
    signature_ = std::make_unique<Signature>(family.signature, std::move(signature));
    core_->MapPeripheral(family.signature, 0x400, "signature", *signature_);
    core_->MapPeripheral(Usart::kBase, 0x400, "USART1", usart_,
                         [this] { return rcc_.Usart1Off(); });
    core_->MapPeripheral(family.gpioa, 0x400, "GPIOA", gpio_, [this] { return rcc_.GpioAOff(); });
}

Chip::~Chip() = default;

std::string Chip::NotAsAtReset() const {
    std::vector<std::string> left = rcc_.ClocksOn();
    if (!flash_.Locked()) left.emplace_back("the flash unlocked");
    if (!usart_.AtReset()) left.emplace_back("USART1 configured");
    if (!gpio_.AtReset()) left.emplace_back("GPIOA's pins configured");
    if (!scb_.SysTickAtReset()) left.emplace_back("SysTick running");
    return fmt::format("{}", fmt::join(left, ", "));
}

void Chip::Start(std::uint32_t address) {
    core_->Start(address);
}

// The core runs up to the watchdog's deadline at most: unless the code reloaded it by then,
// the chip resets there.
void Chip::RunUntil(Nanos until) {
    while (!Stopped() && Now() < until) {
        const auto deadline = iwdg_.Deadline();
        core_->RunTo(core_->InstructionsAt(deadline ? std::min(until, *deadline) : until));
        if (iwdg_.Bitten()) {
            core_->StopWith({Stop::Kind::Reset, *iwdg_.Bitten()});
        } else if (iwdg_.Deadline() && Now() >= *iwdg_.Deadline()) {
            core_->StopWith({Stop::Kind::Reset, "IWDG counter reached zero"});
        }
    }
}

}  // namespace sim::chip
