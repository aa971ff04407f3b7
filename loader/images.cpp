/*
 * Picks the image built for a chip's family and stamps the product ID into a copy of it.
 */
#include "loader/images.h"

#include <span>

namespace ram_loader {
namespace detail {
std::span<const std::byte> G4Image();
std::span<const std::byte> U5Image();
}  // namespace detail

std::vector<std::byte> LoaderImage(uint16_t product_id) {
    std::span<const std::byte> built;
    switch (product_id) {
        case 0x469:  // STM32G47x/G48x
        case 0x479:  // STM32G49x/G4Ax
            built = detail::G4Image();
            break;
        case 0x482:  // STM32U575/U585
            built = detail::U5Image();
            break;
        default:
            return {};
    }
    std::vector<std::byte> image(built.begin(), built.end());
    // Low byte first: 0x0479 puts 0x79 at offset 28 and 0x04 at 29; bytes 30 and 31 stay as built.
    image[kProductWordOffset] = static_cast<std::byte>(product_id & 0xFF);
    image[kProductWordOffset + 1] = static_cast<std::byte>(product_id >> 8);
    return image;
}

}  // namespace ram_loader
