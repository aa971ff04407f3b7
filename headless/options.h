#pragma once

#include <QString>
#include <QStringList>
#include <chrono>

#include <tl/expected.hpp>

namespace headless {

inline constexpr std::chrono::seconds kDefaultWait{10};
// A day: longer is a typing slip, and keeps the milliseconds far inside their range.
inline constexpr std::chrono::seconds kMaxWait{24 * 60 * 60};
// The bootloader's acknowledge of a Write is awaited 1 s from when its 258-byte frame goes out:
// at 9600 baud the frame takes 0.3 s on the line (11 bits a byte), below 2800 longer than the
// wait, so every run would erase and then fail. Bridges reach a few megabaud.
inline constexpr unsigned kMinBaud = 9600;
inline constexpr unsigned kMaxBaud = 4'000'000;

struct Options {
    QString resources_path;  // empty: the Resources folder beside the program
    QStringList port_names;  // UART: these ports instead of looking for the bridge
    QString report_path;     // empty: no report
    QString expect_sha256;   // lower-case hexadecimal; empty: any image
    std::chrono::milliseconds wait = kDefaultWait;
    bool wait_given = false;  // a station waits for each device without end unless told
    // A station: one device after another until a signal, or until `count` devices (0: no
    // limit) were attempted.
    bool loop = false;
    int count = 0;
    // Every accepted device present, all at once (as do several --port).
    bool all = false;
    // With --all: exactly this many accepted devices must be present (0: any number).
    int expect = 0;
    bool quiet = false;
    bool verify = false;  // read the image back before starting it, whatever config.ini says
    // UART: write through the system bootloader only, whatever config.ini's uart_loader says.
    bool no_loader = false;
    // Consent to remove a read protection, which erases the device's whole flash.
    bool remove_protection = false;
    // UART: the port's rate, and with uart_boot_lines the first rate tried; 0: 460800.
    unsigned baud = 0;
    bool help = false;
    bool version = false;
};

// `arguments` begins with the program's name, as QCoreApplication::arguments() does.
// The error is the one line to print.
tl::expected<Options, QString> ParseOptions(const QStringList& arguments);

QString HelpText(const QString& program_name);

}  // namespace headless
