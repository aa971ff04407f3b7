#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

inline constexpr std::size_t kImageBytes = 512 * 1024;
inline constexpr std::uint8_t kIdentity = 3;  // the accepted identity of every config.ini here

// What every section shares: where to work, the image and the device's OTP area.
struct BenchSetup {
    int runs = 5;
    std::string work_dir;
    std::string image_path;
    std::string image;     // its bytes
    std::string otp_path;  // a 1 KiB OTP area holding the identity record of kIdentity
};

// The median of `values` (not empty).
double Median(std::vector<double> values);

// The median of `field` over `samples` (not empty).
template <typename Sample, typename Field>
double MedianOf(const std::vector<Sample>& samples, Field field) {
    std::vector<double> values;
    for (const Sample& s : samples) values.push_back(field(s));
    return Median(values);
}

// The image as the updater leaves it in flash: its last word, written last, is the start
// marker, 1.
std::string WithMarker(std::string image);

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& bytes);

// Ends the benchmark: a figure from a failed run would mean nothing.
[[noreturn]] void Fail(const std::string& text);

}  // namespace bench
