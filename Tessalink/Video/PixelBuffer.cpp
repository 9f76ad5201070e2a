#include "Tessalink/Video/PixelBuffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Tessalink {
namespace {

int rowBytes(PixelBuffer::Format format, int width, int plane) {
    switch (format) {
        case PixelBuffer::Format::nv12:
            return plane == 0 ? width : ((width + 1) / 2) * 2;
        case PixelBuffer::Format::bgrx:
            return width * 4;
    }
    return 0;
}

}  // namespace

PixelBuffer PixelBuffer::allocate(Format format, int width, int height) {
    PixelBuffer buffer;
    buffer.format = format;
    buffer.width = std::max(width, 0);
    buffer.height = std::max(height, 0);
    std::size_t offsets[2] = {0, 0};
    std::size_t total = 0;
    for (int i = 0; i < buffer.planeCount(); ++i) {
        // 64-byte rows keep SIMD loads aligned in the converters and the encoder.
        const int stride = (rowBytes(format, buffer.width, i) + 63) & ~63;
        buffer.strides[static_cast<std::size_t>(i)] = stride;
        offsets[i] = total;
        total += static_cast<std::size_t>(stride) * static_cast<std::size_t>(buffer.planeRows(i));
    }
    auto* memory = static_cast<std::uint8_t*>(std::aligned_alloc(64, std::max<std::size_t>((total + 63) & ~std::size_t{63}, 64)));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    std::memset(memory, 0, total);
    buffer.storage = std::shared_ptr<const void>(memory, [](const void* p) { std::free(const_cast<void*>(p)); });
    for (int i = 0; i < buffer.planeCount(); ++i) {
        buffer.planes[static_cast<std::size_t>(i)] = memory + offsets[i];
    }
    return buffer;
}

bool PixelBuffer::isValid() const {
    if (width <= 0 || height <= 0) {
        return false;
    }
    for (int i = 0; i < planeCount(); ++i) {
        const auto index = static_cast<std::size_t>(i);
        if (planes[index] == nullptr || strides[index] < rowBytes(format, width, i)) {
            return false;
        }
    }
    return true;
}

}  // namespace Tessalink
