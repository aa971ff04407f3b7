#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "loader/images.h"

namespace {

uint32_t Word(const std::vector<std::byte>& image, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= std::to_integer<uint32_t>(image.at(offset + i)) << (8 * i);
    return value;
}

TEST(RamLoaderImages, StartAsGoExpectsInsideTheLoadersSram) {
    using namespace ram_loader;
    for (const uint16_t product : {0x469, 0x479, 0x482}) {
        SCOPED_TRACE(product);
        const auto image = LoaderImage(product);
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
    using ram_loader::LoaderImage;
    auto g4_469 = LoaderImage(0x469);
    auto g4_479 = LoaderImage(0x479);
    g4_479[ram_loader::kProductWordOffset] = g4_469[ram_loader::kProductWordOffset];
    EXPECT_EQ(g4_469, g4_479) << "the G4 parts share one build, told apart by the product word";
    EXPECT_NE(LoaderImage(0x482), g4_469);
}

TEST(RamLoaderImages, NoneForAChipItWasNotBuiltFor) {
    EXPECT_TRUE(ram_loader::LoaderImage(0x468).empty());
    EXPECT_TRUE(ram_loader::LoaderImage(0x410).empty());
}

}  // namespace
