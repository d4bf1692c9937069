#include "tool/sum.h"

#include <cstring>

#include "tool/accumulate.h"
#include "tool/bands.h"

namespace tvx::tool {

Sum::Room Sum::makeRoom(int width, int height) {
    if (width <= 0 || height <= 0) return Room::NoPixels;
    if (sized()) return width == width_ && height == height_ ? Room::Ok : Room::OtherSize;
    size_t bytes = 0;
    if (!imageBytes(width, height, 16, &bytes)) return Room::NoMemory;
    MallocPtr<float> pixels(static_cast<float*>(mallocPixels(bytes)));
    if (!pixels) return Room::NoMemory;
    std::memset(pixels.get(), 0, bytes);
    pixels_ = std::move(pixels);
    width_ = width;
    height_ = height;
    return Room::Ok;
}

void Sum::add(const CompactImage* images, int count) {
    if (count == 0) return;
    // Pixels are independent, so each thread adds its own band of rows.
    inBands(size_t(height_), size_t(width_), threads_, [&](size_t begin, size_t end) {
        addImagesToSum(pixels_.get(), width_, images, count, swapRedBlue_, int32_t(begin), int32_t(end));
    });
    count_ += count;
}

void accumulateImage(Sum& sum, const float* pixels, int width, int height) {
    if (!pixels || sum.makeRoom(width, height) != Sum::Room::Ok) return;
    const CompactImage image{CompactLayout::Float, width, height, const_cast<float*>(pixels)};
    sum.add(&image, 1);
}

}  // namespace tvx::tool
