#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/uart_sim/chip_layout.h"
#include "tools/uart_sim/flash_cells.h"

// A simulated STM32 system bootloader speaking the USART protocol of ST's AN3155.
// Plain C++: the in-process driver double and the pseudo-terminal program both wrap it.
namespace sim {

namespace code {
inline constexpr std::uint8_t kSync = 0x7F;
inline constexpr std::uint8_t kGet = 0x00;
inline constexpr std::uint8_t kGetVersion = 0x01;
inline constexpr std::uint8_t kGetId = 0x02;
inline constexpr std::uint8_t kReadMemory = 0x11;
inline constexpr std::uint8_t kGo = 0x21;
inline constexpr std::uint8_t kWriteMemory = 0x31;
inline constexpr std::uint8_t kErase = 0x43;
inline constexpr std::uint8_t kExtendedErase = 0x44;
inline constexpr std::uint8_t kWriteProtect = 0x63;
inline constexpr std::uint8_t kWriteUnprotect = 0x73;
inline constexpr std::uint8_t kReadoutProtect = 0x82;
inline constexpr std::uint8_t kReadoutUnprotect = 0x92;
}  // namespace code

// Which erase commands Get lists (and the device accepts).
enum class EraseCommands {
    Extended,  // 0x44 only, as the bootloaders of the modelled chips
    Legacy,    // 0x43 only
    Both,      // 0x43 and 0x44
    None,      // neither: the chip cannot erase through its bootloader
};

// The acknowledge pair the device answers with.
enum class AckPair {
    Standard,   // ACK 0x79, NACK 0x1F
    Alternate,  // ACK 0x75, NACK 0x3F
};

// A unique device ID laid out as on the chips: wafer X and Y, wafer number, lot number in ASCII.
inline constexpr std::array<std::uint8_t, 12> kDefaultUid{0x31, 0x00, 0x47, 0x00, 0x0C, 'S',
                                                          'I',  'M',  '0',  '4',  '6',  '9'};

struct BootloaderConfig {
    FlashLayout chip = kChips[0];  // flash layout; Get ID reports chip.product_id
    EraseCommands erase_commands = EraseCommands::Extended;
    AckPair ack_pair = AckPair::Standard;
    std::uint8_t version = 0x31;        // bootloader version byte of Get and Get Version
    bool get_version_supported = true;  // Get lists 0x01 and the device answers it
    std::uint32_t otp_address = 0x1FFF7000;
    std::size_t otp_size = 1024;     // bytes
    std::vector<std::byte> otp{};    // initial OTP contents from otp_address; the rest reads 0xFF
    std::vector<std::byte> flash{};  // initial flash contents from flash_start; the rest 0xFF
    std::chrono::microseconds erase_time_per_page{0};       // busy time before an erase's ACK
    std::chrono::microseconds write_time_per_256_bytes{0};  // busy time before a write's ACK
    bool pace_link = false;  // bytes take their time on a 460800-baud line, 11 bits each
    // The part's flash size in KiB, one of chip.part_sizes_kib; the row's full size if empty.
    std::optional<unsigned> flash_kib{};
    bool single_bank = false;  // DBANK = 0 on a chip with chip.single_bank_mode
    std::array<std::uint8_t, 12> uid = kDefaultUid;  // lowest address first
    // The chip was left synchronised by an earlier session: its rate is set, and a 0x7F is
    // the first byte of a command.
    bool start_synchronised = false;
    bool read_protected = false;  // read protection level 1
    // The restart after Readout Protect or Readout Unprotect: the option bytes are reloaded
    // and the ROM starts the bootloader again, which then needs a new 0x7F; bytes reaching the
    // chip meanwhile are lost. ST publishes no figure for these chips, and hosts have missed a
    // bootloader's start 2 ms after a reset, so the default leaves a wide margin.
    std::chrono::microseconds reset_time{50'000};
    // The chip runs its application (BOOT0 was low at its last reset): it chatters and never
    // answers a 0x7F, until a reset with BOOT0 high starts the bootloader.
    bool start_in_application = false;
    // A synchronisation at a higher rate is missed: the chip measures the 0x7F wrongly and
    // answers nothing until its next reset. Only with the host's rate told (HostRate).
    std::optional<unsigned> max_baud{};
    // Go into SRAM starts the code there (the program runs it in an emulated core); without a
    // core to run it, such a Go is refused.
    bool runs_sram_code = false;
};

// The flash of the part `config` describes: the row's flash cut to `flash_kib`, with pages of
// twice the size in one bank when `single_bank`. Empty when the row has no such part.
std::optional<FlashLayout> PartLayout(const BootloaderConfig& config);

// The frames of a command after its command byte, for counting NACK faults.
enum class FrameKind {
    Command,  // command byte and its complement
    Address,  // four address bytes and their checksum (Read, Write, Go)
    Data,     // Read's length, Write's data block, an erase's page list
};

// NACKs frames `nth` to `nth + times - 1` (1-based) of one kind, as a device
// refusing a frame would; a NACKed frame changes nothing.
struct NackFault {
    FrameKind kind = FrameKind::Data;
    std::optional<std::uint8_t> command{};  // count only frames of this command code
    unsigned nth = 1;
    unsigned times = 1;
};

struct AddressRange {
    std::uint32_t first = 0;
    std::uint32_t length = 1;  // bytes

    bool Contains(std::uint32_t address) const { return address - first < length; }
};

// Drops or corrupts one byte the device sends.
struct AnswerFault {
    std::uint8_t command = code::kGet;  // command code whose answer is hit; kSync for the sync
    unsigned nth = 1;                   // which occurrence of that command (1-based)
    std::size_t byte_index = 0;         // index among all bytes sent for that occurrence
    bool drop = false;                  // drop the byte instead of corrupting it
    std::uint8_t xor_mask = 0xFF;       // a corrupted byte is XORed with this
};

struct Faults {
    std::vector<NackFault> nacks{};
    // Handles this many bytes, then answers nothing more (an unplugged bridge).
    std::optional<std::size_t> silent_after_bytes{};
    // The link closes as the byte of this number (1-based) arrives; it gets no answer.
    std::optional<std::size_t> close_after_bytes{};
    std::vector<std::byte> sync_garbage{};  // answer the sync with these bytes; it stays unsynced
    std::chrono::microseconds erase_extra_delay{0};  // added to every erase's busy time
    std::optional<AnswerFault> answer_fault{};
    // The Write covering this flash address is acknowledged, but the byte there is stored
    // with its lowest bit inverted (a weak cell).
    std::optional<std::uint32_t> wrong_byte_at{};
    // A Read Memory whose address falls in one of these is NACKed at the address frame, as
    // bootloaders do for system areas they keep to themselves.
    std::vector<AddressRange> refused_reads{};
    // Every Read Memory from the one of this number (1-based) on is answered this much later:
    // a host still reading when its own deadline passes.
    unsigned slow_reads_from = 0;
    std::chrono::microseconds slow_read_delay{0};
};

// One command as the device received it.
struct LogEntry {
    std::uint8_t code = 0;          // command code; 0x7F for the synchronisation
    std::string_view name{};        // "Sync", "Get", "Write Memory", ...; "Unknown" for other codes
    std::uint32_t address = 0;      // Read, Write and Go target
    std::size_t length = 0;         // bytes read or written
    std::vector<unsigned> pages{};  // pages erased (every page for a mass or bank erase)
    bool accepted = false;          // false when the device answered NACK
    // Not a command: something that happened to the chip (a reset, a missed synchronisation);
    // its line is the name alone.
    bool event = false;
    std::string note{};  // an event's own text, when it is not a fixed name
};

// One line of a command log, for example "Extended Erase pages 0-32 ACK".
std::string FormatLogEntry(const LogEntry& entry);

// What the device sends in answer to one received byte.
struct Reply {
    std::chrono::microseconds busy{0};  // the device works this long before the first byte
    std::vector<std::byte> bytes{};
    // Then the chip restarts: bytes reaching it within this time after its last byte is sent
    // are lost.
    std::chrono::microseconds reset{0};
};

class Bootloader {
public:
    explicit Bootloader(BootloaderConfig config, Faults faults = {});

    // Feeds one byte from the host.
    Reply Receive(std::byte byte);
    // The rate the host sends at from now on (0: not known). A chip fixes its rate from the
    // first 0x7F after a reset: bytes sent at another rate afterwards reach it garbled and are
    // lost.
    void HostRate(unsigned baud) { host_baud_ = baud; }

    // The chip's NRST and BOOT0 inputs, as a board's lines drive them. While NRST is low the
    // chip hears and says nothing; when it goes high the chip samples BOOT0 and starts its
    // bootloader (fresh: the next 0x7F sets the rate) or its application.
    void DriveResetLow(bool low);
    void DriveBoot0High(bool high);
    bool HeldInReset() const { return held_in_reset_; }
    // A reset from inside the chip (the core's AIRCR, the watchdog): like a released NRST, it
    // samples BOOT0.
    void SystemReset();
    // The code Go started jumped into system memory: the bootloader starts afresh and waits
    // for a 0x7F.
    void ReturnFromCode();
    // The code in SRAM jumped into the flash: the firmware there runs, as after Go.
    void StartFirmwareFromCode();
    // Logs what happened to the code in SRAM (a fault) as an event.
    void LogNote(std::string text);
    // Go started code in SRAM; the bootloader is silent until a reset or ReturnFromCode.
    bool RunsCode() const;
    bool Boot0High() const { return boot0_high_; }
    // The application runs: after Go or a reset with BOOT0 low.
    bool RunsApplication() const;

    // A byte reached the code Go started in SRAM, or left it. The close-link fault counts
    // these too: the power can go while the code writes the flash. False once it has fired.
    bool CodeReceived();
    void CodeSent() { ++bytes_sent_; }
    // A close-link fault has fired: the link is gone for good.
    bool LinkClosed() const { return link_closed_; }
    // Bytes that crossed the line each way, for comparing a run with the line's limit.
    std::size_t BytesReceived() const { return bytes_received_; }
    std::size_t BytesSent() const { return bytes_sent_; }
    // The device left the bootloader with Go; it answers nothing afterwards.
    std::optional<std::uint32_t> GoAddress() const { return go_address_; }
    bool ReadProtected() const { return read_protected_; }

    const BootloaderConfig& Config() const { return config_; }
    std::span<const std::byte> Flash() const { return cells_.Bytes(); }
    // The flash and SRAM the code started by Go works on.
    FlashCells& Cells() { return cells_; }
    std::span<std::byte> Sram() { return sram_; }
    std::span<const std::byte> Otp() const { return otp_; }
    const std::vector<LogEntry>& Log() const { return log_; }
    // The read-only system memory Read Memory gives out (unique ID, flash size, option
    // bytes) at [address, address + length); empty unless wholly inside one of its blocks.
    std::vector<std::byte> SystemMemory(std::uint32_t address, std::size_t length) const;

private:
    enum class Step;

    Reply Handle(std::uint8_t byte);
    void BeginCommand(std::uint8_t command);
    bool Lists(std::uint8_t command) const;
    bool RefusedWhileProtected(std::uint8_t command) const;
    Reply OnCommand();
    Reply OnReadoutUnprotect();
    Reply Restart(Reply reply);
    void BeginFrame(Step step);
    void UpdateFrameLength();
    Reply OnFrame();
    Reply OnAddress();
    Reply OnReadLength();
    Reply OnWriteData();
    Reply OnErasePages();
    Reply OnExtendedPages();
    Reply Erase(std::vector<unsigned> pages);
    bool ProgramFlash(std::uint32_t address, std::span<const std::uint8_t> data);
    void StartAfterReset(std::string_view event);
    bool InSram(std::uint32_t address, std::size_t length) const;
    // The OTP or SRAM bytes Write Memory may store at [address, address + length); empty
    // elsewhere, and in the bootloader's own SRAM.
    std::span<std::byte> Writable(std::uint32_t address, std::size_t length);
    // What Read Memory gives for [address, address + length): flash, SRAM, OTP or one block
    // of read-only system memory. Empty when the range is not wholly inside one of them.
    std::vector<std::byte> Readable(std::uint32_t address, std::size_t length);
    bool ShouldNack(FrameKind kind);
    std::byte AckByte() const;
    std::byte NackByte() const;
    Reply Ack();
    Reply Finish(bool accepted);
    static void Append(Reply& reply, std::initializer_list<std::uint8_t> bytes);
    static void Append(Reply& reply, std::span<const std::uint8_t> bytes);
    static Reply Join(Reply first, Reply second);
    void ApplyAnswerFault(Reply& reply);
    void LogEvent(std::string_view name);

    BootloaderConfig config_;
    FlashLayout layout_;
    Faults faults_;
    FlashCells cells_;
    std::vector<std::byte> sram_;
    // A Write to an address off a unit boundary sets the flash controller's error flag, and
    // every later Write fails with it.
    bool program_error_ = false;
    std::vector<std::byte> otp_;
    std::vector<LogEntry> log_;

    Step step_;
    std::size_t bytes_received_ = 0;
    std::size_t bytes_sent_ = 0;
    bool link_closed_ = false;
    std::optional<std::uint32_t> go_address_;
    bool read_protected_ = false;
    bool held_in_reset_ = false;
    bool boot0_high_;
    unsigned host_baud_ = 0;
    unsigned sync_baud_ = 0;  // the rate fixed by the last synchronisation; 0: none

    // The command in progress.
    std::uint8_t command_ = 0;
    LogEntry entry_;
    std::vector<std::uint8_t> frame_;  // what has arrived of the frame being collected
    std::size_t frame_length_ = 0;     // bytes that frame needs, checksum included

    std::vector<unsigned> nack_frames_seen_;  // per NACK fault, matching frames so far
    unsigned answer_occurrences_ = 0;         // commands seen that the answer fault targets
    bool answer_target_ = false;              // the command in progress is the one hit
    std::size_t answer_bytes_sent_ = 0;       // bytes sent so far for the command in progress
    unsigned reads_answered_ = 0;             // Read Memory commands answered, for slow reads
};

}  // namespace sim
