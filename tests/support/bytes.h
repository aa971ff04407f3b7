#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

// Byte sequences written as numbers, as frames are in protocol documents.
inline std::vector<std::byte> Bytes(std::initializer_list<unsigned> values) {
    std::vector<std::byte> bytes;
    for (unsigned v : values) bytes.push_back(static_cast<std::byte>(v));
    return bytes;
}
