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
    // Flash sizes in KiB of the parts sharing the product ID; 0 marks an unused entry.
    std::array<std::uint16_t, 3> part_sizes_kib{};
    // The option bit DBANK = 0 makes one bank of pages twice the size.
    bool single_bank_mode = false;
    // System memory the bootloader's Read Memory gives out, read-only.
    std::uint32_t uid_address = 0;           // 96-bit unique device ID, 12 bytes
    std::uint32_t flash_size_address = 0;    // flash size in KiB, 16 bits little-endian
    std::uint32_t option_bytes_address = 0;  // user option bytes word (FLASH_OPTR image); 0: none

    // A dual-bank part smaller than its row keeps bank 2 where the row has it: the flash
    // between the banks does not exist. No gap when gap_bytes is 0.
    std::uint32_t gap_start = 0;
    std::size_t gap_bytes = 0;

    // From flash_start to flash_end, any gap included.
    std::size_t FlashSize() const { return std::size_t{flash_end} - flash_start + 1; }
    std::size_t PageCount() const { return FlashSize() / page_size; }
    // The flash the part has: its size register's value.
    std::size_t ExistingSize() const { return FlashSize() - gap_bytes; }
    bool InGap(std::uint32_t address) const { return address - gap_start < gap_bytes; }
    // The first page of bank 2 (when the part has two banks).
    std::size_t Bank2FirstPage() const {
        return gap_bytes != 0 ? (gap_start + gap_bytes - flash_start) / page_size
                              : bank_page_count;
    }
};

// The chips the updater supports, as their bootloaders report them (product IDs: AN2606),
// each row at the part's largest flash size.
// - 0x469, G47x/G48x: 128, 256 or 512 KiB, two banks of 2 KiB pages from the factory; option
//   bit DBANK (bit 22 of the user option bytes, RM0440) = 0 makes one bank of 4 KiB pages. In
//   dual-bank mode bank 2 of the smaller parts starts at 0x08040000 as on the largest, after
//   a gap where no flash exists.
// - 0x479, G491/G4A1: 256 or 512 KiB in one bank of 2 KiB pages.
// - 0x482, U575/U585: 1 or 2 MiB in two banks of 8 KiB pages.
// System memory (RM0440 and RM0456, "Device electronic signature"; the CMSIS headers' UID_BASE
// and FLASHSIZE_BASE): G4 unique ID at 0x1FFF7590, flash size at 0x1FFF75E0, user option bytes
// at 0x1FFF7800; U5 unique ID at 0x0BFA0700, flash size at 0x0BFA07A0, its option bytes in
// registers only.
// clang-format off
inline constexpr std::array<FlashLayout, 3> kChips{{
    {0x469, 128, 2048, 0x08000000, 0x0807FFFF, 8, PartialUnit::FillErased, {128, 256, 512}, true,
     0x1FFF7590, 0x1FFF75E0, 0x1FFF7800},
    {0x479, 256, 2048, 0x08000000, 0x0807FFFF, 8, PartialUnit::FillErased, {256, 512}, false,
     0x1FFF7590, 0x1FFF75E0, 0x1FFF7800},
    {0x482, 128, 8192, 0x08000000, 0x081FFFFF, 16, PartialUnit::Refuse, {1024, 2048}, false,
     0x0BFA0700, 0x0BFA07A0, 0},
}};
// clang-format on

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
    bool Boot0High() const { return boot0_high_; }
    // The application runs: after Go or a reset with BOOT0 low.
    bool RunsApplication() const;

    // A close-link fault has fired: the link is gone for good.
    bool LinkClosed() const { return link_closed_; }
    // Bytes that crossed the line each way, for comparing a run with the line's limit.
    std::size_t BytesReceived() const { return bytes_received_; }
    std::size_t BytesSent() const { return bytes_sent_; }
    // The device left the bootloader with Go; it answers nothing afterwards.
    std::optional<std::uint32_t> GoAddress() const { return go_address_; }
    bool ReadProtected() const { return read_protected_; }

    const BootloaderConfig& Config() const { return config_; }
    std::span<const std::byte> Flash() const { return flash_; }
    std::span<const std::byte> Otp() const { return otp_; }
    const std::vector<LogEntry>& Log() const { return log_; }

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
    bool InFlash(std::uint32_t address, std::size_t length) const;
    // Every page of the part, none in the gap between its banks.
    std::vector<unsigned> ExistingPages() const;
    // The flash or OTP bytes at [address, address + length); empty outside both.
    std::span<std::byte> Memory(std::uint32_t address, std::size_t length);
    // What Read Memory gives for [address, address + length): flash, OTP or one block of
    // read-only system memory. Empty when the range is not wholly inside one of them.
    std::vector<std::byte> Readable(std::uint32_t address, std::size_t length);
    std::vector<std::byte> SystemMemory(std::uint32_t address, std::size_t length) const;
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
