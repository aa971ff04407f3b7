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

// A simulated STM32 system bootloader speaking the USART protocol of ST's AN3155.
// Plain C++: the in-process driver double and the pseudo-terminal program both wrap it.
namespace sim {

// What the chip's bootloader does with a Write that covers only part of a programming unit.
enum class PartialUnit {
    FillErased,  // programs the rest of the unit as 0xFF (STM32G4)
    Refuse,      // NACKs the Write (STM32U5)
};

// Flash of one modelled chip; page numbers count from `flash_start`.
struct FlashLayout {
    std::uint16_t product_id;
    std::size_t bank_page_count;  // pages per bank (bank erase of Extended Erase)
    std::size_t page_size;        // bytes
    std::uint32_t flash_start;
    std::uint32_t flash_end;  // last flash address, inclusive
    // Bytes programmed at once with their ECC; each unit takes one Write between erases.
    std::size_t program_unit;
    PartialUnit partial_unit;

    std::size_t FlashSize() const { return std::size_t{flash_end} - flash_start + 1; }
    std::size_t PageCount() const { return FlashSize() / page_size; }
};

// The chips the updater supports, as their bootloaders report them.
inline constexpr std::array<FlashLayout, 3> kChips{{
    {0x469, 128, 2048, 0x08000000, 0x0807FFFF, 8, PartialUnit::FillErased},
    {0x479, 128, 2048, 0x08000000, 0x0807FFFF, 8, PartialUnit::FillErased},
    {0x482, 128, 8192, 0x08000000, 0x081FFFFF, 16, PartialUnit::Refuse},
}};

// The modelled chip with this product ID, if there is one.
std::optional<FlashLayout> FindChip(std::uint16_t product_id);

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

struct BootloaderConfig {
    FlashLayout chip = kChips[0];  // flash layout; Get ID reports chip.product_id
    EraseCommands erase_commands = EraseCommands::Extended;
    AckPair ack_pair = AckPair::Standard;
    std::uint8_t version = 0x31;        // bootloader version byte of Get and Get Version
    bool get_version_supported = true;  // Get lists 0x01 and the device answers it
    std::uint32_t otp_address = 0x1FFF7000;
    std::size_t otp_size = 1024;   // bytes
    std::vector<std::byte> otp{};  // initial OTP contents from otp_address; the rest reads 0xFF
    std::chrono::microseconds erase_time_per_page{0};       // busy time before an erase's ACK
    std::chrono::microseconds write_time_per_256_bytes{0};  // busy time before a write's ACK
    bool pace_link = false;  // bytes take their time on a 460800-baud line, 11 bits each
};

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
};

// One command as the device received it.
struct LogEntry {
    std::uint8_t code = 0;          // command code; 0x7F for the synchronisation
    std::string_view name{};        // "Sync", "Get", "Write Memory", ...; "Unknown" for other codes
    std::uint32_t address = 0;      // Read, Write and Go target
    std::size_t length = 0;         // bytes read or written
    std::vector<unsigned> pages{};  // pages erased (every page for a mass or bank erase)
    bool accepted = false;          // false when the device answered NACK
};

// One line of a command log, for example "Extended Erase pages 0-32 ACK".
std::string FormatLogEntry(const LogEntry& entry);

// What the device sends in answer to one received byte.
struct Reply {
    std::chrono::microseconds busy{0};  // the device works this long before the first byte
    std::vector<std::byte> bytes{};
};

class Bootloader {
public:
    explicit Bootloader(BootloaderConfig config, Faults faults = {});

    // Feeds one byte from the host.
    Reply Receive(std::byte byte);

    // A close-link fault has fired: the link is gone for good.
    bool LinkClosed() const { return link_closed_; }
    // Bytes that crossed the line each way, for comparing a run with the line's limit.
    std::size_t BytesReceived() const { return bytes_received_; }
    std::size_t BytesSent() const { return bytes_sent_; }
    // The device left the bootloader with Go; it answers nothing afterwards.
    std::optional<std::uint32_t> GoAddress() const { return go_address_; }

    const BootloaderConfig& Config() const { return config_; }
    std::span<const std::byte> Flash() const { return flash_; }
    std::span<const std::byte> Otp() const { return otp_; }
    const std::vector<LogEntry>& Log() const { return log_; }

private:
    enum class Step;

    Reply Handle(std::uint8_t byte);
    void BeginCommand(std::uint8_t command);
    bool Lists(std::uint8_t command) const;
    Reply OnCommand();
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
    bool InFlash(std::uint32_t address, std::size_t length) const;
    // The flash or OTP bytes at [address, address + length); empty outside both.
    std::span<std::byte> Memory(std::uint32_t address, std::size_t length);
    bool ShouldNack(FrameKind kind);
    std::byte AckByte() const;
    std::byte NackByte() const;
    Reply Ack();
    Reply Finish(bool accepted);
    static void Append(Reply& reply, std::initializer_list<std::uint8_t> bytes);
    static void Append(Reply& reply, std::span<const std::uint8_t> bytes);
    static Reply Join(Reply first, Reply second);
    void ApplyAnswerFault(Reply& reply);

    BootloaderConfig config_;
    Faults faults_;
    std::vector<std::byte> flash_;
    std::vector<bool> unit_programmed_;  // per programming unit, since its page's last erase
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

    // The command in progress.
    std::uint8_t command_ = 0;
    LogEntry entry_;
    std::vector<std::uint8_t> frame_;  // what has arrived of the frame being collected
    std::size_t frame_length_ = 0;     // bytes that frame needs, checksum included

    std::vector<unsigned> nack_frames_seen_;  // per NACK fault, matching frames so far
    unsigned answer_occurrences_ = 0;         // commands seen that the answer fault targets
    bool answer_target_ = false;              // the command in progress is the one hit
    std::size_t answer_bytes_sent_ = 0;       // bytes sent so far for the command in progress
};

}  // namespace sim
