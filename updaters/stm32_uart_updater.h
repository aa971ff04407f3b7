#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "shared/dispatcher.h"
#include "shared/listener_cookie.h"
#include "shared/task.h"
#include "uart/iuart_driver.h"
#include "updaters/ifw_updater.h"
#include "updaters/rx_byte_queue.h"
#include "updaters/stm32_protocol.h"

namespace ram_loader {
class Road;
}

namespace stm32_updater {

// Programs an STM32 through its system bootloader over a UART driver. Runs in
// one thread; only the receive callback runs in the driver's receiving thread.
// Every protocol failure is printed, logged and turned into a false or empty
// result; no exception leaves the back-end operations.
// The output hooks steer a device into its bootloader: output_a holds it in reset while
// true, output_b asserts BOOT0 while true. Empty hooks mean no line is wired: none is driven
// and the connection does not wait for one.
class Stm32UartUpdater : public IStm32Updater {
public:
    Stm32UartUpdater(
        std::function<void(bool)> output_a, std::function<void(bool)> output_b,
        hal::uart::IUartDriver& uart, IDispatcher& dispatcher, std::mutex& mutex,
        unsigned char last_word_value, bool mass_erase,
        std::function<void()> before_outputs = [] {}, std::function<void()> after_outputs = [] {});
    ~Stm32UartUpdater() override;
    Stm32UartUpdater(const Stm32UartUpdater&) = delete;
    Stm32UartUpdater& operator=(const Stm32UartUpdater&) = delete;

    static constexpr uint32_t kDefaultAddress = 0x08000000;

    // Programs `data` (at least 1 byte; a tail shorter than a word is padded with zeros) at
    // kDefaultAddress.
    bool Update(std::span<const std::byte> data,
                const ProgressCallback& callback) noexcept override;
    // Erases the pages [address, address + size) occupies and writes the image in whole
    // programming units: all but the unit holding the last word, then that unit with the
    // last word as last_word_value and the rest erased. An image that does not lie inside
    // the connected chip's flash, or does not start on a unit, is refused before anything
    // is erased.
    bool Update(std::span<const std::byte> data, const ProgressCallback& callback,
                uint32_t address) noexcept override;
    // Starts the firmware with Go; true once the bootloader accepted the address. A
    // failure is printed and logged; an unanswered address is told from a refused one.
    bool ExitDfu(uint32_t address) noexcept override;
    // Reads the OTP area with Read Memory; empty after a failure.
    std::vector<std::byte> GetOtp(uint32_t address, size_t size) override;
    // Takes over the driver, synchronises with the bootloader in whatever state it was left
    // (fresh from a reset, already synchronised, inside a frame), identifies the chip and
    // reads its size, bank mode and unique ID. A read-protected chip fails here.
    bool ConnectDevice() override;
    // Readout Unprotect: the chip erases its whole flash (not its OTP area), drops the
    // protection and resets; then it is synchronised and identified again.
    bool RemoveReadProtection() override;
    // Drops the receive subscription and restores the driver's setup.
    void DisconnectDevice() override;
    // Takes effect before the next erase command or Write frame.
    void RequestStop() noexcept override;
    FailureReason LastFailure() const override { return last_failure; }
    // Update also refuses, before erasing, an image whose firmware Go would then be asked to
    // start outside the chip's flash.
    void ExpectStartAt(uint32_t address) { start_address = address; }
    // Update reads every unit but the last one back (Read Memory, 256 bytes at a time) and
    // compares it before the last unit is written, then reads back the last unit too; a
    // difference fails the run there.
    void VerifyAfterWrite(bool on) { verify_after_write = on; }
    // The bank mode of a 0x469 whose bootloader will not read the option word (true: dual
    // bank). Without it, Update refuses such a chip before erasing: its page numbers would
    // be a guess.
    void StateBankMode(std::optional<bool> dual_bank) { stated_dual_bank = dual_bank; }
    // The port runs at `baud`, which the facts report. With the output lines wired and
    // `set_rate` given, a synchronisation that gets no answer is tried again after a reset at
    // each rate of SynchronisationRates(baud), `set_rate` switching the port before the reset.
    // `lines_refused` tells, after a reset, that the port could not switch the lines: the
    // connection then runs once, at `baud`, as without them.
    void LinkRate(unsigned baud, std::function<void(unsigned)> set_rate = {},
                  std::function<bool()> lines_refused = {});
    // With `set_rate` (which switches the port and tells whether it runs at that rate now),
    // Update writes through the RAM loader where the chip and the port allow it: the loader
    // goes into SRAM through the bootloader, and the image through the loader's own protocol
    // at LOADER_BAUD. Where they do not, Update takes the bootloader's road as without it.
    void UseRamLoader(std::function<bool(unsigned)> set_rate) { loader_rate = std::move(set_rate); }
    void OnStep(StepCallback callback) override { step_callback = std::move(callback); }
    Facts LastFacts() const override { return facts; }

private:
    struct GetAnswer {
        std::byte protocol_version;
        uint16_t supported_commands;
    };

    // Link layer.
    void SendToDfu(std::span<const std::byte> data) const noexcept;
    void OnByteReceived(std::byte byte) noexcept;
    std::span<const std::byte> WaitForData(
        size_t count, std::chrono::milliseconds timeout = limits::kByteTimeout);
    size_t WaitForNBytesToReceive();
    bool WaitForDfuAckNack(std::chrono::milliseconds timeout = limits::kByteTimeout);
    bool WaitForDfuAck(std::chrono::milliseconds timeout = limits::kByteTimeout);
    // The next byte, or nothing within `timeout`.
    std::optional<std::byte> TryReceive(std::chrono::milliseconds timeout);
    static void SendFailureLog(const char* text) noexcept;
    void Fail(const char* text, bool refused_before_erasing = false) noexcept;
    // Each operation starts with no failure of its own.
    void ForgetLastFailure();

    // Connection and queries.
    void Connect();
    // BOOT0 asserted, a reset pulse, and the holds that let the bootloader start.
    void ResetIntoBootloader();
    // False when no 0x7F got an answer.
    bool Synchronise();
    // Synchronises at the first rate or, with the lines wired, at the first that answers.
    void SynchroniseAtSomeRate();
    // Empty when the chip NACKed the command frame.
    std::optional<GetAnswer> CmdGet();
    // Takes what the line still brings until it is quiet, for a bounded time.
    void AwaitQuietLine();
    // Get once synchronised, through a late answer to the synchronisation.
    GetAnswer GetAfterSynchronising();
    void ReadChipDescription(const FlashConfig& row);
    std::byte CmdGetVerRops();
    uint16_t CmdGetId();
    std::span<const std::byte> CmdRead(uint32_t address, size_t size);
    // Empty when the bootloader refuses the address or the length (an area it does not read).
    // A refused command byte fails: the connection found the chip unprotected.
    std::optional<std::span<const std::byte>> TryCmdRead(uint32_t address, size_t size);
    // Read Memory's command frame; false when the chip refused it.
    bool StartRead();
    // The address and length frames of a started Read and its answer; empty when refused.
    std::optional<std::span<const std::byte>> FinishRead(uint32_t address, size_t size);
    // Read protection refuses Read Memory whatever the address, every time; a line glitch
    // refuses it once. Raises as read-protected only when a second attempt is refused too.
    void StartReadOrConcludeProtected();
    // A piece of the OTP area, asked again once when refused; a second refusal is the
    // configuration's fault (an address or a size outside the area).
    std::span<const std::byte> ReadOtpPiece(uint32_t address, size_t size);

    // Programming.
    bool DoUpdate(std::span<const std::byte> data, const ProgressCallback& callback,
                  uint32_t address) noexcept;
    const FlashConfig& CheckImagePlacement(uint32_t address, size_t size) const;
    // False when the chip offers no erase command: the flash was not erased.
    // Raises once a stop was requested.
    void CheckStop(const char* before) const;
    bool EraseImagePages(const FlashConfig& config, uint32_t address, size_t size);
    void CmdErase(std::span<const std::byte> pages);
    void CmdEraseExt(std::span<const uint16_t> pages);
    void SendErase(Command command, std::span<const std::byte> frame, size_t page_count);
    void CmdWrite(uint32_t address, std::span<const std::byte> data);
    void WriteBody(uint32_t address, std::span<const std::byte> body, size_t program_unit,
                   bool flash_erased);
    // True once the RAM loader runs and greeted; false on the bootloader's road, the chip
    // then synchronised with the bootloader again if it had left it.
    bool StartRamLoader();
    // False when the bootloader refused the loader's image or its start: nothing changed.
    bool LoadIntoRam(std::span<const std::byte> image);
    // Back to the bootloader at the port's old rate after the loader stayed silent.
    void ResumeBootloader();
    void UpdateThroughLoader(const FlashConfig& config, uint32_t address,
                             std::span<const std::byte> data);
    // After a failure on the loader's road: the loader sent back into the bootloader where its
    // link still carries, the port at the bootloader's rate, its bytes to this back end again.
    void LeaveLoader();
    // Go through the loader that wrote the image; as ExitDfu.
    bool StartThroughLoader(uint32_t address) noexcept;
    // `unwritten`: what the device is left without when the comparison fails.
    void VerifyRange(uint32_t address, std::span<const std::byte> expected, const char* unwritten);

    hal::uart::RxByte_ISR ReceiveCallback();
    bool OutputsWired() const;
    void ReportStep(Step step) const {
        if (step_callback) step_callback(step);
    }

    std::function<void(bool)> output_a;
    std::function<void(bool)> output_b;
    hal::uart::IUartDriver& uart;
    IDispatcher& dispatcher_ref;
    task::counting_semaphore<1> rx_semaphore{0};
    std::optional<FlashConfig> flash_config;
    // The part in hand, as its registers and config.ini tell it.
    PartGeometry geometry;
    std::optional<bool> stated_dual_bank;
    RxByteQueue<limits::kAnswerCapacityBytes> rx_queue;
    std::array<std::byte, limits::kAnswerCapacityBytes> rx_buffer{};
    size_t rx_buffer_size = 0;
    std::optional<std::byte> ack_byte;
    std::byte nack_byte{0};
    uint16_t supported_commands = 0;
    ProgressCallback progress_callback;
    std::mutex& update_mutex_ref;
    unsigned char last_word_value;
    std::function<void()> before_outputs;
    std::function<void()> after_outputs;
    bool mass_erase;
    const char* command_name = "";
    ListenerCookie rx_cookie;
    // One Write's data frame; its storage is reserved once and reused by every chunk.
    std::vector<std::byte> write_frame;
    std::atomic<bool> stop_requested{false};
    std::optional<uint32_t> start_address;
    bool verify_after_write = false;
    FailureReason last_failure;
    // The chip refused a command it lists, as read protection makes it: set where seen, and
    // carried into last_failure.
    bool refused_as_protected = false;
    // The chip refused what was asked of it (an address, a product it is not): carried into
    // last_failure as refused before anything was erased.
    bool request_refused = false;
    bool start_unanswered = false;
    StepCallback step_callback;
    Facts facts;
    hal::uart::IUartDriver::Setup_t saved_setup{};
    std::optional<unsigned> link_baud;  // the port's present rate, when told
    std::optional<unsigned> first_baud;
    std::function<void(unsigned)> set_rate;
    std::function<bool()> lines_refused;
    std::function<bool(unsigned)> loader_rate;
    // The loader that wrote the last image and waits for its Go; kept while the driver may
    // still hand it bytes.
    std::unique_ptr<ram_loader::Road> loader_road;
    bool loader_waits_for_go = false;
};

}  // namespace stm32_updater
