#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/uart_sim/child_process.h"

namespace bench {

// One session of stm32-uart-sim on a fresh pseudo-terminal.
class UartSimulator {
public:
    // `tag` names its output files in `dir`; `options` come besides the outputs.
    UartSimulator(const std::string& dir, const std::string& tag,
                  const std::vector<std::string>& options);
    const std::string& Pty() const { return pty_; }
    // Waits for the device to leave after Go (stops it otherwise) and returns the bytes
    // that crossed the line, both ways.
    std::size_t Finish();
    // Stops the device at once; the bytes that crossed the line, both ways.
    std::size_t Stop();
    std::string Flash() const;

private:
    std::string stats_;
    std::string flash_;
    std::optional<sim::ChildProcess> process_;
    std::string pty_;
};

}  // namespace bench
