#pragma once
// Byte buffers written as lists of numbers, for golden tests.

#include <initializer_list>

#include "Tessalink/Core/Bytes.hpp"

namespace Tessalink::Testing {

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    out.reserve(values.size());
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace Tessalink::Testing
