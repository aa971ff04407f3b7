#include "shared/log.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

namespace detail {
namespace {

std::function<void(std::string_view)>& Sink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

}  // namespace

void Print(std::string_view text) {
    if (const auto& sink = Sink()) {
        sink(text);
        return;
    }
    fmt::print("\n{}", text);
    std::fflush(stdout);
}

void SetPrintSink(std::function<void(std::string_view)> sink) {
    Sink() = std::move(sink);
}

}  // namespace detail
