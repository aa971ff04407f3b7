#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The stm32-uart-sim program built beside this library.
const char* Stm32UartSimPath();
// The shim to preload (LD_PRELOAD) into a host whose DTR and RTS the program's --wiring takes.
const char* Stm32UartSimLinesShimPath();

// A program run as a child process, for tests that drive the simulator or a real host
// tool. The destructor kills and reaps a child that is still running, so a failing test
// leaves nothing behind.
class ChildProcess {
public:
    // Starts argv[0] (searched in PATH) with standard output to `output_file`, or, when
    // it is empty, to a pipe that ReadLine reads. Throws std::runtime_error on failure.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::string& output_file = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of the child's standard output, without its line break; nullopt at
    // end of file or when `timeout` passed first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // The child's exit status (128 + signal number if a signal ended it), or nullopt if it
    // was still running after `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // SIGTERM, then the exit status; SIGKILL if it has not ended within `timeout`.
    int Terminate(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

}  // namespace sim
