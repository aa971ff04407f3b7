#include "shared/error_message.h"

namespace vantrel {
namespace {

// The location is accepted for the callers' sake but never rendered: the file
// part stays empty and the line is always 0.
constexpr std::string_view kLocationPrefix = ":0 ";
constexpr std::string_view kCauseSeparator = "  <- ";

std::string_view UpToNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

ErrorText RenderLine(std::string_view message) {
    ErrorText text{kLocationPrefix};
    text.append(UpToNul(message));
    text.append("\n");
    return text;
}

}  // namespace

ErrorMessage::ErrorMessage(const char* message, const std::source_location& location)
    : ErrorMessage(std::string_view{message ? message : ""}, location) {}

ErrorMessage::ErrorMessage(std::string_view message, const std::source_location&)
    : text_(RenderLine(message)) {}

ErrorMessage::ErrorMessage(const ErrorText& text, const ErrorMessage& cause,
                           const std::source_location&)
    : text_(RenderLine(text.view())) {
    text_.append(kCauseSeparator);
    text_.append(cause.Text());
}

ExceptionString::ExceptionString(const char* message, const std::source_location&)
    : text_(kLocationPrefix) {
    if (message) text_.append(std::string_view{message});
}

}  // namespace vantrel
