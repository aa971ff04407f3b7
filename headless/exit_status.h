#pragma once

#include <QString>
#include <array>

namespace headless {

// Scripts and production lines branch on these; their values never change.
enum class ExitStatus : int {
    Updated = 0,
    // Also what the process exits with when the serial port cannot be opened.
    ConnectionFailed = 1,
    UsageError = 2,
    BadConfiguration = 3,
    NoDevice = 4,
    SeveralDevices = 5,
    IdentityRejected = 6,
    UpdateFailed = 7,
    ReadProtected = 8,
    // 128 plus the signal's number, as a shell reports a program the signal ended.
    Interrupted = 130,  // SIGINT
    Terminated = 143,   // SIGTERM, SIGHUP
};

struct ExitStatusMeaning {
    ExitStatus status;
    const char* name;
    const char* meaning;
};

inline constexpr std::array<ExitStatusMeaning, 11> kExitStatusMeanings = {{
    {ExitStatus::Updated, "updated", "updated: the image was written and the firmware started"},
    {ExitStatus::ConnectionFailed, "connection_failed",
     "connection failed: the device did not answer"},
    {ExitStatus::UsageError, "usage_error", "usage error: an unknown option or a bad option value"},
    {ExitStatus::BadConfiguration, "bad_configuration",
     "bad configuration: config.ini unreadable or incomplete, image or dfu-util missing"},
    {ExitStatus::NoDevice, "no_device", "no device found within --wait"},
    {ExitStatus::SeveralDevices, "several_devices",
     "several devices found: leave only one connected"},
    {ExitStatus::IdentityRejected, "identity_rejected",
     "identity rejected: the device is not one this image is for"},
    {ExitStatus::UpdateFailed, "update_failed",
     "update failed: the image may be partly written; run again"},
    {ExitStatus::ReadProtected, "read_protected",
     "read-protected: nothing was erased; --remove-protection removes the protection, which "
     "erases the whole flash"},
    {ExitStatus::Interrupted, "interrupted",
     "interrupted by SIGINT (Ctrl-C); the line says what the device holds"},
    {ExitStatus::Terminated, "terminated",
     "ended by SIGTERM or SIGHUP; the line says what the device holds"},
}};

// The status's name in reports: "update_failed".
constexpr const char* NameOf(ExitStatus status) {
    for (const ExitStatusMeaning& entry : kExitStatusMeanings)
        if (entry.status == status) return entry.name;
    return "unknown";
}

constexpr int ToInt(ExitStatus status) {
    return static_cast<int>(status);
}

// Why a run ended early, as the one line the user reads.
struct Failure {
    ExitStatus status;
    QString line;
};

}  // namespace headless
