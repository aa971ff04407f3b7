#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace vantrel {

// A string of at most Capacity characters kept inline: appending past the
// capacity drops the excess and sets the truncation flag, it never allocates.
template <std::size_t Capacity>
class FixedString {
public:
    FixedString() noexcept { buffer_[0] = '\0'; }
    explicit FixedString(std::string_view text) noexcept : FixedString() { append(text); }

    FixedString& append(std::string_view text) noexcept {
        const std::size_t room = Capacity - size_;
        const std::size_t count = std::min(room, text.size());
        std::copy_n(text.data(), count, buffer_.data() + size_);
        size_ += count;
        buffer_[size_] = '\0';
        if (count < text.size()) truncated_ = true;
        return *this;
    }

    // Carries the source's truncation over, so a flag set deep in a chain survives.
    FixedString& append(const FixedString& other) noexcept {
        append(other.view());
        if (other.truncated_) truncated_ = true;
        return *this;
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] static constexpr std::size_t capacity() noexcept { return Capacity; }
    [[nodiscard]] bool is_truncated() const noexcept { return truncated_; }
    [[nodiscard]] const char* c_str() const noexcept { return buffer_.data(); }
    [[nodiscard]] std::string_view view() const noexcept { return {buffer_.data(), size_}; }

private:
    std::array<char, Capacity + 1> buffer_{};
    std::size_t size_ = 0;
    bool truncated_ = false;
};

}  // namespace vantrel
