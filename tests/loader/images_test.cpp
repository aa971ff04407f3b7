/*
 * Checks the images that LoaderImage returns for a product number, without running them: the first
 * two words must give a stack top and a Thumb entry address that fit the loader's SRAM. Word reads
 * these fields for the first test, while the second compares whole images byte by byte. The last
 * test pins that an unknown product yields an empty image.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "loader/images.h"

namespace {

uint32_t Word(const std::vector<std::byte>& image, size_t offset) {
    uint32_t value = 0;
    // The lowest byte comes first, so bytes 01 02 00 00 give 0x201; at() throws if the image ends
    // inside the word.
    for (size_t i = 0; i < 4; ++i)
        value |= std::to_integer<uint32_t>(image.at(offset + i)) << (8 * i);
    return value;
}

TEST(RamLoaderImages, StartAsGoExpectsInsideTheLoadersSram) {
    using namespace ram_loader;
    for (const uint16_t product : {0x469, 0x479, 0x482}) {
        SCOPED_TRACE(product);
        const auto image = LoaderImage(product);
        // ASSERT leaves the test here, since the word reads below would throw on an empty image.
        ASSERT_GE(image.size(), 32u) << "no vector words";
        EXPECT_LE(image.size(), kMaxImageBytes) << "larger than promised";
        EXPECT_EQ(image.size() % 4, 0u) << "Write Memory takes whole words";

        const uint32_t stack = Word(image, 0);
        EXPECT_GT(stack, kRamStart + image.size()) << "the stack would grow into the code";
        EXPECT_LE(stack, kRamStart + kRamBytes) << "the stack lies outside the loader's SRAM";
        EXPECT_EQ(stack % 8, 0u) << "the procedure call standard wants an 8-byte aligned stack";

        const uint32_t entry = Word(image, 4);
        EXPECT_EQ(entry & 1u, 1u) << "the entry is not marked as Thumb code";
        EXPECT_GE(entry & ~1u, kRamStart + 32) << "the entry lies before the code";
        EXPECT_LT(entry & ~1u, kRamStart + image.size()) << "the entry lies beyond the image";

        EXPECT_EQ(Word(image, kProductWordOffset), product) << "product word not filled in";
    }
}

TEST(RamLoaderImages, OneBuildPerFamily) {
    // The images with their product words cleared: the code alone.
    const auto code = [](uint16_t product) {
        auto image = ram_loader::LoaderImage(product);
        // Only two bytes need clearing: the product number has 16 bits, and the word's upper half
        // is already zero.
        image.at(ram_loader::kProductWordOffset) = std::byte{0};
        image.at(ram_loader::kProductWordOffset + 1) = std::byte{0};
        return image;
    };
    EXPECT_EQ(code(0x469), code(0x479))
        << "the G4 parts share one build, told apart by the product word";
    EXPECT_NE(code(0x482), code(0x469)) << "the U5 has a build of its own";
}

TEST(RamLoaderImages, NoneForAChipItWasNotBuiltFor) {
    EXPECT_TRUE(ram_loader::LoaderImage(0x468).empty());
    EXPECT_TRUE(ram_loader::LoaderImage(0x410).empty());
}

}  // namespace
