// The simulator against an independent host: the real stm32flash through the program's
// pseudo-terminal (8n1, as stm32flash cannot set parity on a pty).

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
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
    EXPECT_TRUE(run.log.ends_with("Go 0x08000000 ACK\n")) << run.log;
}

INSTANTIATE_TEST_SUITE_P(Simulator, Stm32flashWrites,
                         testing::Values(Case{"Chip469", {}, 70000},
                                         Case{"Chip479ListingBothEraseCommands",
                                              {"--product", "0x479", "--erase-cmds", "both"},
                                              70000},
                                         Case{"LegacyEraseOnly", {"--erase-cmds", "43"}, 20000},
                                         Case{"PacedLineWithChipTiming",
                                              {"--pace", "--erase-ms-per-page", "22",
                                               "--write-ms-per-256", "2.6"},
                                              16384}),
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

}  // namespace
