#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace otp {

// Failures of the record store, carried as uint32_t in tl::expected.
enum Error : uint32_t {
    NotFound = 0,
    ValueDiffers = 1,          // a write found the key holding another value
    ExpectedValueDiffers = 2,  // a replace found a value other than the one it expected
    NoSpace = 4,
    LineFeedInLine = 5,
    IncompleteArea = 6,  // the bytes read end before the area does
    ZeroInText = 7,      // a stored text ends at its first zero byte, so it cannot hold one
    WriterFailed = 0x80000,
};

// The block writer's non-zero status in the low 19 bits, below the WriterFailed bit.
constexpr uint32_t WriterFailedError(uint32_t status) {
    return WriterFailed | (status & 0x7FFFFu);
}

// The byte record that holds the device's identity.
inline constexpr uint32_t kDeviceIdentityKey = 0x01234711;

// A store of keyed records in a one-time-programmable area. Records are only
// appended; the newest record of a key shadows the older ones.
class IOtpHandler {
public:
    virtual tl::expected<void, uint32_t> WriteString(uint32_t key, std::string_view text) = 0;
    virtual tl::expected<std::string, uint32_t> ReadString(uint32_t key) const = 0;
    virtual tl::expected<void, uint32_t> ReplaceString(uint32_t key, std::string_view new_text,
                                                       std::string_view expected_text) = 0;
    virtual tl::expected<void, uint32_t> WriteByte(uint32_t key, uint8_t value) = 0;
    virtual tl::expected<uint8_t, uint32_t> ReadByte(uint32_t key) const = 0;
    virtual tl::expected<void, uint32_t> ReplaceByte(uint32_t key, uint8_t new_value,
                                                     uint8_t expected_value) = 0;
    virtual tl::expected<void, uint32_t> WriteStringList(
        uint32_t key, std::span<const std::string_view> lines) = 0;
    virtual tl::expected<std::vector<std::string>, uint32_t> ReadStringList(uint32_t key) const = 0;
    virtual tl::expected<void, uint32_t> ReplaceStringList(
        uint32_t key, std::span<const std::string_view> new_lines,
        std::span<const std::string_view> expected_lines) = 0;
    virtual size_t GetFreeBlockCount() const = 0;

protected:
    // Handlers are local objects, never deleted through this interface.
    ~IOtpHandler() = default;
};

}  // namespace otp
