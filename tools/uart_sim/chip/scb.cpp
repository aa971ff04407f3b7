#include "tools/uart_sim/chip/scb.h"

namespace sim::chip {

namespace {
constexpr std::uint32_t kVectKey = 0x05FA;      // written in bits 31:16
constexpr std::uint32_t kVectKeyStat = 0xFA05;  // read back in bits 31:16
constexpr std::uint32_t kSysResetReq = 1u << 2;
constexpr std::uint32_t kPrigroupMask = 0x7u << 8;
constexpr std::uint32_t kTbloffMask = ~0x7Fu;
constexpr const char* kModelled =
    "only VTOR and AIRCR (0xE000ED08, 0xE000ED0C, word access) are modelled";
}  // namespace

tl::expected<std::uint32_t, std::string> Scb::Read(std::uint32_t offset, unsigned size, Nanos) {
    if (size != 4 || (offset != kAircr && offset != kVtor))
        return tl::unexpected(std::string(kModelled));
    if (offset == kVtor) return vtor_;
    return kVectKeyStat << 16 | prigroup_;
}

tl::expected<void, std::string> Scb::Write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                           Nanos) {
    if (size != 4 || (offset != kAircr && offset != kVtor))
        return tl::unexpected(std::string(kModelled));
    if (offset == kVtor) {
        vtor_ = value & kTbloffMask;
        return {};
    }
    // Without the key the write is ignored, as the architecture has it.
    if (value >> 16 != kVectKey) return {};
    prigroup_ = value & kPrigroupMask;
    if (value & kSysResetReq) system_reset_();
    return {};
}

}  // namespace sim::chip
