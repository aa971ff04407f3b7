#pragma once

#include <exception>
#include <source_location>
#include <string_view>

#include "shared/fixed_string.h"

namespace vantrel {

using ErrorText = FixedString<256>;

// An error value that can be chained to the error that caused it; one line per
// level, outermost first.
class ErrorMessage {
public:
    ErrorMessage(const char* message, const std::source_location& location);
    ErrorMessage(std::string_view message, const std::source_location& location);
    ErrorMessage(const ErrorText& text, const ErrorMessage& cause,
                 const std::source_location& location);

    [[nodiscard]] const ErrorText& Text() const noexcept { return text_; }

private:
    ErrorText text_;
};

// The exception of the UART bootloader back end; carries its text by value.
class ExceptionString : public std::exception {
public:
    ExceptionString(const char* message, const std::source_location& location);
    ~ExceptionString() override = default;
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    ErrorText text_;
};

}  // namespace vantrel
