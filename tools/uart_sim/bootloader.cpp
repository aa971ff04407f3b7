/*
 * Simulates a chip's serial bootloader as a state machine fed one byte at a time. Receive applies
 * the link faults and passes the byte to Handle, which acts according to step_; a command byte and
 * its complement lead to OnCommand, which answers at once or starts collecting a frame in frame_.
 * UpdateFrameLength decides when that frame is complete, and OnFrame hands it to the handler for
 * the step. BeginCommand opens entry_, the handlers fill it in, and Finish logs it with the final
 * ACK or NACK. Resets and returns from loaded code put step_ back to where a new session begins.
 */
#include "tools/uart_sim/bootloader.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace sim {

namespace {

// Both the initial content of the OTP area and the value OnWriteData demands of OTP bytes before
// it programs them.
constexpr std::byte kErased{0xFF};
constexpr std::string_view kSyncMissed = "Sync missed: the rate is above the chip's limit";
constexpr std::size_t kWriteAlignmentBytes = 4;  // Write Memory takes whole 32-bit words
// Extended Erase counts from this value up are special erases, not page counts.
constexpr std::uint16_t kSpecialEraseFirst = 0xFFF0;
// The special counts are followed only by their checksum, so a whole-chip erase is the frame FF FF
// 00 and a bank 1 erase is FF FE 01.
constexpr std::uint16_t kMassErase = 0xFFFF;
constexpr std::uint16_t kBank1Erase = 0xFFFE;
constexpr std::uint16_t kBank2Erase = 0xFFFD;
// Taken as a count, this value means the whole memory, so an ordinary Erase list ends at count
// 0xFE, which is 255 pages.
constexpr std::uint8_t kLegacyMassErase = 0xFF;

// The "Unknown" of the default case is more than a label: FormatLogEntry compares against it to
// decide whether to print the raw command code.
std::string_view CommandName(std::uint8_t command) {
    switch (command) {
        case code::kGet:
            return "Get";
        case code::kGetVersion:
            return "Get Version";
        case code::kGetId:
            return "Get ID";
        case code::kReadMemory:
            return "Read Memory";
        case code::kGo:
            return "Go";
        case code::kWriteMemory:
            return "Write Memory";
        case code::kErase:
            return "Erase";
        case code::kExtendedErase:
            return "Extended Erase";
        case code::kWriteProtect:
            return "Write Protect";
        case code::kWriteUnprotect:
            return "Write Unprotect";
        case code::kReadoutProtect:
            return "Readout Protect";
        case code::kReadoutUnprotect:
            return "Readout Unprotect";
        default:
            return "Unknown";
    }
}

// Computes the checksum the frames end with. The address 0x08004000 arrives as 08 00 40 00 and
// needs the checksum 0x48.
std::uint8_t Xor(std::span<const std::uint8_t> bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), std::uint8_t{0},
                           [](std::uint8_t a, std::uint8_t b) { return std::uint8_t(a ^ b); });
}

std::vector<unsigned> PageRange(std::size_t first, std::size_t count) {
    std::vector<unsigned> pages(count);
    std::iota(pages.begin(), pages.end(), static_cast<unsigned>(first));
    return pages;
}

// Puts the lowest byte first: 512 in two bytes becomes 00 02. More than four bytes must not be
// asked for, because shifting a 32-bit value by 32 or more is undefined.
std::vector<std::uint8_t> LittleEndian(std::uint32_t value, std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

// Turns an impossible configuration into an exception inside the constructor's initializer list,
// before the flash cells are built from the layout.
FlashLayout CheckedLayout(const BootloaderConfig& config) {
    const auto layout = PartLayout(config);
    if (!layout) {
        throw std::invalid_argument("no part of this chip has that flash size or bank mode");
    }
    return *layout;
}

}  // namespace

// The steps from Address to ExtendedPages share one collecting branch in Handle and differ in
// their length rule and handler. A further collecting step needs a case in Handle, in
// UpdateFrameLength and in OnFrame.
enum class Bootloader::Step {
    Unsynced,       // waiting for the 0x7F that sets the baud rate
    Command,        // waiting for a command byte
    Complement,     // waiting for the command byte's complement
    Address,        // collecting an address frame
    ReadLength,     // collecting Read's length and its complement
    WriteData,      // collecting Write's count, data and checksum
    ErasePages,     // collecting Erase's page list
    ExtendedPages,  // collecting Extended Erase's page list
    Gone,           // left the bootloader with Go, or started the application from a reset
    RunsCode,       // Go started the code in SRAM
    Deaf,           // took a 0x7F at a rate above its limit and answers nothing until a reset
};

// Derives the layout of the configured part from the chip's full layout. Gives nullopt for
// single-bank mode on a chip without it, and for a flash size the chip is not sold in.
std::optional<FlashLayout> PartLayout(const BootloaderConfig& config) {
    FlashLayout part = config.chip;
    // Taken before anything is changed, because the bank share and the gap below are worked out
    // relative to the full chip.
    const std::size_t full_size = part.FlashSize();
    if (config.single_bank) {
        if (!part.single_bank_mode) return std::nullopt;
        part.page_size *= 2;
        // The single bank spans all pages, counted after page_size has been doubled.
        part.bank_page_count = part.PageCount();
    }
    if (config.flash_kib) {
        const auto& sizes = part.part_sizes_kib;
        // A size of zero is refused even if the chip's list were to contain it.
        if (*config.flash_kib == 0 ||
            std::find(sizes.begin(), sizes.end(), *config.flash_kib) == sizes.end()) {
            return std::nullopt;
        }
        const std::size_t size = std::size_t{*config.flash_kib} * 1024;
        // A bank keeps its share of the flash; pages stay numbered from flash_start on.
        part.bank_page_count = part.bank_page_count * size / full_size;
        // flash_end is the address of the last byte, not one past it: 256 KiB from 0x08000000 end
        // at 0x0803FFFF.
        part.flash_end = static_cast<std::uint32_t>(part.flash_start + size - 1);
        // Bank 2 of a smaller dual-bank 0x469 stays at 0x08040000 (RM0440).
        if (part.single_bank_mode && !config.single_bank && size < full_size) {
            // With 256 of 512 KiB and flash_start at 0x08000000, bank 1 ends at 0x0801FFFF, the
            // gap covers 128 KiB from 0x08020000, and bank 2 runs from 0x08040000 to 0x0805FFFF.
            // This flash_end replaces the one computed for contiguous flash above.
            part.gap_start = static_cast<std::uint32_t>(part.flash_start + size / 2);
            part.gap_bytes = full_size / 2 - size / 2;
            part.flash_end =
                static_cast<std::uint32_t>(part.flash_start + full_size / 2 + size / 2 - 1);
        }
    }
    return part;
}

// Renders one log line. A note is returned as it stands, an event is its name alone, and a command
// gets its operands and outcome, as in "Write Memory 0x08000000 256 ACK". A command refused before
// its address or length arrived shows zeros there.
std::string FormatLogEntry(const LogEntry& entry) {
    if (entry.event && !entry.note.empty()) return entry.note;
    std::string line(entry.name);
    if (entry.event) return line;
    // The inserter appends through the string itself, so it can be mixed freely with the +=
    // operations on line below.
    auto out = std::back_inserter(line);
    switch (entry.code) {
        case code::kReadMemory:
        case code::kWriteMemory:
            fmt::format_to(out, " 0x{:08x} {}", entry.address, entry.length);
            break;
        case code::kGo:
            fmt::format_to(out, " 0x{:08x}", entry.address);
            break;
        default:
            if (entry.name == "Unknown") fmt::format_to(out, " 0x{:02x}", entry.code);
            break;
    }
    if (!entry.pages.empty()) {
        line += " pages ";
        // Runs of consecutive pages as first-last.
        for (std::size_t i = 0; i < entry.pages.size();) {
            // j moves to the last page of the run that starts at i. Pages 0, 1, 2, 5 come out as
            // "0-2,5"; a repeated or descending page number breaks the run and is listed
            // separately, so the order of the request stays visible.
            std::size_t j = i;
            while (j + 1 < entry.pages.size() && entry.pages[j + 1] == entry.pages[j] + 1) ++j;
            if (i > 0) line += ',';
            fmt::format_to(out, "{}", entry.pages[i]);
            if (j > i) fmt::format_to(out, "-{}", entry.pages[j]);
            i = j + 1;
        }
    }
    line += entry.accepted ? " ACK" : " NACK";
    return line;
}

// Members are initialised in the order the class declares them, so config_ must precede layout_,
// and both must precede the members built from them. Starting in the application takes precedence
// over starting synchronised. Each NACK fault gets its own frame counter.
Bootloader::Bootloader(BootloaderConfig config, Faults faults)
    : config_(std::move(config)),
      layout_(CheckedLayout(config_)),
      faults_(std::move(faults)),
      cells_(layout_, config_.flash),
      sram_(layout_.sram_bytes),
      otp_(config_.otp_size, kErased),
      step_(config_.start_in_application ? Step::Gone
            : config_.start_synchronised ? Step::Command
                                         : Step::Unsynced),
      read_protected_(config_.read_protected),
      boot0_high_(!config_.start_in_application),
      nack_frames_seen_(faults_.nacks.size(), 0) {
    if (config_.otp.size() > otp_.size()) {
        throw std::invalid_argument("OTP contents larger than the OTP area");
    }
    // OTP contents shorter than the area leave the remaining bytes erased, and so still
    // programmable.
    std::copy(config_.otp.begin(), config_.otp.end(), otp_.begin());
}

// Counts a byte against the same closing limit as Receive, but without feeding the state machine.
// With close_after_bytes at 3, the first two calls return true and the third, which closes the
// link, returns false.
bool Bootloader::CodeReceived() {
    if (link_closed_) return false;
    ++bytes_received_;
    if (faults_.close_after_bytes && bytes_received_ >= *faults_.close_after_bytes)
        link_closed_ = true;
    return !link_closed_;
}

Reply Bootloader::Receive(std::byte byte) {
    // These bytes return before the counter, so what is sent to a running application or a chip
    // held in reset does not bring the byte-count faults nearer.
    if (link_closed_ || step_ == Step::Gone || step_ == Step::RunsCode || held_in_reset_) return {};
    // Bytes at another rate than the one the chip measured reach it as framing errors.
    if (host_baud_ != 0 && sync_baud_ != 0 && host_baud_ != sync_baud_ && step_ != Step::Unsynced)
        return {};
    ++bytes_received_;
    // The byte that reaches the limit is itself lost: with a limit of 10, the tenth byte closes
    // the link and is not handled.
    if (faults_.close_after_bytes && bytes_received_ >= *faults_.close_after_bytes) {
        link_closed_ = true;
        return {};
    }
    // Here the comparison is strict, so with a limit of 10 the tenth byte is still handled and the
    // eleventh is the first to be ignored. The link stays open.
    if (faults_.silent_after_bytes && bytes_received_ > *faults_.silent_after_bytes) return {};
    Reply reply = Handle(std::to_integer<std::uint8_t>(byte));
    // The fault alters the answer after the command has been carried out and logged, so the log
    // shows what the chip did and not what the host saw.
    ApplyAnswerFault(reply);
    bytes_sent_ += reply.bytes.size();
    return reply;
}

Reply Bootloader::Handle(std::uint8_t byte) {
    switch (step_) {
        case Step::Unsynced:
            if (byte != code::kSync) return {};  // noise before the baud rate is known
            // A host rate of 0 never exceeds the limit, so a host that sets no rate can
            // synchronise with every configuration.
            if (config_.max_baud && host_baud_ > *config_.max_baud) {
                LogEvent(kSyncMissed);
                step_ = Step::Deaf;
                return {};
            }
            sync_baud_ = host_baud_;
            BeginCommand(code::kSync);
            // BeginCommand runs for the sync byte too, so that an answer fault can target its ACK.
            // CommandName does not know the byte, hence the name set here.
            entry_.name = "Sync";
            // Garbage replaces the ACK and the step stays Unsynced, so the next 0x7F is a fresh
            // attempt. Finish is bypassed because it would move on to Step::Command, which is why
            // the entry is logged here.
            if (!faults_.sync_garbage.empty()) {
                log_.push_back(entry_);
                return Reply{{}, faults_.sync_garbage};
            }
            step_ = Step::Command;
            return Finish(true);
        case Step::Command:
            // Any value is accepted here and judged with its complement. A second 0x7F in a
            // synchronised session thus gets no answer by itself; a third one is then a wrong
            // complement, since 0x80 would be needed, and draws a NACK.
            BeginCommand(byte);
            step_ = Step::Complement;
            return {};
        case Step::Complement: {
            const bool valid =
                byte == (command_ ^ 0xFF) && Lists(command_) && !RefusedWhileProtected(command_);
            // ShouldNack stands first so that it counts the frame even when the frame is invalid;
            // behind the || it would be skipped. The frame handlers keep the same order.
            if (ShouldNack(FrameKind::Command) || !valid) return Finish(false);
            return OnCommand();
        }
        case Step::Address:
        case Step::ReadLength:
        case Step::WriteData:
        case Step::ErasePages:
        case Step::ExtendedPages:
            // The needed length is worked out again after each byte, because the count that fixes
            // it is part of the frame. A Write first needs 1 byte and, once 0x03 has arrived, 6.
            frame_.push_back(byte);
            UpdateFrameLength();
            if (frame_.size() < frame_length_) return {};
            return OnFrame();
        case Step::Gone:
        case Step::RunsCode:
        case Step::Deaf:
            break;
    }
    return {};
}

// Repeating the current level does nothing, so it neither logs nor restarts. While the pin is low
// step_ keeps its old value; held_in_reset_ is what silences Receive and the Runs methods.
void Bootloader::DriveResetLow(bool low) {
    if (low == held_in_reset_) return;
    held_in_reset_ = low;
    if (low) {
        LogEvent("Reset held");
        return;
    }
    // BOOT0 counts as it stands at the release, so a host may change it while it holds the chip in
    // reset.
    StartAfterReset(boot0_high_ ? "Reset released, BOOT0 high: bootloader"
                                : "Reset released, BOOT0 low: application");
}

// Restarts the chip without the reset pin: held_in_reset_ is left as it is.
void Bootloader::SystemReset() {
    StartAfterReset(boot0_high_ ? "System reset, BOOT0 high: bootloader"
                                : "System reset, BOOT0 low: application");
}

// What a reset clears: the session, its rate, the flash controller's error flag. SRAM keeps
// its contents.
void Bootloader::StartAfterReset(std::string_view event) {
    program_error_ = false;
    // Zero means that no rate has been measured, which turns off the rate comparison in Receive
    // until the next sync.
    sync_baud_ = 0;
    go_address_.reset();
    step_ = boot0_high_ ? Step::Unsynced : Step::Gone;
    LogEvent(event);
}

// Unlike a reset, this jump does not consult BOOT0 and leaves program_error_ set, so flash writes
// that failed before keep failing.
void Bootloader::ReturnFromCode() {
    // The ROM starts the bootloader afresh: the next 0x7F measures the rate again.
    sync_baud_ = 0;
    go_address_.reset();
    step_ = Step::Unsynced;
    LogEvent("Code jumped into system memory: bootloader");
}

// From here on RunsApplication is true and Receive drops all bytes until a reset.
void Bootloader::StartFirmwareFromCode() {
    step_ = Step::Gone;
    LogEvent("Code started the firmware in flash");
}

// Only records and logs the level. A running session or application carries on, and the new level
// takes effect in StartAfterReset.
void Bootloader::DriveBoot0High(bool high) {
    if (high == boot0_high_) return;
    boot0_high_ = high;
    LogEvent(high ? "BOOT0 high" : "BOOT0 low");
}

// Step::Gone stands for the application whether it came from a reset, from Go or from loaded code.
// A chip held in reset runs nothing, although step_ still says otherwise.
bool Bootloader::RunsApplication() const {
    return step_ == Step::Gone && !held_in_reset_;
}

bool Bootloader::RunsCode() const {
    return step_ == Step::RunsCode && !held_in_reset_;
}

void Bootloader::LogEvent(std::string_view name) {
    LogEntry event;
    event.name = name;
    event.event = true;
    log_.push_back(std::move(event));
}

// For text built at run time: the entry takes over the string, and FormatLogEntry prints it in
// place of a name.
void Bootloader::LogNote(std::string text) {
    LogEntry event;
    event.event = true;
    event.note = std::move(text);
    log_.push_back(std::move(event));
}

// Starts a new log entry and resets the answer byte count that ApplyAnswerFault works with.
void Bootloader::BeginCommand(std::uint8_t command) {
    command_ = command;
    entry_ = LogEntry{command, CommandName(command), 0, 0, {}, false};
    answer_target_ = false;
    answer_bytes_sent_ = 0;
    if (faults_.answer_fault && faults_.answer_fault->command == command) {
        // Occurrences count from 1 and by command byte, before the complement is checked, so an
        // attempt with a bad complement counts as well. With nth at 2, the second attempt is the
        // target.
        answer_target_ = ++answer_occurrences_ == faults_.answer_fault->nth;
    }
}

// Decides which commands get past their complement byte; the answer to Get also consults it for
// the two erase commands.
bool Bootloader::Lists(std::uint8_t command) const {
    switch (command) {
        case code::kGet:
        case code::kGetId:
        case code::kReadMemory:
        case code::kGo:
        case code::kWriteMemory:
            return true;
        case code::kGetVersion:
            return config_.get_version_supported;
        case code::kReadoutProtect:
        case code::kReadoutUnprotect:
            return true;
        case code::kErase:
            return config_.erase_commands == EraseCommands::Legacy ||
                   config_.erase_commands == EraseCommands::Both;
        case code::kExtendedErase:
            return config_.erase_commands == EraseCommands::Extended ||
                   config_.erase_commands == EraseCommands::Both;
        default:
            return false;  // unknown, or a write protection command this device refuses
    }
}

// Read protection level 1 shuts every command that reaches the memory, and Readout Protect
// has nothing left to do.
bool Bootloader::RefusedWhileProtected(std::uint8_t command) const {
    // Get, Get Version, Get ID and Readout Unprotect stay available under protection, so a host
    // can still identify the chip and lift it.
    if (!read_protected_) return false;
    switch (command) {
        case code::kReadMemory:
        case code::kGo:
        case code::kWriteMemory:
        case code::kErase:
        case code::kExtendedErase:
        case code::kReadoutProtect:
            return true;
        default:
            return false;
    }
}

Reply Bootloader::OnCommand() {
    switch (command_) {
        case code::kGet: {
            std::vector<std::uint8_t> listed{code::kGet};
            if (config_.get_version_supported) listed.push_back(code::kGetVersion);
            listed.insert(listed.end(),
                          {code::kGetId, code::kReadMemory, code::kGo, code::kWriteMemory});
            if (Lists(code::kErase)) listed.push_back(code::kErase);
            if (Lists(code::kExtendedErase)) listed.push_back(code::kExtendedErase);
            // The write protection codes are announced although Lists refuses them, so a host
            // finds them in the list and gets a NACK on using them.
            listed.insert(listed.end(), {code::kWriteProtect, code::kWriteUnprotect,
                                         code::kReadoutProtect, code::kReadoutUnprotect});
            Reply reply = Ack();
            // The count byte is the number of bytes that follow, minus one: version + codes.
            Append(reply, {static_cast<std::uint8_t>(listed.size()), config_.version});
            // With Get Version and only Extended Erase there are 11 codes: the count byte is 0x0B,
            // 12 bytes follow it, and the final ACK makes the whole answer 15 bytes.
            Append(reply, listed);
            return Join(std::move(reply), Finish(true));
        }
        case code::kGetVersion: {
            Reply reply = Ack();
            // Two option bytes kept at zero, as the bootloaders of these chips send them.
            Append(reply, {config_.version, 0x00, 0x00});
            return Join(std::move(reply), Finish(true));
        }
        case code::kGetId: {
            Reply reply = Ack();
            const auto id = layout_.product_id;
            // The ID goes out high byte first, after a count of 1 that stands for two bytes: 0x469
            // is sent as 01 04 69.
            Append(reply,
                   {0x01, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
            return Join(std::move(reply), Finish(true));
        }
        case code::kReadMemory:
        case code::kGo:
        case code::kWriteMemory:
            // This ACK is only an interim one. The command stays open and unlogged until a frame
            // handler calls Finish.
            BeginFrame(Step::Address);
            return Ack();
        case code::kErase:
            BeginFrame(Step::ErasePages);
            return Ack();
        case code::kExtendedErase:
            BeginFrame(Step::ExtendedPages);
            return Ack();
        case code::kReadoutProtect:
            read_protected_ = true;
            // Restart has to come after Finish, which sets Step::Command; the other way round the
            // session would survive the reset.
            return Restart(Join(Ack(), Finish(true)));
        case code::kReadoutUnprotect:
            return OnReadoutUnprotect();
        default:
            return Finish(false);
    }
}

// The whole flash is erased, never the OTP, before the second ACK. A reply has one busy time,
// so the erase holds back the first ACK as well; on these chips a mass erase takes about as
// long as one page's.
Reply Bootloader::OnReadoutUnprotect() {
    // The pages are kept in the entry so that the log shows what the unprotect erased.
    entry_.pages = cells_.ExistingPages();
    for (unsigned page : entry_.pages) cells_.ErasePage(page);
    read_protected_ = false;
    Reply reply = Join(Ack(), Finish(true));
    reply.busy = config_.erase_time_per_page + faults_.erase_extra_delay;
    return Restart(std::move(reply));
}

// The chip resets after its answer: a new session starts with a new 0x7F, and the reset
// clears the flash controller's error flag.
Reply Bootloader::Restart(Reply reply) {
    step_ = Step::Unsynced;
    sync_baud_ = 0;
    program_error_ = false;
    // Hands the length of the reset to the caller along with the answer; no time passes in here.
    reply.reset = config_.reset_time;
    return reply;
}

void Bootloader::BeginFrame(Step step) {
    // The step must be set before UpdateFrameLength, which picks the length rule by it.
    step_ = step;
    frame_.clear();
    UpdateFrameLength();
}

// How many bytes the frame being collected needs, from what has arrived of it so far.
void Bootloader::UpdateFrameLength() {
    const std::size_t have = frame_.size();
    switch (step_) {
        case Step::Address:
            frame_length_ = 5;
            break;
        case Step::ReadLength:
            frame_length_ = 2;
            break;
        case Step::WriteData:  // count, count + 1 bytes, checksum
            // A count of 0xFF means 256 data bytes, so the longest Write frame has 258 bytes.
            frame_length_ = have == 0 ? 1 : std::size_t{frame_[0]} + 3;
            break;
        case Step::ErasePages:  // count, count + 1 pages, checksum; or FF 00
            frame_length_ = have == 0                       ? 1
                            : frame_[0] == kLegacyMassErase ? 2
                                                            : std::size_t{frame_[0]} + 3;
            break;
        case Step::ExtendedPages: {  // count (2), pages (2 each), checksum; or special + checksum
            // The count is two bytes wide, so nothing can be said about the length until both are
            // in.
            if (have < 2) {
                frame_length_ = 2;
                break;
            }
            const auto count = static_cast<std::uint16_t>(frame_[0] << 8 | frame_[1]);
            // Count 0x0001 announces two pages, making 2 + 4 + 1 = 7 bytes.
            frame_length_ = count >= kSpecialEraseFirst ? 3 : 2 + 2 * (std::size_t{count} + 1) + 1;
            break;
        }
        default:
            frame_length_ = 0;
            break;
    }
}

Reply Bootloader::OnFrame() {
    switch (step_) {
        case Step::Address:
            return OnAddress();
        case Step::ReadLength:
            return OnReadLength();
        case Step::WriteData:
            return OnWriteData();
        case Step::ErasePages:
            return OnErasePages();
        case Step::ExtendedPages:
            return OnExtendedPages();
        default:
            return {};
    }
}

Reply Bootloader::OnAddress() {
    const bool checksum_ok = Xor(std::span(frame_).first(4)) == frame_[4];
    const std::uint32_t address = std::uint32_t{frame_[0]} << 24 | std::uint32_t{frame_[1]} << 16 |
                                  std::uint32_t{frame_[2]} << 8 | frame_[3];
    // Stored ahead of the checks, so that a refused address appears in the log too. It also
    // carries the address over to the data frame, since BeginFrame clears frame_.
    entry_.address = address;
    if (ShouldNack(FrameKind::Address) || !checksum_ok) return Finish(false);
    if (command_ == code::kGo) {
        // Go into SRAM needs eight bytes of SRAM from the address on and a chip configured to run
        // such code; in flash one existing byte is enough.
        const bool in_sram = config_.runs_sram_code && InSram(address, 8);
        if (!cells_.Contains(address, 1) && !in_sram) return Finish(false);
        Reply reply = Finish(true);
        // Set after Finish, whose Step::Command is then replaced, so the ACK still goes out but no
        // further command is taken.
        go_address_ = address;
        step_ = in_sram ? Step::RunsCode : Step::Gone;  // the firmware or the loaded code runs now
        return reply;
    }
    if (command_ == code::kReadMemory) {
        const bool refused =
            std::any_of(faults_.refused_reads.begin(), faults_.refused_reads.end(),
                        [&](const AddressRange& r) { return r.Contains(address); });
        // Only the first byte is checked at this point, as the length is not known yet;
        // OnReadLength checks the whole range.
        if (refused || Readable(address, 1).empty()) return Finish(false);
    } else if (!cells_.Contains(address, 1) && Writable(address, 1).empty()) {
        return Finish(false);
    }
    BeginFrame(command_ == code::kReadMemory ? Step::ReadLength : Step::WriteData);
    return Ack();
}

Reply Bootloader::OnReadLength() {
    const bool valid = frame_[1] == (frame_[0] ^ 0xFF);
    // The host sends the length minus one: FF 00 asks for 256 bytes.
    const std::size_t length = std::size_t{frame_[0]} + 1;
    entry_.length = length;
    if (ShouldNack(FrameKind::Data) || !valid) return Finish(false);
    const auto memory = Readable(entry_.address, length);
    // The length is at least 1, so an empty result can only mean a refusal. A range that runs past
    // the end of its memory is refused as a whole, not shortened.
    if (memory.empty()) return Finish(false);
    Reply reply = Finish(true);
    reply.bytes.insert(reply.bytes.end(), memory.begin(), memory.end());
    // Zero switches the delay off. With a value of 3, the third successful read and every later
    // one are slowed; refused reads do not count.
    if (faults_.slow_reads_from != 0 && ++reads_answered_ >= faults_.slow_reads_from)
        reply.busy += faults_.slow_read_delay;
    return reply;
}

Reply Bootloader::OnWriteData() {
    const std::size_t length = std::size_t{frame_[0]} + 1;
    const auto data = std::span(frame_).subspan(1, length);
    const bool checksum_ok = Xor(std::span(frame_).first(frame_.size() - 1)) == frame_.back();
    entry_.length = length;
    // The length must be a multiple of four: a count byte of 0x05, for six bytes, is refused even
    // with a correct checksum.
    if (ShouldNack(FrameKind::Data) || !checksum_ok || length % kWriteAlignmentBytes != 0) {
        return Finish(false);
    }
    // A block that starts in flash but runs past it fails this test, finds no writable memory in
    // the other branch either, and gets a NACK.
    if (cells_.Contains(entry_.address, length)) {
        if (!ProgramFlash(entry_.address, data)) return Finish(false);
    } else {
        const auto memory = Writable(entry_.address, length);
        // OTP bytes can be programmed once: anything but erased bytes is refused.
        const bool otp = !InSram(entry_.address, length);
        if (memory.empty() || (otp && !std::all_of(memory.begin(), memory.end(),
                                                   [](std::byte b) { return b == kErased; }))) {
            return Finish(false);
        }
        std::transform(data.begin(), data.end(), memory.begin(),
                       [](std::uint8_t b) { return std::byte{b}; });
    }
    Reply reply = Finish(true);
    // The time scales with the length, so 128 bytes take half the configured time. Multiplying
    // before dividing keeps short blocks from losing it to rounding.
    reply.busy = config_.write_time_per_256_bytes * static_cast<long>(length) / 256;
    return reply;
}

// A Write off a unit boundary sets the flash controller's error flag, and every later Write
// fails with it until a reset.
bool Bootloader::ProgramFlash(std::uint32_t address, std::span<const std::uint8_t> data) {
    if (program_error_) return false;
    const auto result = cells_.Write(address, data, layout_.partial_unit == PartialUnit::Refuse);
    // Only an OffUnit result latches the flag; any other failure refuses this block and leaves
    // later ones a chance.
    if (result == FlashCells::Program::OffUnit) program_error_ = true;
    if (result != FlashCells::Program::Done) return false;
    // The unsigned subtraction checks both bounds at once: for a block at 0x08000100, a fault at
    // 0x080000FF wraps to 0xFFFFFFFF and misses. The block is still acknowledged, so only reading
    // back reveals the altered byte.
    if (faults_.wrong_byte_at && *faults_.wrong_byte_at - address < data.size()) {
        cells_.FlipLowBit(*faults_.wrong_byte_at);
    }
    return true;
}

Reply Bootloader::OnErasePages() {
    const bool checksum_ok = Xor(std::span(frame_).first(frame_.size() - 1)) == frame_.back();
    if (ShouldNack(FrameKind::Data)) return Finish(false);
    if (frame_[0] == kLegacyMassErase) {
        // The whole-memory form carries the complement of 0xFF instead of a checksum.
        if (frame_[1] != 0x00) return Finish(false);
        return Erase(cells_.ExistingPages());
    }
    // Tested only now because the whole-memory form FF 00 would fail it: its checksum would have
    // to be FF.
    if (!checksum_ok) return Finish(false);
    // One byte per page: 01 04 05 00 erases pages 4 and 5, as 01, 04 and 05 XOR to 00.
    std::vector<unsigned> pages(frame_.begin() + 1, frame_.end() - 1);
    return Erase(std::move(pages));
}

Reply Bootloader::OnExtendedPages() {
    const bool checksum_ok = Xor(std::span(frame_).first(frame_.size() - 1)) == frame_.back();
    if (ShouldNack(FrameKind::Data) || !checksum_ok) return Finish(false);
    const auto count = static_cast<std::uint16_t>(frame_[0] << 8 | frame_[1]);
    const std::size_t bank = layout_.bank_page_count;
    switch (count) {
        case kMassErase:
            return Erase(cells_.ExistingPages());
        case kBank1Erase:
            return Erase(PageRange(0, std::min(bank, layout_.PageCount())));
        case kBank2Erase: {
            const std::size_t first = layout_.Bank2FirstPage();
            // Refuses the erase on a part that has no second bank, and keeps the subtraction below
            // from wrapping.
            if (layout_.PageCount() <= first) return Finish(false);
            return Erase(PageRange(first, std::min(bank, layout_.PageCount() - first)));
        }
        default:
            break;
    }
    // The remaining special values, 0xFFF0 to 0xFFFC, were collected as three-byte frames and end
    // here with a NACK.
    if (count >= kSpecialEraseFirst) return Finish(false);
    std::vector<unsigned> pages;
    // Starts behind the count and stops before the checksum: in the 7-byte frame 00 01 00 05 00 06
    // 02, i takes 2 and 4 and yields pages 5 and 6.
    for (std::size_t i = 2; i + 1 < frame_.size(); i += 2) {
        pages.push_back(unsigned{frame_[i]} << 8 | frame_[i + 1]);
    }
    return Erase(std::move(pages));
}

// All or nothing: every page is checked before the first is erased, so one bad number leaves the
// flash untouched. The list is logged even when refused, and a page named twice counts twice in
// the busy time.
Reply Bootloader::Erase(std::vector<unsigned> pages) {
    entry_.pages = std::move(pages);
    // A page past the part's last, or where no flash exists, is refused.
    const bool valid = std::all_of(entry_.pages.begin(), entry_.pages.end(),
                                   [&](unsigned page) { return cells_.PageExists(page); });
    if (!valid) return Finish(false);
    for (unsigned page : entry_.pages) cells_.ErasePage(page);
    Reply reply = Finish(true);
    reply.busy = config_.erase_time_per_page * static_cast<long>(entry_.pages.size()) +
                 faults_.erase_extra_delay;
    return reply;
}

bool Bootloader::InSram(std::uint32_t address, std::size_t length) const {
    // Compares by subtraction because address plus length could wrap around at the top of the
    // 32-bit range.
    return address >= kSramStart && address - kSramStart < sram_.size() &&
           length <= sram_.size() - (address - kSramStart);
}

// Copies the range out of the one memory that contains it entirely, trying flash, SRAM, OTP and
// system memory in turn. An empty vector means that the range cannot be read.
std::vector<std::byte> Bootloader::Readable(std::uint32_t address, std::size_t length) {
    if (cells_.Contains(address, length)) {
        const auto flash = cells_.Bytes().subspan(address - layout_.flash_start, length);
        return {flash.begin(), flash.end()};
    }
    if (InSram(address, length)) {
        const auto ram = std::span(sram_).subspan(address - kSramStart, length);
        return {ram.begin(), ram.end()};
    }
    const std::uint32_t otp = config_.otp_address;
    if (address >= otp && address - otp < otp_.size() && length <= otp_.size() - (address - otp)) {
        const auto bytes = std::span(otp_).subspan(address - otp, length);
        return {bytes.begin(), bytes.end()};
    }
    return SystemMemory(address, length);
}

std::vector<std::byte> Bootloader::SystemMemory(std::uint32_t address, std::size_t length) const {
    const std::uint32_t options = UserOptionBytes(layout_);
    const auto flash_kib = static_cast<std::uint32_t>(layout_.ExistingSize() / 1024);
    const std::array<std::pair<std::uint32_t, std::vector<std::uint8_t>>, 3> blocks{{
        {layout_.uid_address, {config_.uid.begin(), config_.uid.end()}},
        {layout_.flash_size_address, LittleEndian(flash_kib, 2)},
        {layout_.option_bytes_address, LittleEndian(options, 4)},
    }};
    for (const auto& [first, bytes] : blocks) {
        const AddressRange block{first, static_cast<std::uint32_t>(bytes.size())};
        // A block whose address is 0 counts as absent.
        if (first == 0 || !block.Contains(address)) continue;
        const std::size_t offset = address - first;
        // A read must stay inside its block: the flash size field has two bytes, so four bytes
        // from its address are refused.
        if (length > bytes.size() - offset) return {};
        std::vector<std::byte> out(length);
        std::transform(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + length), out.begin(),
                       [](std::uint8_t b) { return std::byte{b}; });
        return out;
    }
    return {};
}

// Returns a view into the live memory, so the caller's writes land directly in sram_ or otp_. An
// empty span means refusal. Flash is left out because it has to go through ProgramFlash.
std::span<std::byte> Bootloader::Writable(std::uint32_t address, std::size_t length) {
    if (InSram(address, length)) {
        // SRAM below this address can be read but not written.
        if (address < kSramFirstWritable) return {};
        return std::span(sram_).subspan(address - kSramStart, length);
    }
    const std::uint32_t otp = config_.otp_address;
    if (address >= otp && address - otp < otp_.size() && length <= otp_.size() - (address - otp)) {
        return std::span(otp_).subspan(address - otp, length);
    }
    return {};
}

bool Bootloader::ShouldNack(FrameKind kind) {
    bool nack = false;
    for (std::size_t i = 0; i < faults_.nacks.size(); ++i) {
        const NackFault& fault = faults_.nacks[i];
        if (fault.kind != kind || (fault.command && *fault.command != command_)) continue;
        // Each matching fault counts the frame, even when an earlier one has already decided on a
        // NACK, so the faults stay independent.
        const unsigned seen = ++nack_frames_seen_[i];
        // With nth at 2 and times at 3, frames 2, 3 and 4 are refused; with times at 0, none is.
        nack = nack || (seen >= fault.nth && seen - fault.nth < fault.times);
    }
    return nack;
}

std::byte Bootloader::AckByte() const {
    return std::byte{config_.ack_pair == AckPair::Standard ? std::uint8_t{0x79}
                                                           : std::uint8_t{0x75}};
}

std::byte Bootloader::NackByte() const {
    return std::byte{config_.ack_pair == AckPair::Standard ? std::uint8_t{0x1F}
                                                           : std::uint8_t{0x3F}};
}

// An interim ACK within a command: unlike Finish, it neither logs nor changes the step.
Reply Bootloader::Ack() {
    return Reply{{}, {AckByte()}};
}

// Ends the command in progress: logs it and answers with its final ACK or NACK.
Reply Bootloader::Finish(bool accepted) {
    entry_.accepted = accepted;
    log_.push_back(entry_);
    // Callers that need another step, such as Go and Restart, must set it after this call.
    step_ = Step::Command;
    return Reply{{}, {accepted ? AckByte() : NackByte()}};
}

void Bootloader::Append(Reply& reply, std::initializer_list<std::uint8_t> bytes) {
    Append(reply, std::span(bytes.begin(), bytes.size()));
}

void Bootloader::Append(Reply& reply, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) reply.bytes.push_back(std::byte{b});
}

// Appends the second answer and adds up the busy times. A reset time in the second reply would be
// lost, so Restart is applied to the joined reply.
Reply Bootloader::Join(Reply first, Reply second) {
    first.busy += second.busy;
    first.bytes.insert(first.bytes.end(), second.bytes.begin(), second.bytes.end());
    return first;
}

void Bootloader::ApplyAnswerFault(Reply& reply) {
    if (!answer_target_) return;
    const AnswerFault& fault = *faults_.answer_fault;
    // Byte positions count from 0 across all replies of one command. In a Read Memory the three
    // ACKs are bytes 0 to 2, so byte_index 3 hits the first data byte, inside the third reply.
    const std::size_t first = answer_bytes_sent_;
    answer_bytes_sent_ += reply.bytes.size();
    if (fault.byte_index < first || fault.byte_index >= answer_bytes_sent_) return;
    const auto hit = reply.bytes.begin() + static_cast<std::ptrdiff_t>(fault.byte_index - first);
    if (fault.drop) {
        // Dropping a byte does not shift later positions, because the count above already includes
        // it.
        reply.bytes.erase(hit);
    } else {
        *hit ^= std::byte{fault.xor_mask};
    }
}

}  // namespace sim
