#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The RAM loader's images, built from loader/firmware/ for each family and held in the
// updater.
namespace ram_loader {

// Where the bootloader's Write Memory puts the image and Go starts it: above the
// bootloader's own first 16 KiB of SRAM; the loader's code, buffers and stack stay inside.
inline constexpr uint32_t kRamStart = 0x20004000;
inline constexpr uint32_t kRamBytes = 24 * 1024;
// The image (code and constants) is at most this long; the link fails beyond it.
inline constexpr size_t kMaxImageBytes = 6 * 1024;
// The word of the image that carries the product ID (a reserved vector): the loader tells
// the parts of one family apart by it.
inline constexpr size_t kProductWordOffset = 28;

// The image to write at kRamStart for the chip `product_id`, its product word filled in;
// empty for a chip the loader was not built for.
std::vector<std::byte> LoaderImage(uint16_t product_id);

}  // namespace ram_loader
