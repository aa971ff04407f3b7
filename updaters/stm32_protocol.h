#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The STM32 system bootloader's USART protocol (ST AN3155) as this system uses
// it: the chip table, the frames as plain data, and the tunables.
namespace stm32_updater {

struct FlashConfig {
    uint16_t product_id;     // as Get ID reports it
    size_t bank_page_count;  // pages per flash bank
    size_t page_size;        // bytes
    uint32_t flash_start;    // first flash address
    uint32_t flash_end;      // last flash address (inclusive)
    // Bytes programmed at once with their ECC: a unit can be programmed once between
    // erases, so every Write covers whole units.
    size_t program_unit;
    // Where the bootloader's Read Memory finds the chip's own description; 0: not readable.
    uint32_t uid_address;           // the 96-bit unique device ID
    uint32_t flash_size_address;    // the flash size in KiB, 16 bits little-endian
    uint32_t option_bytes_address;  // the user option word, 32 bits little-endian
};

// The rows describe the largest part of each product ID; the registers tell the part in
// hand. G4 (RM0440 "Device electronic signature", "Option bytes"): unique ID 0x1FFF7590, flash
// size 0x1FFF75E0, FLASH_OPTR's image 0x1FFF7800. U5 (RM0456): unique ID 0x0BFA0700, flash size
// 0x0BFA07A0; its option bytes live in flash registers, which the bootloader does not read.
inline constexpr std::array<FlashConfig, 3> flash_configs = {{
    {0x469, 128, 2048, 0x08000000, 0x0807FFFF, 8, 0x1FFF7590, 0x1FFF75E0, 0x1FFF7800},
    {0x479, 128, 2048, 0x08000000, 0x0807FFFF, 8, 0x1FFF7590, 0x1FFF75E0, 0x1FFF7800},
    {0x482, 128, 8192, 0x08000000, 0x081FFFFF, 16, 0x0BFA0700, 0x0BFA07A0, 0},
}};

// What the chip's registers said; empty where the bootloader would not read them.
struct ChipRegisters {
    std::optional<uint16_t> flash_kib;
    std::optional<uint32_t> option_bytes;
};

// The part in hand, from its row and its registers.
struct PartGeometry {
    FlashConfig config;  // page size and flash end of this part
    // Bytes from flash_start whose pages an erase numbered from flash_start certainly names:
    // beyond them (an unknown size, the second bank of a part smaller than its row) the
    // bootloader's page numbers are not known for sure, so erased flash is not trusted there.
    size_t erase_certain_bytes = 0;
    // 0x469 whose bank mode was neither read nor stated: its page size is 2 or 4 KiB, so any
    // page number may name other pages, and nothing may be erased by number.
    bool bank_mode_unknown = false;
    // A dual-bank part smaller than its row keeps bank 2 where the row has it (RM0440: a 256
    // KiB G4's bank 2 starts at 0x08040000): no flash exists in [gap_start, + gap_bytes).
    uint32_t gap_start = 0;
    size_t gap_bytes = 0;
};
// `stated_dual_bank`: the bank mode as config.ini states it, for a 0x469 whose option word
// the bootloader will not read; the option word, when read, decides.
PartGeometry ResolveGeometry(const FlashConfig& row, const ChipRegisters& registers,
                             std::optional<bool> stated_dual_bank = std::nullopt);

// FLASH_OPTR bit 22 on 0x469 (RM0440): 1 = two banks of 2 KiB pages, 0 = one bank of 4 KiB pages.
inline constexpr uint32_t kOptionDualBank = 1u << 22;

// Null when the chip is not one of flash_configs.
const FlashConfig* FindFlashConfig(uint16_t product_id);

// Every page of the chip's flash, all banks together.
constexpr size_t ChipPageCount(const FlashConfig& config) {
    return (size_t{config.flash_end} - config.flash_start + 1) / config.page_size;
}

namespace limits {
inline constexpr std::chrono::milliseconds kByteTimeout{1000};  // per awaited byte
// A bootloader acknowledges Erase only when every page is erased: a 2 KiB page
// takes about 22 ms (a little more at worst) on the chips of flash_configs, so
// 100 ms per page leaves room for slow parts without waiting forever on a dead one.
inline constexpr std::chrono::milliseconds kEraseAckBaseTimeout{1000};
inline constexpr std::chrono::milliseconds kEraseAckTimeoutPerPage{100};
inline constexpr unsigned kMaxNacksPerChunk = 10;  // NACKs survived by one written chunk
inline constexpr size_t kWriteChunkBytes = 256;    // the protocol's maximum
// Erase (0x43) takes a count byte N - 1, and N - 1 = 0xFF asks for a global erase.
inline constexpr size_t kMaxPagesPerErase = 255;
// A run of erased bytes at least this long is skipped rather than sent inside a Write:
// a new Write costs 12 bytes of framing and acknowledges and three round trips.
inline constexpr size_t kBlankRunToSkipBytes = 32;
inline constexpr size_t kProgressStepBytes = 8192;    // progress reported after each
inline constexpr size_t kOtpReadChunkBytes = 32;      // bytes per Read Memory of the OTP area
inline constexpr size_t kRxCapacityBytes = 64;        // longest answer with a count byte
inline constexpr size_t kVerifyReadChunkBytes = 256;  // bytes per Read Memory of a verification
// Receive queue and answer buffer: a whole verification read, and its acknowledge.
inline constexpr size_t kAnswerCapacityBytes = kVerifyReadChunkBytes + 8;
// A chip left synchronised takes 0x7F as a command byte and waits, and one left inside a frame
// takes it as data: 0x7F goes out one byte at a time, each given a short while to be answered,
// until the chip answers ACK or NACK; enough bytes to end a Write's data frame (258 bytes)
// and the Write's own frames before it, and for over 3 s: a RAM loader whose host went away
// returns into the bootloader once its host has been silent for 2 s. The first is given
// longer: a fresh chip answers it, and its answer must not come after a second 0x7F, which the
// chip would take as a command.
inline constexpr std::chrono::milliseconds kFirstSyncAnswerWait{100};
inline constexpr std::chrono::milliseconds kSyncAnswerWait{8};
inline constexpr size_t kMaxSyncBytes = 380;
// Before the synchronisation the line is awaited quiet this long, at most the second: a RAM
// loader whose host ended may still answer the frames it holds, a page erase or a CRC apart.
inline constexpr std::chrono::milliseconds kStaleBytesQuiet{150};
inline constexpr std::chrono::milliseconds kStaleBytesMax{1000};
// Answers to 0x7F bytes that went out after the chip had already answered: awaited until the
// line is this long quiet, so that none is taken for the answer to the next command.
inline constexpr std::chrono::milliseconds kSyncQuiet{50};
// After Readout Unprotect's second ACK the chip erases and resets: what it sends meanwhile
// is not an answer, and it needs a fresh synchronisation.
inline constexpr std::chrono::microseconds kUnprotectResetHold{100'000};
inline constexpr std::chrono::microseconds kOutputsOnHold{100'000};   // both outputs on
inline constexpr std::chrono::microseconds kOutputAOffHold{200'000};  // before synchronising
// The bootloader fixes its rate from the first 0x7F after a reset, and ST tests it up to
// 115200 baud; many bridges and cables carry more. With the lines wired, an unanswered
// synchronisation is tried again after a reset at each of these rates below the first.
inline constexpr std::array<unsigned, 3> kFallbackBaudRates{460800, 230400, 115200};
}  // namespace limits

// The rates a connection tries in turn: `first`, then each fallback rate below it.
std::vector<unsigned> SynchronisationRates(unsigned first);

// The final acknowledge of an erase of `page_count` pages is awaited this long.
constexpr std::chrono::milliseconds EraseAckTimeout(size_t page_count) {
    return limits::kEraseAckBaseTimeout +
           limits::kEraseAckTimeoutPerPage *
               static_cast<std::chrono::milliseconds::rep>(page_count);
}

enum class Command : uint8_t {
    Get = 0x00,
    GetVersionAndReadProtection = 0x01,
    GetId = 0x02,
    ReadMemory = 0x11,
    Go = 0x21,
    WriteMemory = 0x31,
    Erase = 0x43,
    ExtendedErase = 0x44,
    ReadoutUnprotect = 0x92,
};

inline constexpr std::byte kSynchronisation{0x7F};

// The bits of the supported-commands set that Get fills.
namespace command_bit {
inline constexpr uint16_t kGet = 1u << 0;
inline constexpr uint16_t kGetVersion = 1u << 1;
inline constexpr uint16_t kGetId = 1u << 2;
inline constexpr uint16_t kReadMemory = 1u << 3;
inline constexpr uint16_t kGo = 1u << 4;
inline constexpr uint16_t kWriteMemory = 1u << 6;
inline constexpr uint16_t kErase = 1u << 7;
inline constexpr uint16_t kExtendedErase = 1u << 8;
inline constexpr uint16_t kReadoutUnprotect = 1u << 9;
}  // namespace command_bit

// Zero for codes this system does not use.
uint16_t CommandBit(std::byte code);

// The pages that [address, address + length) occupies, numbered from flash_start.
// The range must lie inside flash and length must not be 0.
struct PageRange {
    uint32_t first;
    uint32_t count;
};
PageRange PagesOccupied(const FlashConfig& config, uint32_t address, size_t length);

// An image's length with its tail padded to a whole 32-bit word.
constexpr size_t PaddedSize(size_t image_size) {
    return (image_size + 3) / 4 * 4;
}

// Where the unit holding an image's last word begins, as an offset into the image:
// everything before it is written first, that unit last.
constexpr size_t MarkerUnitOffset(size_t image_size, size_t program_unit) {
    return (image_size - 4) / program_unit * program_unit;
}

// The last Write of a run: the image's bytes from MarkerUnitOffset, its last word
// replaced by `marker` as a little-endian 32-bit value, the rest of the unit erased.
// `image` is a multiple of 4 bytes, at least 4.
std::vector<std::byte> MarkerUnit(std::span<const std::byte> image, size_t program_unit,
                                  unsigned char marker);

// One Write of an image's body: [offset, offset + length), whole programming units,
// at most one chunk.
struct WriteSegment {
    size_t offset;
    size_t length;
    bool operator==(const WriteSegment&) const = default;
};

// The Writes that program `body` (whole units). Erased flash already reads 0xFF, so
// into erased flash runs of all-0xFF units of kBlankRunToSkipBytes or more are not sent.
std::vector<WriteSegment> PlanWrites(std::span<const std::byte> body, size_t program_unit,
                                     bool flash_erased);

// code, code XOR 0xFF
std::array<std::byte, 2> CommandFrame(Command command);
// A[31:24], A[23:16], A[15:8], A[7:0], XOR of the four
std::array<std::byte, 5> GetAddressBytes(uint32_t address);
// N - 1 and its complement, for reading N bytes (1..256)
std::array<std::byte, 2> ReadLengthFrame(size_t count);
// Erase (0x43): N - 1, page numbers, checksum; no pages means the whole memory (FF 00).
std::vector<std::byte> EraseFrame(std::span<const std::byte> pages);
// Extended Erase (0x44): 16-bit N - 1, 16-bit page numbers, checksum; no pages
// means the whole memory (FF FF 00).
std::vector<std::byte> ExtendedEraseFrame(std::span<const uint16_t> pages);
// Write Memory data: L - 1, the L bytes, checksum; into `frame`, whose storage is
// reused from chunk to chunk. L is 1..256.
void BuildWriteFrame(std::span<const std::byte> chunk, std::vector<std::byte>& frame);

}  // namespace stm32_updater
