#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The contract both device back ends fulfil; the worker holds one through it.
class IFwUpdater {
public:
    enum class State : uint32_t {
        Programming = 1,  // reported at the start of a run and with each progress value
    };
    // (state, percent 0..100)
    using ProgressCallback = std::function<void(State, uint32_t)>;

    // The parts of an update, in the order they begin; a run reports each that it reaches.
    enum class Step : uint32_t { Erase, Write, Verify, Start };
    using StepCallback = std::function<void(Step)>;

    // What the last connection and update learned, for a run's record.
    struct Facts {
        std::optional<uint16_t> product_id;  // the chip's, as the bootloader named it
        std::optional<uint8_t> bootloader_version;
        std::optional<uint64_t> bytes_written;  // image bytes the device acknowledged
        std::optional<uint32_t> nack_retries;   // commands sent again after a refusal
        std::optional<uint32_t> baud;           // UART: the rate the bootloader answered at
        // UART: the port refused to switch the boot lines, so they reset nothing and the
        // connection ran as without them.
        bool boot_lines_refused = false;
        // The chip's own ID: UART, its 96-bit unique device ID as 24 hex digits, lowest
        // address first; empty when not read.
        std::string chip_uid;
        // UART: how the image reached the flash: through the system bootloader, or through the
        // RAM loader, at loader_baud, which left pages_skipped pages that already held it.
        enum class Road { Bootloader, RamLoader };
        std::optional<Road> road;
        std::optional<uint32_t> loader_baud;
        std::optional<uint32_t> pages_skipped;
        std::optional<uint32_t> pages;  // the pages the image occupies
    };

    // Why the last operation failed, in the device's or the tool's words.
    struct FailureReason {
        std::string text;  // empty: nothing more is known
        // The request itself was refused (an image or address outside the chip's memory)
        // before anything on the device was erased or written.
        bool refused_before_erasing = false;
        // The chip's flash is read-protected: its bootloader refuses to read, erase or write
        // it, and nothing was erased. Removing the protection erases the whole flash.
        bool read_protected = false;
        // The start command went out but its answer never came: the firmware may be running.
        bool start_unanswered = false;
    };

    virtual ~IFwUpdater() = default;

    // Programs `data` at the back end's default address.
    virtual bool Update(std::span<const std::byte> data, const ProgressCallback& callback) = 0;
    virtual bool Update(std::span<const std::byte> data, const ProgressCallback& callback,
                        uint32_t /*address*/) {
        return Update(data, callback);
    }
    // Leaves the bootloader and starts the firmware at `address`; false when the
    // device did not take the start command.
    virtual bool ExitDfu(uint32_t /*address*/) { return true; }
    // An empty result means the read failed.
    virtual std::vector<std::byte> GetOtp(uint32_t address, std::size_t size) = 0;
    virtual bool ConnectDevice() = 0;
    virtual void DisconnectDevice() = 0;
    // Removes the chip's read protection, which erases its whole flash (never its OTP
    // area), and connects to the chip again; true once it answers unprotected. Only on the
    // user's explicit consent.
    virtual bool RemoveReadProtection() { return false; }
    // From any thread: the running operation, and every later one, ends as a failure at its
    // next safe point. The image's last unit is never written after a stop.
    virtual void RequestStop() {}
    // The reason for the last failed Update, GetOtp or ConnectDevice.
    virtual FailureReason LastFailure() const { return {}; }
    // Told as each part of an update begins; a back end that cannot tell them apart never
    // calls it.
    virtual void OnStep(StepCallback /*callback*/) {}
    virtual Facts LastFacts() const { return {}; }
};

class IStm32Updater : public IFwUpdater {};
