/*
 * Plays the STM32 system bootloader in DFU mode for the process it is loaded into, keeping the
 * chip's memories as files in a state folder. ControlTransfer splits requests into standard and
 * class ones; a download block is merely stored, and the status request that follows carries it
 * out through ExecutePending. The outcome then shows on the next status request. The folder also
 * holds the settings, the leave marker and two deadlines, so a later process finds the device as
 * the earlier one left it. Once gone_ is set, this object answers no more transfers.
 */
#include "stm32_dfu_device.h"

#include <fcntl.h>
#include <libusb.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace dfu_sim {
namespace {

// DFU 1.1 requests and states.
enum Request : uint8_t { kDetach = 0, kDnload, kUpload, kGetStatus, kClrStatus, kGetState, kAbort };
// The values go out unchanged in the replies to GETSTATUS and GETSTATE, so they must keep the
// standard's numbers, gaps included.
enum State : uint8_t {
    kDfuIdle = 2,
    kDnloadSync = 3,
    kDnBusy = 4,
    kDnloadIdle = 5,
    kManifestSync = 6,
    kManifest = 7,
    kUploadIdle = 9,
    kDfuError = 10,
};
// Sent as the first byte of a GETSTATUS reply; these too are the standard's numbers.
enum Status : uint8_t {
    kOk = 0,
    kErrTarget = 1,
    kErrWrite = 3,
    kErrProg = 6,
    kErrAddress = 8,
    kErrVendor = 11,
    kErrStalledPkt = 15,
};

// DfuSe commands, sent as DNLOAD block 0.
constexpr uint8_t kCmdGetCommands = 0x00;
constexpr uint8_t kCmdSetAddress = 0x21;
constexpr uint8_t kCmdErase = 0x41;
constexpr uint8_t kCmdReadUnprotect = 0x92;
constexpr uint16_t kFirstDataBlock = 2;  // block n addresses pointer + (n - 2) * transfer size

// Also the busy time reported when an erase is refused by read protection.
constexpr uint32_t kSetAddressPollMs = 1;

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorDfuFunctional = 0x21;
constexpr uint8_t kRequestGetDescriptor = 6;
constexpr uint8_t kRequestTypeMask = 0x60;  // standard, class or vendor

constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerial = 3;
// Alternate setting n is named by string 4 + n, so the flash, setting 0, has string 4.
constexpr uint8_t kStringFirstAltSetting = 4;

// Two-byte fields are stored low byte first, and the leading 18 is the descriptor's own length.
constexpr std::array<uint8_t, 18> kDeviceDescriptor = {
    18,
    kDescriptorDevice,
    0x00,
    0x02,  // USB 2.0
    0x00,
    0x00,
    0x00,  // class in the interfaces
    64,    // bMaxPacketSize0
    kVendorId & 0xff,
    kVendorId >> 8,
    kProductId & 0xff,
    kProductId >> 8,
    0x00,
    0x22,  // bcdDevice 2200, as the system bootloader reports
    kStringManufacturer,
    kStringProduct,
    kStringSerial,
    1,  // one configuration
};

// bmAttributes: will detach, can upload, can download. DFU version 1.1a marks DfuSe.
constexpr std::array<uint8_t, 9> kFunctionalDescriptor = {
    9,
    kDescriptorDfuFunctional,
    0x0b,
    0xff,
    0x00,
    kTransferSize & 0xff,
    kTransferSize >> 8,
    0x1a,
    0x01,
};

// Factory option bytes of the chip (read protection level 0).
constexpr std::array<uint8_t, 40> kOptionBytesDefaults = {
    0xaa, 0xf8, 0xef, 0xff, 0x55, 0x07, 0x10, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0xff, 0xff,
    0x00, 0xff, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00,
};

}  // namespace

// Describes one memory and the file that backs it. It stands outside the unnamed namespace because
// CurrentMemory, a member of Stm32DfuDevice, returns a reference to it.
struct MemoryRegion {
    const char* name;  // the alternate setting's string, DfuSe memory layout syntax
    const char* file;
    uint32_t base;
    uint32_t size;
    uint32_t page_size;
    bool erasable;
    bool program_erased_only;           // flash and OTP bits only go from 1 to 0
    std::span<const uint8_t> defaults;  // contents before the first write; empty: all 0xFF

    // Subtracts instead of adding address and length, so that no sum can wrap past 32 bits. In the
    // flash, 0x0807ffff has offset 0x7ffff, which leaves room for a length of 1 but not 2.
    bool Contains(uint32_t address, uint32_t length) const {
        return address >= base && address - base <= size && length <= size - (address - base);
    }
    // The offset counts from the memory's base, and anything past the given defaults reads as
    // 0xFF.
    uint8_t DefaultAt(uint32_t offset) const {
        return offset < defaults.size() ? defaults[offset] : 0xff;
    }
};

namespace {

// The index is the alternate setting, and ExecuteReadUnprotect relies on entry 0 being the flash.
// The layout in each name is what the host goes by, so it must agree with the numbers beside it:
// 256 pages of 2 KiB are the 512 KiB of the flash.
const std::array<MemoryRegion, kAltSettingCount>& Memories() {
    static const std::array<MemoryRegion, kAltSettingCount> memories = {{
        {"@Internal Flash  /0x08000000/256*02Kg",
         "flash.bin",
         0x08000000,
         256 * 2048,
         2048,
         true,
         true,
         {}},
        {"@Option Bytes  /0x1FFF7800/01*040 e", "option_bytes.bin", 0x1FFF7800, 40, 40, false,
         false, kOptionBytesDefaults},
        {"@OTP Memory /0x1FFF7000/01*0001Ke", "otp.bin", 0x1FFF7000, 1024, 1024, false, true, {}},
    }};
    return memories;
}

// Each character takes two bytes with a zero high byte, which is UTF-16 for ASCII text. The cut at
// 126 characters keeps the length within its single byte: 2 + 2 * 126 is 254.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
    std::vector<uint8_t> descriptor{0, kDescriptorString};
    for (char c : text.substr(0, 126)) {
        descriptor.push_back(static_cast<uint8_t>(c));
        descriptor.push_back(0);
    }
    descriptor[0] = static_cast<uint8_t>(descriptor.size());
    return descriptor;
}

// Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. Trailing
// characters or a value beyond 32 bits give nullopt.
std::optional<uint32_t> ParseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// Fills the whole of out, even if the file is missing or short. With a flash file of 4096 bytes,
// 200 bytes read at offset 4000 are 96 from the file and 104 of 0xFF.
void ReadMemory(const MemoryRegion& memory, const std::string& path, uint32_t offset,
                std::span<uint8_t> out) {
    ssize_t got = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A failed read counts as zero bytes, which hands the whole range to the defaults below.
        got = std::max<ssize_t>(0, ::pread(fd, out.data(), out.size(), offset));
        ::close(fd);
    }
    for (size_t i = static_cast<size_t>(got); i < out.size(); ++i) {
        out[i] = memory.DefaultAt(offset + static_cast<uint32_t>(i));
    }
}

// The first write brings the file to the memory's full size. The caller must have checked the
// range, as nothing here compares offset and length with the memory. False means the file could
// not be opened, examined or written in full.
bool WriteMemory(const MemoryRegion& memory, const std::string& path, uint32_t offset,
                 std::span<const uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    // Grow a short file with the memory's own contents, never with the zeros of a file hole.
    if (ok && info.st_size < memory.size) {
        const auto from = static_cast<uint32_t>(info.st_size);
        std::vector<uint8_t> fill(memory.size - from);
        for (uint32_t i = 0; i < fill.size(); ++i) fill[i] = memory.DefaultAt(from + i);
        ok = ::pwrite(fd, fill.data(), fill.size(), from) == static_cast<ssize_t>(fill.size());
    }
    ok = ok &&
         ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

// The monotonic clock is shared by the processes of a running system and ignores changes to the
// time of day, so a deadline written by one process can be compared in the next.
uint64_t MonotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// The millisecond a file of the state folder holds; 0 when there is none.
unsigned long long MsInFile(const std::string& path) {
    // Zero acts as a deadline already past in Attached and Erasing, so a missing or malformed file
    // delays nothing.
    unsigned long long ms = 0;
    if (FILE* file = std::fopen(path.c_str(), "re")) {
        if (std::fscanf(file, "%llu", &ms) != 1) ms = 0;
        std::fclose(file);
    }
    return ms;
}

void WriteMsToFile(const std::string& path, unsigned long long ms) {
    if (FILE* file = std::fopen(path.c_str(), "we")) {
        std::fprintf(file, "%llu\n", ms);
        std::fclose(file);
    }
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

}  // namespace

// Reads one "key value" pair per line. A later line overrides an earlier one with the same key,
// and ExecuteReadUnprotect depends on this when it appends to the file. Unknown keys are ignored,
// and keys not given keep their defaults.
DeviceConfig ParseDeviceConfig(const std::string& text) {
    DeviceConfig config;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Without a '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string key;
        std::string value;
        // Skips blank lines and keys without a value; words after the second are not looked at.
        if (!(words >> key >> value)) continue;
        const std::optional<uint32_t> number = ParseNumber(value);
        // Handled ahead of the number check because a serial may be any word.
        if (key == "serial") {
            config.serial = value;
        } else if (!number) {
            continue;
        } else if (key == "present") {
            config.present = *number != 0;
        } else if (key == "erase_ms") {
            config.erase_poll_ms = *number;
        } else if (key == "write_ms") {
            config.write_poll_ms = *number;
        } else if (key == "fail_write_at") {
            // The fault addresses stay optional, so that "not set" differs from address 0.
            config.fail_write_at = number;
        } else if (key == "vanish_at") {
            config.vanish_at = number;
        } else if (key == "kill_at") {
            config.kill_at = number;
        } else if (key == "hang_at") {
            config.hang_at = number;
        } else if (key == "wrong_byte_at") {
            config.wrong_byte_at = number;
        } else if (key == "short_upload") {
            config.short_upload = number;
        } else if (key == "answer_leave") {
            config.answer_leave = *number != 0;
        } else if (key == "access_denied") {
            config.access_denied = *number != 0;
        } else if (key == "trace") {
            config.trace = *number != 0;
        } else if (key == "read_protected") {
            config.read_protected = *number != 0;
        } else if (key == "reset_ms") {
            config.reset_ms = *number;
        } else if (key == "unprotect_erase_ms") {
            config.unprotect_erase_ms = *number;
        }
    }
    return config;
}

// Settings are read once, here; later edits to device.conf do not reach an existing object. A
// missing folder makes the device absent, while a folder without device.conf gives an attached
// device with default settings.
Stm32DfuDevice::Stm32DfuDevice(std::string state_dir)
    : state_dir_(std::move(state_dir)), state_(kDfuIdle), status_(kOk) {
    struct stat info {};
    if (state_dir_.empty() || ::stat(state_dir_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        config_.present = false;
    } else if (FILE* file = std::fopen(Path("device.conf").c_str(), "re")) {
        std::string text;
        char buffer[512];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
        std::fclose(file);
        config_ = ParseDeviceConfig(text);
    }

    // One interface whose alternate settings are the memories; the functional descriptor
    // follows the last of them, as on the chip.
    configuration_ = {9, kDescriptorConfiguration, 0, 0, 1, 1, 0, 0x80, 50};
    for (uint8_t alt = 0; alt < kAltSettingCount; ++alt) {
        const std::array<uint8_t, 9> interface = {
            9,
            kDescriptorInterface,
            kInterface,
            alt,
            0,
            0xfe,
            0x01,
            0x02,
            static_cast<uint8_t>(kStringFirstAltSetting + alt)};
        configuration_.insert(configuration_.end(), interface.begin(), interface.end());
    }
    configuration_.insert(configuration_.end(), kFunctionalDescriptor.begin(),
                          kFunctionalDescriptor.end());
    // The total is known only after the last insert. Nine bytes each for the header, the three
    // settings and the functional descriptor make 45, so the high byte of the length can stay 0.
    configuration_[2] = static_cast<uint8_t>(configuration_.size());
}

// Decides from the state folder on each call. Nothing in this class deletes left_dfu, so a device
// that left DFU mode stays off the bus until the file is removed from outside.
bool Stm32DfuDevice::Attached() const {
    if (!config_.present || ::access(Path("left_dfu").c_str(), F_OK) == 0) return false;
    // The device is absent between the two deadlines: with an erase ending at 5000 and a reset of
    // 300 ms, it is seen until 5000, missing until 5300, then back.
    return Erasing() || MonotonicMs() >= MsInFile(Path("reset_until"));
}

// Read from the file each time, so an erase begun by another process counts as well.
bool Stm32DfuDevice::Erasing() const {
    return MonotonicMs() < MsInFile(Path("erasing_until"));
}

std::span<const uint8_t> Stm32DfuDevice::DeviceDescriptor() const {
    return kDeviceDescriptor;
}

// The span points into this object and must not outlive it, unlike the other two descriptors,
// which are static.
std::span<const uint8_t> Stm32DfuDevice::ConfigurationDescriptor() const {
    return configuration_;
}

std::span<const uint8_t> Stm32DfuDevice::FunctionalDescriptor() {
    return kFunctionalDescriptor;
}

// Selects the memory that later commands and transfers work on. This also clears an error, but
// leaves the address pointer where it was.
int Stm32DfuDevice::SetAltSetting(int alt_setting) {
    if (gone_) return LIBUSB_ERROR_NO_DEVICE;
    if (alt_setting < 0 || alt_setting >= kAltSettingCount) return LIBUSB_ERROR_NOT_FOUND;
    alt_setting_ = alt_setting;
    state_ = kDfuIdle;
    status_ = kOk;
    return LIBUSB_SUCCESS;
}

// The order of the checks matters: a device that is gone answers nothing, while one that is
// erasing still gives its descriptors but lets class requests time out. The host can therefore
// find it on the bus before it can work with it.
int Stm32DfuDevice::ControlTransfer(const Setup& setup, uint8_t* data) {
    if (gone_) return LIBUSB_ERROR_NO_DEVICE;
    const uint8_t type = setup.request_type & kRequestTypeMask;
    if (type == LIBUSB_REQUEST_TYPE_STANDARD) return StandardRequest(setup, data);
    if (Erasing()) return LIBUSB_ERROR_TIMEOUT;
    if (type == LIBUSB_REQUEST_TYPE_CLASS && setup.index == kInterface) {
        return ClassRequest(setup, data);
    }
    return LIBUSB_ERROR_PIPE;
}

int Stm32DfuDevice::StandardRequest(const Setup& setup, uint8_t* data) {
    if (setup.request != kRequestGetDescriptor || (setup.request_type & LIBUSB_ENDPOINT_IN) == 0) {
        return LIBUSB_ERROR_PIPE;
    }
    // The high byte of the value is the descriptor type and the low byte its index: 0x0304 asks
    // for string 4, the name of the flash.
    const uint8_t kind = setup.value >> 8;
    const uint8_t index = setup.value & 0xff;
    std::vector<uint8_t> reply;
    if (kind == kDescriptorDevice) {
        reply.assign(kDeviceDescriptor.begin(), kDeviceDescriptor.end());
    } else if (kind == kDescriptorConfiguration) {
        reply = configuration_;
    } else if (kind == kDescriptorDfuFunctional) {
        reply.assign(kFunctionalDescriptor.begin(), kFunctionalDescriptor.end());
    } else if (kind == kDescriptorString && index == 0) {
        reply = {4, kDescriptorString, 0x09, 0x04};  // US English only
    } else if (kind == kDescriptorString && index == kStringManufacturer) {
        reply = StringDescriptor("STMicroelectronics");
    } else if (kind == kDescriptorString && index == kStringProduct) {
        reply = StringDescriptor("STM32  BOOTLOADER");
    } else if (kind == kDescriptorString && index == kStringSerial) {
        reply = StringDescriptor(config_.serial);
    } else if (kind == kDescriptorString && index >= kStringFirstAltSetting &&
               index < kStringFirstAltSetting + kAltSettingCount) {
        reply = StringDescriptor(Memories()[index - kStringFirstAltSetting].name);
    } else {
        return LIBUSB_ERROR_PIPE;
    }
    // A host may ask for less than the full descriptor, such as the first 9 bytes of the
    // configuration to learn its total length.
    const size_t length = std::min<size_t>(reply.size(), setup.length);
    std::copy_n(reply.begin(), length, data);
    return static_cast<int>(length);
}

int Stm32DfuDevice::ClassRequest(const Setup& setup, uint8_t* data) {
    switch (setup.request) {
        case kDetach:
            return 0;
        case kDnload:
            return Download(setup, data);
        case kUpload:
            return Upload(setup, data);
        case kGetStatus:
            return GetStatus(data, setup.length);
        case kClrStatus:
            // Clearing is allowed only out of the error state; anywhere else the request itself
            // becomes an error.
            if (state_ != kDfuError) return Stall();
            state_ = kDfuIdle;
            status_ = kOk;
            return 0;
        case kGetState:
            if (setup.length < 1) return Stall();
            // Reports the state without advancing it, so a stored block still waits for GETSTATUS.
            data[0] = state_;
            return 1;
        case kAbort:
            // Refused while a block is waiting to be carried out, while leaving, and in the error
            // state.
            if (state_ != kDfuIdle && state_ != kDnloadIdle && state_ != kUploadIdle) {
                return Stall();
            }
            state_ = kDfuIdle;
            return 0;
        default:
            return Stall();
    }
}

// Refuses a request that does not fit the state. The error then lasts until CLRSTATUS or a new
// SetAltSetting.
int Stm32DfuDevice::Stall() {
    state_ = kDfuError;
    status_ = kErrStalledPkt;
    return LIBUSB_ERROR_PIPE;
}

// Records an error without ending the transfer itself, so that callers choose what the host sees
// now and the status tells the reason later.
void Stm32DfuDevice::Fail(uint8_t status) {
    state_ = kDfuError;
    status_ = status;
}

int Stm32DfuDevice::Download(const Setup& setup, const uint8_t* data) {
    if (setup.length == 0) {
        // A zero-length block after a download is DfuSe's leave request.
        if (state_ != kDnloadIdle) return Stall();
        state_ = kManifestSync;
        return 0;
    }
    // The error state is refused as well, so after a failed block the host must clear the status
    // before sending another.
    if ((state_ != kDfuIdle && state_ != kDnloadIdle) || setup.length > kTransferSize) {
        return Stall();
    }
    // Copied because the work is done on the next status request, when the caller's buffer may no
    // longer exist.
    pending_.assign(data, data + setup.length);
    pending_block_ = setup.value;
    state_ = kDnloadSync;
    return setup.length;
}

int Stm32DfuDevice::GetStatus(uint8_t* data, uint16_t length) {
    if (length < 6) return Stall();
    uint32_t poll_ms = 0;
    // Kept apart from state_, because the reply says busy while state_ already holds the result of
    // the block.
    uint8_t reported_state = state_;
    if (state_ == kDnloadSync) {
        // The chip starts the block's work on this request and reports busy; the outcome
        // shows on the next status request.
        poll_ms = ExecutePending();
        if (gone_) return LIBUSB_ERROR_NO_DEVICE;
        reported_state = kDnBusy;
    } else if (state_ == kManifestSync) {
        // Leaving: the chip starts its firmware at the address pointer.
        Trace("LEAVE " + Hex(address_pointer_));
        if (FILE* file = std::fopen(Path("left_dfu").c_str(), "we")) {
            std::fprintf(file, "%s\n", Hex(address_pointer_).c_str());
            std::fclose(file);
        }
        gone_ = true;
        // The system bootloader resets before its answer leaves the chip.
        if (!config_.answer_leave) return LIBUSB_ERROR_IO;
        reported_state = kManifest;
    }
    // A block that has just failed still reports OK here, since the chip is supposedly still
    // working; status_ tells the error on the next request.
    const uint8_t reported_status = reported_state == kDnBusy ? uint8_t{kOk} : status_;
    data[0] = reported_status;
    // The poll time goes out as three bytes, low byte first: 1000 ms is e8 03 00.
    data[1] = poll_ms & 0xff;
    data[2] = (poll_ms >> 8) & 0xff;
    data[3] = (poll_ms >> 16) & 0xff;
    data[4] = reported_state;
    data[5] = 0;
    // Comes after the reply is filled in, so the host still receives the busy answer to a read
    // unprotect and finds the device gone on its next transfer.
    if (reset_after_status_) gone_ = true;
    return 6;
}

// Carries out the stored block and returns the milliseconds the host should wait before asking
// again.
uint32_t Stm32DfuDevice::ExecutePending() {
    // Success is assumed first, so that Fail can overwrite it during the work.
    state_ = kDnloadIdle;
    status_ = kOk;
    if (pending_block_ == 0) return ExecuteCommand();
    // Block 1 is neither a command nor data.
    if (pending_block_ < kFirstDataBlock) {
        Fail(kErrStalledPkt);
        return 0;
    }
    // Block 2 lands on the pointer itself and block 4 two transfer sizes beyond it. The pointer
    // stays put during a run of blocks.
    return ExecuteWrite(address_pointer_ + (pending_block_ - kFirstDataBlock) * kTransferSize);
}

uint32_t Stm32DfuDevice::ExecuteCommand() {
    const MemoryRegion& memory = CurrentMemory();
    uint32_t address = 0;
    if (pending_.size() == 5) {
        // The address follows the command byte, low byte first: 21 00 08 00 08 sets 0x08000800.
        address = static_cast<uint32_t>(pending_[1]) | static_cast<uint32_t>(pending_[2]) << 8 |
                  static_cast<uint32_t>(pending_[3]) << 16 |
                  static_cast<uint32_t>(pending_[4]) << 24;
    }
    if (pending_[0] == kCmdSetAddress && pending_.size() == 5) {
        Trace("SET_ADDRESS " + Hex(address));
        // The pointer is stored even if the address is refused; ExecuteWrite and Upload check
        // their own range again.
        if (!memory.Contains(address, 1)) Fail(kErrTarget);
        address_pointer_ = address;
        return kSetAddressPollMs;
    }
    if (pending_[0] == kCmdErase && (pending_.size() == 5 || pending_.size() == 1)) {
        // The erase command alone means the whole memory, and with an address it means the page
        // holding that address.
        const bool mass = pending_.size() == 1;
        Trace(mass ? std::string("MASS_ERASE") : "ERASE " + Hex(address));
        // A read-protected chip ignores the erase and reports errVENDOR on the status request
        // after the busy one.
        if (config_.read_protected) {
            Trace("REFUSED: read-protected");
            Fail(kErrVendor);
            return kSetAddressPollMs;
        }
        if (!memory.erasable || (!mass && !memory.Contains(address, 1))) {
            Fail(kErrTarget);
            return config_.erase_poll_ms;
        }
        // Rounds down to the start of the page, which needs a page size that is a power of two:
        // 0x08000a34 in the flash becomes 0x08000800.
        const uint32_t first = mass ? memory.base : address & ~(memory.page_size - 1);
        const std::vector<uint8_t> erased(mass ? memory.size : memory.page_size, 0xff);
        if (!WriteMemory(memory, Path(memory.file), first - memory.base, erased)) {
            Fail(kErrTarget);
        }
        return config_.erase_poll_ms;
    }
    if (pending_[0] == kCmdReadUnprotect && pending_.size() == 1) return ExecuteReadUnprotect();
    // Also reached by a known command with the wrong number of bytes.
    Trace("UNSUPPORTED COMMAND");
    Fail(kErrTarget);
    return 0;
}

// Checks run from range through faults and protection to the state of the cells, and the file is
// changed only after all of them pass.
uint32_t Stm32DfuDevice::ExecuteWrite(uint32_t address) {
    const MemoryRegion& memory = CurrentMemory();
    const auto size = static_cast<uint32_t>(pending_.size());
    Trace("WRITE " + Hex(address) + " " + std::to_string(size));
    if (!memory.Contains(address, size)) {
        Fail(kErrAddress);
        return 0;
    }
    // Faults strike before anything is written, so the block at that address is missing from the
    // file afterwards.
    FaultsAt(address, size);
    if (gone_) return 0;
    if (config_.read_protected) {
        Trace("REFUSED: read-protected");
        Fail(kErrVendor);
        return 0;
    }
    // The subtraction is unsigned, so an address below the block wraps to a huge value and misses.
    // For 2048 bytes at 0x08000000, 0x080007ff gives 2047 and hits, while 0x08000800 gives 2048
    // and does not.
    if (config_.fail_write_at && *config_.fail_write_at - address < size) {
        Fail(kErrWrite);
        return config_.write_poll_ms;
    }
    if (memory.program_erased_only) {
        std::vector<uint8_t> current(size);
        ReadMemory(memory, Path(memory.file), address - memory.base, current);
        // One byte that is not blank refuses the whole block, even where the new data equals the
        // old.
        if (!std::all_of(current.begin(), current.end(), [](uint8_t b) { return b == 0xff; })) {
            Fail(kErrProg);
            return config_.write_poll_ms;
        }
    }
    if (config_.wrong_byte_at && *config_.wrong_byte_at - address < size) {
        // Flips the lowest bit, turning 0x5a into 0x5b, and still reports success; the difference
        // shows only when the memory is read back.
        pending_[*config_.wrong_byte_at - address] ^= 0x01;
    }
    if (!WriteMemory(memory, Path(memory.file), address - memory.base, pending_)) {
        Fail(kErrWrite);
    }
    return config_.write_poll_ms;
}

// The chip answers the busy status, then erases its flash (never the OTP area), clears the
// protection and resets: it leaves the bus, answers nothing more, and enumerates again in DFU
// mode, as BOOT0 still selects the bootloader.
uint32_t Stm32DfuDevice::ExecuteReadUnprotect() {
    Trace("READ_UNPROTECT");
    // Taken from the table rather than CurrentMemory, so the flash is erased whichever alternate
    // setting is selected.
    const MemoryRegion& flash = Memories()[0];
    const std::vector<uint8_t> erased(flash.size, 0xff);
    WriteMemory(flash, Path(flash.file), 0, erased);
    if (FILE* file = std::fopen(Path("device.conf").c_str(), "ae")) {
        // Overrides an earlier read_protected line because the last one wins. The leading newline
        // keeps it apart from a final line that has no line end.
        std::fputs("\nread_protected 0\n", file);
        std::fclose(file);
    }
    // Both deadlines go to files, so that a process started later still sees the erase, then the
    // reset, then the device again.
    const unsigned long long erase_end = MonotonicMs() + config_.unprotect_erase_ms;
    WriteMsToFile(Path("erasing_until"), erase_end);
    WriteMsToFile(Path("reset_until"), erase_end + config_.reset_ms);
    config_.read_protected = false;
    // Setting gone_ here instead would make GetStatus return "no device" before it could send the
    // busy reply.
    reset_after_status_ = true;
    return config_.erase_poll_ms;
}

int Stm32DfuDevice::Upload(const Setup& setup, uint8_t* data) {
    if (state_ != kDfuIdle && state_ != kUploadIdle) return Stall();
    if (setup.value == 0) {
        // DfuSe's Get Commands: the commands this bootloader accepts.
        const std::array<uint8_t, 4> commands = {kCmdGetCommands, kCmdSetAddress, kCmdErase,
                                                 kCmdReadUnprotect};
        const size_t length = std::min<size_t>(commands.size(), setup.length);
        std::copy_n(commands.begin(), length, data);
        state_ = kUploadIdle;
        return static_cast<int>(length);
    }
    if (setup.value < kFirstDataBlock) return Stall();
    // Read protection refuses every memory read, whatever the memory: the request stalls and
    // the status tells errVENDOR.
    if (config_.read_protected) {
        Trace("UPLOAD REFUSED: read-protected");
        Fail(kErrVendor);
        return LIBUSB_ERROR_PIPE;
    }
    const MemoryRegion& memory = CurrentMemory();
    // Uses the same block numbering as downloads, so block 2 reads from the address pointer.
    const uint32_t address = address_pointer_ + (setup.value - kFirstDataBlock) * kTransferSize;
    if (!memory.Contains(address, 1) || setup.length > kTransferSize) {
        Fail(kErrAddress);
        return LIBUSB_ERROR_PIPE;
    }
    // Only the first byte has to lie in the memory; the rest is cut at its end. A longer request
    // from the base of the option bytes therefore gets 40 bytes.
    uint32_t length = std::min<uint32_t>(setup.length, memory.base + memory.size - address);
    if (config_.short_upload) length = std::min(length, *config_.short_upload);
    Trace("UPLOAD " + Hex(address) + " " + std::to_string(length));
    FaultsAt(address, length);
    // FaultsAt can mark the device as gone but cannot end this call, so that is checked before any
    // data is handed over.
    if (gone_) return LIBUSB_ERROR_NO_DEVICE;
    ReadMemory(memory, Path(memory.file), address - memory.base, std::span(data, length));
    // A short frame ends the upload.
    state_ = length < setup.length ? kDfuIdle : kUploadIdle;
    return static_cast<int>(length);
}

// Applies the configured faults to a block about to be read or written. Kill and hang do not
// return; vanish does, and the caller must then look at gone_.
void Stm32DfuDevice::FaultsAt(uint32_t first, uint32_t size) {
    const auto hits = [&](const std::optional<uint32_t>& at) {
        // An empty block counts as one byte, so a fault at its first address still strikes when
        // short_upload is 0.
        return at && *at - first < std::max<uint32_t>(size, 1);
    };
    if (hits(config_.kill_at)) {
        Trace("KILL " + Hex(*config_.kill_at));
        ::kill(::getpid(), SIGKILL);
    }
    if (hits(config_.hang_at)) {
        Trace("HANG " + Hex(*config_.hang_at));
        // pause returns after a handled signal, so the loop goes back to waiting.
        for (;;) ::pause();
    }
    if (hits(config_.vanish_at)) {
        Trace("VANISH " + Hex(*config_.vanish_at));
        // Held in memory alone: no file records it, and a new process finds the device attached
        // again.
        gone_ = true;
    }
}

// SetAltSetting refuses numbers outside the table, which keeps this index valid.
const MemoryRegion& Stm32DfuDevice::CurrentMemory() const {
    return Memories()[static_cast<size_t>(alt_setting_)];
}

// Opens, appends and closes for each line, so the lines are already in the file when a fault kills
// the process.
void Stm32DfuDevice::Trace(const std::string& line) const {
    if (!config_.trace) return;
    if (FILE* file = std::fopen(Path("trace.log").c_str(), "ae")) {
        std::fprintf(file, "alt %d: %s\n", alt_setting_, line.c_str());
        std::fclose(file);
    }
}

std::string Stm32DfuDevice::Path(const char* name) const {
    return state_dir_ + "/" + name;
}

}  // namespace dfu_sim
