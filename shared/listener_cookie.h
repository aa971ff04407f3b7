#pragma once

#include <functional>
#include <memory>

// Owns one registration: releasing the handle undoes it exactly once.
using ListenerCookie = std::unique_ptr<int, std::function<void(int*)>>;

// The handle holds the sentinel pointer value 1, which is never dereferenced.
inline ListenerCookie CreateListenerCookie(std::function<void(int*)> release) {
    return ListenerCookie(reinterpret_cast<int*>(1), std::move(release));
}
