#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// The one line under the progress bar that says what went wrong, in words a technician at a
// service desk can act on. The back ends' own reasons are longer; they go to the log.
namespace failure_line {

// What the worker said about the connection or update that failed.
struct WorkerReport {
    QString reason;  // FailureDetail's; empty when none came
    bool refused_before_erasing = false;
    std::optional<uint8_t> identity;           // read from the OTP area
    std::optional<uint32_t> start_refused;     // the bootloader would not start the image here
    std::optional<uint32_t> start_unanswered;  // the start here went out, unconfirmed
    bool read_protected = false;  // the window asks what to do instead of showing a line
    QString board;                // the chip's unique ID, when it gave one
};

enum class Step {
    Connection,  // the worker's connect ended without a status
    Identity,    // the device answered, but its identity was not accepted
    Update,
};

QString ForFailure(Step step, const WorkerReport& report);
// `holder`: device_access::HolderName's, so the technician knows which program to close.
QString PortBusy(const QString& location, const QString& holder);
// A listed port that will not open for another cause: `cause` in the system's words.
QString PortUnusable(const QString& location, const QString& cause);

inline constexpr const char* kNotAnswering =
    "Device not answering: check the cable and that it is in its bootloader";
// The fix goes in the line itself: a technician has no README at hand.
QString NoUsbPermission(bool rules_installed);
QString NoSerialPermission(const QString& location, const QString& group);
// The lines of states that are not failures, so that no state is without one.
QString Looking(bool usb);
QString Several(int found);
inline constexpr const char* kCheckingDevice = "Device found: checking its identity";
inline constexpr const char* kFlashErased = "Flash erased: press UPDATE to write the firmware";
inline constexpr const char* kReady = "Device ready: press UPDATE to write the firmware";
inline constexpr const char* kAnswerProtection = "Read-protected: answer the question to go on";

inline constexpr const char* kReadProtected =
    "Read-protected: left untouched; unplug it and plug it in to be asked again";

}  // namespace failure_line
