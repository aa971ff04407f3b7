/*
 * Converts a list of lines to the one text a record holds and back, and instantiates the store for
 * 32 blocks of 16 bytes.
 */
#include "otp/otp_handler.h"

namespace otp {
namespace impl {

tl::expected<std::string, uint32_t> JoinLines(std::span<const std::string_view> lines) {
    std::size_t size = 0;
    for (const std::string_view line : lines) {
        if (line.find('\n') != std::string_view::npos) {
            return tl::unexpected<uint32_t>(LineFeedInLine);
        }
        size += line.size() + 1;
    }
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    // A list of one empty line joins to the same empty text, so it too comes back as no lines.
    if (text.empty()) return lines;
    for (;;) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

}  // namespace impl

// Supplies the instantiation that the header's extern template declaration refers to.
template class OtpHandler<16, 32>;

}  // namespace otp
