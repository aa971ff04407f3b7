#pragma once

#include <string>
#include <vector>

namespace bench {

// A peak memory figure, for the table of both programs.
struct MemoryFigure {
    std::string program;
    std::string during;
    double max_rss_mib;
};

// What one part of the benchmark found: its text for BENCHMARKS.md and its memory figures.
struct Section {
    std::string markdown;
    std::vector<MemoryFigure> memory;
};

inline double Mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

}  // namespace bench
