// stm32-uart-sim: the simulated bootloader on a pseudo-terminal, for hosts that open a
// serial port by its path (the product's QSerialPort, stm32flash).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tools/uart_sim/bootloader.h"
#include "tools/uart_sim/chip/chip.h"
#include "tools/uart_sim/line_link.h"
#include "tools/uart_sim/link_schedule.h"
#include "tools/uart_sim/program_options.h"

namespace {

using Clock = sim::LinkSchedule::Clock;
constexpr std::size_t kReadChunkBytes = 4096;
// The longest the emulated core runs before the terminal is served again.
constexpr sim::chip::Nanos kChipSlice = std::chrono::milliseconds(1);
// How long the core waits once it has caught up with the wall clock: 20 characters at 2 Mbaud.
constexpr sim::chip::Nanos kChipRest = std::chrono::microseconds(100);

volatile std::sig_atomic_t stop_requested = 0;

void OnStopSignal(int) {
    stop_requested = 1;
}

[[noreturn]] void Fail(const std::string& text) {
    fmt::print(stderr, "stm32-uart-sim: {}\n", text);
    std::exit(1);
}

std::vector<std::byte> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(fmt::format("cannot read {}", path));
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::transform(chars.begin(), chars.end(), bytes.begin(), [](char c) { return std::byte(c); });
    return bytes;
}

void WriteOutputs(const sim::ProgramOptions& options, const sim::Bootloader& device) {
    if (!options.flash_out.empty()) {
        std::ofstream out(options.flash_out, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(device.Flash().data()),
                  static_cast<std::streamsize>(device.Flash().size()));
        if (!out) Fail(fmt::format("cannot write {}", options.flash_out));
    }
    if (!options.log_out.empty()) {
        std::ofstream out(options.log_out, std::ios::trunc);
        for (const auto& entry : device.Log()) out << sim::FormatLogEntry(entry) << '\n';
        if (!out) Fail(fmt::format("cannot write {}", options.log_out));
    }
    if (!options.stats_out.empty()) {
        std::ofstream out(options.stats_out, std::ios::trunc);
        out << "received " << device.BytesReceived() << "\nsent " << device.BytesSent() << '\n';
        if (!out) Fail(fmt::format("cannot write {}", options.stats_out));
    }
}

// The master side of a pseudo-terminal. The program keeps the slave open too, so the
// master does not report a hang-up between the peer's sessions.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
};

Pty OpenPty() {
    Pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
        Fail(fmt::format("cannot open a pseudo-terminal: {}", std::strerror(errno)));
    }
    const char* name = ptsname(pty.master);
    if (name == nullptr) Fail("no pseudo-terminal name");
    pty.path = name;
    pty.slave = open(name, O_RDWR | O_NOCTTY);
    if (pty.slave < 0) Fail(fmt::format("cannot open {}: {}", pty.path, std::strerror(errno)));
    // Raw bytes until the peer sets its own mode; a pty has no parity (the driver drops it).
    termios mode{};
    tcgetattr(pty.slave, &mode);
    cfmakeraw(&mode);
    cfsetspeed(&mode, B460800);
    tcsetattr(pty.slave, TCSANOW, &mode);
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    return pty;
}

// The rate the host set on its end of the terminal; 0 when it is none of these.
unsigned HostBaud(int fd) {
    termios mode{};
    if (tcgetattr(fd, &mode) != 0) return 0;
    constexpr std::array<std::pair<speed_t, unsigned>, 14> kRates{{{B1200, 1200},
                                                                   {B2400, 2400},
                                                                   {B4800, 4800},
                                                                   {B9600, 9600},
                                                                   {B19200, 19200},
                                                                   {B38400, 38400},
                                                                   {B57600, 57600},
                                                                   {B115200, 115200},
                                                                   {B230400, 230400},
                                                                   {B460800, 460800},
                                                                   {B921600, 921600},
                                                                   {B1000000, 1000000},
                                                                   {B2000000, 2000000},
                                                                   {B4000000, 4000000}}};
    const speed_t speed = cfgetospeed(&mode);
    const auto* rate = std::find_if(kRates.begin(), kRates.end(),
                                    [&](const auto& entry) { return entry.first == speed; });
    return rate == kRates.end() ? 0 : rate->second;
}

int ListenOn(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) Fail(fmt::format("{} is too long", path));
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0) {
        Fail(fmt::format("cannot listen on {}: {}", path, std::strerror(errno)));
    }
    return fd;
}

// One report of the shim: the lines' new state, or nothing for a malformed one.
std::optional<sim::line_link::ModemLines> ReadLines(int connection) {
    const timeval limit{1, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string text;
    char c = 0;
    while (text.size() < 32 && read(connection, &c, 1) == 1) {
        text.push_back(c);
        if (c == '\n') break;
    }
    return sim::line_link::Parse(text);
}

// What the board makes of the host's lines.
void DriveChip(sim::Bootloader& device, const hal::uart::BootLines& wiring,
               sim::line_link::ModemLines lines) {
    const auto asserted = [&](const hal::uart::BootLine& wired) {
        const bool on = wired.line == hal::uart::ModemLine::Dtr ? lines.dtr : lines.rts;
        return on != wired.inverted;
    };
    // BOOT0 first: a reset released by the same change samples its new level.
    device.DriveBoot0High(asserted(wiring.boot0));
    device.DriveResetLow(asserted(wiring.reset));
}

// What a running application sends now and then: no byte of it is an acknowledge.
constexpr std::string_view kChatter = "firmware 1.0\r\n";
constexpr auto kChatterInterval = std::chrono::milliseconds(10);

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = sim::ParseOptions(args);
    if (!parsed) {
        fmt::print(stderr, "stm32-uart-sim: {}\nTry --help.\n", parsed.error());
        return 2;
    }
    sim::ProgramOptions options = std::move(*parsed);
    if (options.help) {
        fmt::print("{}", sim::kUsage);
        return 0;
    }
    if (!options.otp_file.empty()) options.config.otp = ReadFile(options.otp_file);
    if (options.config.otp.size() > options.config.otp_size) {
        Fail(fmt::format("{} is larger than the OTP area ({} bytes)", options.otp_file,
                         options.config.otp_size));
    }
    if (!options.flash_file.empty()) options.config.flash = ReadFile(options.flash_file);
    const std::size_t flash_size = sim::PartLayout(options.config)->FlashSize();
    if (options.config.flash.size() > flash_size) {
        Fail(fmt::format("{} is larger than the flash ({} bytes)", options.flash_file, flash_size));
    }

    // Stop signals are only let through while waiting in ppoll, so none is missed.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // The kernel may otherwise wake a timed wait up to 50 us late, a second byte time
    // added to every answer of a paced line.
    prctl(PR_SET_TIMERSLACK, 1UL);
    options.config.runs_sram_code =
        sim::chip::Chip::CoreOf(options.config.chip.product_id).has_value();
    sim::Bootloader device(options.config, options.faults);
    for (const auto& range : options.programmed_blank)
        device.Cells().MarkBlankUnitsProgrammed(range.first, range.length);
    sim::LinkSchedule schedule(options.config.pace_link);
    Pty pty = OpenPty();
    const int lines_socket = options.wiring ? ListenOn(options.lines_socket) : -1;
    fmt::print("{}\n", pty.path);
    std::fflush(stdout);
    const bool chatters = options.wiring || options.config.start_in_application;
    auto next_chatter = Clock::now();

    std::deque<sim::LinkSchedule::Timed> to_device;
    std::deque<sim::LinkSchedule::Timed> to_host;
    std::vector<std::byte> pending;  // due answer bytes the terminal has not taken yet
    std::optional<Clock::time_point> leave_at;
    bool code_stopped = false;  // the code in SRAM faulted: the chip stays silent
    std::array<std::byte, kReadChunkBytes> chunk{};
    // The code Go started in SRAM, its time counted from when it started.
    std::unique_ptr<sim::chip::Chip> chip;
    Clock::time_point chip_started{};
    std::size_t code_bytes = 0;  // bytes that reached the code in SRAM
    const auto chip_time = [&](Clock::time_point t) {
        return std::chrono::duration_cast<sim::chip::Nanos>(t - chip_started);
    };

    while (!stop_requested) {
        const auto now = Clock::now();
        // A bridge that cannot make the host's rate runs at the fastest it can.
        const unsigned host_baud = options.bridge_max_baud != 0
                                       ? std::min(HostBaud(pty.master), options.bridge_max_baud)
                                       : HostBaud(pty.master);
        device.HostRate(host_baud);
        if (device.RunsCode() && !chip && to_host.empty() && pending.empty() && !code_stopped) {
            // Go's last ACK is out: the bootloader jumps to the code.
            chip = std::make_unique<sim::chip::Chip>(
                device.Cells(), device.Sram(),
                sim::chip::FlashTimes{options.config.erase_time_per_page,
                                      options.config.write_time_per_256_bytes},
                [&device](std::uint32_t address, std::size_t length) {
                    return device.SystemMemory(address, length);
                },
                sim::chip::Boot{options.go_keeps_peripherals, host_baud,
                                      options.cycles_per_instruction});
            if (options.faults.wrong_byte_at) chip->StoreWrongByteAt(*options.faults.wrong_byte_at);
            if (options.changeable)
                chip->LimitFlashChangesTo(options.changeable->first, options.changeable->length);
            chip->Start(*device.GoAddress());
            chip_started = now;
        }
        if (!device.RunsCode()) {
            chip.reset();  // NRST held, or a reset started the bootloader or the firmware
            code_stopped = false;
        }
        if (chip) {
            chip->HostRate(host_baud);
            // Never ahead of the wall clock, and back to the terminal at least every millisecond.
            chip->RunUntil(std::min(chip_time(now), chip->Now() + kChipSlice));
            for (const auto& b : chip->TakeToHost()) {
                device.CodeSent();
                to_host.push_back({chip_started + b.at, b.value});
            }
            if (const auto& stop = chip->Stopped()) {
                using Kind = sim::chip::Stop::Kind;
                switch (stop->kind) {
                    case Kind::Fault:
                        // The chip hangs in its fault handler: the host hears nothing more.
                        device.LogNote("Code fault: " + stop->text);
                        fmt::print(stderr, "stm32-uart-sim: the code in SRAM stopped: {}\n",
                                   stop->text);
                        code_stopped = true;
                        break;
                    case Kind::SystemMemory:
                    case Kind::Firmware:
                        if (const std::string left = chip->NotAsAtReset(); !left.empty())
                            device.LogNote("Code left " + left + " as it jumped");
                        if (stop->kind == Kind::SystemMemory) {
                            device.ReturnFromCode();
                        } else {
                            device.StartFirmwareFromCode();
                        }
                        break;
                    case Kind::Reset:
                        device.LogNote("Code reset the chip: " + stop->text);
                        device.SystemReset();
                        break;
                }
                chip.reset();
            }
        }
        while (!to_device.empty() && to_device.front().due <= now) {
            const auto [due, byte] = to_device.front();
            to_device.pop_front();
            if (!schedule.Hears(due)) continue;
            schedule.ToHost(due, device.Receive(byte), to_host);
            if (device.LinkClosed()) break;
        }
        if (device.LinkClosed()) break;  // the port vanishes; the peer sees a hang-up
        while (!to_host.empty() && to_host.front().due <= now) {
            pending.push_back(to_host.front().byte);
            to_host.pop_front();
        }
        if (!pending.empty()) {
            const ssize_t written = write(pty.master, pending.data(), pending.size());
            if (written > 0) pending.erase(pending.begin(), pending.begin() + written);
        }
        // Chatter is written as it comes and lost when nobody reads: it never holds the
        // program back from leaving. It shares the wire with the answers, so it waits until the
        // last of them (Go's acknowledge) is out.
        const bool wire_free = to_host.empty() && pending.empty();
        if (chatters && device.RunsApplication() && wire_free && now >= next_chatter) {
            (void)!write(pty.master, kChatter.data(), kChatter.size());
            next_chatter = now + kChatterInterval;
        }
        // Once the chip has left its bootloader for its firmware (Go, or a reset with BOOT0
        // low): stay until the peer has had time to read, and with the lines wired until it
        // has released BOOT0 as well.
        const bool idle = to_device.empty() && to_host.empty() && pending.empty();
        const bool done = device.BytesReceived() > 0 && device.RunsApplication() &&
                          (!options.wiring || !device.Boot0High());
        if (done && idle && !leave_at) leave_at = now + options.linger;
        if (leave_at && now >= *leave_at) break;

        auto next = Clock::time_point::max();
        if (!to_device.empty()) next = to_device.front().due;
        if (!to_host.empty()) next = std::min(next, to_host.front().due);
        if (leave_at) next = std::min(next, *leave_at);
        if (chatters && device.RunsApplication() && wire_free) next = std::min(next, next_chatter);
        if (chip) {
            // The core has caught up with the wall clock: it rests a moment instead of spinning,
            // which host bytes cut short; it then runs the rest in its own time.
            next = std::min(next, chip_started + chip->Now() + kChipRest);
        } else if (device.RunsCode() && !code_stopped) {
            next = Clock::now();  // the core starts once Go's answer is out
        }
        std::array<pollfd, 2> fds{
            {{pty.master, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
             {lines_socket, POLLIN, 0}}};
        const std::optional<timespec> wait = sim::PollWait(next, Clock::now());
        const nfds_t watched = lines_socket >= 0 ? 2 : 1;
        const int ready = ppoll(fds.data(), watched, wait ? &*wait : nullptr, &wait_mask);
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const ssize_t count = read(pty.master, chunk.data(), chunk.size());
            const auto arrived = Clock::now();
            for (ssize_t i = 0; i < count; ++i) {
                if (chip) {
                    if (!device.CodeReceived()) continue;
                    std::byte byte = chunk[i];
                    if (options.garble_code_byte && ++code_bytes == *options.garble_code_byte)
                        byte = ~byte;
                    chip->FromHost(byte, chip_time(arrived));
                } else {
                    to_device.push_back({schedule.ToDevice(arrived), chunk[i]});
                }
            }
        }
        if (watched == 2 && (fds[1].revents & POLLIN)) {
            const int connection = accept4(lines_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            if (const auto lines = ReadLines(connection)) {
                // The host wrote what is queued before it switched the lines: the chip takes
                // those bytes first, whatever the modelled line's pace.
                const ssize_t count = read(pty.master, chunk.data(), chunk.size());
                for (ssize_t i = 0; i < count; ++i) to_device.push_back({Clock::now(), chunk[i]});
                while (!to_device.empty() && !device.LinkClosed()) {
                    const auto [due, byte] = to_device.front();
                    to_device.pop_front();
                    if (schedule.Hears(due)) schedule.ToHost(due, device.Receive(byte), to_host);
                }
                DriveChip(device, *options.wiring, *lines);
                (void)!write(connection, sim::line_link::kAnswer.data(),
                             sim::line_link::kAnswer.size());
            }
            close(connection);
        }
    }

    if (lines_socket >= 0) {
        close(lines_socket);
        unlink(options.lines_socket.c_str());
    }
    close(pty.master);
    close(pty.slave);
    WriteOutputs(options, device);
    return 0;
}
