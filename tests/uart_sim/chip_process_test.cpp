#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/uart_sim/chip_fixture.h"
#include "tools/uart_sim/child_process.h"

// Code written into SRAM with Write Memory and started with Go runs in stm32-uart-sim, and the
// host talks to it over the terminal.
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kStartLimit = 10s;
constexpr auto kAnswerLimit = 5s;

class Host {
public:
    explicit Host(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        Rate(B460800);
    }
    ~Host() { close(fd_); }

    void Rate(speed_t speed) {
        termios mode{};
        tcgetattr(fd_, &mode);
        cfmakeraw(&mode);
        cfsetspeed(&mode, speed);
        tcsetattr(fd_, TCSANOW, &mode);
    }

    void Send(const Bytes& bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // Up to `count` bytes, fewer when the line stays quiet for `limit`.
    Bytes Receive(std::size_t count, std::chrono::milliseconds limit = kAnswerLimit) {
        Bytes got;
        while (got.size() < count) {
            pollfd fd{fd_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(limit.count())) <= 0) break;
            std::uint8_t buffer[256];
            const ssize_t n = read(fd_, buffer, std::min(sizeof(buffer), count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // A host's synchronisation: 0x7F until the bootloader answers (a byte sent while the code
    // still runs is lost).
    Bytes Sync() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            Send({0x7F});
            if (auto got = Receive(1, 100ms); !got.empty()) return got;
        }
        return {};
    }

    Bytes Exchange(const Bytes& bytes, std::size_t answer) {
        Send(bytes);
        return Receive(answer);
    }

    static Bytes WithChecksum(Bytes frame) {
        std::uint8_t x = frame.size() == 1 ? 0xFF : 0;
        for (auto b : frame) x ^= b;
        frame.push_back(x);
        return frame;
    }
    static Bytes Address(std::uint32_t a) {
        return WithChecksum(
            {std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)});
    }

    // Write Memory in blocks of 256 bytes, then Go, as a host loads code into SRAM.
    void LoadAndGo(const std::vector<std::byte>& image, std::uint32_t address) {
        ASSERT_EQ(Exchange({0x7F}, 1), Bytes{0x79});
        for (std::size_t at = 0; at < image.size(); at += 256) {
            const std::size_t n = std::min<std::size_t>(256, image.size() - at);
            Bytes block{std::uint8_t(n - 1)};
            for (std::size_t i = 0; i < n; ++i)
                block.push_back(std::to_integer<std::uint8_t>(image[at + i]));
            std::uint8_t x = 0;
            for (auto b : block) x ^= b;
            block.push_back(x);
            ASSERT_EQ(Exchange({0x31, 0xCE}, 1), Bytes{0x79});
            ASSERT_EQ(Exchange(Address(address + std::uint32_t(at)), 1), Bytes{0x79});
            ASSERT_EQ(Exchange(block, 1), Bytes{0x79}) << at;
        }
        ASSERT_EQ(Exchange({0x21, 0xDE}, 1), Bytes{0x79});
        ASSERT_EQ(Exchange(Address(address), 1), Bytes{0x79});
    }

private:
    int fd_;
};

std::vector<std::byte> Proof(const std::string& name, std::uint32_t mode, std::uint32_t argument) {
    auto image = chip_test::ProofBinary(name);
    image.resize((image.size() + 3) / 4 * 4, std::byte{0});  // Write Memory takes whole words
    for (unsigned i = 0; i < 4; ++i) {
        image.at(8 + i) = static_cast<std::byte>(mode >> (8 * i));
        image.at(12 + i) = static_cast<std::byte>(argument >> (8 * i));
    }
    return image;
}

class CodeInSram : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("chip_process_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::vector<std::string> argv{sim::Stm32UartSimPath(), "--log-out",
                                      (dir_ / "log.txt").string()};
        const auto extra = Options();
        argv.insert(argv.end(), extra.begin(), extra.end());
        simulator_.emplace(argv);
        const auto pty = simulator_->ReadLine(kStartLimit);
        ASSERT_TRUE(pty);
        host_.emplace(*pty);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    virtual std::vector<std::string> Options() const { return {}; }

    std::string Log() {
        simulator_->Terminate();
        std::ifstream in(dir_ / "log.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path dir_;
    std::optional<sim::ChildProcess> simulator_;
    std::optional<Host> host_;
};

TEST_F(CodeInSram, EchoesAtTwoMegabaudSetFromBrr) {
    host_->LoadAndGo(Proof("echo_proof", 2, 0x10), 0x20004000);
    host_->Rate(B2000000);
    ASSERT_EQ(host_->Receive(1).size(),
              1u);  // the code listens (its greeting may cross the switch)
    EXPECT_EQ(host_->Exchange({'h', 'e', 'l', 'l', 'o'}, 5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

// The U5's Cortex-M33 runs the same code built for it, once it has switched SYSCLK to HSI16.
class CodeInU5Sram : public CodeInSram {
protected:
    std::vector<std::string> Options() const override { return {"--product", "0x482"}; }
};

TEST_F(CodeInU5Sram, EchoesAtTwoMegabaudSetFromBrr) {
    host_->LoadAndGo(Proof("echo_proof_u5", 2, 0x10), 0x20004000);
    host_->Rate(B2000000);
    ASSERT_EQ(host_->Receive(1).size(), 1u);
    EXPECT_EQ(host_->Exchange({'h', 'e', 'l', 'l', 'o'}, 5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(CodeInSram, HostAtTheBootloadersRateHearsGarbledEcho) {
    host_->LoadAndGo(Proof("echo_proof", 2, 0x10), 0x20004000);
    ASSERT_EQ(host_->Receive(1), Bytes{0xFF});  // the greeting, garbled
    EXPECT_EQ(host_->Exchange({'h', 'e', 'l', 'l', 'o'}, 5), (Bytes{0xFE, 0xFF, 0xFE, 0xFE, 0xFF}));
}

TEST_F(CodeInSram, FaultIsLoggedWithAddressAndPcAndTheHostHearsNothing) {
    host_->LoadAndGo(Proof("core_proof", 2, 0x40000000), 0x20004000);
    host_->Send({0x7F});
    EXPECT_EQ(host_->Receive(1, 300ms), Bytes{});
    EXPECT_NE(Log().find("Code fault: word read outside the modelled memory and registers at "
                         "0x40000000 (PC 0x2000"),
              std::string::npos);
}

// A jump into system memory and a system reset with BOOT0 high both start the bootloader,
// which waits for a new 0x7F.
TEST_F(CodeInSram, JumpIntoSystemMemoryStartsTheBootloaderAgain) {
    host_->LoadAndGo(Proof("core_proof", 3, 0x1FFF0000), 0x20004000);
    EXPECT_EQ(host_->Sync(), Bytes{0x79});
    EXPECT_NE(Log().find("Code jumped into system memory: bootloader"), std::string::npos);
}

TEST_F(CodeInSram, AircrResetWithBoot0HighStartsTheBootloaderAgain) {
    host_->LoadAndGo(Proof("core_proof", 0, 0), 0x20004000);
    EXPECT_EQ(host_->Sync(), Bytes{0x79});
    EXPECT_NE(Log().find("System reset, BOOT0 high: bootloader"), std::string::npos);
}

}  // namespace
