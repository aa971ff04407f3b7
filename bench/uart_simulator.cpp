#include "bench/uart_simulator.h"

#include <chrono>
#include <fstream>

#include "bench/bench_setup.h"

namespace bench {
namespace {

using std::chrono::milliseconds;

// Long enough for a host to read Go's last acknowledge, short enough to cost nothing.
constexpr const char* kLingerMs = "100";
constexpr milliseconds kStartLimit{10000};
constexpr milliseconds kLeaveLimit{5000};

// "received N\nsent M\n": the bytes the device took and sent.
std::size_t WireBytes(const std::string& stats_path) {
    std::ifstream in(stats_path);
    std::string word;
    std::size_t count = 0;
    std::size_t total = 0;
    while (in >> word >> count) total += count;
    return total;
}

}  // namespace

UartSimulator::UartSimulator(const std::string& dir, const std::string& tag,
                             const std::vector<std::string>& options)
    : stats_(dir + "/" + tag + "-stats.txt"), flash_(dir + "/" + tag + "-flash.bin") {
    std::vector<std::string> argv = {
        sim::Stm32UartSimPath(), "--linger-ms", kLingerMs, "--stats-out", stats_,
        "--flash-out",           flash_};
    argv.insert(argv.end(), options.begin(), options.end());
    process_.emplace(argv);
    const auto pty = process_->ReadLine(kStartLimit);
    if (!pty) Fail("the simulator printed no terminal path");
    pty_ = *pty;
}

std::size_t UartSimulator::Finish() {
    if (!process_->Wait(kLeaveLimit)) process_->Terminate();
    return WireBytes(stats_);
}

std::size_t UartSimulator::Stop() {
    process_->Terminate();
    return WireBytes(stats_);
}

std::string UartSimulator::Flash() const {
    return ReadFileText(flash_);
}

}  // namespace bench
