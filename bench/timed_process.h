#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// A line of a child's standard output and when it arrived, in seconds after launch.
struct TimedLine {
    double seconds;
    std::string text;
};

struct ProcessRun {
    int exit_status = -1;  // 128 + signal number when a signal ended it; -1 when it timed out
    double seconds = 0;    // launch to exit
    long max_rss_kib = 0;  // the peak of the child and the children it waited for
    long voluntary_switches = 0;  // times the child (and its waited-for children) blocked
    double cpu_seconds = 0;       // user and system time of the child and those children
    std::vector<TimedLine> lines;
    std::string errors;  // standard error

    // When the first line beginning with `prefix` arrived.
    std::optional<double> LineAt(std::string_view prefix) const;
};

// Runs argv[0] (searched in PATH) with `environment` added to this process's own, reading
// its standard output line by line as it arrives, and waits for its end at once through a
// process descriptor, so that no polling interval adds to the times. A child still running
// after `limit` is killed.
ProcessRun RunTimed(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& environment,
                    std::chrono::milliseconds limit);

}  // namespace bench
