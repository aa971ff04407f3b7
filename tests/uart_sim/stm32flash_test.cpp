// The simulator against an independent host: the real stm32flash through the program's
// pseudo-terminal (8n1, as stm32flash cannot set parity on a pty).

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/uart_sim/child_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous limits: only a hang should reach them.
constexpr auto kStartLimit = 10s;
constexpr auto kRunLimit = 60s;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "uart-sim-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Begins like a vector table (initial stack pointer 0x20010000), then fixed random bytes.
std::string MakeImage(std::size_t size) {
    std::string image{'\x00', '\x00', '\x01', '\x20'};
    std::mt19937 random(42);
    while (image.size() < size) image.push_back(static_cast<char>(random() & 0xFF));
    return image;
}

struct Outcome {
    int stm32flash_status = -1;
    std::string stm32flash_output;
    int sim_status = -1;
    std::string flash;
    std::string log;
};

// Writes, verifies and starts `image` with stm32flash against a simulator started with
// `sim_args`; the simulator either leaves after Go or is stopped afterwards.
Outcome Program(const std::vector<std::string>& sim_args, const std::string& image) {
    TempDir dir;
    { std::ofstream(dir / "image.bin", std::ios::binary) << image; }
    std::vector<std::string> argv{sim::Stm32UartSimPath(), "--flash-out", dir / "flash.bin",
                                  "--log-out", dir / "log.txt"};
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    sim::ChildProcess simulator(argv);
    const auto pty = simulator.ReadLine(kStartLimit);
    if (!pty) throw std::runtime_error("the simulator printed no terminal path");

    Outcome run;
    {
        sim::ChildProcess host({"stm32flash", "-b", "460800", "-m", "8n1", "-w", dir / "image.bin",
                                "-v", "-g", "0x08000000", *pty},
                               dir / "stm32flash.txt");
        run.stm32flash_status = host.Wait(kRunLimit).value_or(-1);
    }
    run.stm32flash_output = ReadText(dir / "stm32flash.txt");
    // After Go the simulator leaves by itself; otherwise it is stopped here.
    run.sim_status = simulator.Wait(run.stm32flash_status == 0 ? kStartLimit : 0s)
                         .value_or(simulator.Terminate());
    run.flash = ReadText(dir / "flash.bin");
    run.log = ReadText(dir / "log.txt");
    return run;
}

struct Case {
    std::string name;
    std::vector<std::string> sim_args;
    std::size_t image_size;
    std::string log_start = "Sync ACK\n";  // how the chip took stm32flash's first byte
};

class Stm32flashWrites : public testing::TestWithParam<Case> {};

TEST_P(Stm32flashWrites, FlashHoldsTheImageAndGoStartsIt) {
    const std::string image = MakeImage(GetParam().image_size);
    const Outcome run = Program(GetParam().sim_args, image);

    ASSERT_EQ(run.stm32flash_status, 0) << run.stm32flash_output;
    EXPECT_EQ(run.sim_status, 0);
    ASSERT_EQ(run.flash.size(), 512u * 1024u);
    EXPECT_TRUE(run.flash.compare(0, image.size(), image) == 0);
    EXPECT_EQ(run.flash.find_first_not_of('\xFF', image.size()), std::string::npos);
    EXPECT_TRUE(run.log.starts_with(GetParam().log_start)) << run.log;
    EXPECT_TRUE(run.log.ends_with("Go 0x08000000 ACK\n")) << run.log;
}

INSTANTIATE_TEST_SUITE_P(
    Simulator, Stm32flashWrites,
    testing::Values(Case{"Chip469", {}, 70000},
                    Case{"Chip479ListingBothEraseCommands",
                         {"--product", "0x479", "--erase-cmds", "both"},
                         70000},
                    Case{"LegacyEraseOnly", {"--erase-cmds", "43"}, 20000},
                    Case{"PacedLineWithChipTiming",
                         {"--pace", "--erase-ms-per-page", "22", "--write-ms-per-256", "2.6"},
                         16384},
                    // stm32flash's 0x7F goes unanswered as a command
                    // byte; its second 0x7F is NACKed, which it accepts.
                    Case{"ChipLeftSynchronised", {"--synced"}, 4096, "Unknown 0x7f NACK\n"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

class Stm32flashFails : public testing::TestWithParam<Case> {};

TEST_P(Stm32flashFails, OnInjectedFaultWithoutStartingTheImage) {
    const Outcome run = Program(GetParam().sim_args, MakeImage(GetParam().image_size));

    EXPECT_NE(run.stm32flash_status, 0) << run.stm32flash_output;
    EXPECT_EQ(run.sim_status, 0);
    EXPECT_EQ(run.log.find("Go "), std::string::npos) << run.log;
}

INSTANTIATE_TEST_SUITE_P(Simulator, Stm32flashFails,
                         testing::Values(Case{"NackedWrite", {"--nack", "data:3:1:0x31"}, 4096},
                                         Case{"GarbageSyncAnswer", {"--sync-garbage", "a5"}, 4096},
                                         Case{
                                             "PortClosedMidWrite", {"--close-after", "400"}, 4096}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// stm32flash's own reset sequence (-i) through the line shim: the chip runs its application,
// is reset into its bootloader with BOOT0 high, written, then reset with BOOT0 low into the new
// firmware. DTR asserted pulls NRST low and RTS asserted pulls BOOT0 low, as on most boards;
// stm32flash's "dtr" asserts the line.
TEST(Stm32flashGpioSequence, ResetsAChipInItsApplicationIntoTheBootloaderAndBack) {
    TempDir dir;
    const std::string image = MakeImage(20000);
    { std::ofstream(dir / "image.bin", std::ios::binary) << image; }
    sim::ChildProcess simulator({sim::Stm32UartSimPath(), "--application", "--wiring",
                                 "reset:dtr,boot0:!rts", "--lines-socket", dir / "lines.sock",
                                 "--flash-out", dir / "flash.bin", "--log-out", dir / "log.txt"});
    const auto pty = simulator.ReadLine(kStartLimit);
    ASSERT_TRUE(pty.has_value());
    sim::ChildProcess host(
        {"env", std::string("LD_PRELOAD=") + sim::Stm32UartSimLinesShimPath(),
         "STM32_UART_SIM_LINES=" + *pty + "=" + (dir / "lines.sock"), "stm32flash", "-b", "460800",
         "-m", "8n1", "-i", "-rts&dtr,-dtr:rts&dtr,-dtr", "-w", dir / "image.bin", "-v", *pty},
        dir / "stm32flash.txt");
    const int status = host.Wait(kRunLimit).value_or(-1);
    // The chip started its firmware: the simulator leaves by itself.
    const auto sim_status = simulator.Wait(status == 0 ? kStartLimit : 0s);
    if (!sim_status) simulator.Terminate();

    ASSERT_EQ(status, 0) << ReadText(dir / "stm32flash.txt");
    EXPECT_EQ(sim_status, 0);
    EXPECT_EQ(ReadText(dir / "flash.bin").compare(0, image.size(), image), 0);
    const std::string log = ReadText(dir / "log.txt");
    EXPECT_TRUE(
        log.starts_with("BOOT0 high\nReset held\nReset released, BOOT0 high: "
                        "bootloader\nSync ACK\n"))
        << log;
    EXPECT_TRUE(log.ends_with("BOOT0 low\nReset held\nReset released, BOOT0 low: application\n"))
        << log;
}

// Read protection through stm32flash: -j protects, -k unprotects, a read of a protected chip
// fails. Each session is one stm32flash run against the same simulator.
class Stm32flashProtection : public testing::Test {
protected:
    static constexpr std::size_t kFlashSize = 512 * 1024;
    static constexpr std::size_t kOtpSize = 1024;

    void StartSimulator(std::vector<std::string> args) {
        { std::ofstream(dir_ / "image.bin", std::ios::binary) << image_; }
        { std::ofstream(dir_ / "otp.bin", std::ios::binary) << otp_; }
        std::vector<std::string> argv{sim::Stm32UartSimPath(),
                                      "--flash",
                                      dir_ / "image.bin",
                                      "--otp",
                                      dir_ / "otp.bin",
                                      "--flash-out",
                                      dir_ / "flash.bin",
                                      "--log-out",
                                      dir_ / "log.txt",
                                      "--reset-ms",
                                      "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        simulator_.emplace(argv);
        const auto pty = simulator_->ReadLine(kStartLimit);
        if (!pty) throw std::runtime_error("the simulator printed no terminal path");
        pty_ = *pty;
    }

    // One stm32flash run; its exit status. Starts well after the chip's last restart.
    int Stm32flash(std::vector<std::string> args) {
        std::this_thread::sleep_for(200ms);  // ten times --reset-ms: a lower bound, not a race
        std::vector<std::string> argv{"stm32flash", "-b", "460800", "-m", "8n1"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(pty_);
        const std::string output = dir_ / ("stm32flash" + std::to_string(++sessions_) + ".txt");
        sim::ChildProcess host(argv, output);
        const int status = host.Wait(kRunLimit).value_or(-1);
        output_ += ReadText(output);
        return status;
    }

    // Stops the simulator, which writes its flash and log.
    void StopSimulator() {
        simulator_->Terminate();
        flash_ = ReadText(dir_ / "flash.bin");
        log_ = ReadText(dir_ / "log.txt");
    }

    std::string Path(const std::string& name) const { return dir_ / name; }

    TempDir dir_;
    const std::string image_ = MakeImage(6000);
    const std::string otp_ = "serial 0042";
    std::optional<sim::ChildProcess> simulator_;
    std::string pty_;
    int sessions_ = 0;
    std::string output_;  // standard output of every stm32flash run so far
    std::string flash_;
    std::string log_;
};

TEST_F(Stm32flashProtection, ReadoutUnprotectErasesFlashButNotOtpAndNeedsANewSync) {
    StartSimulator({"--read-protected"});
    ASSERT_EQ(Stm32flash({"-k"}), 0) << output_;
    // A second session syncs again and reads the OTP, which is no longer protected.
    ASSERT_EQ(Stm32flash({"-r", Path("otp-read.bin"), "-S", "0x1FFF7000:1024"}), 0) << output_;
    StopSimulator();

    EXPECT_EQ(flash_, std::string(kFlashSize, '\xFF'));
    std::string otp = otp_;
    otp.resize(kOtpSize, '\xFF');
    EXPECT_TRUE(ReadText(Path("otp-read.bin")) == otp);
    EXPECT_NE(log_.find("Readout Unprotect pages 0-255 ACK\nSync ACK\n"), std::string::npos)
        << log_;
}

// stm32flash does not sync again after -k; a run started while the chip restarts loses both
// its 0x7F bytes and gives up.
TEST_F(Stm32flashProtection, SessionDuringTheRestartFailsToConnect) {
    StartSimulator({"--read-protected", "--reset-ms", "600000"});
    ASSERT_EQ(Stm32flash({"-k"}), 0) << output_;
    EXPECT_NE(Stm32flash({}), 0) << output_;
    StopSimulator();

    EXPECT_TRUE(log_.ends_with("Readout Unprotect pages 0-255 ACK\n")) << log_;
}

TEST_F(Stm32flashProtection, ReadoutProtectMakesTheNextReadFail) {
    StartSimulator({});
    ASSERT_EQ(Stm32flash({"-j"}), 0) << output_;
    EXPECT_NE(Stm32flash({"-r", Path("read.bin"), "-S", "0x08000000:256"}), 0) << output_;
    StopSimulator();

    EXPECT_EQ(flash_.substr(0, image_.size()), image_);
    EXPECT_NE(log_.find("Readout Protect ACK\nSync ACK\n"), std::string::npos) << log_;
    EXPECT_TRUE(log_.ends_with("Read Memory 0x00000000 0 NACK\n")) << log_;
}

TEST_F(Stm32flashProtection, ReadOfAProtectedChipFailsAndLeavesTheFlash) {
    StartSimulator({"--read-protected"});
    EXPECT_NE(Stm32flash({"-r", Path("read.bin"), "-S", "0x08000000:256"}), 0) << output_;
    StopSimulator();

    EXPECT_EQ(flash_.substr(0, image_.size()), image_);
    EXPECT_TRUE(log_.ends_with("Read Memory 0x00000000 0 NACK\n")) << log_;
}

}  // namespace
