#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A simulated STM32 system bootloader in USB DFU mode (DFU 1.1a with ST's DfuSe extensions),
// answering control requests the way the chip does. Its memories and its configuration live in
// files of a state directory, so that a test can prepare a device and inspect it afterwards:
//
//   flash.bin          internal flash, 256 pages of 2 KiB at 0x08000000 (erased: 0xFF)
//   option_bytes.bin   40 option bytes at 0x1FFF7800
//   otp.bin            1 KiB of one-time-programmable memory at 0x1FFF7000 (unprogrammed: 0xFF)
//   device.conf        "key value" lines, '#' starts a comment (see DeviceConfig)
//   left_dfu           written when the device leaves DFU mode; while it exists the device
//                      runs its firmware and is not seen on the bus
//   erasing_until      written by Read Unprotect: the CLOCK_MONOTONIC millisecond until which
//                      the chip erases its flash, still on the bus but answering no DFU request
//   reset_until        written by Read Unprotect: the CLOCK_MONOTONIC millisecond until which
//                      the chip is off the bus for the reset that follows its erase
//   trace.log          one line per executed request, with "trace 1"
//
// Memory files shorter than their memory read as erased beyond their end.
namespace dfu_sim {

inline constexpr uint16_t kVendorId = 0x0483;
inline constexpr uint16_t kProductId = 0xdf11;
inline constexpr uint16_t kTransferSize = 2048;  // bytes per DNLOAD/UPLOAD block
inline constexpr uint8_t kInterface = 0;
inline constexpr uint8_t kAltSettingCount = 3;

struct DeviceConfig {
    bool present = true;                    // "present 0": nothing on the bus
    std::string serial = "206B36834E4B";    // "serial TEXT"
    uint32_t erase_poll_ms = 25;            // "erase_ms N": poll timeout after a page erase
    uint32_t write_poll_ms = 25;            // "write_ms N": poll timeout after a data block
    std::optional<uint32_t> fail_write_at;  // "fail_write_at ADDR": that block fails (errWRITE)
    std::optional<uint32_t> vanish_at;      // "vanish_at ADDR": device unplugged at that block
    std::optional<uint32_t> kill_at;        // "kill_at ADDR": the host process dies (SIGKILL)
    std::optional<uint32_t> hang_at;        // "hang_at ADDR": the host process hangs for good
    std::optional<uint32_t> short_upload;   // "short_upload N": uploads answer at most N bytes
    // "wrong_byte_at ADDR": the block holding ADDR is acknowledged, but that byte is stored
    // with its lowest bit inverted (a weak cell).
    std::optional<uint32_t> wrong_byte_at;
    bool answer_leave = false;   // "answer_leave 1": status answered after leave
    bool access_denied = false;  // "access_denied 1": the host may not open it
    bool trace = false;          // "trace 1": requests logged to trace.log
    // "read_protected 1": flash read protection (level 1) is on; Read Unprotect appends
    // "read_protected 0" to device.conf.
    bool read_protected = false;
    uint32_t reset_ms = 300;  // "reset_ms N": off the bus for that long after a reset
    // "unprotect_erase_ms N": after Read Unprotect the chip erases its flash for that long,
    // still on the bus but answering no DFU request, before it resets.
    uint32_t unprotect_erase_ms = 100;
};

// Reads "key value" lines; unknown keys and malformed values are ignored; a later line wins.
DeviceConfig ParseDeviceConfig(const std::string& text);

struct MemoryRegion;

struct Setup {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

class Stm32DfuDevice {
public:
    // An empty `state_dir` (or one that does not exist) is a device that is not attached.
    explicit Stm32DfuDevice(std::string state_dir);

    bool Attached() const;
    // Erasing after Read Unprotect: on the bus, answering only standard requests.
    bool Erasing() const;
    // Listed on the bus, but the host's user has no permission on its device node.
    bool AccessDenied() const { return config_.access_denied; }
    std::span<const uint8_t> DeviceDescriptor() const;
    // Configuration descriptor with its interface descriptors and the DFU functional
    // descriptor, as the device sends it.
    std::span<const uint8_t> ConfigurationDescriptor() const;
    static std::span<const uint8_t> FunctionalDescriptor();

    // Returns the number of bytes transferred or a negative libusb error code.
    int ControlTransfer(const Setup& setup, uint8_t* data);
    int SetAltSetting(int alt_setting);

private:
    int StandardRequest(const Setup& setup, uint8_t* data);
    int ClassRequest(const Setup& setup, uint8_t* data);
    int Download(const Setup& setup, const uint8_t* data);
    int Upload(const Setup& setup, uint8_t* data);
    int GetStatus(uint8_t* data, uint16_t length);
    int Stall();
    // Carries out the block received by the last DNLOAD; returns the poll timeout in ms.
    uint32_t ExecutePending();
    uint32_t ExecuteCommand();
    uint32_t ExecuteWrite(uint32_t address);
    uint32_t ExecuteReadUnprotect();
    void Fail(uint8_t status);
    void FaultsAt(uint32_t first, uint32_t size);
    const MemoryRegion& CurrentMemory() const;
    void Trace(const std::string& line) const;
    std::string Path(const char* name) const;

    std::string state_dir_;
    DeviceConfig config_;
    bool gone_ = false;                // left DFU mode or unplugged during this session
    bool reset_after_status_ = false;  // the status answer is the last before a reset
    int alt_setting_ = 0;
    uint8_t state_;
    uint8_t status_;
    uint32_t address_pointer_ = 0;
    uint16_t pending_block_ = 0;
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> configuration_;
};

}  // namespace dfu_sim
